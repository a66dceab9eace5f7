// The deny list, and the reading of command lines, of the programs that run
// other programs and of rm's options it needs.
#include "pkg/exec/safety/safety.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::exec::safety {

namespace zb = zarvo::base;

namespace {

// Programs that reach the network, raise privileges or write raw disks.
constexpr std::array<std::string_view, 13> kDeniedCommands = {"wget", "nc", "netcat", "ssh",  "scp", "sftp", "telnet",
                                                              "sudo", "su", "doas",   "mkfs", "dd",  "fdisk"};

// Shells: "-c" runs a text as a command line, and without a script they
// read their commands from their input.
constexpr std::array<std::string_view, 9> kShells = {"sh",   "bash", "dash",  "zsh", "ksh",
                                                     "mksh", "ash",  "rbash", "posh"};

// The word bash puts in place of a process substitution ("<( )"): a pipe
// to the command inside.
constexpr std::string_view kProcessSubstitutionWord = "/dev/fd/63";

// How deep wrappers and command texts inside commands may go before the
// check gives up (and refuses).
constexpr int kMaxDepth = 32;

// How many words brace expansion may make of one command's braced words
// before the check gives up (and refuses).
constexpr std::size_t kMaxExpandedWords = 256;
// And how much text it may go through for them.
constexpr std::size_t kMaxExpandedBytes = std::size_t{1} << 20;

// Written, for the checks only, where a substitution's output joins a word
// or a here-document: text that another program prints.
constexpr char kOutputMark = kSubstitutionMark;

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
constexpr std::array<std::string_view, 13> kReservedWords = {"!",  "{",  "}",    "if",    "then",  "else", "elif",
                                                             "fi", "do", "done", "while", "until", "time"};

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

bool IsNameChar(char c) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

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
// What a reading writes into the words besides their text.
enum class Marks {
  kNone,
  kOutput,  // kOutputMark where a substitution's output goes (the checks)
  kSource,  // what ReadShellLineMarked says (safety.h)
};

// A "$" followed by `next` starts a parameter expansion.
bool StartsParameter(char next) {
  return IsNameChar(next) || next == '{' || std::string_view("@*#?-$!").find(next) != std::string_view::npos;
}

class LineReader {
 public:
  LineReader(std::string_view line, Marks marks) : line_(line), marks_(marks) { levels_.emplace_back(); }

