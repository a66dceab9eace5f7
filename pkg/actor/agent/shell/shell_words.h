// Command lines as the agent reads them before a shell sees them: split
// into words (by the flag parser's splitter) and checked against the
// commands no agent may run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/flagparse/flagparse.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::shell {

inline constexpr std::string_view kErrCommandNotAllowed = "shell: command %q is not allowed";
inline constexpr std::string_view kErrDangerousRm = "shell: dangerous rm invocation blocked";

// Command lines are split into words as the flag parser splits them.
using flagparse::kErrUnbalancedQuotes;
using flagparse::SplitArgs;

// Refuses commands on the deny list (by their last path element, "/" and
// "\" both separating) and a recursive rm of a protected folder (see
// IsProtectedRmTarget). The words are taken as the program receives them.
zarvo::base::Status CheckBashSafety(std::string_view command, const std::vector<std::string>& args);

// The words a shell hands to each simple command of a line: quotes and
// backslash escapes are read as the shell reads them, a comment is dropped,
// and the line is cut into commands at newlines, ";", "&", "|", "(", ")" and
// backquotes ("<" and ">" end a word). Leading variable assignments and
// reserved words ("if", "then", "!", "{" ...) are not part of a command. An
// open quote at the end closes the line: what was read is still returned,
// since a shell may run the commands before it. Expansions and
// substitutions inside double quotes are left as text.
std::vector<std::vector<std::string>> ShellLineCommands(std::string_view line);

// CheckBashSafety on every simple command of a line the shell will run.
zarvo::base::Status CheckShellLineSafety(std::string_view line);

// rm's arguments as rm reads them: one-letter options cluster in any order
// ("-r" and "-R" recurse, "-f" forces), long options may be shortened to
// any prefix ("--rec"), "--" ends the options, and options may follow the
// operands.
struct RmOptions {
  bool recursive = false;
  bool force = false;
  std::vector<std::string> operands;
};
RmOptions ReadRmOptions(const std::vector<std::string>& args);

// A folder no recursive rm may name: the file system root, a top folder of
// one letter, or the home folder ("~", "~user", "$HOME", "${HOME}"),
// however the path is spelled (repeated separators, "." and ".." steps, "\"
// as a separator, a last "*" standing for everything in the folder).
bool IsProtectedRmTarget(std::string_view path);

// The word as SplitArgs reads it back: bare when it holds no white space or
// quote, else in double quotes with each backslash and double quote
// escaped. An empty word has no such form (SplitArgs makes no word of "").
std::string QuoteShellWord(std::string_view word);

// The last element of a "/"-separated path.
std::string_view LastPathElement(std::string_view path);

}  // namespace quillnest::agent::shell
