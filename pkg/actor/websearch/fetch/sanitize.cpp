// The user-content sanitiser: a small HTML tokenizer (text, start and end
// tags, comments) and an allow-list of elements and attributes. Text is
// decoded and escaped again, so what leaves here is always well-formed
// escaped text or an allowed tag.
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/actor/websearch/fetch/extract.h"

namespace quillnest::websearch::fetch {

namespace {

// Unused attribute slots are empty views, which readers of the table must pass over. Names must be
// in lower case: Find and Emit compare them exactly with names that ReadTag has lowered.
struct Allowed {
  std::string_view element;
  std::array<std::string_view, 6> attributes;
};

// Formatting, structure, links, lists, tables and images, as user content
// commonly needs them.
constexpr Allowed kAllowed[] = {
    {"a", {"href", "title"}},
    {"abbr", {"title"}},
    {"b", {}},
    {"bdi", {"dir"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"br", {}},
    {"caption", {}},
    {"cite", {}},
    {"code", {}},
    {"col", {"span"}},
    {"colgroup", {"span"}},
    {"dd", {}},
    {"del", {"cite", "datetime"}},
    {"details", {"open"}},
    {"dfn", {}},
    {"div", {}},
    {"dl", {}},
    {"dt", {}},
    {"em", {}},
    {"figcaption", {}},
    {"figure", {}},
    {"h1", {}},
    {"h2", {}},
    {"h3", {}},
    {"h4", {}},
    {"h5", {}},
    {"h6", {}},
    {"hr", {}},
    {"i", {}},
    {"img", {"src", "alt", "title", "width", "height"}},
    {"ins", {"cite", "datetime"}},
    {"kbd", {}},
    {"li", {"value"}},
    {"mark", {}},
    {"ol", {"start", "reversed", "type"}},
    {"p", {}},
    {"pre", {}},
    {"q", {"cite"}},
    {"rp", {}},
    {"rt", {}},
    {"ruby", {}},
    {"s", {}},
    {"samp", {}},
    {"section", {}},
    {"small", {}},
    {"span", {}},
    {"strike", {}},
    {"strong", {}},
    {"sub", {}},
    {"summary", {}},
    {"sup", {}},
    {"table", {"summary"}},
    {"tbody", {}},
    {"td", {"colspan", "rowspan", "headers"}},
    {"tfoot", {}},
    {"th", {"colspan", "rowspan", "headers", "scope"}},
    {"thead", {}},
    {"time", {"datetime"}},
    {"tr", {}},
    {"tt", {}},
    {"u", {}},
    {"ul", {}},
    {"var", {}},
    {"wbr", {}},
};

// Elements whose whole content goes with them.
constexpr std::array<std::string_view, 11> kSkipContent = {
    "frame", "frameset", "iframe", "noembed", "noframes", "noscript", "nostyle", "object", "script", "style", "title"};

// Attributes that name a URL, and the schemes they may use.
bool IsURLAttribute(std::string_view name) { return name == "href" || name == "src" || name == "cite"; }

// The cast matters: tolower is undefined for a negative char, which a byte of a UTF-8 sequence can
// be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects a lowered name. Null means that the tag goes while the text around it stays, unlike a
// name in kSkipContent.
const Allowed* Find(std::string_view name) {
  for (const Allowed& a : kAllowed) {
    if (a.element == name) return &a;
  }
  return nullptr;
}

// Asked before Find, so a name put in both lists would go with its content.
bool Skips(std::string_view name) {
  for (std::string_view s : kSkipContent) {
    if (s == name) return true;
  }
  return false;
}

// Zero, surrogates and values past U+10FFFF become U+FFFD, so a numeric reference cannot put a NUL
// or an invalid sequence in the text. Example: 0x263A takes the three-byte branch and gives E2 98
// BA.
void AppendUTF8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character references: numeric ones and the few named ones that matter
// for escaping; anything else stays as written.
std::string Decode(std::string_view s) {
  struct Named {
    std::string_view name, text;
  };
  constexpr Named kNamed[] = {{"amp", "&"},   {"lt", "<"},   {"gt", ">"},
                              {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  // One pass, and what is written is not read again: "&amp;lt;" gives the text "&lt;", not "<".
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const std::size_t semi = s.find(';', i + 1);
    // Allows nine characters between "&" and ";", enough for the largest code point, "&#x10FFFF;".
    // A longer reference stays as written.
    if (semi != std::string_view::npos && semi - i <= 10) {
      const std::string_view ref = s.substr(i + 1, semi - i - 1);
      if (ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x' || ref[1] == 'X';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        // "&#x;" has no digits and stays as written.
        bool ok = !digits.empty();
        for (char c : digits) {
          const int d = std::isdigit(static_cast<unsigned char>(c))           ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                              : -1;
          if (d < 0) {
            ok = false;
            break;
          }
          cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
          // Holds the value just past the last code point, so further digits cannot wrap it round
          // to a valid one; AppendUTF8 then writes U+FFFD.
          if (cp > 0x10FFFF) cp = 0x110000;
        }
        if (ok) {
          AppendUTF8(out, cp);
          i = semi + 1;
          continue;
        }
      }
      bool named = false;
      for (const Named& n : kNamed) {
        if (ref == n.name) {
          out += n.text;
          i = semi + 1;
          named = true;
          break;
        }
      }
      if (named) continue;
    }
    // Only the "&" is consumed when nothing matched, so a reference right behind it is still
    // found: "&&lt;" gives "&<".
    out += s[i++];
  }
  return out;
}

// Both quote marks are escaped, so the same routine serves text and the double-quoted values that
// Emit writes.
void Escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Expects a decoded value. Blanks and control characters are left out and letters lowered for the
// check alone, so "java\nscript:x" is seen as "javascript:x" and refused. A colon counts as the
// end of a scheme only if no "/", "?" or "#" precedes it: "/a:b" is relative. The caller writes
// the value as it was given.
bool SafeURL(std::string_view raw) {
  std::string v;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) > ' ') v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::size_t colon = v.find(':');
  const std::size_t cut = v.find_first_of("/?#");
  if (colon == std::string::npos || (cut != std::string::npos && cut < colon)) return true;  // relative
  const std::string scheme = v.substr(0, colon);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Names are lowered and values decoded, so they can be compared as they are but must be escaped
// before they are written.
struct Tag {
  std::string name;
  bool end = false;
  bool self_closing = false;
  std::vector<std::pair<std::string, std::string>> attributes;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads a tag at s[i] == '<'; on success sets i past its '>'.
bool ReadTag(std::string_view s, std::size_t& i, Tag& tag) {
  // Works on a copy of the position, so `i` is untouched on failure. `tag` may be half filled by
  // then, which is why the caller makes a new one for each "<".
  std::size_t p = i + 1;
  if (p < s.size() && s[p] == '/') {
    tag.end = true;
    ++p;
  }
  // Needs a letter right after "<" or "</"; in "a < b" the blank makes the sign plain text.
  if (p >= s.size() || !std::isalpha(static_cast<unsigned char>(s[p]))) return false;
  const std::size_t start = p;
  while (p < s.size() && !IsSpace(s[p]) && s[p] != '/' && s[p] != '>') ++p;
  tag.name = Lower(s.substr(start, p - start));
  while (p < s.size()) {
    while (p < s.size() && (IsSpace(s[p]) || (s[p] == '/' && p + 1 < s.size() && s[p + 1] != '>'))) ++p;
    if (p >= s.size()) return false;
    if (s[p] == '>') {
      i = p + 1;
      return true;
    }
    if (s[p] == '/' && p + 1 < s.size() && s[p + 1] == '>') {
      tag.self_closing = true;
      i = p + 2;
      return true;
    }
    const std::size_t name_start = p;
    while (p < s.size() && !IsSpace(s[p]) && s[p] != '/' && s[p] != '>' && s[p] != '=') ++p;
    std::string name = Lower(s.substr(name_start, p - name_start));
    while (p < s.size() && IsSpace(s[p])) ++p;
    std::string value;
    // An attribute without "=" keeps an empty value, so `<details open>` comes out as `<details
    // open="">`.
    if (p < s.size() && s[p] == '=') {
      ++p;
      while (p < s.size() && IsSpace(s[p])) ++p;
      if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
        const char q = s[p++];
        // The search runs to the matching quote, so a ">" inside the value does not end the tag.
        // Without a closing quote the whole tag is refused and its "<" becomes text.
        const std::size_t close = s.find(q, p);
        if (close == std::string_view::npos) return false;
        // Decoded here, before the scheme is checked: "javascript&#58;x" must reach SafeURL with
        // its colon in place.
        value = Decode(s.substr(p, close - p));
        p = close + 1;
      } else {
        // An unquoted value ends at white space or ">" but not at "/", so `href=/a/b` is kept
        // whole.
        const std::size_t vs = p;
        while (p < s.size() && !IsSpace(s[p]) && s[p] != '>') ++p;
        value = Decode(s.substr(vs, p - vs));
      }
    }
    // In `<a ="x">` the name is empty; its value has been read past and is dropped.
    if (!name.empty()) tag.attributes.emplace_back(std::move(name), std::move(value));
  }
  return false;
}

// May write nothing at all, and SanitizeUserContent relies on that to tell a dropped link from a
// kept one. An end tag is written without its attributes.
void Emit(std::string& out, const Tag& tag, const Allowed& allowed) {
  if (tag.end) {
    out += "</" + tag.name + ">";
    return;
  }
  // Gathered apart from `out`, because whether the tag is written at all is known only after its
  // last attribute.
  std::string attrs;
  bool has_url = false;
  for (const auto& [name, value] : tag.attributes) {
    bool ok = false;
    for (std::string_view a : allowed.attributes) ok = ok || (!a.empty() && a == name);
    // A refused address costs the attribute, not the tag: a blockquote loses its `cite` and stays.
    // Links and images are held to more below.
    if (!ok || (IsURLAttribute(name) && !SafeURL(value))) continue;
    has_url = has_url || name == "href" || name == "src";
    attrs += " " + name + "=\"";
    Escape(attrs, value);
    attrs += "\"";
  }
  // A link or image without a usable address is no link or image.
  if ((tag.name == "a" || tag.name == "img") && !has_url) return;
  // `rel` is not in the allow-list, so the page's own value is gone and this is the only one
  // written.
  if (tag.name == "a") attrs += " rel=\"nofollow\"";
  out += "<" + tag.name + attrs + (tag.self_closing ? "/>" : ">");
}

}  // namespace

// Built on the first call and shared afterwards. The views point into string literals, so they
// stay valid for the whole run. Empty slots are left out, so callers see real attribute names
// only.
const std::vector<AllowedElement>& UserContentElements() {
  static const std::vector<AllowedElement> list = [] {
    std::vector<AllowedElement> out;
    for (const Allowed& a : kAllowed) {
      AllowedElement e{.name = a.element, .attributes = {}};
      for (std::string_view at : a.attributes) {
        if (!at.empty()) e.attributes.push_back(at);
      }
      out.push_back(std::move(e));
    }
    return out;
  }();
  return list;
}

const std::vector<std::string_view>& UserContentDropped() {
  static const std::vector<std::string_view> list(kSkipContent.begin(), kSkipContent.end());
  return list;
}

std::string SanitizeUserContent(std::string_view s) {
  std::string out;
  // Room for some growth by escaping; only an estimate, as the string grows further if it must.
  out.reserve(s.size() + s.size() / 8);
  // Empty while content is being kept. `depth` counts the open elements of this same name and has
  // meaning only while the name is set.
  std::string skipping;  // the element whose content is being dropped
  int depth = 0;
  std::vector<bool> dropped_links;  // whether each open <a> was dropped
  std::size_t text_start = 0;
  // Writes the text between the last piece of markup and `end`. It must run before `text_start`
  // moves on, or that text is lost. Decoding before escaping brings both spellings to one: "&" and
  // "&amp;" both come out as "&amp;".
  auto flush = [&](std::size_t end) {
    if (skipping.empty() && end > text_start) Escape(out, Decode(s.substr(text_start, end - text_start)));
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (s.substr(i, 4) == "<!--") {
      flush(i);
      // A comment without an end takes the rest of the input with it.
      const std::size_t close = s.find("-->", i + 4);
      i = close == std::string_view::npos ? s.size() : close + 3;
      text_start = i;
      continue;
    }
    // Declarations such as a doctype, and "<?" instructions, go up to the next ">".
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      flush(i);
      const std::size_t close = s.find('>', i + 2);
      i = close == std::string_view::npos ? s.size() : close + 1;
      text_start = i;
      continue;
    }
    Tag tag;
    std::size_t next = i;
    if (!ReadTag(s, next, tag)) {
      // `text_start` stays where it is, so the sign is part of the run that the next flush
      // escapes.
      ++i;  // a lone "<" is text
      continue;
    }
    // Comes before the skip state changes below: the text ahead of a closing `</script>` is still
    // dropped, and the text ahead of an opening one still kept.
    flush(i);
    i = next;
    text_start = i;
    if (!skipping.empty()) {
      // Only tags of the skipped name count; others inside go unnoticed. For
      // `<script>x<script>y</script>z</script>` the depth goes 1, 2, 1, 0, and text is kept again
      // after the last tag.
      if (tag.name == skipping && !tag.self_closing) depth += tag.end ? -1 : 1;
      if (depth == 0) skipping.clear();
      continue;
    }
    if (Skips(tag.name)) {
      // A stray end tag or a self-closing one has no content to drop, so it goes alone and the
      // text after it stays.
      if (!tag.end && !tag.self_closing) {
        skipping = tag.name;
        depth = 1;
      }
      continue;
    }
    const Allowed* allowed = Find(tag.name);
    // The tag goes but its text stays, since `text_start` already lies behind the tag.
    if (allowed == nullptr) continue;
    if (tag.name == "a") {
      // A closing tag follows its opening one: dropped together.
      if (!tag.end) {
        // An unchanged length shows that Emit refused the link. A self-closing link is not pushed,
        // as no end tag is expected for it. For a refused link around "x", true is pushed, its
        // `</a>` pops it and is left out, and only "x" remains.
        const std::size_t before = out.size();
        Emit(out, tag, *allowed);
        if (!tag.self_closing) dropped_links.push_back(out.size() == before);
      } else if (!dropped_links.empty()) {
        const bool dropped = dropped_links.back();
        dropped_links.pop_back();
        if (!dropped) Emit(out, tag, *allowed);
      }
      continue;
    }
    Emit(out, tag, *allowed);
  }
  // The text after the last tag. If an element is still being skipped, flush writes nothing: an
  // unclosed `<script>` drops the rest of the input.
  flush(s.size());
  return out;
}

}  // namespace quillnest::websearch::fetch
