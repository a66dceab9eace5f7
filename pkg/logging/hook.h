// The actor runtime's log hook: every actor log record at or above a
// minimum level becomes a log entry that goes into the ring (from which the
// stores keep it and the live stream carries it to the page) and is echoed
// as one JSON line on standard output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::logging {

class Ring;

// Where the echo goes: one whole line (with its line feed) per call.
using EchoWriter = std::function<void(std::string_view line)>;
// Writes to standard output in one write.
EchoWriter StdoutEcho();

// The hook over `ring` (may be null: the hook only echoes). For each record
// whose level passes `min_level` (LevelEnabled), on the caller's task: the
// time stamp (local time, RFC 3339 with the fraction trimmed), the message
// and text fields made valid UTF-8, and the ring append. The JSON echo
// ("ts", "level", "caller" unless empty, "msg", "fields" unless empty, keys
// of "fields" sorted) is written off the caller's task, in order, by a lane
// of its own, since a full pipe or a slow console may block; a value JSON
// cannot encode echoes an empty line. When more than kEchoBacklog lines wait,
// further ones are dropped from the echo (never from the ring) until it
// catches up.
//
// The echo lane runs apart from whoever logged, so the owner of the hook
// flushes it before the process goes on to exit: a line still waiting then
// would be lost, and its encoding would read type descriptions that static
// destruction frees.
struct EchoHook {
  wendrel::actor::LogHook hook;
  // Whether the hook keeps a line of that level: the check a logger feeding
  // the hook asks before it builds a line.
  wendrel::actor::LogLevelCheck enabled;
  // Waits until every line the hook took before the call has been echoed,
  // at most `limit`; false when the limit passed first.
  std::function<bool(wendrel::concurrency::Duration limit)> flush;
};
EchoHook NewHook(std::string min_level, std::shared_ptr<Ring> ring, EchoWriter echo = StdoutEcho());
// The same, echoing only the records at or above `echo_min_level`: the
// console then shows what needs the user (errors) while the ring, and with
// it the data folder's log store, keeps everything at `min_level`.
EchoHook NewHook(std::string min_level, std::string echo_min_level, std::shared_ptr<Ring> ring,
                 EchoWriter echo = StdoutEcho());

inline constexpr std::size_t kEchoBacklog = 4096;

// The same without the echo, stamping in UTC: entries for the ring alone.
wendrel::actor::LogHook NewRingLogHook(std::shared_ptr<Ring> ring);

}  // namespace quillnest::logging