  ShellLine Read() {
    for (i_ = 0; i_ < line_.size(); ++i_) Step();
    out_.unbalanced = mode_ == kSingle || mode_ == kDouble || levels_.size() > 1 || here_nested_;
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
    char closer = 0;     // ')' or '`'
    Mode back = kPlain;  // the quoting to return to at the close
    // Where a command substitution starts in the line, for Marks::kSource;
    // npos for every other level.
    std::size_t source = std::string_view::npos;
    std::vector<std::string> words;
    std::size_t lead = 0;  // how many of the words, from the first, are reserved words or assignments
    std::string current;
    bool has_word = false;          // quotes make a word even when empty
    bool quoted = false;            // the current word holds a quote or escape
    Target target = Target::kNone;  // what the next word is
    std::vector<Case> cases;
    std::optional<std::string> here_string;  // for the command being read
    bool awaits_here_doc = false;            // the command being read has one
    int last = -1;                           // the last command ended at this level
    int pipe_from = -1;                      // the command whose output the next one reads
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
      if (t == Target::kFile) {
        out_.targets.push_back(std::move(word));
      } else if (t == Target::kHereString) {
        l.here_string = std::move(word);
      } else if (t == Target::kHereDoc || t == Target::kHereDocTabs) {
        // One inside the substitution of another's text: where either
        // ends is not read here, so the line counts as not closed.
        here_nested_ = here_nested_ || here_active_;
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
    const std::size_t lead = std::min(l.lead, words.size());
    l.words.clear();
    l.lead = 0;
    l.target = Target::kNone;
    int index = -1;
    if (l.kind == Kind::kArray) {
      for (std::string& w : words) out_.assigned.push_back(std::move(w));
    } else {
      for (std::size_t k = 0; k < lead; ++k) {
        if (IsAssignment(words[k])) out_.assigned.push_back(words[k].substr(words[k].find('=') + 1));
      }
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

  // `source`: where a command substitution starts in the line.
  void Open(Kind kind, char closer, Mode back, std::size_t source = std::string_view::npos) {
    if (kind == Kind::kSubstitution && marks_ == Marks::kOutput) {
      if (back == kHereDoc) {
        here_docs_[here_].text.push_back(kOutputMark);
      } else {
        Top().current.push_back(kOutputMark);
      }
    }
    const int pipe_from = kind == Kind::kSubshell ? std::exchange(Top().pipe_from, -1) : -1;
    levels_.emplace_back();
    Level& l = Top();
    l.kind = kind;
    l.closer = closer;
    l.back = back;
    l.source = source;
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
      if (marks_ == Marks::kSource && closed.source != std::string_view::npos) {
        std::string written(1, kSubstitutionMark);
        written += line_.substr(closed.source, i_ + 1 - closed.source);
        written += kSubstitutionMark;
        if (closed.back == kHereDoc) {
          here_docs_[here_].text += written;
        } else {
          l.current += written;
        }
      }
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
          const int v = d >= '0' && d <= '9'     ? d - '0'
                        : (d >= 'a' && d <= 'f') ? d - 'a' + 10
                        : (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                                 : 99;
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
        case 'e':
        case 'E': l.current.push_back('\x1b'); break;
        case 'x': l.current.push_back(digits(16, 2)); break;
        case 'c':
          if (j + 1 < line_.size()) l.current.push_back(static_cast<char>(line_[++j] & 0x1f));
          break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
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
    if (here_active_ || here_read_ >= here_docs_.size()) return;
    here_active_ = true;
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
    here_active_ = false;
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
      Open(Kind::kSubstitution, ')', kHereDoc, i_ - 1);
    } else if (c == '`') {
      Open(Kind::kSubstitution, '`', kHereDoc, i_);
    } else if (c == '$' && marks_ == Marks::kSource && StartsParameter(At(i_ + 1))) {
      h.text.push_back(kParameterMark);
      h.text.push_back(c);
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
      if (marks_ != Marks::kSource) Append('$');
      ++i_;
      Open(Kind::kSubstitution, ')', kPlain, i_ - 1);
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
        Open(Kind::kSubstitution, '`', kPlain, i_);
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
    } else if (c == '$' && marks_ == Marks::kSource && StartsParameter(At(i_ + 1))) {
      Append(kParameterMark);
      Append(c);
    } else {
      Append(c);
    }
  }

  void Step() {
    const char c = line_[i_];
    switch (mode_) {
      case kPlain: return StepPlain();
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
            Open(Kind::kSubstitution, '`', kDouble, i_);
          }
        } else if (c == '$' && At(i_ + 1) == '(') {
          if (marks_ != Marks::kSource) Top().current.push_back('$');
          ++i_;
          Open(Kind::kSubstitution, ')', kDouble, i_ - 1);
        } else if (c == '\\' && std::string_view("\n\"$\\`").find(At(i_ + 1)) != std::string_view::npos) {
          if (line_[++i_] != '\n') Top().current.push_back(line_[i_]);
        } else if (c == '$' && marks_ == Marks::kSource && StartsParameter(At(i_ + 1))) {
          Top().current.push_back(kParameterMark);
          Top().current.push_back(c);
        } else {
          Top().current.push_back(c);
        }
        return;
      case kHereDoc: return StepHereDoc();
    }
  }

  std::string_view line_;
  const Marks marks_;
  std::size_t i_ = 0;
  Mode mode_ = kPlain;
  std::vector<Level> levels_;
  bool pattern_open_ = false;  // a case clause's patterns have begun
  // Here-documents in the order they are read; those before here_owned_
  // know their command, those before here_read_ have their text.
  std::vector<HereDoc> here_docs_;
  std::size_t here_owned_ = 0;
  std::size_t here_read_ = 0;
  std::size_t here_ = 0;      // the here-document being read
  bool here_active_ = false;  // one is being read
  bool here_nested_ = false;  // one was opened inside another's text
  Mode here_return_ = kPlain;
  bool here_line_start_ = false;
  ShellLine out_;
};

}  // namespace

ShellLine ReadShellLine(std::string_view line) { return LineReader(line, Marks::kNone).Read(); }

ShellLine ReadShellLineMarked(std::string_view line) { return LineReader(line, Marks::kSource).Read(); }

std::vector<std::vector<std::string>> ShellLineCommands(std::string_view line) { return ReadShellLine(line).commands; }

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

namespace {

// The steps of a path below its start, read lexically; ".." stops at the
// start (above the root is the root).
std::vector<std::string_view> PathSteps(std::string_view rest) {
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
  return steps;
}

// Whether the shell pattern `pattern` ("*", "?", "[...]") may match `name`;
// a bracket expression is taken as any one character. At worst the product
// of both lengths, whatever the pattern.
bool MayMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, from = 0;
  auto one = [&](std::size_t at) -> std::size_t {  // the length of one pattern item at `at`
    if (pattern[at] == '[') {
      const std::size_t close = pattern.find(']', at + 2);
      if (close != std::string_view::npos) return close - at + 1;
    }
    return 1;
  };
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      from = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == '[' || pattern[p] == name[n])) {
      p += one(p);
      ++n;
    } else if (star != std::string_view::npos) {
      p = star;
      n = ++from;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string ProcessHome() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

}  // namespace

