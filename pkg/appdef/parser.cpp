// ParseFile: the app block, the schema text taken out of it for the script
// front end, then one scan over the declaration blocks and meta lines.
//
// Line numbers survive comment stripping and the cutting out of aliases and
// struct blocks because every stage works on lines that carry the number of
// the original line they begin on: a block comment or a struct block that
// joins lines leaves the joined line with the number of its first part.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "pkg/appdef/appdef.h"
#include "pkg/appdef/text.h"
#include "zarvo/base/text.h"
#include "zarvo/script/object_schema.h"

namespace quillnest::appdef {

namespace zb = zarvo::base;
using text::Trim;
using text::TrimLeft;

namespace {

// Shared by ParseFile for the app block, by ScanBody for declarations and by ParseBlock, so the
// three report a missing brace in the same words.
constexpr std::string_view kUnterminated = "unterminated block (missing closing '}')";

// ParseBlock tests the first seven by name and treats whatever is left as plugin_agent. A keyword
// added here needs its own branch there, ahead of that tail, or its blocks are read as agents.
constexpr std::array<std::string_view, 8> kBlockKeywords = {"callable", "entrypoint", "event",      "listen",
                                                            "bundle",   "dependency", "free_agent", "plugin_agent"};

// Compares whole words and is case-sensitive, so `Event` is not a block keyword and falls through
// to the meta line test in ScanBody.
bool IsBlockKeyword(std::string_view w) {
  return std::find(kBlockKeywords.begin(), kBlockKeywords.end(), w) != kBlockKeywords.end();
}

// ASCII ranges are spelled out, so the result does not depend on the locale. A digit may also come
// first: `type 2d = Point` yields an alias named `2d`.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `word` followed by a space or a tab at the start of s.
bool StartsWithWord(std::string_view s, std::string_view word) {
  // The strict size test makes s[word.size()] a valid index. It also means a line holding the bare
  // word does not match, and neither does `application` for `app`.
  return s.size() > word.size() && s.starts_with(word) && (s[word.size()] == ' ' || s[word.size()] == '\t');
}

// A line of some stage's text with the original line it begins on.
struct Line {
  // A view into the text that was split, so that text has to outlive the Line; in ParseFile it is
  // `stripped`, which lives until the function returns.
  std::string_view text;
  std::int64_t number;
};

// Splits s at line feeds; `numbers[i]` is the original number of line i.
std::vector<Line> SplitLines(std::string_view s, const std::vector<std::int64_t>& numbers) {
  // Text with n line feeds gives n + 1 lines, an empty last one included, and empty text gives one
  // empty line. ParseFile sizes its number list by the same rule.
  std::vector<Line> out;
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t nl = s.find('\n', start);
    // Should the list be shorter than the text, the last number is repeated, or 1 is used when the
    // list is empty, so a lookup cannot run past the end.
    const std::int64_t n = i < numbers.size() ? numbers[i] : (numbers.empty() ? 1 : numbers.back());
    if (nl == std::string_view::npos) {
      out.push_back({s.substr(start), n});
      break;
    }
    out.push_back({s.substr(start, nl - start), n});
    start = nl + 1;
  }
  return out;
}

// The alias form: "type", blanks, a name, optional blanks, "=", a target.
std::optional<TypeAliasDecl> MatchAlias(std::string_view line) {
  // With `type NoteId = string` the name is `NoteId` and the target `string`. A line that starts
  // like an alias but lacks the name, the `=` or the target gives nullopt and stays in the body,
  // where later stages treat it like other text.
  const std::string_view t = Trim(line);
  if (!StartsWithWord(t, "type")) return std::nullopt;
  // Skips the four letters of `type`; StartsWithWord has already proved that a blank follows them.
  std::size_t i = 4;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  const std::size_t name_start = i;
  while (i < t.size() && IsIdentChar(t[i])) ++i;
  if (i == name_start) return std::nullopt;
  const std::string_view name = t.substr(name_start, i - name_start);
  while (i < t.size() && text::IsSpace(t[i])) ++i;
  if (i >= t.size() || t[i] != '=') return std::nullopt;
  const std::string_view target = Trim(t.substr(i + 1));
  if (target.empty()) return std::nullopt;
  // The line number is unknown here, so it is left at 0 and ParseFile fills it in before storing
  // the alias.
  return TypeAliasDecl{std::string(name), std::string(target), 0};
}

// The doc comment runs above `callable` and `bundle` lines, over the raw
// text, handed out later by order.
void CollectDescriptions(std::string_view raw, std::vector<std::string>& callables, std::vector<std::string>& bundles) {
  // Views into `raw` of the comment lines directly above the current line. Anything that is not a
  // `//` line empties the list, a blank line included, so a comment separated from its declaration
  // by a gap is not taken as its doc.
  std::vector<std::string_view> pending;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t nl = raw.find('\n', start);
    if (nl == std::string_view::npos) nl = raw.size();
    const std::string_view t = Trim(raw.substr(start, nl - start));
    if (t.starts_with("//")) {
      pending.push_back(Trim(t.substr(2)));
    } else {
      const bool callable = StartsWithWord(t, "callable");
      // An entry is added even when no comment stands above the line, because ParseBlock pairs
      // docs with blocks by position and a skipped empty entry would shift the later ones. The
      // lines `// Saves a note` and `// to disk` above a callable give "Saves a note to disk".
      if (callable || StartsWithWord(t, "bundle")) {
        std::string joined;
        for (std::string_view p : pending) {
          if (!joined.empty()) joined.push_back(' ');
          joined.append(p);
        }
        (callable ? callables : bundles).emplace_back(Trim(joined));
      }
      pending.clear();
    }
    // The last line ends at raw.size() rather than at a line feed; leaving here handles it once,
    // whether or not the text ends in a line feed.
    if (nl == raw.size()) break;
    start = nl + 1;
  }
}

