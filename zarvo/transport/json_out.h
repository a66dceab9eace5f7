// Internal to the JSON engine: the writer's output, a std::string written
// through a raw cursor.
//
// Appending to a std::string checks and updates its length on every call;
// the writer makes several small appends per value (a key, a quote, a few
// digits), so that bookkeeping cost as much as the text itself. JSONOut
// sets the string's length to its whole capacity while it writes (without
// filling the bytes), asks once per piece for room for all of it, and puts
// the true length back when it hands the string back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "zarvo/transport/short_copy.h"

namespace zarvo::transport::json_detail {

class JSONOut {
 public:
  // Writes after what `s` holds. `s` must not be touched directly until
  // Detach (or the destructor).
  explicit JSONOut(std::string& s) : s_(s) { Attach(); }
  ~JSONOut() {
    if (attached_) Detach();
  }
  JSONOut(const JSONOut&) = delete;
  JSONOut& operator=(const JSONOut&) = delete;

  // A cursor with room for at least n bytes; write through it and pass the
  // end of what was written to Advance. Valid until the next call.
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) Grow(n);
    return cur_;
  }
  void Advance(char* to) { cur_ = to; }

  void Put(char c) {
    Room(1);
    *cur_++ = c;
  }
  // Keys and most values are a few bytes: they are copied inline, without
  // a call to memcpy.
  void Append(const char* p, std::size_t n) {
    Room(n);
    cur_ = ShortCopy::Append(cur_, std::string_view(p, n));
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }

  // Bytes written so far, counting what the string held before.
  std::size_t size() const { return static_cast<std::size_t>(cur_ - base_); }
  // Drops what was written past `n`.
  void Truncate(std::size_t n) { cur_ = base_ + std::min(n, size()); }

  // The string with exactly the bytes written, for code that appends to a
  // std::string itself; Attach resumes after what it then holds.
  std::string& Detach() {
    s_.resize(size());
    attached_ = false;
    return s_;
  }
  void Attach() {
    const std::size_t used = s_.size();
    Open(used, std::max(s_.capacity(), used + kMinRoom));
  }

 private:
  static constexpr std::size_t kMinRoom = 64;

  // Makes the string `length` bytes long without initialising the bytes
  // past `used`, and points the cursor at `used`.
  void Open(std::size_t used, std::size_t length) {
    s_.resize_and_overwrite(length, [](char*, std::size_t n) { return n; });
    base_ = s_.data();
    cur_ = base_ + used;
    end_ = base_ + s_.size();
    attached_ = true;
  }
  void Grow(std::size_t n) {
    const std::size_t used = size();
    s_.resize(used);  // only the written bytes move when the buffer does
    Open(used, std::max(used + n, 2 * s_.capacity()));
  }

  std::string& s_;
  char* base_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  bool attached_ = false;
};

}  // namespace zarvo::transport::json_detail