bool IsProtectedRmTarget(std::string_view path) { return IsProtectedRmTarget(path, ProcessHome()); }

bool IsProtectedRmTarget(std::string_view path, std::string_view home) {
  const bool home_known = home.starts_with('/') && !PathSteps(home).empty();
  bool below_home = false;  // read from a home folder whose path is not known
  std::string absolute;
  std::string_view rest;
  auto home_prefix = [&](std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    const std::string_view after = path.substr(prefix.size());
    return after.empty() || after.front() == '/' || after.front() == '\\';
  };
  // "${HOME:-x}", "${HOME%/}" ...: taken as the home folder, whatever the
  // operator makes of it.
  std::size_t home_end = std::string_view::npos;
  if (path.starts_with("${HOME") && path.size() > 6 &&
      std::string_view(":-=?+%#/^,}").find(path[6]) != std::string_view::npos) {
    home_end = path.find('}');
  }
  if (path.starts_with('~') || home_prefix("$HOME") || home_end != std::string_view::npos) {
    // "~", "~user", "$HOME" or "${HOME...}", then the path below it.
    const std::size_t sep = home_end != std::string_view::npos ? home_end + 1 : path.find_first_of("/\\");
    const std::string_view start = home_end != std::string_view::npos ? std::string_view("~") : path.substr(0, sep);
    rest = sep >= path.size() ? std::string_view() : path.substr(sep);
    if (home_known && start != "~" && start.starts_with('~')) {
      below_home = true;  // another user's home
    } else if (home_known) {
      absolute = fmt::format("{}{}", home, rest);
      rest = absolute;
    } else {
      below_home = true;
    }
  } else if (path.starts_with('/') || path.starts_with('\\')) {
    rest = path;
  } else {
    return false;
  }
  std::vector<std::string_view> steps = PathSteps(rest);
  if (!steps.empty() && steps.back() == "*") steps.pop_back();
  if (below_home) return steps.empty();
  if (steps.size() <= 1) return true;
  // The home folder and every folder above it.
  const std::vector<std::string_view> home_steps = home_known ? PathSteps(home) : std::vector<std::string_view>{};
  if (steps.size() > home_steps.size()) return false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!MayMatch(steps[i], home_steps[i])) return false;
  }
  return true;
}

namespace {

// Where relative paths start: a folder as a path the checks read ("~" and
// "$HOME" forms too); nullopt when it cannot be told.
using Place = std::optional<std::string>;

// `path` from `place`: a relative path joined to it; as it is when it does
// not need one or when the place is not known.
std::string Resolve(const std::string& path, const Place& place) {
  const bool relative = !path.empty() && path.find_first_of("/\\~$") != 0;
  if (!relative || !place) return path;
  return fmt::format("{}/{}", *place, path);
}

// What a command reads on its standard input.
struct Input {
  enum Kind { kNothing, kText, kUnknown } kind = kNothing;
  std::string text;
};

// `text` with every `from` replaced by `to`, in one pass.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(from, at);
    out.append(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    at = hit + from.size();
  }
}

