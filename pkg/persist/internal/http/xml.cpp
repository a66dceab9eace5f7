/*
 * Parses a small subset of XML by recursive descent and escapes text for writing it. A Reader
 * walks one position forward through the input view; each nested element is a recursive call that
 * fills a node owned by its parent. The first failure stores a message and returns false, which
 * passes up through every level until Document turns it into a Result. The finished tree holds its
 * own strings, so the input needs to live only during the parse.
 */
#include "pkg/persist/internal/http/xml.h"

#include <cstdint>

#include "zarvo/base/text.h"

namespace quillnest::persist::internal::http {

using zarvo::base::Fail;
using zarvo::base::Result;

namespace {

// Each level costs a stack frame, so this bounds stack use. The root is depth 0, and an element at
// depth 65 is refused.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Exactly one root is accepted, with skippable markup before and after it. A Reader is good for
  // one document, since pos_ is not rewound.
  Result<XmlElement> Document() {
    if (!SkipMisc()) return Fail(error_);
    if (AtEnd() || s_[pos_] != '<') return Fail(std::string("xml: no root element"));
    XmlElement root;
    if (!Element(root, 0)) return Fail(error_);
    if (!SkipMisc()) return Fail(error_);
    if (!AtEnd()) return Fail(std::string("xml: text after the root element"));
    return root;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  bool StartsWith(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

  // Returns false so that callers can write "return Bad(...)" and record the message in the same
  // step.
  bool Bad(std::string what) {
    error_ = "xml: " + std::move(what);
    return false;
  }

  void SkipSpace() {
    while (!AtEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }

  // Skips to just past `end`; false when it never comes.
  bool SkipPast(std::string_view end) {
    // The search starts at the opening marker, and pos_ moves only when the end is found.
    std::size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return Bad("unterminated markup");
    pos_ = at + end.size();
    return true;
  }

  // White space, the XML declaration, processing instructions, comments and
  // doctype declarations between elements at the top level.
  bool SkipMisc() {
    for (;;) {
      SkipSpace();
      if (StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (StartsWith("<!DOCTYPE") || StartsWith("<!doctype")) {
        if (!SkipPast(">")) return false;
      } else {
        return true;
      }
    }
  }

  static std::string LocalName(std::string_view qname) {
    std::size_t colon = qname.rfind(':');
    return std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
  }

  // Names end at these characters and nothing else is checked, so this is looser than the XML
  // grammar.
  static bool IsNameChar(char c) {
    return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '/' && c != '>' && c != '=' && c != '<';
  }

  // Decodes one run of character data onto the end of out. On failure out may hold part of the
  // run, which doesn't matter as the whole parse then fails.
  bool AppendDecoded(std::string_view raw, std::string& out) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out.push_back(raw[i]);
        continue;
      }
      std::size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return Bad("unterminated entity");
      std::string_view ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "lt") {
        out.push_back('<');
      } else if (ent == "gt") {
        out.push_back('>');
      } else if (ent == "amp") {
        out.push_back('&');
      } else if (ent == "quot") {
        out.push_back('"');
      } else if (ent == "apos") {
        out.push_back('\'');
      } else if (ent.size() >= 2 && ent[0] == '#') {
        std::uint32_t cp = 0;
        bool hex = ent[1] == 'x' || ent[1] == 'X';
        std::string_view digits = ent.substr(hex ? 2 : 1);
        // Eight digits at most keep cp inside 32 bits: the largest values are 0xFFFFFFFF in hex
        // and 99,999,999 in decimal. The range check after the loop therefore sees the true
        // number.
        if (digits.empty() || digits.size() > 8) return Bad("bad character reference");
        for (char c : digits) {
          int d;
          if (c >= '0' && c <= '9') {
            d = c - '0';
          } else if (hex && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
          } else if (hex && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
          } else {
            return Bad("bad character reference");
          }
          // For "&#x42;" the digits are "42": 0 * 16 + 4 = 4, then 4 * 16 + 2 = 66, the letter B.
          cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        // Refuses zero, values past the last Unicode code point and the surrogate range, which has
        // no valid UTF-8 form.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Bad("bad character reference");
        zarvo::base::AppendRune(out, static_cast<char32_t>(cp));
      } else {
        return Bad("unknown entity");
      }
      // Lands on the semicolon; the loop's own increment then steps past it.
      i = semi;
    }
    return true;
  }

  // At "<name ...>": reads the element up to and including its end tag.
  bool Element(XmlElement& el, int depth) {
    if (depth > kMaxDepth) return Bad("elements nested too deeply");
    ++pos_;  // '<'
    std::size_t start = pos_;
    while (!AtEnd() && IsNameChar(s_[pos_])) ++pos_;
    std::string_view qname = s_.substr(start, pos_ - start);
    if (qname.empty()) return Bad("element without a name");
    el.name = LocalName(qname);
    // Attributes are read over; quoted values may hold '>' and '/'.
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Bad("unterminated start tag");
      char c = s_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '/') {
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '>') return Bad("stray '/' in a start tag");
        pos_ += 2;
        return true;  // empty element
      }
      // Jumping from quote to quote keeps a '>' inside a value, as in attr='a>b', from ending the
      // tag. Other characters of an attribute are passed one by one.
      if (c == '"' || c == '\'') {
        std::size_t close = s_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return Bad("unterminated attribute value");
        pos_ = close + 1;
      } else {
        ++pos_;
      }
    }
    // Content up to the matching end tag.
    for (;;) {
      if (AtEnd()) return Bad("unterminated element " + el.name);
      if (s_[pos_] != '<') {
        std::size_t next = s_.find('<', pos_);
        if (next == std::string_view::npos) next = s_.size();
        // Text on both sides of a child joins into one string, white space included:
        // "<a>x<b/>y</a>" gives a the text "xy".
        if (!AppendDecoded(s_.substr(pos_, next - pos_), el.text)) return false;
        pos_ = next;
        continue;
      }
      if (StartsWith("</")) {
        pos_ += 2;
        std::size_t name_start = pos_;
        while (!AtEnd() && IsNameChar(s_[pos_])) ++pos_;
        if (LocalName(s_.substr(name_start, pos_ - name_start)) != el.name) return Bad("mismatched end tag");
        SkipSpace();
        if (AtEnd() || s_[pos_] != '>') return Bad("unterminated end tag");
        ++pos_;
        return true;
      }
      // The order of these tests matters: comments and CDATA also begin with "<!", so they must be
      // recognised before the general refusal below.
      if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return false;
        continue;
      }
      if (StartsWith("<![CDATA[")) {
        pos_ += 9;
        std::size_t end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return Bad("unterminated CDATA");
        // CDATA is appended without decoding, so "&amp;" inside it stays five characters.
        el.text.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
        continue;
      }
      if (StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
        continue;
      }
      if (StartsWith("<!")) return Bad("unexpected declaration");
      el.children.emplace_back();
      // The reference to the new child stays valid during the call, because the recursion adds to
      // the child's own vector and this one grows only after it returns.
      if (!Element(el.children.back(), depth + 1)) return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Compares local names exactly, case included. The pointer refers into this element's children, so
// it's valid only while the tree lives and that vector is unchanged.
const XmlElement* XmlElement::Child(std::string_view local) const {
  for (const XmlElement& c : children) {
    if (c.name == local) return &c;
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::Children(std::string_view local) const {
  std::vector<const XmlElement*> out;
  for (const XmlElement& c : children) {
    if (c.name == local) out.push_back(&c);
  }
  return out;
}

// An absent child and a child without text both give an empty string; use Child to tell them
// apart.
std::string XmlElement::ChildText(std::string_view local) const {
  const XmlElement* c = Child(local);
  return c != nullptr ? c->text : std::string();
}

Result<XmlElement> ParseXml(std::string_view text) { return Reader(text).Document(); }

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Working one character at a time means the '&' of an entity just written is never escaped
  // again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace quillnest::persist::internal::http
