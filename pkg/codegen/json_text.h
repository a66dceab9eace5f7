// A small writer of indented JSON text for files whose layout is fixed key
// by key (the app manifest): which keys are left out when empty, and which
// lists are null rather than [], is the caller's to say. Strings are
// escaped as the JSON engine escapes them, HTML characters included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::codegen {

// Appends s as a JSON string: Go's escaping with <, > and & as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

class IndentedJSON {
 public:
  // The text grows in place; `capacity` is a hint of its final size.
  void Reserve(std::size_t capacity) { out_.reserve(capacity); }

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

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();

  struct Level {
    bool array = false;
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace quillnest::codegen
