// Running one command inside an open shell session: the command is typed
// with a printf of the end marker and its exit status after it, and the
// output is read from the session's broadcaster up to that marker.
//
// The command keeps running when the run gives up (time-out, output limit,
// end of the session): nothing is sent to interrupt it, and a later run in
// the same session may complete on its marker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/actor/sshmanager/session/session.h"
#include "pkg/domain/gen/sshmanager_part4.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::session {

inline constexpr std::chrono::milliseconds kRunDefaultTimeout{30000};
inline constexpr std::int32_t kRunMinTimeoutMs = 1000;
inline constexpr std::size_t kRunGatherLimit = 262144;
inline constexpr std::size_t kRunOutputLimit = 30000;

// Runs `command` in `s`, one run per session at a time (a second one waits
// for the first without a limit of its own). `timeout_ms` below 1000 takes
// the 30-second default. Fails only when the command cannot be written.
zarvo::base::Result<domain::SshShellRunResp> RunInShell(Session& s, std::string_view command, std::int32_t timeout_ms);

}  // namespace quillnest::sshmanager::session