// The text without comments; numbers[i] is the original line that stripped
// line i begins on.
std::string StripComments(std::string_view raw, std::vector<std::int64_t>& numbers) {
  std::string out;
  out.reserve(raw.size());
  std::int64_t line = 1;
  numbers.assign(1, 1);
  // Copies the text between comments, numbering the lines it holds.
  const auto copy = [&](std::size_t from, std::size_t to) {
    // Must run before `line` moves past a following comment, since the numbers it hands out
    // continue from the current value of `line`.
    for (std::size_t nl = raw.find('\n', from); nl != std::string_view::npos && nl < to; nl = raw.find('\n', nl + 1)) {
      numbers.push_back(++line);
    }
    out.append(raw, from, to - from);
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t slash = raw.find('/', i);
    // No slash is left, or the slash is the last character and cannot open a comment, so the
    // remainder is plain text.
    if (slash == std::string_view::npos || slash + 1 >= raw.size()) {
      copy(i, raw.size());
      break;
    }
    const char next = raw[slash + 1];
    if (next != '/' && next != '*') {
      // A lone slash, as in `a/b`, is copied with the text before it, and the search resumes after
      // it.
      copy(i, slash + 1);
      i = slash + 1;
      continue;
    }
    copy(i, slash);
    if (next == '/') {
      const std::size_t nl = raw.find('\n', slash);
      // Stops on the line feed instead of after it, so the next copy carries it over and numbers
      // the following line. Swallowing it would join two lines.
      i = nl == std::string_view::npos ? raw.size() : nl;
    } else {
      const std::size_t end = raw.find("*/", slash + 2);
      // A block comment that is not closed runs to the end of the text.
      const std::size_t stop = end == std::string_view::npos ? raw.size() : end + 2;
      // Line feeds inside the comment are dropped from the output but still counted, without
      // adding to `numbers`. That is what keeps later lines on their original numbers.
      line += std::count(raw.begin() + static_cast<std::ptrdiff_t>(slash),
                         raw.begin() + static_cast<std::ptrdiff_t>(stop), '\n');
      i = stop;
    }
  }
  return out;
}

// The state of one ParseFile call: ParseFile fills the docs, aliases and schema parts first, then
// ScanBody walks the remaining lines and passes closed blocks to ParseBlock, which adds to `def`
// and `diags`. The two counters point at the doc for the next callable and bundle, so whichever
// code consumes such a block has to advance its counter exactly once.
struct Parser {
  std::vector<Diagnostic> diags;
  std::vector<std::string> callable_docs, bundle_docs;
  std::size_t next_callable_doc = 0, next_bundle_doc = 0;
  AppDef def;

  void Diag(std::int64_t line, std::string message) { diags.push_back({line, std::move(message)}); }