std::vector<std::string> ArgsOf(const std::vector<std::string>& words) {
  return std::vector<std::string>(words.begin() + 1, words.end());
}

// Words split at white space, as xargs and env -S split them (quotes are
// not read: a guard rail may split too often, never too rarely here).
std::vector<std::string> SplitBlanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t b = text.find_first_not_of(" \t\r\n", i);
    if (b == std::string_view::npos) break;
    const std::size_t e = std::min(text.find_first_of(" \t\r\n", b), text.size());
    out.emplace_back(text.substr(b, e - b));
    i = e;
  }
  return out;
}

zb::Status CheckWords(std::vector<std::string> words, Place& place, const Input& in, int depth);
zb::Status CheckLine(std::string_view line, Place& place, int depth);

// The options of a program that runs another: the one-letter options that
// take a value, the long ones that do, and how many operands come before
// the command (timeout's duration).
struct Runner {
  std::string_view name;
  std::string_view valued;
  std::array<std::string_view, 3> long_valued;
  int operands = 0;
};
constexpr std::array<Runner, 11> kRunners = {{
    {"env", "uCS", {"unset", "chdir", "split-string"}, 0},
    {"command", "", {}, 0},
    {"exec", "a", {}, 0},
    {"builtin", "", {}, 0},
    {"nohup", "", {}, 0},
    {"nice", "n", {"adjustment"}, 0},
    {"timeout", "sk", {"signal", "kill-after"}, 1},
    {"stdbuf", "ioe", {"input", "output", "error"}, 0},
    {"setsid", "", {}, 0},
    {"time", "fo", {"format", "output"}, 0},
    {"watch", "n", {"interval"}, 0},
}};

