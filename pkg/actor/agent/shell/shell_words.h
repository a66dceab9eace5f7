// Command lines as the agent reads them before a shell sees them: split
// into words (by the flag parser's splitter) and checked against the
// commands no agent may run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/exec/safety/safety.h"
#include "pkg/flagparse/flagparse.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::shell {

// The deny list is the shell's own, shared with the shell actor and the
// project's command call.
using ::quillnest::exec::safety::CheckBashSafety;
using ::quillnest::exec::safety::CheckShellLineSafety;
using ::quillnest::exec::safety::IsProtectedRmTarget;
using ::quillnest::exec::safety::kErrCommandNotAllowed;
using ::quillnest::exec::safety::kErrDangerousRm;
using ::quillnest::exec::safety::ReadRmOptions;
using ::quillnest::exec::safety::RmOptions;
using ::quillnest::exec::safety::ShellLineCommands;

// Command lines are split into words as the flag parser splits them.
using flagparse::kErrUnbalancedQuotes;
using flagparse::SplitArgs;

// The word as SplitArgs reads it back: bare when it holds no white space or
// quote, else in double quotes with each backslash and double quote
// escaped. An empty word has no such form (SplitArgs makes no word of "").
std::string QuoteShellWord(std::string_view word);

// The last element of a "/"-separated path.
std::string_view LastPathElement(std::string_view path);

}  // namespace quillnest::agent::shell
