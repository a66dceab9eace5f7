// Oversized tool output set aside in files: a tool result over 16000 code
// points is written whole to a file of its own, readable by the owner only,
// and the message keeps a preview of its head and tail with the file's path.
// A sweep removes files older than the retention period, so the folder does
// not grow without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::turn {

inline constexpr std::size_t kSpillThreshold = 16000;  // code points kept inline
inline constexpr std::size_t kSpillHead = 2000;
inline constexpr std::size_t kSpillTail = 1000;
inline constexpr auto kDefaultSpillRetention = std::chrono::hours(24 * 14);
inline constexpr auto kSpillSweepInterval = std::chrono::hours(24);

// Code points of a UTF-8 text (a stray byte counts as one).
std::size_t CountCodePoints(std::string_view text);
// ASCII letters, digits, ".", "_" and "-" stay, every other code point
// becomes "-"; "", "." and ".." become "x".
std::string SanitizeSpillSegment(std::string_view text);
// 2n lowercase hexadecimal digits from the system's random source;
// "00000000" when it fails.
std::string RandHex(std::size_t n);
// The folder of `root` for the agent, created 0700; the file written 0600.
zarvo::base::Result<std::string> WriteSpillFile(std::string_view root, std::string_view agent_id,
                                                std::string_view turn_id, std::string_view tool_use_id,
                                                std::string_view output);
std::string SpillPreview(std::string_view output, std::string_view path);
// The spill folder under the actor data folder.
std::string DefaultSpillRoot();

// Removes the files under `root` last written before `now` - `retention`;
// the number removed. A missing folder is no error.
std::size_t SweepSpillFiles(std::string_view root, std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds retention);

// Sweeps once when started and then every day of `clock`'s time, until
// stopped or destroyed. One per process or per agent; safe from any thread.
class SpillSweeper {
 public:
  SpillSweeper(std::string root, wendrel::concurrency::Clock& clock,
               std::chrono::nanoseconds retention = kDefaultSpillRetention);
  ~SpillSweeper();
  SpillSweeper(const SpillSweeper&) = delete;
  SpillSweeper& operator=(const SpillSweeper&) = delete;

  void Start();
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Starts the process's sweeper of `root` on `clock` (kept alive with it)
// the first time it is asked for that folder; later calls do nothing. The
// sweepers live until the process ends.
void EnsureSpillSweep(const std::string& root, std::chrono::nanoseconds retention,
                      std::shared_ptr<wendrel::concurrency::Clock> clock);

}  // namespace quillnest::agent::turn