  // The key lines of a block body: (key as written, value), a later line
  // with the same key text replacing the earlier value.
  static std::vector<std::pair<std::string_view, std::string_view>> KeyLines(std::string_view body) {
    // The views point into `body`, so the pairs are valid only while the block text lives. Entries
    // keep the order in which a key first appeared, and a replaced value stays in its first place.
    // Keys are compared as written: `Title` and `title` are two entries, and a caller that lowers
    // the case applies them one after the other.
    std::vector<std::pair<std::string_view, std::string_view>> keys;
    std::size_t start = 0;
    while (start <= body.size()) {
      std::size_t nl = body.find('\n', start);
      if (nl == std::string_view::npos) nl = body.size();
      const std::string_view t = Trim(body.substr(start, nl - start));
      // Splits at the first colon, so `route: /a:b` keeps `/a:b` whole. A line without a colon, or
      // starting with one, adds no pair. As the line is trimmed, a colon at index 1 or later
      // guarantees a key that is not empty.
      const std::size_t colon = t.find(':');
      if (colon != std::string_view::npos && colon >= 1) {
        const std::string_view key = Trim(t.substr(0, colon));
        const std::string_view value = Trim(t.substr(colon + 1));
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; });
        if (it != keys.end()) {
          it->second = value;
        } else {
          keys.emplace_back(key, value);
        }
      }
      if (nl == body.size()) break;
      start = nl + 1;
    }
    return keys;
  }

  // Up to the first space, tab, line feed or `{`.
  static std::string_view Word(std::string_view s) {
    // For `save{` this gives `save`. For text starting with `{` it gives an empty word, which the
    // callers report as a missing id or kind.
    std::size_t i = 0;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '{') ++i;
    return s.substr(0, i);
  }

  // One block, read by its kind.
  void ParseBlock(std::string_view keyword, std::string_view block, std::int64_t line) {
    // Trimming first puts the keyword at index 0 even when the line was indented, so cutting off
    // keyword.size() characters leaves the header and body.
    std::string_view rest = TrimLeft(Trim(block).substr(keyword.size()));
    // Finds the first `{` and its partner and returns the text strictly between them. nullopt
    // means that one of the two is absent.
    const auto body_of = [&](std::string_view header_start) -> std::optional<std::string_view> {
      const std::size_t open = header_start.find('{');
      if (open == std::string_view::npos) return std::nullopt;
      const std::size_t close = text::MatchBrace(header_start, open);
      if (close == std::string_view::npos) return std::nullopt;
      return header_start.substr(open + 1, close - open - 1);
    };
    const std::string unterminated(kUnterminated);

    if (keyword == "callable") {
      CallableDecl c;
      c.Line = line;
      c.ID = std::string(Word(rest));
      c.Description = next_callable_doc < callable_docs.size() ? callable_docs[next_callable_doc] : std::string();
      // Advances even when there was no doc to take, to keep the pairing by order.
      ++next_callable_doc;
      // Holds a callable to one diagnostic: once the missing id is reported, later faults in the
      // same block are kept quiet.
      bool reported = false;
      if (c.ID.empty()) {
        Diag(line, "callable: expected id and '{'");
        reported = true;
      }
      auto body = body_of(rest);
      if (!body) {
        if (!reported) Diag(line, fmt::format("callable {}: {}", zb::Quote(c.ID), unterminated));
      } else {
        for (const auto& [k, v] : KeyLines(*body)) {
          std::optional<std::string> fault;
          const std::string key = text::ToLower(k);
          if (key == "request") {
            // Type references are stored as written, while the plain text fields below go through
            // Unquote.
            c.Request = std::string(v);
          } else if (key == "response") {
            c.Response = std::string(v);
          } else if (key == "effect") {
            c.Effect = text::Unquote(v);
          } else if (key == "toolname") {
            c.ToolName = text::Unquote(v);
          } else if (key == "service") {
            c.Service = text::Unquote(v);
          } else if (key == "streaming") {
            c.Streaming = text::ParseBool(v);
          } else if (key == "timeout") {
            // `timeout` takes a duration text and `timeout_ms` a number, and both write TimeoutMs.
            // If a block has both, the one that comes later in KeyLines order wins.
            auto ms = text::ParseDurationMs(text::Unquote(v));
            if (ms) {
              c.TimeoutMs = *ms;
            } else {
              fault =
                  fmt::format("callable {}: invalid timeout {}: {}", zb::Quote(c.ID), zb::Quote(v), ms.error().Text());
            }
          } else if (key == "timeout_ms") {
            auto n = text::ParseInt64(v);
            if (n) {
              c.TimeoutMs = *n;
            } else {
              fault = fmt::format("callable {}: invalid timeout_ms {}: {}", zb::Quote(c.ID), zb::Quote(v),
                                  n.error().Text());
            }
          } else if (key == "expose") {
            c.Expose = text::Unquote(v);
          } else if (key == "watch") {
            auto list = text::ParseStringList(v);
            if (list) {
              c.Watch = std::move(*list);
            } else {
              fault = fmt::format("callable {}: invalid watch list: {}", zb::Quote(c.ID), list.error().Text());
            }
          }
          // The first faulty value ends the reading of this block. Fields set before it stay, and
          // the keys after it keep their defaults.
          if (fault) {
            if (!reported) Diag(line, std::move(*fault));
            break;
          }
        }
      }
      // Stored even after a fault, so Callables also holds records that are only partly filled.
      def.Callables.push_back(std::move(c));
      return;
    }

    if (keyword == "entrypoint") {
      EntrypointDecl e;
      e.Line = line;
      std::size_t words = 0;
      // Counts up to two words to tell a missing kind or id from a complete header. In `entrypoint
      // page {` the brace counts as the second word, so that text passes here and is reported
      // further down, when Word finds an empty id before the brace.
      for (std::size_t i = 0; i < rest.size() && words < 2;) {
        while (i < rest.size() && text::IsSpace(rest[i])) ++i;
        if (i >= rest.size()) break;
        ++words;
        while (i < rest.size() && !text::IsSpace(rest[i])) ++i;
      }
      if (words < 2) {
        Diag(line, "entrypoint: expected 'kind id { ... }'");
        // The stored record carries its line number and nothing else.
        def.Entrypoints.push_back(std::move(e));
        return;
      }
      std::size_t k = 0;
      while (k < rest.size() && !text::IsSpace(rest[k])) ++k;
      // The kind ends at white space, whereas the id, read by Word, also ends at `{`. Hence `page
      // home{` gives the kind `page` and the id `home`.
      e.Kind = std::string(rest.substr(0, k));
      const std::string_view after = TrimLeft(rest.substr(k));
      e.ID = std::string(Word(after));
      if (e.ID.empty()) {
        Diag(line, "entrypoint: expected id and '{'");
      } else if (auto body = body_of(after); !body) {
        Diag(line, fmt::format("entrypoint {}: {}", zb::Quote(e.ID), unterminated));
      } else {
        for (const auto& [k2, v] : KeyLines(*body)) {
          const std::string key = text::ToLower(k2);
          // Keys other than these two are ignored without a diagnostic.
          if (key == "title") e.Title = text::Unquote(v);
          if (key == "route") e.Route = text::Unquote(v);
        }
      }
      def.Entrypoints.push_back(std::move(e));
      return;
    }

    if (keyword == "event") {
      EventDecl e;
      e.Line = line;
      // Like the entrypoint, an event is recorded whether or not its header or body had a fault;
      // the diagnostic is added beside it.
      e.ID = std::string(Word(rest));
      if (e.ID.empty()) {
        Diag(line, "event: expected id and '{'");
      } else if (auto body = body_of(rest); !body) {
        Diag(line, fmt::format("event {}: {}", zb::Quote(e.ID), unterminated));
      } else {
        for (const auto& [k, v] : KeyLines(*body)) {
          const std::string key = text::ToLower(k);
          if (key == "payload") e.Payload = std::string(v);
          if (key == "permission") e.Permission = text::Unquote(v);
        }
      }
      def.Events.push_back(std::move(e));
      return;
    }

    if (keyword == "listen") {
      ListenDecl l;
      l.Line = line;
      l.Kind = std::string(Word(rest));
      if (l.Kind.empty()) {
        Diag(line, "listen: expected event kind and '{' (e.g. listen app_lifecycle { })");
      } else if (auto body = body_of(rest); !body) {
        // A listen body is expected to hold no key lines. The first one found is named in the
        // diagnostic and the declaration is still recorded.
        Diag(line, fmt::format("listen {}: {}", zb::Quote(l.Kind), unterminated));
      } else if (auto keys = KeyLines(*body); !keys.empty()) {
        Diag(line, fmt::format("listen {}: unexpected field {} \u2014 phase 1 takes no fields; filters arrive with "
                               "per-event scoping",
                               zb::Quote(l.Kind), zb::Quote(keys.front().first)));
      }
      def.Listens.push_back(std::move(l));
      return;
    }

    if (keyword == "bundle") {
      BundleDecl b;
      b.Line = line;
      // Held back until the body has been read, because a `description` key takes precedence over
      // the doc comment.
      std::string doc = next_bundle_doc < bundle_docs.size() ? bundle_docs[next_bundle_doc] : std::string();
      ++next_bundle_doc;
      if (auto body = body_of(rest); !body) {
        Diag(line, fmt::format("bundle: {}", unterminated));
      } else {
        for (const auto& [k, v] : KeyLines(*body)) {
          const std::string key = text::ToLower(k);
          if (key == "title") {
            b.Title = text::Unquote(v);
          } else if (key == "description") {
            b.Description = text::UnescapeText(v);
          } else if (key == "icon") {
            b.Icon = text::Unquote(v);
          } else if (key == "color") {
            b.Color = text::Unquote(v);
          } else if (key == "tools") {
            auto list = text::ParseIdentList(v);
            if (!list) {
              // A bad tools list ends the reading of the block; keys listed after it are not
              // applied, and the bundle is still stored with what came before.
              Diag(line, fmt::format("bundle tools: {}", list.error().Text()));
              break;
            }
            b.Tools = std::move(*list);
          }
        }
      }
      // Also applies when the key is present but its value comes out empty.
      if (b.Description.empty()) b.Description = std::move(doc);
      def.Bundles.push_back(std::move(b));
      return;
    }

    if (keyword == "dependency") {
      DependencyDecl d;
      d.Line = line;
      const std::size_t open = rest.find('{');
      // Takes everything before the brace and not just one word, so `dependency notes.core {`
      // gives `notes.core` and `dependency {` gives an empty id.
      d.ID = std::string(Trim(rest.substr(0, open)));
      if (auto body = body_of(rest); !body) {
        Diag(line, fmt::format("dependency: {}", unterminated));
      } else {
        std::string key_id;
        for (const auto& [k, v] : KeyLines(*body)) {
          const std::string key = text::ToLower(k);
          if (key == "version") d.Version = text::Unquote(v);
          if (key == "id") key_id = text::Unquote(v);
        }
        // The header wins; an `id` key counts only when nothing stands before the brace. It is
        // kept in key_id until then because the keys may come in any order.
        if (d.ID.empty()) d.ID = std::move(key_id);
      }
      def.Dependencies.push_back(std::move(d));
      return;
    }

    if (keyword == "free_agent") {
      auto body = body_of(rest);
      if (!body) {
        Diag(line, fmt::format("free_agent: {}", unterminated));
        // No record is made here, unlike for the kinds above, so FreeAgent remains absent unless
        // another block supplies it.
        return;
      }
      FreeAgentDecl f;
      f.Line = line;
      for (const auto& [k, v] : KeyLines(*body)) {
        const std::string key = text::ToLower(k);
        if (key == "allow_create") {
          f.AllowCreate = text::ParseBool(v);
        } else if (key == "allow_switch") {
          f.AllowSwitch = text::ParseBool(v);
        } else if (key == "allow_message") {
          f.AllowMessage = text::ParseBool(v);
        } else if (key == "agent_kinds") {
          auto list = text::ParseIdentList(v);
          if (!list) {
            Diag(line, fmt::format("free_agent agent_kinds: {}", list.error().Text()));
            // The block is still kept, with the flags read so far; those listed after the faulty
            // line stay false.
            break;
          }
          f.AgentKinds = std::move(*list);
        }
      }
      // Tested after the body has been read, so faults inside a second block are reported as well
      // before it is dropped. The first block stays as it was.
      if (def.FreeAgent) {
        Diag(line, "free_agent: duplicate block (only one allowed)");
      } else {
        def.FreeAgent = std::move(f);
      }
      return;
    }

    // plugin_agent
    auto body = body_of(rest);
    if (!body) {
      Diag(line, fmt::format("plugin_agent: {}", unterminated));
      return;
    }
    auto p = std::make_shared<PluginAgentDecl>();
    p->Line = line;
    p->Name = std::string(Trim(rest.substr(0, rest.find('{'))));
    // A block without a slot name takes `default`, so two unnamed blocks count as duplicates of
    // each other.
    if (p->Name.empty()) p->Name = "default";
    for (const auto& [k, v] : KeyLines(*body)) {
      const std::string key = text::ToLower(k);
      if (key == "display_name") {
        p->DisplayName = text::Unquote(v);
      } else if (key == "system_prompt") {
        p->SystemPrompt = text::UnescapeText(v);
      } else if (key == "model") {
        p->Model = text::Unquote(v);
      } else if (key == "bundles") {
        auto list = text::ParseStringList(v);
        if (!list) {
          Diag(line, fmt::format("plugin_agent bundles: {}", list.error().Text()));
          // The agent read so far goes on to the duplicate check and can still be stored.
          break;
        }
        p->Bundles = std::move(*list);
      }
    }
    // Slots are compared exactly, upper and lower case being different. The first agent to claim a
    // slot keeps it and the later one is only reported.
    const bool taken = std::any_of(def.PluginAgents.begin(), def.PluginAgents.end(),
                                   [&](const auto& q) { return q->Name == p->Name; });
    if (taken) {
      Diag(line, fmt::format("plugin_agent: duplicate slot {}", zb::Quote(p->Name)));
    } else {
      def.PluginAgents.push_back(std::move(p));
    }
  }

  // Braces outside quotes on one line, the quote state starting afresh.
  static int BraceBalance(std::string_view line) {
    // Used by ScanBody to find where a block ends. As a quote cannot reach past its line, a value
    // missing its closing quote does not hide the braces below it. The line `icon: "}" }` gives
    // -1, since the first brace is quoted.
    int d = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
        if (c == '\\') {
          // Steps over the escaped character, so `\"` does not end the quoted text.
          ++i;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == '{') {
        ++d;
      } else if (c == '}') {
        --d;
      }
    }
    return d;
  }

  // The whole-text check: an unquoted `{`, then a `}` back to depth 0.
  static bool IsClosed(std::string_view block) {
    // Carries the quote state across lines, unlike BraceBalance, and so catches what that misses:
    // for `event a {`, `permission: "x`, `}` the balance returns to 0 on the third line, but here
    // the brace is still inside the quote and the result is false. ScanBody then reports the block
    // as unterminated and resumes on the line after it.
    int depth = 0;
    bool quoted = false, opened = false;
    for (std::size_t i = 0; i < block.size(); ++i) {
      const char c = block[i];
      if (quoted) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == '{') {
        ++depth;
        opened = true;
      } else if (c == '}') {
        --depth;
        // `opened` keeps a stray `}` ahead of the first `{` from counting as the end.
        if (opened && depth <= 0) return true;
      }
    }
    return false;
  }

  // The body scan over what is left of the app block: blocks, meta lines
  // and everything else.
  void ScanBody(const std::vector<std::pair<std::string, std::int64_t>>& lines) {
    // `i` is advanced inside the loop: by one for a blank or meta line, past the whole block for a
    // declaration.
    for (std::size_t i = 0; i < lines.size();) {
      const std::string_view t = Trim(lines[i].first);
      const std::int64_t number = lines[i].second;
      if (t.empty()) {
        ++i;
        continue;
      }
      std::size_t w = 0;
      while (w < t.size() && t[w] != ' ' && t[w] != '\t') ++w;
      const std::string_view first = t.substr(0, w);
      if (IsBlockKeyword(first)) {
        // Gathers lines until the braces balance. For `event saved {`, `payload: Note`, `}` the
        // depth goes 1, 1, 0 and the block ends at the third line.
        int depth = 0;
        bool saw_open = false;
        std::size_t j = i;
        std::string block;
        for (; j < lines.size(); ++j) {
          if (j > i) block.push_back('\n');
          block.append(lines[j].first);
          depth += BraceBalance(lines[j].first);
          // Lets the opening brace stand on a later line than the keyword. Without this flag the
          // header `event saved` would end the block at once, its depth being 0.
          if (lines[j].first.find('{') != std::string::npos) saw_open = true;
          if (saw_open && depth <= 0) break;
        }
        // With no balancing line found, the block has taken the remaining lines and the scan ends
        // after it.
        i = j < lines.size() ? j + 1 : lines.size();
        if (!IsClosed(block)) {
          // ParseBlock is not called for this block, so its doc has to be passed over here;
          // otherwise the next callable or bundle would receive the wrong description.
          if (first == "callable") ++next_callable_doc;
          if (first == "bundle") ++next_bundle_doc;
          Diag(number, fmt::format("{}: {}", first, kUnterminated));
          continue;
        }
        ParseBlock(first, block, number);
        continue;
      }
      const std::size_t colon = t.find(':');
      const std::string_view key = colon == std::string_view::npos ? std::string_view() : Trim(t.substr(0, colon));
      // A meta line needs a key made up of identifier characters, so `id: notes` qualifies while
      // `my key: x` is reported as unexpected content. A well-formed key that matches none of the
      // names below is passed over silently.
      if (colon != std::string_view::npos && colon >= 1 && !key.empty() &&
          std::all_of(key.begin(), key.end(), IsIdentChar)) {
        const std::string k = text::ToLower(key);
        const std::string_view v = Trim(t.substr(colon + 1));
        if (k == "id") {
          // A repeated meta line replaces the earlier value; the same holds for the other fields
          // here.
          def.Meta.ID = text::Unquote(v);
        } else if (k == "name") {
          def.Meta.Name = text::Unquote(v);
        } else if (k == "version") {
          def.Meta.Version = text::Unquote(v);
        } else if (k == "namespace") {
          def.Meta.Namespace = text::Unquote(v);
        } else if (k == "permissions") {
          auto list = text::ParseStringList(v);
          if (list) {
            def.Meta.Permissions = std::move(*list);
          } else {
            // The permissions set by an earlier line, if there was one, are left in place.
            Diag(number, fmt::format("permissions: {}", list.error().Text()));
          }
        }
      } else {
        Diag(number, fmt::format("unexpected content: {}", zb::Quote(text::Clip(t, 40))));
      }
      ++i;
    }
  }
};