const Runner* RunnerOf(std::string_view name) {
  for (const Runner& r : kRunners) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// One option of a runner read at words[i]: the options it names (letters,
// or a long name) and their values. Advances i past what it read.
struct Option {
  std::string letters;
  std::string long_name;
  std::vector<std::string> values;
};
Option ReadOption(const Runner& r, const std::vector<std::string>& words, std::size_t& i) {
  Option o;
  const std::string& w = words[i++];
  if (w.starts_with("--")) {
    const std::size_t eq = w.find('=');
    o.long_name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const bool valued = std::any_of(r.long_valued.begin(), r.long_valued.end(),
                                    [&](std::string_view l) { return IsLongOptionPrefix(o.long_name, l); });
    if (eq != std::string::npos) {
      o.values.push_back(w.substr(eq + 1));
    } else if (valued && i < words.size()) {
      o.values.push_back(words[i++]);
    }
    return o;
  }
  for (std::size_t k = 1; k < w.size(); ++k) {
    o.letters.push_back(w[k]);
    if (r.valued.find(w[k]) == std::string_view::npos) continue;
    if (k + 1 < w.size()) {
      o.values.push_back(w.substr(k + 1));
    } else if (i < words.size()) {
      o.values.push_back(words[i++]);
    }
    break;
  }
  return o;
}

// The command a runner runs, with the folder it runs in; nullopt when it
// runs none ("command -v" only prints).
std::optional<std::vector<std::string>> Unwrap(const Runner& r, const std::vector<std::string>& words, Place& place) {
  std::size_t i = 1;
  std::vector<std::string> split;  // env -S's words, before the rest
  while (i < words.size() && words[i].size() > 1 && words[i].front() == '-') {
    if (words[i] == "--") {
      ++i;
      break;
    }
    const Option o = ReadOption(r, words, i);
    if (r.name == "command" && o.letters.find_first_of("vV") != std::string::npos) return std::nullopt;
    if (r.name == "env") {
      const bool chdir = o.letters.find('C') != std::string::npos || IsLongOptionPrefix(o.long_name, "chdir");
      const bool split_string =
          o.letters.find('S') != std::string::npos || IsLongOptionPrefix(o.long_name, "split-string");
      if (chdir && !o.values.empty()) place = Place(Resolve(o.values.back(), place));
      if (split_string && !o.values.empty()) {
        for (std::string& w : SplitBlanks(o.values.back())) split.push_back(std::move(w));
      }
    }
  }
  if (r.name == "env") {
    while (i < words.size() && IsAssignment(words[i])) ++i;
  }
  i += static_cast<std::size_t>(r.operands);
  std::vector<std::string> inner = std::move(split);
  if (i < words.size()) inner.insert(inner.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (r.name == "env") {
    // env -S's words may start with assignments too.
    std::size_t a = 0;
    while (a < inner.size() && IsAssignment(inner[a])) ++a;
    inner.erase(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(a));
  }
  return inner;
}

zb::Status CheckRm(const std::vector<std::string>& words, const Place& place) {
  const RmOptions rm = ReadRmOptions(ArgsOf(words));
  if (!rm.recursive) return {};
  for (const std::string& target : rm.operands) {
    if (IsProtectedRmTarget(Resolve(target, place))) return zb::Fail(std::string(kErrDangerousRm));
  }
  return {};
}

// A script path through which a shell reads another program's output.
bool IsPipePath(std::string_view path) {
  return path == "/dev/stdin" || path.starts_with("/dev/fd/") || path.starts_with("/proc/self/fd/");
}

zb::Status CheckInput(const Input& in, Place place, int depth) {
  if (in.kind == Input::kUnknown) return zb::Fail(std::string(kErrShellFromPipe));
  if (in.kind == Input::kText) return CheckLine(in.text, place, depth + 1);
  return {};
}

// A shell: its -c text is a line of its own; without -c or a script, its
// input is.
zb::Status CheckShell(const std::vector<std::string>& words, const Place& place, const Input& in, int depth) {
  bool command_text = false;
  bool read_input = false;  // -s
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--" || w == "-") {
      ++i;
      break;
    }
    if (w.size() < 2 || (w.front() != '-' && w.front() != '+')) break;
    if (w.starts_with("--")) {
      if (w == "--rcfile" || w == "--init-file") ++i;
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (w[k] == 'c') command_text = true;
      if (w[k] == 's') read_input = true;
      if (w[k] == 'o' || w[k] == 'O') ++i;  // the option's name follows
    }
  }
  if (command_text) {
    if (i >= words.size()) return {};
    Place inner = place;
    return CheckLine(words[i], inner, depth + 1);
  }
  if (i < words.size() && !read_input) {
    if (words[i] == "/dev/stdin") return CheckInput(in, place, depth);
    if (IsPipePath(words[i])) return zb::Fail(std::string(kErrShellFromPipe));
    return {};  // a script file: not read here
  }
  return CheckInput(in, place, depth);
}

// find: every -exec'd command is checked as it runs for each starting
// point, and a find that deletes (-delete, or an -exec of rm) must not
// start at a protected folder, since it reaches everything below.
zb::Status CheckFind(const std::vector<std::string>& words, Place& place, int depth) {
  std::size_t i = 1;
  while (i < words.size() &&
         (words[i] == "-H" || words[i] == "-L" || words[i] == "-P" || words[i] == "-D" || words[i].starts_with("-O"))) {
    i += words[i] == "-D" ? 2 : 1;
  }
  std::vector<std::string> starts;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with('-') || w == "(" || w == ")" || w == "!" || w == ",") break;
    starts.push_back(w);
  }
  if (starts.empty()) starts.push_back(".");
  bool deletes = false;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-delete") deletes = true;
    if (w != "-exec" && w != "-execdir" && w != "-ok" && w != "-okdir") continue;
    std::vector<std::string> inner;
    for (++i; i < words.size() && words[i] != ";" && !(words[i] == "+" && !inner.empty() && inner.back() == "{}");
         ++i) {
      inner.push_back(words[i]);
    }
    if (inner.empty()) continue;
    if (CommandElement(inner.front()) == "rm") deletes = true;
    // Checked once, with "{}" standing for a protected starting point if
    // there is one: the worst the command is given.
    const auto worst = std::find_if(starts.begin(), starts.end(), [&](const std::string& start) {
      return IsProtectedRmTarget(Resolve(start, place));
    });
    const std::string& start = worst != starts.end() ? *worst : starts.front();
    for (std::string& arg : inner) arg = ReplaceAll(arg, "{}", start);
    Place here = place;
    if (auto st = CheckWords(std::move(inner), here, {}, depth + 1); !st) return st;
  }
  if (deletes) {
    for (const std::string& start : starts) {
      if (IsProtectedRmTarget(Resolve(start, place))) return zb::Fail(std::string(kErrDangerousFind));
    }
  }
  return {};
}

