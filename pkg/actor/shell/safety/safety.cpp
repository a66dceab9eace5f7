// The deny list and the reading of command lines and rm's options it
// needs.
#include "pkg/actor/shell/safety/safety.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::shell::safety {

namespace zb = zarvo::base;

namespace {

// Programs that reach the network, raise privileges or write raw disks.
constexpr std::array<std::string_view, 13> kDeniedCommands = {
    "wget", "nc", "netcat", "ssh", "scp", "sftp", "telnet", "sudo", "su", "doas", "mkfs", "dd", "fdisk"};

// The word bash puts in place of a process substitution ("<( )"): a pipe
// to the command inside.
constexpr std::string_view kProcessSubstitutionWord = "/dev/fd/63";

// How many words brace expansion may make of one command's braced words
// before the check gives up (and refuses).
constexpr std::size_t kMaxExpandedWords = 256;

// The last element of a command's path; "\" separates as well as "/", so a
// shell's escaped name ("\rm") and a Windows path both give the program.
std::string_view CommandElement(std::string_view command) {
  const std::size_t sep = command.find_last_of("/\\");
  return sep == std::string_view::npos ? command : command.substr(sep + 1);
}

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// True when `name` is a shortening of the long option `option` ("rec" of
// "recursive"), as GNU option parsers accept any unambiguous prefix.
bool IsLongOptionPrefix(std::string_view name, std::string_view option) {
  return !name.empty() && option.starts_with(name);
}

// Words that open or join a shell's compound command: the command proper
// follows them.
constexpr std::array<std::string_view, 13> kReservedWords = {
    "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "time"};

// NAME=value (or NAME+=value) before a command sets its environment; it is
// not the command.
bool IsAssignment(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (word[eq - 1] == '+') --eq;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return eq > 0;
}

bool IsReservedOrAssignment(const std::string& word) { return OneOf(kReservedWords, word) || IsAssignment(word); }

// Drops what precedes the command itself: assignments, reserved words,
// "time"'s options, "coproc" with the name it gives a compound command,
// and "function" with the function's name.
std::vector<std::string> CommandProper(std::vector<std::string> words) {
  std::size_t skip = 0;
  for (;;) {
    if (skip >= words.size()) break;
    const std::string& w = words[skip];
    if (w == "time") {
      ++skip;
      while (skip < words.size() && (words[skip] == "-p" || words[skip] == "--")) ++skip;
    } else if (IsReservedOrAssignment(w)) {
      ++skip;
    } else if (w == "coproc") {
      ++skip;
      if (skip + 1 < words.size() && words[skip + 1] == "{") ++skip;
    } else if (w == "function") {
      skip += 2;
    } else {
      break;
    }
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(skip, words.size())));
  return words;
}

bool IsNameChar(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{name}" before a redirection: bash opens a descriptor and stores it.
bool IsDescriptorVariable(std::string_view s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

// A word a shell accepts as a function's name.
bool IsFunctionName(std::string_view s) {
  return !s.empty() && s.find_first_of("=$`'\"\\") == std::string_view::npos && !OneOf(kReservedWords, s);
}

// One pass over a command line, keeping a level for the top and for each
// nested command (subshell, substitution, array values) still open.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) { levels_.emplace_back(); }

  ShellLine Read() {
    for (i_ = 0; i_ < line_.size(); ++i_) Step();
    out_.unbalanced = mode_ == kSingle || mode_ == kDouble || levels_.size() > 1;
    // An open quote or nesting closes with the line: what was read still
    // counts, the enclosing commands too.
    for (;;) {
      EndCommand();
      if (levels_.size() == 1) break;
      Close();
    }
    while (mode_ == kHereDoc) FinishHereDoc();
    return std::move(out_);
  }

 private:
  enum Mode { kPlain, kSingle, kDouble, kHereDoc };
  // Where a "case" stands: its subject word, "in", a clause's patterns up
  // to ")", then the clause's commands up to ";;".
  enum class Case { kSubject, kIn, kPattern, kBody };
  enum class Target { kNone, kFile, kHereDoc, kHereDocTabs, kHereString };
  enum class Kind { kTop, kSubshell, kSubstitution, kArray };

  struct Level {
    Kind kind = Kind::kTop;
    char closer = 0;      // ')' or '`'
    Mode back = kPlain;   // the quoting to return to at the close
    std::vector<std::string> words;
    std::size_t lead = 0;  // how many of the words, from the first, are reserved words or assignments
    std::string current;
    bool has_word = false;  // quotes make a word even when empty
    bool quoted = false;    // the current word holds a quote or escape
    Target target = Target::kNone;  // what the next word is
    std::vector<Case> cases;
    std::optional<std::string> here_string;  // for the command being read
    bool awaits_here_doc = false;            // the command being read has one
    int last = -1;       // the last command ended at this level
    int pipe_from = -1;  // the command whose output the next one reads
  };
  struct HereDoc {
    std::string delimiter;
    bool quoted = false;      // no substitutions run in its text
    bool strip_tabs = false;  // "<<-"
    int command = -1;         // -1: no command reads it
    std::string text;
  };

  Level& Top() { return levels_.back(); }
  char At(std::size_t i) const { return i < line_.size() ? line_[i] : '\0'; }

  void Append(char c) {
    Top().current.push_back(c);
    Top().has_word = true;
  }

  void EndWord() {
    Level& l = Top();
    if (!l.has_word) return;
    std::string word = std::move(l.current);
    const bool quoted = l.quoted;
    l.current.clear();
    l.has_word = false;
    l.quoted = false;
    if (l.target != Target::kNone) {
      const Target t = l.target;
      l.target = Target::kNone;
      if (t == Target::kHereString) {
        l.here_string = std::move(word);
      } else if (t == Target::kHereDoc || t == Target::kHereDocTabs) {
        HereDoc& h = here_docs_.emplace_back();
        h.delimiter = std::move(word);
        h.quoted = quoted;
        h.strip_tabs = t == Target::kHereDocTabs;
        l.awaits_here_doc = true;
      }
      return;
    }
    if (!l.cases.empty() && l.cases.back() != Case::kBody) {
      Case& c = l.cases.back();
      if (c == Case::kSubject) {
        c = Case::kIn;
      } else if (c == Case::kIn) {
        c = Case::kPattern;
      } else if (word == "esac" && !pattern_open_) {
        l.cases.pop_back();
      } else {
        pattern_open_ = true;
      }
      return;
    }
    const bool at_start = l.lead == l.words.size();
    if (at_start && !quoted && l.kind != Kind::kArray) {
      if (word == "case") {
        l.cases.push_back(Case::kSubject);
        return;
      }
      if (word == "esac" && !l.cases.empty()) {
        l.cases.pop_back();
        return;
      }
    }
    if (at_start && IsReservedOrAssignment(word)) ++l.lead;
    l.words.push_back(std::move(word));
  }

  void EndCommand() {
    EndWord();
    Level& l = Top();
    std::vector<std::string> words = std::move(l.words);
    l.words.clear();
    l.lead = 0;
    l.target = Target::kNone;
    int index = -1;
    if (l.kind != Kind::kArray) {
      std::vector<std::string> command = CommandProper(std::move(words));
      if (!command.empty()) {
        index = static_cast<int>(out_.commands.size());
        out_.commands.push_back(std::move(command));
        out_.inputs.push_back(CommandInput{.piped_from = l.pipe_from, .text = std::move(l.here_string)});
        l.last = index;
        l.pipe_from = -1;
      }
    }
    l.here_string.reset();
    if (l.awaits_here_doc) {
      for (; here_owned_ < here_docs_.size(); ++here_owned_) here_docs_[here_owned_].command = index;
      l.awaits_here_doc = false;
    }
  }

  void Open(Kind kind, char closer, Mode back) {
    const int pipe_from = kind == Kind::kSubshell ? std::exchange(Top().pipe_from, -1) : -1;
    levels_.emplace_back();
    Level& l = Top();
    l.kind = kind;
    l.closer = closer;
    l.back = back;
    // The first command of a subshell reads what the subshell reads.
    l.pipe_from = pipe_from;
    mode_ = kPlain;
  }

  void Close() {
    EndCommand();
    const Level closed = std::move(levels_.back());
    levels_.pop_back();
    Level& l = Top();
    mode_ = closed.back;
    if (closed.kind == Kind::kSubshell) {
      if (closed.last >= 0) l.last = closed.last;
    } else {
      // What a substitution prints, and an array's values, are part of
      // the enclosing word.
      l.has_word = l.has_word || closed.back == kDouble || !l.current.empty();
    }
  }

  // After "name" (or "name "), "(" then ")" define a function: the name is
  // no command, and the body that follows is read as commands.
  bool FunctionDefinition() {
    Level& l = Top();
    std::size_t j = i_ + 1;
    while (At(j) == ' ' || At(j) == '\t') ++j;
    if (At(j) != ')') return false;
    std::size_t keep = l.words.size();  // the words before the name
    std::string_view name;
    if (l.has_word) {
      name = l.current;
    } else if (keep > 0) {
      name = l.words[--keep];
    } else {
      return false;
    }
    if (!IsFunctionName(name) || l.lead < keep) return false;
    if (keep > 0 && l.words[keep - 1] == "function") --keep;
    l.words.resize(keep);
    l.lead = keep;
    l.current.clear();
    l.has_word = false;
    l.quoted = false;
    i_ = j;
    return true;
  }

  // $'...' at i_: the text with its backslash escapes read as bash reads
  // them. Unclosed, the rest of the line is its text, as in single quotes.
  void AnsiQuoted() {
    Level& l = Top();
    l.has_word = true;
    l.quoted = true;
    std::size_t j = i_ + 2;
    for (; j < line_.size() && line_[j] != '\''; ++j) {
      if (line_[j] != '\\' || j + 1 >= line_.size()) {
        l.current.push_back(line_[j]);
        continue;
      }
      const char e = line_[++j];
      auto digits = [&](int base, int most) {
        int value = 0, n = 0;
        while (n < most && j + 1 < line_.size()) {
          const char d = line_[j + 1];
          const int v = d >= '0' && d <= '9' ? d - '0' : (d >= 'a' && d <= 'f') ? d - 'a' + 10 : (d >= 'A' && d <= 'F') ? d - 'A' + 10 : 99;
          if (v >= base) break;
          value = value * base + v;
          ++j;
          ++n;
        }
        return static_cast<char>(value);
      };
      switch (e) {
        case 'n': l.current.push_back('\n'); break;
        case 't': l.current.push_back('\t'); break;
        case 'r': l.current.push_back('\r'); break;
        case 'a': l.current.push_back('\a'); break;
        case 'b': l.current.push_back('\b'); break;
        case 'f': l.current.push_back('\f'); break;
        case 'v': l.current.push_back('\v'); break;
        case 'e': case 'E': l.current.push_back('\x1b'); break;
        case 'x': l.current.push_back(digits(16, 2)); break;
        case 'c': if (j + 1 < line_.size()) l.current.push_back(static_cast<char>(line_[++j] & 0x1f)); break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
          --j;
          l.current.push_back(digits(8, 3));
          break;
        default: l.current.push_back(e); break;  // \\, \', \", \? and the rest
      }
    }
    if (j >= line_.size()) {
      mode_ = kSingle;  // still open at the end
      i_ = line_.size();
      return;
    }
    i_ = j;
  }

  // A redirection operator starting at i_ ("<", ">", "&>" and their
  // longer forms). A descriptor number or "{name}" written just before it
  // is part of it, not a word.
  void Redirection() {
    Level& l = Top();
    if (l.has_word && !l.quoted && (AllDigits(l.current) || IsDescriptorVariable(l.current))) {
      l.current.clear();
      l.has_word = false;
    } else {
      EndWord();
    }
    Target target = Target::kFile;
    const char c = At(i_);
    if (c == '&') {
      ++i_;  // "&>" or "&>>"
      if (At(i_ + 1) == '>') ++i_;
    } else if (c == '<') {
      if (At(i_ + 1) == '<' && At(i_ + 2) == '<') {
        i_ += 2;
        target = Target::kHereString;
      } else if (At(i_ + 1) == '<') {
        ++i_;
        target = Target::kHereDoc;
        if (At(i_ + 1) == '-') {
          ++i_;
          target = Target::kHereDocTabs;
        }
      } else if (At(i_ + 1) == '&' || At(i_ + 1) == '>') {
        ++i_;
      }
    } else if (At(i_ + 1) == '>' || At(i_ + 1) == '&' || At(i_ + 1) == '|') {
      ++i_;
    }
    Top().target = target;
  }

  // At a newline outside quotes: the here-documents of the line just
  // ended are read from the next line on.
  void NewLine() {
    EndCommand();
    StartHereDoc();
  }

  void StartHereDoc() {
    if (here_read_ >= here_docs_.size()) return;
    here_ = here_read_;
    here_return_ = mode_;
    mode_ = kHereDoc;
    here_line_start_ = true;
  }

  // The current here-document is complete: its text is its command's
  // input; the next one, if any, follows.
  void FinishHereDoc() {
    if (mode_ != kHereDoc) return;
    HereDoc& h = here_docs_[here_];
    ++here_read_;
    if (h.command >= 0) out_.inputs[static_cast<std::size_t>(h.command)].text = h.text;
    mode_ = here_return_;
    StartHereDoc();
  }

  void StepHereDoc() {
    HereDoc& h = here_docs_[here_];
    if (here_line_start_) {
      here_line_start_ = false;
      const std::size_t end = std::min(line_.find('\n', i_), line_.size());
      std::string_view text = line_.substr(i_, end - i_);
      if (h.strip_tabs) text.remove_prefix(std::min(text.find_first_not_of('\t'), text.size()));
      if (text == h.delimiter) {
        i_ = end;  // the newline after the delimiter is consumed with it
        return FinishHereDoc();
      }
      if (h.quoted) {
        h.text.append(text);
        h.text.push_back('\n');
        i_ = end;
        here_line_start_ = true;
        return;
      }
    }
    const char c = line_[i_];
    if (c == '\n') {
      h.text.push_back(c);
      here_line_start_ = true;
    } else if (c == '\\' && std::string_view("$`\\\n").find(At(i_ + 1)) != std::string_view::npos) {
      if (line_[++i_] != '\n') h.text.push_back(line_[i_]);
    } else if (c == '$' && At(i_ + 1) == '(') {
      ++i_;
      Open(Kind::kSubstitution, ')', kHereDoc);
    } else if (c == '`') {
      Open(Kind::kSubstitution, '`', kHereDoc);
    } else {
      h.text.push_back(c);
    }
  }

  void StepPlain() {
    Level& l = Top();
    const char c = line_[i_];
    const bool in_patterns = !l.cases.empty() && l.cases.back() == Case::kPattern;
    if (c == ' ' || c == '\t') {
      EndWord();
    } else if (c == '\n') {
      if (in_patterns) {
        EndWord();
      } else {
        NewLine();
      }
    } else if ((c == '<' || c == '>') && At(i_ + 1) == '(') {
      // A process substitution: the command inside runs, and the word is
      // the pipe bash gives in its place.
      l.current += kProcessSubstitutionWord;
      l.has_word = true;
      ++i_;
      Open(Kind::kSubstitution, ')', kPlain);
    } else if (c == '<' || c == '>' || (c == '&' && At(i_ + 1) == '>')) {
      Redirection();
    } else if (in_patterns && (c == '(' || c == '|')) {
      EndWord();
    } else if (in_patterns && c == ')') {
      EndWord();
      l.cases.back() = Case::kBody;
      pattern_open_ = false;
    } else if (c == '$' && At(i_ + 1) == '(') {
      Append('$');
      ++i_;
      Open(Kind::kSubstitution, ')', kPlain);
    } else if (c == '$' && At(i_ + 1) == '\'') {
      AnsiQuoted();
    } else if (c == '$' && At(i_ + 1) == '"') {
      // A translated string reads as a double-quoted one.
    } else if (c == '$' && (line_.substr(i_ + 1).starts_with("{IFS}") ||
                            (line_.substr(i_ + 1).starts_with("IFS") && !IsNameChar(At(i_ + 4))))) {
      // Unquoted, the field separators split the word there.
      EndWord();
      i_ += At(i_ + 1) == '{' ? 5 : 3;
    } else if (c == '(') {
      if (l.has_word && IsAssignment(l.current) && l.current.back() == '=') {
        Open(Kind::kArray, ')', kPlain);
      } else if (!FunctionDefinition()) {
        EndWord();
        Open(Kind::kSubshell, ')', kPlain);
      }
    } else if (c == '`') {
      if (l.closer == '`') {
        Close();
      } else {
        Open(Kind::kSubstitution, '`', kPlain);
      }
    } else if (c == ')' && l.closer == ')') {
      Close();
    } else if (c == '|') {
      EndCommand();
      if (At(i_ + 1) == '|') {
        ++i_;
      } else {
        if (At(i_ + 1) == '&') ++i_;
        Top().pipe_from = Top().last;
      }
    } else if (c == ';') {
      EndCommand();
      if (At(i_ + 1) == ';' || At(i_ + 1) == '&') {
        // ";;", ";&" and ";;&" end a case clause.
        i_ += At(i_ + 1) == ';' && At(i_ + 2) == '&' ? 2 : 1;
        if (!Top().cases.empty()) Top().cases.back() = Case::kPattern;
      }
    } else if (c == '&' || c == ')') {
      EndCommand();
      if (c == '&' && At(i_ + 1) == '&') ++i_;
    } else if (c == '#' && !l.has_word) {
      while (i_ + 1 < line_.size() && line_[i_ + 1] != '\n') ++i_;
    } else if (c == '\\' && i_ + 1 < line_.size()) {
      // An escaped newline joins the lines; any other character is taken
      // as itself.
      if (line_[++i_] != '\n') {
        Append(line_[i_]);
        l.quoted = true;
      }
    } else if (c == '\'') {
      mode_ = kSingle;
      l.has_word = true;
      l.quoted = true;
    } else if (c == '"') {
      mode_ = kDouble;
      l.has_word = true;
      l.quoted = true;
    } else {
      Append(c);
    }
  }

  void Step() {
    const char c = line_[i_];
    switch (mode_) {
      case kPlain:
        return StepPlain();
      case kSingle:
        if (c == '\'') {
          mode_ = kPlain;
        } else {
          Top().current.push_back(c);
        }
        return;
      case kDouble:
        if (c == '"') {
          mode_ = kPlain;
        } else if (c == '`') {
          // The first backquote ends a backquoted command, quotes or not.
          if (Top().closer == '`') {
            Close();
          } else {
            Open(Kind::kSubstitution, '`', kDouble);
          }
        } else if (c == '$' && At(i_ + 1) == '(') {
          Top().current.push_back('$');
          ++i_;
          Open(Kind::kSubstitution, ')', kDouble);
        } else if (c == '\\' && std::string_view("\n\"$\\`").find(At(i_ + 1)) != std::string_view::npos) {
          if (line_[++i_] != '\n') Top().current.push_back(line_[i_]);
        } else {
          Top().current.push_back(c);
        }
        return;
      case kHereDoc:
        return StepHereDoc();
    }
  }

  std::string_view line_;
  std::size_t i_ = 0;
  Mode mode_ = kPlain;
  std::vector<Level> levels_;
  bool pattern_open_ = false;  // a case clause's patterns have begun
  // Here-documents in the order they are read; those before here_owned_
  // know their command, those before here_read_ have their text.
  std::vector<HereDoc> here_docs_;
  std::size_t here_owned_ = 0;
  std::size_t here_read_ = 0;
  std::size_t here_ = 0;  // the here-document being read
  Mode here_return_ = kPlain;
  bool here_line_start_ = false;
  ShellLine out_;
};

}  // namespace

ShellLine ReadShellLine(std::string_view line) { return LineReader(line).Read(); }

std::vector<std::vector<std::string>> ShellLineCommands(std::string_view line) {
  return ReadShellLine(line).commands;
}

namespace {

// The words bash makes of `word` by brace expansion ("{a,b}c" is "ac" and
// "bc"), appended to `out`; false when they would be more than `budget`,
// which counts down what they take. Quoted braces are expanded too: for a
// check, reading too many words is safe, too few is not.
bool ExpandBraces(const std::string& word, std::vector<std::string>& out, std::size_t& budget) {
  std::vector<std::string> pending{word};
  while (!pending.empty()) {
    std::string w = std::move(pending.back());
    pending.pop_back();
    // The first "}" that closes a "{" with a "," at its own depth: the
    // braces open at each point, with their commas, in one pass.
    struct Brace {
      std::size_t open;
      std::vector<std::size_t> commas;
    };
    std::vector<Brace> braces;
    std::size_t open = std::string::npos, close = std::string::npos;
    std::vector<std::size_t> commas;
    for (std::size_t k = 0; k < w.size() && close == std::string::npos; ++k) {
      if (w[k] == '\\') {
        ++k;
      } else if (w[k] == '{') {
        braces.push_back({k, {}});
      } else if (w[k] == ',' && !braces.empty()) {
        braces.back().commas.push_back(k);
      } else if (w[k] == '}' && !braces.empty()) {
        if (!braces.back().commas.empty()) {
          open = braces.back().open;
          commas = std::move(braces.back().commas);
          close = k;
        }
        braces.pop_back();
      }
    }
    if (close == std::string::npos) {
      if (budget == 0) return false;
      --budget;
      out.push_back(std::move(w));
      continue;
    }
    if (pending.size() + commas.size() + 1 > budget) return false;
    commas.push_back(close);
    // Pushed last to first, so that the words come out in order.
    for (std::size_t c = commas.size(); c-- > 0;) {
      const std::size_t from = c == 0 ? open + 1 : commas[c - 1] + 1;
      pending.push_back(w.substr(0, open) + w.substr(from, commas[c] - from) + w.substr(close + 1));
    }
  }
  return true;
}


// Every simple command of a line as the shell runs it, its words brace
// expanded.
zb::Status CheckCommands(const ShellLine& read) {
  for (const std::vector<std::string>& command : read.commands) {
    std::vector<std::string> words;
    std::size_t budget = kMaxExpandedWords;
    for (const std::string& w : command) {
      if (w.find('{') == std::string::npos || w.find(',') == std::string::npos) {
        words.push_back(w);
      } else if (!ExpandBraces(w, words, budget)) {
        return zb::Fail(std::string(kErrTooManyWords));
      }
    }
    if (words.empty()) continue;
    const std::vector<std::string> args(words.begin() + 1, words.end());
    if (auto st = CheckBashSafety(words.front(), args); !st) return st;
  }
  return {};
}

}  // namespace

zb::Status CheckShellLineSafety(std::string_view line) { return CheckCommands(ReadShellLine(line)); }

zb::Status CheckCommandLineSafety(std::string_view line) {
  const ShellLine read = ReadShellLine(line);
  if (read.unbalanced) return zb::Fail(std::string(kErrUnbalancedLine));
  return CheckCommands(read);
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
