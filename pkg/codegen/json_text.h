// The output side of the generated files: one growing text buffer that every
// emitter writes into, JSON string escaping onto it, and a small writer of
// indented JSON for files whose layout is fixed key by key (the manifest,
// the descriptors): which keys are left out when empty, and which lists are
// null rather than [], is the caller's to say. Strings are escaped as the
// JSON engine escapes them, HTML characters included.
//
// The generated files of a large app run to megabytes, so the buffer keeps
// appends inline (a bounds check and a copy) and only growing out of line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::codegen {

// A text that grows in place. Appends never allocate while the reserved
// capacity lasts; past it the buffer at least doubles.
class TextOut {
 public:
  explicit TextOut(std::size_t capacity = 0) : end_(buf_.data()), cap_(end_) { Grow(capacity); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  void Append(std::string_view s) {
    if (static_cast<std::size_t>(cap_ - end_) < s.size()) Grow(s.size());
    if (!s.empty()) std::memcpy(end_, s.data(), s.size());
    end_ += s.size();
  }
  void Put(char c) {
    if (end_ == cap_) Grow(1);
    *end_++ = c;
  }
  // n copies of c.
  void Fill(std::size_t n, char c) {
    if (static_cast<std::size_t>(cap_ - end_) < n) Grow(n);
    std::memset(end_, c, n);
    end_ += n;
  }
  // At least n bytes of spare room, to be written directly and then
  // claimed with Advance.
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(cap_ - end_) < n) Grow(n);
    return end_;
  }
  void Advance(std::size_t n) { end_ += n; }
  // Decimal, as the JSON engine writes integers.
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);

  std::size_t size() const { return static_cast<std::size_t>(end_ - buf_.data()); }
  std::string_view View() const { return {buf_.data(), size()}; }
  // Empties the text and keeps the capacity.
  void Clear() { end_ = buf_.data(); }
  // The text; the buffer is empty afterwards.
  std::string Take();

 private:
  void Grow(std::size_t more);

  std::string buf_;  // [data, end_) is the text, [end_, cap_) spare room
  char* end_;
  char* cap_;
};

// s == lit with the literal's length known where it is compared: the
// emitters test kinds and scalar names for every field, and the generic
// comparison of a std::string with a C string measures the literal and calls
// the library each time.
template <std::size_t N>
bool IsLiteral(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}

// Appends s as a JSON string: Go's escaping with <, > and & as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
void AppendJSONString(TextOut& out, std::string_view s);

class IndentedJSON {
 public:
  explicit IndentedJSON(TextOut& out) : out_(out) {}

  // Objects and arrays; the writer places commas, line breaks and
  // two-space indentation.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);

  void String(std::string_view v);
  void Int(std::int64_t v);
  void Bool(bool v);
  void Null();
  // A list of strings: null when `null_when_empty` and empty, else [...].
  void Strings(const std::vector<std::string>& v, bool null_when_empty);

 private:
  void BeforeValue();
  void Newline();

  struct Level {
    bool array = false;
    bool empty = true;
  };
  TextOut& out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace quillnest::codegen