// xargs: the command it runs gets its own arguments and the words of its
// input, when the line shows them.
zb::Status CheckXargs(const std::vector<std::string>& words, Place& place, const Input& in, int depth) {
  static constexpr Runner kXargs{"xargs", "adEILnPs", {"arg-file", "delimiter", "max-args"}, 0};
  std::size_t i = 1;
  while (i < words.size() && words[i].size() > 1 && words[i].front() == '-') {
    if (words[i] == "--") {
      ++i;
      break;
    }
    (void)ReadOption(kXargs, words, i);
  }
  std::vector<std::string> inner(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
  if (inner.empty()) return {};  // echo
  if (in.kind == Input::kText) {
    for (std::string& w : SplitBlanks(in.text)) inner.push_back(std::move(w));
  }
  Place here = place;
  return CheckWords(std::move(inner), here, {}, depth + 1);
}

// trap: its first operand, given signals after it, is a command line run
// later in the same shell.
zb::Status CheckTrap(const std::vector<std::string>& words, Place& place, int depth) {
  std::size_t i = 1;
  while (i < words.size() && (words[i] == "-p" || words[i] == "-l" || words[i] == "-P")) ++i;
  if (i < words.size() && words[i] == "--") ++i;
  if (i + 1 >= words.size() || words[i] == "-") return {};
  return CheckLine(words[i], place, depth + 1);
}

zb::Status CheckCd(const std::vector<std::string>& words, Place& place) {
  std::size_t i = 1;
  while (i < words.size() && words[i].size() > 1 && words[i].front() == '-' && words[i] != "--") ++i;
  if (i < words.size() && words[i] == "--") ++i;
  if (i >= words.size()) {
    place = Place("~");
  } else if (words[i] == "-" || words[i].starts_with('+') || words[i].starts_with('-')) {
    place.reset();
  } else {
    const bool relative = words[i].find_first_of("/\\~$") != 0;
    place = relative && !place ? Place() : Place(Resolve(words[i], place));
  }
  return {};
}

zb::Status CheckWords(std::vector<std::string> words, Place& place, const Input& in, int depth) {
  for (;; ++depth) {
    if (depth > kMaxDepth) return zb::Fail(std::string(kErrNestedTooDeep));
    if (words.empty()) return {};
    const std::string name(CommandElement(words.front()));
    if (OneOf(kDeniedCommands, name)) {
      return zb::Fail(fmt::format("shell: command {} is not allowed", zb::Quote(name)));
    }
    if (name == "rm") return CheckRm(words, place);
    if (name == "cd" || name == "pushd") return CheckCd(words, place);
    if (name == "popd") {
      place.reset();
      return {};
    }
    if (OneOf(kShells, name)) return CheckShell(words, place, in, depth);
    if (name == "source" || name == ".") {
      if (words.size() > 1 && words[1] == "/dev/stdin") return CheckInput(in, place, depth);
      if (words.size() > 1 && IsPipePath(words[1])) return zb::Fail(std::string(kErrShellFromPipe));
      return {};
    }
    if (name == "eval") {
      std::string line;
      for (std::size_t k = 1; k < words.size(); ++k) line += (k > 1 ? " " : "") + words[k];
      return CheckLine(line, place, depth + 1);
    }
    if (name == "trap") return CheckTrap(words, place, depth);
    if (name == "find") return CheckFind(words, place, depth);
    if (name == "xargs") return CheckXargs(words, place, in, depth);
    if (name == "busybox") {
      words.erase(words.begin());
      continue;
    }
    const Runner* runner = RunnerOf(name);
    if (runner == nullptr) return {};
    std::optional<std::vector<std::string>> inner = Unwrap(*runner, words, place);
    if (!inner) return {};
    words = std::move(*inner);
  }
}

// What the command at `index` of a line reads: a here-document's or
// here-string's text, what echo or printf before it in a pipe print, or
// another program's output, which is not known here.
Input InputOf(const ShellLine& read, std::size_t index) {
  const CommandInput& ci = read.inputs[index];
  if (ci.text) return Input{Input::kText, *ci.text};
  if (ci.piped_from < 0) return {};
  const std::vector<std::string>& feeder = read.commands[static_cast<std::size_t>(ci.piped_from)];
  const std::string_view name = CommandElement(feeder.front());
  if (name != "echo" && name != "printf") return Input{Input::kUnknown, {}};
  std::string text;
  for (std::size_t k = 1; k < feeder.size(); ++k) {
    if (name == "echo" && text.empty() && feeder[k].starts_with('-')) continue;  // echo's options
    text += (text.empty() ? "" : " ") + feeder[k];
  }
  // An escaped newline may be printed as one.
  return Input{Input::kText, ReplaceAll(text, "\\n", "\n")};
}

// The words bash makes of `word` by brace expansion ("{a,b}c" is "ac" and
// "bc"), appended to `out`; false when they would be more than `budget`,
// which counts down what they take. Quoted braces are expanded too: for a
// check, reading too many words is safe, too few is not.
bool ExpandBraces(const std::string& word, std::vector<std::string>& out, std::size_t& budget) {
  std::vector<std::string> pending{word};
  std::size_t scanned = 0;
  while (!pending.empty()) {
    std::string w = std::move(pending.back());
    pending.pop_back();
    scanned += w.size();
    if (scanned > kMaxExpandedBytes) return false;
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

zb::Status CheckRead(const ShellLine& read, Place& place, int depth) {
  for (std::size_t i = 0; i < read.commands.size(); ++i) {
    std::vector<std::string> words;
    std::size_t budget = kMaxExpandedWords;
    for (const std::string& w : read.commands[i]) {
      if (w.find('{') == std::string::npos || w.find(',') == std::string::npos) {
        words.push_back(w);
      } else if (!ExpandBraces(w, words, budget)) {
        return zb::Fail(std::string(kErrTooManyWords));
      }
    }
    if (auto st = CheckWords(std::move(words), place, InputOf(read, i), depth); !st) return st;
  }
  return {};
}

// A line as the checks read it: with kOutputMark where a substitution's
// output goes.
ShellLine ReadMarked(std::string_view line) { return LineReader(line, Marks::kOutput).Read(); }

// A command text inside another command. A shell would refuse a text it
// cannot read, and so does the check; a text that holds another program's
// output cannot be checked at all.
zb::Status CheckLine(std::string_view line, Place& place, int depth) {
  if (depth > kMaxDepth) return zb::Fail(std::string(kErrNestedTooDeep));
  if (line.find(kOutputMark) != std::string_view::npos) return zb::Fail(std::string(kErrShellFromPipe));
  const ShellLine read = ReadMarked(line);
  if (read.unbalanced) return zb::Fail(std::string(kErrUnbalancedLine));
  return CheckRead(read, place, depth);
}

}  // namespace

// The folder a line starts in is not known here: relative paths count as
// safe until a "cd" says where they are.
zb::Status CheckShellLineSafety(std::string_view line) {
  Place place;
  return CheckRead(ReadMarked(line), place, 0);
}

zb::Status CheckCommandLineSafety(std::string_view line) {
  const ShellLine read = ReadMarked(line);
  if (read.unbalanced) return zb::Fail(std::string(kErrUnbalancedLine));
  Place place;
  return CheckRead(read, place, 0);
}

zb::Status CheckBashSafety(std::string_view command, const std::vector<std::string>& args) {
  std::vector<std::string> words{std::string(command)};
  words.insert(words.end(), args.begin(), args.end());
  Place place;
  return CheckWords(std::move(words), place, {}, 0);
}

}  // namespace quillnest::exec::safety
