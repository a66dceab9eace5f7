// The deny list every shell command passes before it runs, whoever runs it:
// the shell actor's command calls, the agent when it reads a model's shell
// call, and the project's own command call. A guard rail against the
// obvious (network tools, privilege changes, raw disks, a recursive removal
// of a protected folder, commands piped into a shell); confirmation of the
// call stays the gate.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::exec::safety {

inline constexpr std::string_view kErrCommandNotAllowed = "shell: command %q is not allowed";
inline constexpr std::string_view kErrDangerousRm = "shell: dangerous rm invocation blocked";
inline constexpr std::string_view kErrDangerousFind = "shell: find deleting a protected folder blocked";
inline constexpr std::string_view kErrUnbalancedLine = "shell: unbalanced quotes in command";
inline constexpr std::string_view kErrShellFromPipe =
    "shell: a shell reading its commands from another program cannot be checked";
inline constexpr std::string_view kErrNestedTooDeep = "shell: command nested too deeply to be checked";
inline constexpr std::string_view kErrTooManyWords = "shell: command expands to too many words to be checked";

// Refuses commands on the deny list (by their last path element, "/" and
// "\" both separating) and a recursive removal of a protected folder (see
// IsProtectedRmTarget): rm's, or find's with -delete or an -exec of rm. The
// words are taken as the program receives them; a program that runs
// another (env, command, exec, nohup, nice, timeout, stdbuf, setsid,
// builtin, busybox, time, xargs, find -exec) is read through to the one it
// runs, a shell's -c text and eval's words as the command lines they are.
zarvo::base::Status CheckBashSafety(std::string_view command, const std::vector<std::string>& args);

// What a command of a line reads on its standard input besides the
// terminal: the output of another command of the line, or a text written
// into the line (a here-document or here-string).
struct CommandInput {
  int piped_from = -1;  // index of the command whose output it reads; -1: none
  std::optional<std::string> text;
};

// A command line read as a shell reads it: the words of each simple
// command, what each reads, and whether a quote was still open at the end.
struct ShellLine {
  std::vector<std::vector<std::string>> commands;
  std::vector<CommandInput> inputs;  // one for each command
  // The files the line's redirections name ("> out", "2>>log", "< in"), in
  // the order they were read; a descriptor ("2>&1") is its number.
  std::vector<std::string> targets;
  // The values the line gives variables: "NAME=value" before a command or
  // alone, and an array assignment's values.
  std::vector<std::string> assigned;
  bool unbalanced = false;
};

// The words a shell hands to each simple command of a line, in the order the
// shell runs them (a substitution before the command it is part of). Read as
// bash reads them: quotes ($'...' and $"..." too) and backslash escapes;
// comments; the line cut into commands at newlines, ";", "&", "&&", "|",
// "||", "|&", subshells and substitutions ("$( )", backquotes, "<( )" and
// ">( )", also inside double quotes); redirections ("2>&1", "&>", ">>",
// "<<<" ...) with their targets, which are not words of the command (the
// files they name are the line's `targets`);
// here-documents, whose text is the command's input (and, unless the
// delimiter is quoted, runs the substitutions it holds); function
// definitions ("f() { ...; }", "function f"), whose bodies count as
// commands; "case ... in (a) ...;; esac", whose patterns are not commands;
// the values of an array assignment, which are not commands either. Leading variable assignments, reserved words ("if",
// "then",
// "!", "{", "time -p", "coproc NAME" ...) are not part of a command. An open
// quote at the end closes the line: what was read is still returned, since a
// shell may run the commands before it. Parameter and brace expansions are
// left as text, but for "$IFS" unquoted, which splits the word.
ShellLine ReadShellLine(std::string_view line);
// What ReadShellLineMarked keeps in a word, a redirection's target, an
// assignment's value and a here-document's text of what the shell makes
// of them as it runs: each command substitution ("$( )", backquotes; not a
// process substitution, whose word is a pipe) as it is written, between
// two kSubstitutionMark, and a kParameterMark before the "$" of each
// parameter expansion the shell performs ("$X", "${X...}", "$1", "$?";
// not one in single quotes, a quoted here-document or after a backslash).
inline constexpr char kSubstitutionMark = '\x1e';
inline constexpr char kParameterMark = '\x1d';
// ReadShellLine, with the marks above: what a reader needs to tell a word
// the shell computes from one it takes as written.
ShellLine ReadShellLineMarked(std::string_view line);
// ReadShellLine(line).commands.
std::vector<std::vector<std::string>> ShellLineCommands(std::string_view line);

// CheckBashSafety on every simple command of a line the shell will run, with
// its words brace expanded as bash expands them ("{a,b}" is "a" and "b";
// more than 256 words from braces, or more than a mebibyte of text to go
// through for them: kErrTooManyWords), reading also
// what the line says around them: a "cd" moves the folder later relative
// paths start from, and a shell's commands read from a pipe or a
// here-document are checked as a line of their own; a shell reading the
// output of any other program than echo or printf is refused
// (kErrShellFromPipe), since what it runs cannot be told.
zarvo::base::Status CheckShellLineSafety(std::string_view line);

// CheckShellLineSafety, refusing first a line whose quotes do not close
// (kErrUnbalancedLine): what a shell would make of it cannot be told.
zarvo::base::Status CheckCommandLineSafety(std::string_view line);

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

// A folder no recursive removal may name: the file system root, every top
// folder, the home folder ("~", "~user", "$HOME", "${HOME}", or its full
// path) and every folder above it, however the path is spelled (repeated
// separators, "." and ".." steps, "\" as a separator, a last "*" standing
// for everything in the folder, wildcards in a step that match the home
// folder's). `home` is the home folder's full path; the first form takes
// this process's ($HOME).
bool IsProtectedRmTarget(std::string_view path);
bool IsProtectedRmTarget(std::string_view path, std::string_view home);

}  // namespace quillnest::exec::safety
