// The deny list and the reading of command lines and rm's options it
// needs.
#include "pkg/actor/shell/safety/safety.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::shell::safety {

namespace zb = zarvo::base;

namespace {

// Programs that reach the network, raise privileges or write raw disks.
constexpr std::array<std::string_view, 13> kDeniedCommands = {
    "wget", "nc", "netcat", "ssh", "scp", "sftp", "telnet", "sudo", "su", "doas", "mkfs", "dd", "fdisk"};

// The last element of a command's path; "\" separates as well as "/", so a
// shell's escaped name ("\rm") and a Windows path both give the program.
std::string_view CommandElement(std::string_view command) {
  const std::size_t sep = command.find_last_of("/\\");
  return sep == std::string_view::npos ? command : command.substr(sep + 1);
}

// True when `name` is a shortening of the long option `option` ("rec" of
// "recursive"), as rm's option parser accepts any unambiguous prefix.
bool IsLongOptionPrefix(std::string_view name, std::string_view option) {
  return !name.empty() && option.starts_with(name);
}

// Words that open or join a shell's compound command: the command proper
// follows them.
constexpr std::array<std::string_view, 13> kReservedWords = {
    "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "time"};

// NAME=value before a command sets its environment; it is not the command.
bool IsAssignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Drops what precedes the command itself: assignments and reserved words.
std::vector<std::string> CommandProper(std::vector<std::string> words) {
  std::size_t skip = 0;
  while (skip < words.size() &&
         (IsAssignment(words[skip]) ||
          std::find(kReservedWords.begin(), kReservedWords.end(), words[skip]) != kReservedWords.end())) {
    ++skip;
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(skip));
  return words;
}

}  // namespace

ShellLine ReadShellLine(std::string_view line) {
  ShellLine out;
  std::vector<std::vector<std::string>>& commands = out.commands;
  std::vector<std::string> words;
  std::string current;
  bool has_word = false;  // quotes make a word even when empty
  auto end_word = [&] {
    if (has_word) words.push_back(std::move(current));
    current.clear();
    has_word = false;
  };
  auto end_command = [&] {
    end_word();
    std::vector<std::string> command = CommandProper(std::move(words));
    if (!command.empty()) commands.push_back(std::move(command));
    words.clear();
  };
  enum Mode { kPlain, kSingle, kDouble };
  Mode mode = kPlain;
  // A command nested in another: a subshell "( ... )", a substitution
  // "$( ... )" or "` ... `", also inside double quotes. The enclosing
  // command's reading waits on the stack until the nested one closes, so
  // the words after it still belong to the enclosing command.
  struct Frame {
    std::vector<std::string> words;
    std::string current;
    bool has_word;
    Mode mode;    // the quoting to return to
    char closer;  // ')' or '`'
  };
  std::vector<Frame> nested;
  auto open = [&](char closer, Mode back) {
    nested.push_back({std::move(words), std::move(current), has_word, back, closer});
    words.clear();
    current.clear();
    has_word = false;
    mode = kPlain;
  };
  auto close = [&] {
    end_command();
    Frame f = std::move(nested.back());
    nested.pop_back();
    words = std::move(f.words);
    current = std::move(f.current);
    // What the substitution prints is part of the enclosing word.
    has_word = f.has_word || f.mode == kDouble || !current.empty();
    mode = f.mode;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    switch (mode) {
      case kPlain:
        if (c == ' ' || c == '\t' || c == '<' || c == '>') {
          end_word();
        } else if (c == '(') {
          open(')', kPlain);
        } else if (c == '`') {
          if (!nested.empty() && nested.back().closer == '`') {
            close();
          } else {
            open('`', kPlain);
          }
        } else if (c == ')' && !nested.empty() && nested.back().closer == ')') {
          close();
        } else if (std::string_view("\n;&|)").find(c) != std::string_view::npos) {
          end_command();
        } else if (c == '#' && !has_word) {
          while (i + 1 < line.size() && line[i + 1] != '\n') ++i;
        } else if (c == '\\' && i + 1 < line.size()) {
          // An escaped newline joins the lines; any other character is
          // taken as itself.
          if (line[++i] != '\n') {
            current.push_back(line[i]);
            has_word = true;
          }
        } else if (c == '\'') {
          mode = kSingle;
          has_word = true;
        } else if (c == '"') {
          mode = kDouble;
          has_word = true;
        } else {
          current.push_back(c);
          has_word = true;
        }
        break;
      case kSingle:
        if (c == '\'') {
          mode = kPlain;
        } else {
          current.push_back(c);
        }
        break;
      case kDouble:
        if (c == '"') {
          mode = kPlain;
        } else if (c == '`') {
          open('`', kDouble);
        } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
          current.push_back('$');
          ++i;
          open(')', kDouble);
        } else if (c == '\\' && i + 1 < line.size() &&
                   std::string_view("\n\"$\\`").find(line[i + 1]) != std::string_view::npos) {
          if (line[++i] != '\n') current.push_back(line[i]);
        } else {
          current.push_back(c);
        }
        break;
    }
  }
  out.unbalanced = mode != kPlain || !nested.empty();
  // An open quote or nesting closes with the line: what was read still
  // counts, the enclosing commands too.
  for (;;) {
    end_command();
    if (nested.empty()) break;
    Frame f = std::move(nested.back());
    nested.pop_back();
    words = std::move(f.words);
    current = std::move(f.current);
    has_word = f.has_word || !current.empty();
  }
  return out;
}

