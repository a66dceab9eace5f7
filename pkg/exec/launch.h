// How a child process is started: the program looked up in extra folders
// before PATH, an environment without the program's secrets with those
// folders in front of PATH, the time limit a request gets, and the size of
// the pieces its output is read in. Shared by every place that runs
// commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillnest::exec {

inline constexpr std::int64_t kDefaultTimeoutMs = 30000;
inline constexpr std::size_t kReadPiece = 4096;

// This process's environment, without the program's secrets, with the
// extra folders in front of PATH (joined with ":"); empty when there are
// none (the child inherits, and ProcessCommand drops the secrets then too).
std::vector<std::string> EnvWithExtras(const std::vector<std::string>& extra_bin);

// The program as found in the extra folders (an executable file), else on
// PATH; a name with a separator as it is; empty when not found.
std::string LookPathWithExtras(const std::string& name, const std::vector<std::string>& extra_bin);

// The time limit of a request: `timeout_ms` from 1000 on, else 30 s.
std::int64_t EffectiveTimeoutMs(std::int32_t timeout_ms);

}  // namespace quillnest::exec
