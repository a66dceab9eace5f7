// Reading the paths a shell call names (see shell_paths.h).
#include "pkg/actor/agent/shell/shell_paths.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "pkg/actor/agent/shell/shell_words.h"
#include "pkg/exec/safety/safety.h"

namespace quillnest::agent::shell {

namespace {

using exec::safety::kParameterMark;
using exec::safety::kSubstitutionMark;

// How deep command texts inside words may nest, how much text the reader
// goes through, how many paths it keeps and how many words brace
// expansion may make of one word; past any of them the rest is one
// unknown path.
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxPaths = 512;
constexpr std::size_t kMaxBraceWords = 64;

// What a word shows of itself in an unknown path past the limits.
constexpr std::size_t kShownBytes = 80;

// Devices every command may read or write without reaching a file.
constexpr std::array<std::string_view, 8> kDevices = {"/dev/null",  "/dev/zero",   "/dev/random", "/dev/urandom",
                                                      "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/tty"};

// Programs that run the text of a here-document or here-string they read.
constexpr std::array<std::string_view, 18> kScriptReaders = {"sh",   "bash",  "dash", "zsh",  "ksh",    "mksh",
                                                             "ash",  "rbash", "posh", "fish", "python", "perl",
                                                             "ruby", "node",  "php",  "lua",  "tclsh",  "osascript"};

// Programs whose words are command lines a shell runs ("sh -c", "eval").
constexpr std::array<std::string_view, 11> kLineRunners = {"sh",  "bash",  "dash", "zsh",  "ksh", "mksh",
                                                           "ash", "rbash", "posh", "fish", "eval"};

// Characters after which a word may hold a command line of its own.
constexpr std::string_view kLineChars = " \t\n;|&<>()`";

bool IsHarmlessDevice(std::string_view path) {
  if (std::find(kDevices.begin(), kDevices.end(), path) != kDevices.end()) return true;
  constexpr std::string_view kFd = "/dev/fd/";
  if (!path.starts_with(kFd) || path.size() == kFd.size()) return false;
  return std::all_of(path.begin() + kFd.size(), path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsNameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

bool IsName(std::string_view s) {
  if (s.ends_with('+')) s.remove_suffix(1);  // "NAME+=value"
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!IsNameChar(s[i], i == 0)) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// A path cleaned by POSIX rules, read lexically; ".." above the root is the
// root. `path` starts with "/".
std::string Clean(std::string_view path) {
  std::vector<std::string_view> steps;
  while (!path.empty()) {
    const std::size_t sep = path.find('/');
    const std::string_view step = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
      continue;
    }
    steps.push_back(step);
  }
  std::string out;
  for (std::string_view s : steps) {
    out += '/';
    out += s;
  }
  return out.empty() ? std::string("/") : out;
}

bool ClimbsUp(std::string_view path) {
  while (!path.empty()) {
    const std::size_t sep = path.find('/');
    if (path.substr(0, sep) == "..") return true;
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return false;
}

// The length of a leading "$HOME" or "${HOME...}" (any operator on it is
// taken as the home folder still), 0 when the word does not start with one.
std::size_t HomeVariable(std::string_view w) {
  if (w.starts_with("$HOME") && (w.size() == 5 || w[5] == '/')) return 5;
  if (w.starts_with("${HOME") && w.size() > 6 && std::string_view("}:-=?+%#/^,").find(w[6]) != std::string_view::npos) {
    const std::size_t close = w.find('}');
    if (close != std::string_view::npos) return close + 1;
  }
  return 0;
}

// The values a word may hand a program as a path: the word, the value of an
// assignment or a long option ("of=/x", "--out=/x") and the value glued to
// a short option ("-I/x", "-o../x").
std::vector<std::string_view> Candidates(std::string_view w) {
  std::vector<std::string_view> out = {w};
  if (const std::size_t eq = w.find('='); eq != std::string_view::npos && eq > 0) {
    const std::string_view name = w.substr(0, eq);
    if (IsName(name) || name.starts_with('-')) out.push_back(w.substr(eq + 1));
  }
  if (w.size() > 1 && w.front() == '-') {
    std::size_t i = w.find_first_not_of('-');
    while (i < w.size() && IsNameChar(w[i], false)) ++i;
    if (i < w.size() && w[i] != '=') out.push_back(w.substr(i));
  }
  return out;
}

// The words bash makes of `word` by brace expansion ("a{b,c}" is "ab" and
// "ac"), appended to `out`; false past kMaxBraceWords. A "${" opens a
// parameter, not a brace group.
bool ExpandBraces(std::string_view word, std::vector<std::string>& out) {
  std::vector<std::string> pending{std::string(word)};
  while (!pending.empty()) {
    std::string w = std::move(pending.back());
    pending.pop_back();
    struct Open {
      std::size_t at;
      std::vector<std::size_t> commas;
    };
    std::vector<Open> opens;
    std::size_t open = std::string::npos, close = std::string::npos;
    std::vector<std::size_t> commas;
    for (std::size_t k = 0; k < w.size() && close == std::string::npos; ++k) {
      if (w[k] == '{' && (k == 0 || w[k - 1] != '$')) {
        opens.push_back({k, {}});
      } else if (w[k] == ',' && !opens.empty()) {
        opens.back().commas.push_back(k);
      } else if (w[k] == '}' && !opens.empty()) {
        if (!opens.back().commas.empty()) {
          open = opens.back().at;
          commas = std::move(opens.back().commas);
          close = k;
        }
        opens.pop_back();
      }
    }
    if (close == std::string::npos) {
      if (out.size() >= kMaxBraceWords) return false;
      out.push_back(std::move(w));
      continue;
    }
    if (pending.size() + commas.size() + 1 > kMaxBraceWords) return false;
    commas.push_back(close);
    for (std::size_t c = commas.size(); c-- > 0;) {
      const std::size_t from = c == 0 ? open + 1 : commas[c - 1] + 1;
      pending.push_back(w.substr(0, open) + w.substr(from, commas[c] - from) + w.substr(close + 1));
    }
  }
  return true;
}

// The word as it is written: without the marks the reading left in it.
std::string Written(std::string_view w) {
  std::string out;
  out.reserve(w.size());
  for (const char c : w) {
    if (c != kParameterMark && c != kSubstitutionMark) out += c;
  }
  return out;
}

// `w` with each marked substitution left out: what remains to read as a
// command line (the substitution's own commands are read where it stands).
std::string WithoutSubstitutions(std::string_view w) {
  std::string out;
  bool inside = false;
  for (const char c : w) {
    if (c == kSubstitutionMark) {
      inside = !inside;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

// Whether the parameter expansion `s` (from its "$" on) is one the reader
// knows: a number or the shell's flags ("$?", "$#", "$$", "$!", "$-",
// "${#X}") anywhere, and the home folder ("$HOME", "${HOME}", with no
// operator) where a path starts.
bool KnownParameter(std::string_view s, bool path_start) {
  if (!s.starts_with('$')) return true;  // a mark alone stands for nothing
  if (s.size() >= 2 && std::string_view("?#$!-").find(s[1]) != std::string_view::npos) return true;
  if (s.starts_with("${#")) return true;
  if (!path_start) return false;
  for (const std::string_view home : {std::string_view("$HOME"), std::string_view("${HOME}")}) {
    if (s.starts_with(home) && (s.size() == home.size() || s[home.size()] == '/')) return true;
  }
  return false;
}

// Whether the shell makes `w`, or a part of it, of what the reader cannot
// know: a substitution's output, or a parameter it does not resolve. The
// home folder's parameter is known where a path a candidate names starts
// with it, or where a command line inside the word does.
bool MadeUnknown(std::string_view w, const std::vector<std::string_view>& candidates) {
  if (w.find(kSubstitutionMark) != std::string_view::npos) return true;
  for (std::size_t i = w.find(kParameterMark); i != std::string_view::npos; i = w.find(kParameterMark, i + 1)) {
    std::size_t first = i;  // a run of marks stands for one
    while (first > 0 && w[first - 1] == kParameterMark) --first;
    const bool path_start = (first > 0 && kLineChars.find(w[first - 1]) != std::string_view::npos) ||
                            std::any_of(candidates.begin(), candidates.end(),
                                        [&](std::string_view c) { return c.data() == w.data() + first; });
    if (!KnownParameter(w.substr(i + 1), path_start)) return true;
  }
  return false;
}

bool MadeUnknown(std::string_view w) { return MadeUnknown(w, Candidates(w)); }

// Whether a command makes a symbolic link ("ln -s", "cp -s", through a
// program that runs another too): where a path through it leads later on
// the line is not the reader's to tell.
bool MakesLink(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view name = LastPathElement(words[i]);
    if (name != "ln" && name != "cp") continue;
    for (std::size_t k = i + 1; k < words.size(); ++k) {
      const std::string_view w = words[k];
      if (w == "--") break;
      if (w.starts_with("--")) {
        if (w.size() >= 4 &&
            (std::string_view("--symbolic").starts_with(w) || std::string_view("--symbolic-link").starts_with(w))) {
          return true;
        }
      } else if (w.size() > 1 && w.front() == '-' && w.find('s') != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

std::string_view ScriptReaderName(std::string_view program) {
  std::string_view name = LastPathElement(program);
  // "python3.11" is "python".
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.remove_suffix(1);
  return name;
}

bool RunsLines(std::string_view word) {
  const std::string_view name = ScriptReaderName(word);
  return std::find(kLineRunners.begin(), kLineRunners.end(), name) != kLineRunners.end();
}

class Reader {
 public:
  explicit Reader(PathPlace at) : place_(std::move(at)) {}

  // One word: the paths it names, then the words it holds as a line
  // (`shell`: a shell runs that line). A word the shell makes of what the
  // reader cannot know is an unknown path itself.
  void Word(std::string_view w, int depth, bool shell) {
    if (!Spend(w)) return;
    std::vector<std::string> expanded;
    if (!ExpandBraces(w, expanded)) return Unknown(w);
    for (const std::string& e : expanded) {
      if (MadeUnknown(e)) {
        Unknown(e);
        continue;
      }
      const std::string plain = Written(e);
      for (std::string_view c : Candidates(plain)) {
        if (std::optional<NamedPath> p = Resolve(plain, c)) Add(std::move(*p));
      }
    }
    // A substitution's own commands were read where it stands.
    const std::string rest = WithoutSubstitutions(w);
    if (rest.find_first_of(kLineChars) != std::string::npos) Line(rest, depth + 1, false, shell);
  }

  // A command line. At the top, each command's program is not judged; in
  // a text nested in a word it may be a path handed to another program.
  // The expansions of a line a shell runs (`shell`) are what the shell
  // makes of them; in a text another program reads ("awk '{print $1}'")
  // they are its own.
  void Line(std::string_view text, int depth, bool skip_programs, bool shell) {
    if (depth > kMaxDepth) return Unknown(text);
    if (depth > 0 && !Spend(text)) return;
    const exec::safety::ShellLine read =
        shell ? exec::safety::ReadShellLineMarked(text) : exec::safety::ReadShellLine(text);
    for (std::size_t i = 0; i < read.commands.size(); ++i) {
      const std::vector<std::string>& words = read.commands[i];
      // A program the shell computes may be any program, and its words
      // any arguments.
      if (skip_programs && MadeUnknown(words.front())) Unknown(words.front());
      // The words after a shell's or eval's name are its command lines.
      bool after_shell = skip_programs && RunsLines(words.front());
      for (std::size_t k = skip_programs ? 1 : 0; k < words.size(); ++k) {
        Word(words[k], depth, after_shell);
        after_shell = after_shell || RunsLines(words[k]);
      }
      const std::string_view name = LastPathElement(words.front());
      if (name == "cd" || name == "pushd") ChangeDir(words);
      if (MakesLink(words)) {
        std::string command;
        for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
        Unknown(command);
      }
      if (name == "popd") {
        Unknown("popd");
        place_.dir.clear();
      }
      const std::string_view reader = ScriptReaderName(words.front());
      const std::optional<std::string>& input = read.inputs[i].text;
      if (input && std::find(kScriptReaders.begin(), kScriptReaders.end(), reader) != kScriptReaders.end()) {
        Line(*input, depth + 1, false, RunsLines(words.front()));
      }
    }
    for (const std::string& t : read.targets) Word(t, depth, false);
    for (const std::string& a : read.assigned) Word(a, depth, false);
  }

  std::vector<NamedPath> Take() && {
    if (overflow_) out_.push_back(NamedPath{"...", std::nullopt});
    return std::move(out_);
  }

 private:
  // The folder later relative paths start from moves with each "cd"; one
  // to a folder the line does not name is an unknown path itself.
  void ChangeDir(const std::vector<std::string>& words) {
    std::size_t i = 1;
    while (i < words.size() && words[i].size() > 1 && words[i].front() == '-' && words[i] != "--") ++i;
    if (i < words.size() && words[i] == "--") ++i;
    if (i >= words.size()) {
      if (place_.home.empty()) {
        Unknown(words.front());
      } else {
        Add(NamedPath{words.front(), place_.home});
      }
      place_.dir = place_.home;
      return;
    }
    if (MadeUnknown(words[i])) {
      place_.dir.clear();  // the word is an unknown path already
      return;
    }
    const std::string to = Written(words[i]);
    if (to == "-" || to.starts_with('+') || to.starts_with('-')) {
      Unknown(words.front() + " " + to);
      place_.dir.clear();
      return;
    }
    if (std::optional<NamedPath> p = Resolve(to, to)) {
      place_.dir = p->path.value_or("");
      return;  // added as a word already
    }
    if (to.find_first_of("$`") != std::string::npos || place_.dir.empty()) {
      Unknown(words.front() + " " + to);
      place_.dir.clear();
      return;
    }
    place_.dir = Clean(place_.dir + "/" + to);
  }

  // The path `c` (a candidate of the word `written`) names, or nullopt.
  std::optional<NamedPath> Resolve(std::string_view written, std::string_view c) const {
    const NamedPath unknown{std::string(written), std::nullopt};
    if (StartsWithNoCase(c, "file://")) {
      c.remove_prefix(7);
      if (!c.starts_with('/')) {  // "file://host/x": the file is "/x"
        const std::size_t slash = c.find('/');
        c = slash == std::string_view::npos ? std::string_view("/") : c.substr(slash);
      }
    } else if (c.find("://") != std::string_view::npos) {
      return std::nullopt;  // an address, not a file
    }
    std::string start;
    std::string_view rest;
    if (c.starts_with('/')) {
      start = "/";
      rest = c;
    } else if (c.starts_with('~')) {
      const std::size_t sep = c.find('/');
      // "~bob", "~+" and "~-" are folders this reader does not know.
      if (c.substr(0, sep) != "~" || place_.home.empty()) return unknown;
      start = place_.home;
      rest = sep == std::string_view::npos ? std::string_view() : c.substr(sep);
    } else if (const std::size_t home = HomeVariable(c); home > 0) {
      if (place_.home.empty()) return unknown;
      start = place_.home;
      rest = c.substr(home);
    } else if (c.starts_with('$') || c.starts_with('`')) {
      if (c.find('/') == std::string_view::npos) return std::nullopt;
      return unknown;
    } else {
      // A word that holds a command line is judged by its own words.
      const bool one_word = c.find_first_of(kLineChars) == std::string_view::npos;
      if (place_.elsewhere && one_word && (c.find('/') != std::string_view::npos || c.starts_with('.'))) {
        return unknown;
      }
      if (!ClimbsUp(c)) return std::nullopt;
      if (place_.dir.empty()) return unknown;
      start = place_.dir;
      rest = c;
    }
    // A variable or a substitution inside the path may lead anywhere.
    if (rest.find_first_of("$`") != std::string_view::npos) return unknown;
    std::string path = Clean(start + "/" + std::string(rest));
    if (IsHarmlessDevice(path)) return std::nullopt;
    return NamedPath{std::string(written), std::move(path)};
  }

  bool Spend(std::string_view text) {
    spent_ += text.size();
    if (spent_ <= kMaxTextBytes) return true;
    overflow_ = true;
    return false;
  }

  void Unknown(std::string_view word) {
    const std::string written = Written(word);
    Add(NamedPath{written.substr(0, std::min(written.size(), kShownBytes)), std::nullopt});
  }

  void Add(NamedPath p) {
    if (out_.size() >= kMaxPaths) {
      overflow_ = true;
      return;
    }
    if (std::find(out_.begin(), out_.end(), p) == out_.end()) out_.push_back(std::move(p));
  }

  // Where relative paths start now: a "cd" moves it, for the commands
  // after it.
  PathPlace place_;
  std::vector<NamedPath> out_;
  std::size_t spent_ = 0;
  bool overflow_ = false;
};

}  // namespace

std::vector<NamedPath> CommandLinePaths(std::string_view line, const PathPlace& at) {
  Reader r(at);
  r.Line(line, 0, true, true);
  return std::move(r).Take();
}

std::vector<NamedPath> ArgumentPaths(std::string_view program, std::span<const std::string> args, const PathPlace& at) {
  Reader r(at);
  bool after_shell = RunsLines(program);
  for (const std::string& a : args) {
    r.Word(a, 0, after_shell);
    after_shell = after_shell || RunsLines(a);
  }
  return std::move(r).Take();
}

std::vector<NamedPath> ValuePaths(std::string_view value, const PathPlace& at) {
  Reader r(at);
  // Whatever reads the value, a command line in it may be run by a shell.
  r.Word(value, 0, true);
  return std::move(r).Take();
}

std::string ProcessHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return {};
  return std::string(home);
}

}  // namespace quillnest::agent::shell