std::vector<std::vector<std::string>> ShellLineCommands(std::string_view line) {
  return ReadShellLine(line).commands;
}

namespace {

zb::Status CheckCommands(const std::vector<std::vector<std::string>>& commands) {
  for (const std::vector<std::string>& command : commands) {
    const std::vector<std::string> args(command.begin() + 1, command.end());
    if (auto st = CheckBashSafety(command.front(), args); !st) return st;
  }
  return {};
}

}  // namespace

zb::Status CheckShellLineSafety(std::string_view line) { return CheckCommands(ShellLineCommands(line)); }

zb::Status CheckCommandLineSafety(std::string_view line) {
  const ShellLine read = ReadShellLine(line);
  if (read.unbalanced) return zb::Fail(std::string(kErrUnbalancedLine));
  return CheckCommands(read.commands);
}

RmOptions ReadRmOptions(const std::vector<std::string>& args) {
  RmOptions out;
  bool options_ended = false;
  for (const std::string& a : args) {
    if (options_ended || a.size() < 2 || a.front() != '-') {
      out.operands.push_back(a);
    } else if (a == "--") {
      options_ended = true;
    } else if (a.starts_with("--")) {
      std::string_view name = std::string_view(a).substr(2);
      name = name.substr(0, name.find('='));
      out.recursive = out.recursive || IsLongOptionPrefix(name, "recursive");
      out.force = out.force || IsLongOptionPrefix(name, "force");
    } else {
      out.recursive = out.recursive || a.find_first_of("rR", 1) != std::string::npos;
      out.force = out.force || a.find('f', 1) != std::string::npos;
    }
  }
  return out;
}

bool IsProtectedRmTarget(std::string_view path) {
  bool home = false;
  std::string_view rest;
  auto home_prefix = [&](std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    const std::string_view after = path.substr(prefix.size());
    if (!after.empty() && after.front() != '/' && after.front() != '\\') return false;
    home = true;
    rest = after;
    return true;
  };
  if (path.starts_with('~')) {
    // "~" or "~user", then the path below it.
    home = true;
    const std::size_t sep = path.find_first_of("/\\");
    rest = sep == std::string_view::npos ? std::string_view() : path.substr(sep);
  } else if (home_prefix("$HOME") || home_prefix("${HOME}")) {
  } else if (path.starts_with('/') || path.starts_with('\\')) {
    rest = path;
  } else {
    return false;
  }
  // The steps of the path below its start, read lexically; ".." stops at
  // the start (above the root is the root; above the home folder is no
  // safer a target than the home folder).
  std::vector<std::string_view> steps;
  while (!rest.empty()) {
    const std::size_t sep = rest.find_first_of("/\\");
    const std::string_view step = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
      continue;
    }
    steps.push_back(step);
  }
  if (!steps.empty() && steps.back() == "*") steps.pop_back();
  if (home) return steps.empty();
  return steps.empty() || (steps.size() == 1 && steps.front().size() == 1);
}

zb::Status CheckBashSafety(std::string_view command, const std::vector<std::string>& args) {
  const std::string_view name = CommandElement(command);
  for (std::string_view denied : kDeniedCommands) {
    if (name == denied) return zb::Fail(fmt::format("shell: command {} is not allowed", zb::Quote(name)));
  }
  if (name != "rm") return {};
  const RmOptions rm = ReadRmOptions(args);
  if (!rm.recursive) return {};
  for (const std::string& target : rm.operands) {
    if (IsProtectedRmTarget(target)) return zb::Fail(std::string(kErrDangerousRm));
  }
  return {};
}

}  // namespace quillnest::shell::safety
