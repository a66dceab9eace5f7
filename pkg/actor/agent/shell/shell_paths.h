// The paths a shell call names, read as a shell reads its command line, so
// that the permission decision judges every file a command reaches and not
// only the folder it runs in.
//
// A word names a path when it starts at the file system root ("/etc"), at
// the home folder ("~", "~/x", "$HOME/x", "${HOME}/x", after "file://"
// too) or climbs with ".." ("../x", "a/../../x"); an option's or an
// assignment's value is read the same way ("--out=/x", "-I/x", "of=/x",
// "D=~/.ssh"), and so are redirection targets, brace alternatives and the
// words of the commands a line nests (substitutions, subshells, the text
// of "sh -c", "eval" and every other word that reads as a command line, the
// here-document a shell or an interpreter reads). A relative word without
// ".." stays where the call runs and names nothing here.
//
// Where a path cannot be told (another user's home "~bob", a variable
// before a "/" or inside a path, a bare "cd" or "cd -" that moves to a
// folder the line does not name, more than the reader will go through),
// the path is unknown, and an unknown path lies outside every root. So is
// every word a shell computes from what the reader cannot know, whatever
// it looks like: one that holds a command substitution ("$( )",
// backquotes) or a parameter ("$X", "${X}", "$1", "${HOME%/*}"; not the
// plain home folder, nor "$?", "$#", "$$", "$!", "$-" or "${#X}", which
// are numbers and flags), the program of a command too; and a line that
// makes a symbolic link ("ln -s", "cp -s") is unknown as a whole, since
// where a path through the link leads is not in its words. A word's
// expansions are the shell's only where a shell runs it: the line itself,
// the words after a shell's or eval's name, a shell's here-document; in
// a text another program reads ("awk '{print $1}'") they are its own.
// The command word itself (the program run) is not judged: it names what
// runs, not what is read or written. Device files every command uses
// ("/dev/null", "/dev/stdout", "/dev/fd/N" ...) name nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::agent::shell {

struct NamedPath {
  std::string written;              // the word as the command has it
  std::optional<std::string> path;  // absolute and cleaned; nullopt: unknown
  friend bool operator==(const NamedPath&, const NamedPath&) = default;
};

// Where a call's relative paths start and what "~" is; empty: unknown.
struct PathPlace {
  std::string dir;
  std::string home;
  // The words are read in a folder of someone else's choosing (an outside
  // tool server's own working folder): every word that reads as a
  // relative path (one with a "/" in it, or one that starts with ".") is
  // unknown, not only one that climbs with "..".
  bool elsewhere = false;
};

// The paths of a command line a shell runs.
std::vector<NamedPath> CommandLinePaths(std::string_view line, const PathPlace& at);
// The paths of a program's arguments, handed to it as they are: no shell
// reads them, but a program may (a shell's "-c" text, a script).
std::vector<NamedPath> ArgumentPaths(std::string_view program, std::span<const std::string> args, const PathPlace& at);
// The paths one value names (an outside tool's argument, say), read as one
// word: itself, and the words it holds when it reads as a command line.
std::vector<NamedPath> ValuePaths(std::string_view value, const PathPlace& at);

// The home folder of this process ($HOME), empty when unknown.
std::string ProcessHome();

}  // namespace quillnest::agent::shell
