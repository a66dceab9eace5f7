// Command lines as the agent reads them before a shell sees them: split
// into words, checked against the commands no agent may run, and parsed
// into flags and positional words for the calls that stand in for simple
// commands.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::agent::shell {

inline constexpr std::string_view kErrUnbalancedQuotes = "unbalanced quotes in command";
inline constexpr std::string_view kErrCommandNotAllowed = "shell: command %q is not allowed";
inline constexpr std::string_view kErrDangerousRm = "shell: dangerous rm invocation blocked";

// Splits at space, tab, carriage return and line feed. Single quotes take
// everything literally; inside double quotes a backslash escapes a line
// feed, double quote, dollar sign, backslash or backquote; outside quotes a
// backslash is an ordinary character. Empty quotes make no word.
zarvo::base::Result<std::vector<std::string>> SplitArgs(std::string_view line);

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

enum class FlagKind { kBool, kString, kInt32 };

// One flag a command accepts: its names ("r,recursive": one letter as
// "-r", longer as "--recursive") and what it holds.
struct FlagSpec {
  std::string_view names;
  FlagKind kind = FlagKind::kBool;
};

// Flags by the first of their names ("true" for a set boolean) and the
// positional words in order.
struct ParsedCommand {
  std::map<std::string, std::string> flags;
  std::vector<std::string> positional;

  bool Has(std::string_view flag) const { return flags.contains(std::string(flag)); }
  std::string Value(std::string_view flag) const;
  std::int32_t Int32(std::string_view flag) const;  // 0 when unset
};

// Splits the line, drops the command name and parses the rest: one-letter
// flags cluster; a valued flag takes "=value", the rest of its cluster or
// the next word; "--" ends the flags; unknown flags are ignored. Fails with
// "flag --%s requires a value", "flag -%s requires a value", "flag --%s: "
// or "flag -%s: " and the reason an integer did not parse, or the
// splitter's error.
zarvo::base::Result<ParsedCommand> ParseCommand(std::string_view line, const std::vector<FlagSpec>& specs);
// The same over words already split (the first is the command name).
zarvo::base::Result<ParsedCommand> ParseCommandWords(const std::vector<std::string>& words,
                                                     const std::vector<FlagSpec>& specs);

}  // namespace quillnest::agent::shell
