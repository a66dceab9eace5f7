// The output buffer and the indented JSON writer of the generated files.
#include "pkg/codegen/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "zarvo/base/text.h"

namespace quillnest::codegen {

// buf_ is sized to its full capacity in use, while end_ marks where the written text stops and
// cap_ where the room ends. At least doubling keeps repeated appends cheap: a full 64-byte buffer
// asked for one more byte becomes 128. Both pointers are set anew because resizing may move the
// storage, which also makes earlier pointers into it stale.
void TextOut::Grow(std::size_t more) {
  const std::size_t used = size();
  std::size_t want = std::max<std::size_t>(used + more, 2 * buf_.size());
  if (want < 64) want = 64;
  // The spare room is written before it is read, so it need not be cleared.
  buf_.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
  end_ = buf_.data() + used;
  cap_ = buf_.data() + buf_.size();
}

void TextOut::Int(std::int64_t v) {
  // The longest values, such as -9223372036854775808, take 20 characters, so the conversion cannot
  // run out of room.
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  Append({digits, static_cast<std::size_t>(r.ptr - digits)});
}

void TextOut::Uint(std::uint64_t v) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  Append({digits, static_cast<std::size_t>(r.ptr - digits)});
}

std::string TextOut::Take() {
  // Cuts off the unwritten spare room, which would otherwise end up in the result.
  buf_.resize(size());
  std::string out = std::move(buf_);
  buf_.clear();
  // Leaves no spare room and no pointer into the storage just given away, so the object can be
  // filled again.
  end_ = cap_ = buf_.data();
  return out;
}

namespace {

// ASCII bytes written as they stand; everything else takes the slow path.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  // '<', '>' and '&' are escaped as well, as Go's encoding/json does by default, so the text can
  // sit inside HTML.
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

// Works in two stages: a fast copy that finishes if no byte needs attention, then a scan from the
// first such byte. The scan keeps start at the beginning of the text not yet written and i at the
// byte being examined, so unescaped stretches go out in one piece.
void AppendJSONString(TextOut& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most texts need no escape: copied while they are scanned, in one claim
  // of room.
  char* room = out.Room(s.size() + 2);
  room[0] = '"';
  std::size_t plain = 0;
  while (plain < s.size() && kPlain[static_cast<unsigned char>(s[plain])]) {
    room[1 + plain] = s[plain];
    ++plain;
  }
  if (plain == s.size()) {
    room[1 + plain] = '"';
    out.Advance(s.size() + 2);
    return;
  }
  // Commits the opening quote and the plain prefix already copied; later appends may move the
  // buffer, so `room` is not used after this.
  out.Advance(1 + plain);
  std::size_t start = plain;
  for (std::size_t i = plain; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.Append(s.substr(start, i - start));
      switch (c) {
        case '"': out.Append("\\\""); break;
        case '\\': out.Append("\\\\"); break;
        case '\n': out.Append("\\n"); break;
        case '\r': out.Append("\\r"); break;
        case '\t': out.Append("\\t"); break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.Append({esc, sizeof esc});
        }
      }
      start = ++i;
      continue;
    }
    const zarvo::base::DecodedRune r = zarvo::base::DecodeRune(s.substr(i));
    // The size tells an invalid byte from a real U+FFFD in the text, which takes three bytes and
    // is copied unchanged. Only the one bad byte is skipped, so decoding resumes right after it.
    if (r.rune == zarvo::base::kRuneError && r.size == 1) {
      out.Append(s.substr(start, i - start));
      out.Append("\\ufffd");
      start = ++i;
      continue;
    }
    // Legal in JSON, but older JavaScript treats these two separators as line ends inside string
    // literals.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.Append(s.substr(start, i - start));
      out.Append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += static_cast<std::size_t>(r.size);
      start = i;
      continue;
    }
    // Any other character is copied with the run it belongs to.
    i += static_cast<std::size_t>(r.size);
  }
  out.Append(s.substr(start));
  out.Put('"');
}

void IndentedJSON::Newline() {
  // A line break and the indentation of the current depth in one copy.
  static constexpr std::size_t kMaxIndent = 64;
  static const std::string kBreak = "\n" + std::string(2 * kMaxIndent, ' ');
  const std::size_t depth = levels_.size();
  if (depth <= kMaxIndent) {
    // Two spaces per level: depth 3 copies the line feed and six spaces.
    out_.Append(std::string_view(kBreak).substr(0, 1 + 2 * depth));
    return;
  }
  out_.Put('\n');
  out_.Fill(2 * depth, ' ');
}

// Called ahead of each value to place the comma and line break. After Key both are already
// written, so only the flag is cleared; a top-level value needs neither.
void IndentedJSON::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (!l.empty) out_.Put(',');
  l.empty = false;
  Newline();
}

// Needs an open object, since it reads the innermost level, and must be followed by exactly one
// value. BeginObject, Key("a"), Int(1), EndObject gives "{", then an indented "a": 1 on its own
// line, then "}".
void IndentedJSON::Key(std::string_view k) {
  Level& l = levels_.back();
  if (!l.empty) out_.Put(',');
  l.empty = false;
  Newline();
  AppendJSONString(out_, k);
  out_.Append(": ");
  after_key_ = true;
}

void IndentedJSON::BeginObject() {
  // Must run before the push, because the comma belongs to the enclosing level.
  BeforeValue();
  out_.Put('{');
  levels_.push_back({false, true});
}

void IndentedJSON::BeginArray() {
  BeforeValue();
  out_.Put('[');
  levels_.push_back({true, true});
}

void IndentedJSON::EndObject() {
  const bool empty = levels_.back().empty;
  // Popped before the line break so that the closing brace lines up with the parent's depth; an
  // empty object stays "{}" on one line.
  levels_.pop_back();
  if (!empty) Newline();
  out_.Put('}');
}

void IndentedJSON::EndArray() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) Newline();
  out_.Put(']');
}

void IndentedJSON::String(std::string_view v) {
  BeforeValue();
  AppendJSONString(out_, v);
}

void IndentedJSON::Int(std::int64_t v) {
  BeforeValue();
  out_.Int(v);
}

void IndentedJSON::Bool(bool v) {
  BeforeValue();
  out_.Append(v ? "true" : "false");
}

void IndentedJSON::Null() {
  BeforeValue();
  out_.Append("null");
}

// An empty list becomes null or [] depending on the flag; otherwise each string stands on its own
// line.
void IndentedJSON::Strings(const std::vector<std::string>& v, bool null_when_empty) {
  if (v.empty() && null_when_empty) {
    Null();
    return;
  }
  BeginArray();
  for (const std::string& s : v) String(s);
  EndArray();
}

}  // namespace quillnest::codegen