// Builds the result for a fault that stops reading: Def stays empty. The message is copied into
// the diagnostic before it is moved into the error; the other order would leave the diagnostic
// with a moved-from string.
ParseResult ShapeFault(std::int64_t line, std::string message) {
  ParseResult r;
  r.Diagnostics.push_back({line, message});
  r.Error = zb::Error(std::move(message));
  return r;
}

}  // namespace

std::string Diagnostic::Error() const {
  if (Line > 0) return fmt::format("line {}: {}", Line, Message);
  return Message;
}

ParseResult ParseFile(std::string_view raw) {
  Parser p;
  // Works on the raw text because the doc comments are gone once StripComments has run.
  CollectDescriptions(raw, p.callable_docs, p.bundle_docs);

  std::vector<std::int64_t> numbers;
  // The lines, alias texts and body below are views into this string, so it must stay alive and
  // unchanged until the record has been filled.
  const std::string stripped = StripComments(raw, numbers);
  // Original line of a position in the stripped text.
  const auto line_at = [&](std::size_t pos) -> std::int64_t {
    // The count of line feeds before a position is the index of its line, and so its index in
    // `numbers`. Positions must refer to `stripped`; one taken from the trimmed view `s` needs
    // `begin` added first.
    const auto idx = static_cast<std::size_t>(
        std::count(stripped.begin(), stripped.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    return idx < numbers.size() ? numbers[idx] : numbers.back() + 1;
  };

  // The app block, within the stripped text trimmed at both ends.
  std::size_t begin = 0, end = stripped.size();
  while (begin < end && text::IsSpace(stripped[begin])) ++begin;
  while (end > begin && text::IsSpace(stripped[end - 1])) --end;
  if (begin == end) return ShapeFault(0, "empty .appdef file");
  const std::string_view s(stripped.data() + begin, end - begin);

  std::size_t app = std::string_view::npos;
  for (std::size_t ls = 0; ls <= s.size();) {
    std::size_t nl = s.find('\n', ls);
    if (nl == std::string_view::npos) nl = s.size();
    const std::string_view line = s.substr(ls, nl - ls);
    const std::string_view t = TrimLeft(line);
    // The first line that starts with `app` and a blank is taken as the declaration. The size
    // difference added below is the indentation, which puts `app` on the keyword itself.
    if (StartsWithWord(t, "app")) {
      app = ls + (line.size() - t.size());
      break;
    }
    if (nl == s.size()) break;
    ls = nl + 1;
  }
  if (app == std::string_view::npos) return ShapeFault(0, "missing top-level 'app' block declaration");
  const std::int64_t app_line = line_at(begin + app);

  // Skips the three letters of `app`.
  std::size_t i = app + 3;
  while (i < s.size() && text::IsSpace(s[i])) ++i;
  // The label ends at white space and not at a brace, so a blank is needed between name and brace.
  // For `app {` the label is `{`, and the check for the opening brace then fails with that as the
  // name.
  const std::size_t label_start = i;
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n') ++i;
  if (i >= s.size()) return ShapeFault(app_line, "expected app name after 'app' keyword");
  const std::string label(s.substr(label_start, i - label_start));
  while (i < s.size() && text::IsSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '{') {
    // `{{` is how fmt writes a single literal brace.
    return ShapeFault(app_line, fmt::format("expected '{{' after app name {}", zb::Quote(label)));
  }
  const std::size_t open = i;
  const std::size_t close = text::MatchBrace(s, open);
  if (close == std::string_view::npos) return ShapeFault(app_line, fmt::format("app block: {}", kUnterminated));
  const std::string_view after = s.substr(close + 1);
  if (!Trim(after).empty()) {
    const std::string_view rest = Trim(after);
    // Picks the text to quote in the message: the first word of the trailing content or, when it
    // is one unbroken word, at most its first 32 bytes.
    std::size_t tok = 0;
    while (tok < rest.size() && rest[tok] != ' ' && rest[tok] != '\t' && rest[tok] != '\r' && rest[tok] != '\n') {
      ++tok;
    }
    const std::string_view first = tok < rest.size() ? rest.substr(0, tok) : rest.substr(0, 32);
    return ShapeFault(line_at(begin + close) + 1,
                      fmt::format("content after app block (unbalanced braces? {} bytes starting {}) \u2014 "
                                  "declarations after this point were not parsed",
                                  after.size(), zb::Quote(first)));
  }

  // The body as lines with their original numbers.
  const std::size_t body_pos = begin + open + 1;
  const std::string_view body = s.substr(open + 1, close - open - 1);
  std::vector<std::int64_t> body_numbers;
  {
    std::size_t idx = static_cast<std::size_t>(
        std::count(stripped.begin(), stripped.begin() + static_cast<std::ptrdiff_t>(body_pos), '\n'));
    // Has to equal the number of lines SplitLines makes from the same body, hence the + 1 for the
    // part after the last line feed. The first of them is whatever follows the opening brace on
    // its own line.
    const std::size_t lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
    body_numbers.reserve(lines);
    for (std::size_t k = 0; k < lines; ++k, ++idx) body_numbers.push_back(idx < numbers.size() ? numbers[idx] : 0);
  }
  const std::vector<Line> body_lines = SplitLines(body, body_numbers);

  // Alias lines leave the body wherever they stand.
  std::vector<std::string_view> schema_lines;
  std::vector<Line> kept;
  kept.reserve(body_lines.size());
  for (const Line& l : body_lines) {
    // An alias goes two ways: as a record into TypeAliases and as trimmed text into the schema
    // source. It has to leave the body, since ScanBody has no case for it.
    if (auto alias = MatchAlias(l.text)) {
      alias->Line = l.number;
      p.def.TypeAliases.push_back(std::move(*alias));
      schema_lines.push_back(Trim(l.text));
    } else {
      kept.push_back(l);
    }
  }

  // Struct blocks cut out in one pass. `out` collects what is
  // left as lines; a cut joins the text before the keyword with the text
  // after the closing brace on the line where the keyword stood.
  std::string joined;
  // Line k of `joined` is kept[k], since the entries hold no line feeds themselves; the cutting
  // below relies on this to look up original numbers.
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) joined.push_back('\n');
    joined.append(kept[k].text);
  }
  // Views into `joined`, which must not change from here until the schema source has been built.
  std::vector<std::string_view> struct_texts;
  std::vector<std::pair<std::string, std::int64_t>> left;
  {
    std::size_t pos = 0;   // in `joined`
    std::size_t line = 0;  // index into kept of the line holding pos
    std::string current;   // the left line being built
    std::int64_t current_number = kept.empty() ? 0 : kept[0].number;
    bool scanning = true;
    // `<=` gives a struct that ends exactly at the end of the text one more round, in which the
    // line being built is stored. It also gives an empty body one empty line.
    while (pos <= joined.size()) {
      std::size_t nl = joined.find('\n', pos);
      if (nl == std::string::npos) nl = joined.size();
      const std::string_view segment(joined.data() + pos, nl - pos);
      const std::string_view t = TrimLeft(segment);
      // A struct is recognised only where nothing but blanks precedes it on the line being built.
      // Text cut out earlier does not count, so two structs written one after the other on a line
      // are both taken.
      const bool blank_before = Trim(current).empty();
      if (scanning && blank_before && t.size() > 6 && t.starts_with("struct") &&
          (t[6] == ' ' || t[6] == '\t' || t[6] == '{')) {
        const std::size_t kw = pos + (segment.size() - t.size());
        const std::size_t brace = joined.find('{', kw + 6);
        const std::size_t shut = brace == std::string::npos ? std::string::npos : text::MatchBrace(joined, brace);
        if (shut == std::string::npos) {
          // With no complete block to cut, recognition is switched off and the same position is
          // read again as ordinary text. Later structs then stay in the body as well.
          scanning = false;
          continue;
        }
        current.append(joined, pos, kw - pos);
        struct_texts.emplace_back(joined.data() + kw, shut + 1 - kw);
        line += static_cast<std::size_t>(std::count(joined.begin() + static_cast<std::ptrdiff_t>(kw),
                                                    joined.begin() + static_cast<std::ptrdiff_t>(shut), '\n'));
        pos = shut + 1;
        continue;
      }
      current.append(segment);
      left.emplace_back(std::move(current), current_number);
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // collected.
      current.clear();
      if (nl == joined.size()) break;
      pos = nl + 1;
      ++line;
      current_number = line < kept.size() ? kept[line].number : current_number;
    }
  }

  // The schema source handed to the script front end.
  std::string& source = p.def.SchemaSource;
  {
    // Aliases come first, one entry each, then the structs as a single entry. With both present an
    // empty entry goes between them, so the last alias and the first struct are separated by four
    // line feeds instead of two. With aliases alone, the empty struct entry leaves two line feeds
    // at the end.
    std::vector<std::string> entries(schema_lines.begin(), schema_lines.end());
    if (!schema_lines.empty() && !struct_texts.empty()) entries.emplace_back();
    std::string structs;
    for (std::size_t k = 0; k < struct_texts.size(); ++k) {
      if (k > 0) structs.append("\n\n");
      structs.append(struct_texts[k]);
    }
    entries.push_back(std::move(structs));
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (k > 0) source.append("\n\n");
      source.append(entries[k]);
    }
  }
  // Without aliases or structs the front end is not called and Structs stays empty.
  if (!Trim(source).empty()) {
    auto objects = zarvo::script::ParseAllObjectDescs(source);
    if (!objects) {
      ParseResult r;
      // Returns before ScanBody has run, so no diagnostics have been gathered yet and the record
      // built so far is dropped with the parser.
      r.Error = zb::Wrapf(objects.error(), "struct parsing failed: {}", objects.error().Text());
      return r;
    }
    p.def.Structs = std::move(*objects);
  }

  // Must come before ScanBody, so that a `name` line in the body can replace the label.
  p.def.Meta.Name = label;
  p.ScanBody(left);

  ParseResult r;
  // The parser is not used again, so its diagnostics and record are moved out instead of copied.
  r.Diagnostics = std::move(p.diags);
  r.Def = std::move(p.def);
  return r;
}

}  // namespace quillnest::appdef
