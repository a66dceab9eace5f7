// The JSON text of a page of rows, written straight from the cells.
#include "pkg/actor/dbclient/rows_json.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"
#include "zarvo/transport/json_own_writer.h"

namespace quillnest::dbclient {

namespace {

namespace zt = zarvo::transport;

// The record's keys, in its declaration order; Message is left out when
// empty.
constexpr std::string_view kColumnsKey = "{\"Columns\":";
constexpr std::string_view kRowsKey = ",\"Rows\":";
constexpr std::string_view kTruncatedKey = ",\"Truncated\":";
constexpr std::string_view kMessageKey = ",\"Message\":";
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

// Whether a text stands between JSON quotes as it is: no control byte, no
// quote or backslash, no byte of a multi-byte character and, when escaping
// for HTML, no <, > or &. Eight bytes are looked at a time, the last word
// overlapping the one before it; a short text as two overlapping halves.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t HasByte(std::uint64_t x, unsigned char b) {
  const std::uint64_t v = x ^ (kOnes * b);
  return (v - kOnes) & ~v & kHighs;
}

// A control byte or a byte at or above 0x80, then the quote and the
// backslash; with HTML, '"' and '&' differ in one bit, as '<' and '>' do,
// so each pair is one test with that bit set.
template <bool kHTML>
constexpr std::uint64_t NeedsEscape(std::uint64_t x) {
  std::uint64_t m = (((x - kOnes * 0x20) & ~x) | x) & kHighs;
  m |= HasByte(x, '\\');
  if constexpr (kHTML) {
    m |= HasByte(x | kOnes * 0x04, '&') | HasByte(x | kOnes * 0x02, '>');
  } else {
    m |= HasByte(x, '"');
  }
  return m;
}

template <bool kHTML>
constexpr bool PlainByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
  return !kHTML || (b != '<' && b != '>' && b != '&');
}

template <bool kHTML>
inline bool Plain(std::string_view s) {
  const char* d = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::uint64_t m = 0;
    std::uint64_t x;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, d + i, 8);
      m |= NeedsEscape<kHTML>(x);
    }
    std::memcpy(&x, d + n - 8, 8);
    return (m | NeedsEscape<kHTML>(x)) == 0;
  }
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + n - 4, 4);
    return NeedsEscape<kHTML>(lo | (std::uint64_t{hi} << 32)) == 0;
  }
  bool plain = true;
  for (std::size_t i = 0; i < n; ++i) plain &= PlainByte<kHTML>(d[i]);
  return plain;
}

template <bool kHTML>
class RowsWriter {
 public:
  RowsWriter(std::string& out, bool strict) : out_(out), strict_(strict) {}

  bool Write(const domain::DbRows& rows) {
    // The common page, where no text needs escaping, is measured exactly
    // and copied into place; any other goes text by text.
    std::size_t size = 0;
    bool plain = true;
    auto measure = [&](const std::vector<std::string>& list) {
      size += list.empty() ? 2 : 1 + list.size() * 3;  // brackets, quotes, commas
      for (const std::string& s : list) {
        size += s.size();
        plain = plain && Plain<kHTML>(s);
      }
    };
    measure(rows.Columns);
    size += rows.Rows.empty() ? 2 : 1 + rows.Rows.size();
    for (const auto& row : rows.Rows) measure(row);
    size += kColumnsKey.size() + kRowsKey.size() + kTruncatedKey.size() + (rows.Truncated ? kTrue : kFalse).size() + 1;
    if (!rows.Message.empty()) {
      size += kMessageKey.size() + rows.Message.size() + 2;
      plain = plain && Plain<kHTML>(rows.Message);
    }
    if (plain) {
      WritePlain(rows, size);
      return true;
    }
    return WriteEscaping(rows, size);
  }

 private:
  // REQUIRES: no text of `rows` needs escaping; `size` is the text's length.
  void WritePlain(const domain::DbRows& rows, std::size_t size) {
    out_.resize_and_overwrite(out_.size() + size, [&](char* buf, std::size_t n) {
      char* p = buf + n - size;
      auto put = [&](std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
      };
      auto list = [&](const std::vector<std::string>& l) {
        *p++ = '[';
        for (std::size_t i = 0; i < l.size(); ++i) {
          if (i > 0) *p++ = ',';
          *p++ = '"';
          put(l[i]);
          *p++ = '"';
        }
        *p++ = ']';
      };
      put(kColumnsKey);
      list(rows.Columns);
      put(kRowsKey);
      *p++ = '[';
      for (std::size_t r = 0; r < rows.Rows.size(); ++r) {
        if (r > 0) *p++ = ',';
        list(rows.Rows[r]);
      }
      *p++ = ']';
      put(kTruncatedKey);
      put(rows.Truncated ? kTrue : kFalse);
      if (!rows.Message.empty()) {
        put(kMessageKey);
        *p++ = '"';
        put(rows.Message);
        *p++ = '"';
      }
      *p++ = '}';
      assert(p == buf + n);
      return n;
    });
  }

  // `size` is the least the text takes; escapes add to it.
  bool WriteEscaping(const domain::DbRows& rows, std::size_t size) {
    out_.reserve(out_.size() + size);
    out_.append(kColumnsKey);
    if (!List(rows.Columns)) return false;
    out_.append(kRowsKey);
    out_.push_back('[');
    for (std::size_t r = 0; r < rows.Rows.size(); ++r) {
      if (r > 0) out_.push_back(',');
      if (!List(rows.Rows[r])) return false;
    }
    out_.push_back(']');
    out_.append(kTruncatedKey);
    out_.append(rows.Truncated ? kTrue : kFalse);
    if (!rows.Message.empty()) {
      out_.append(kMessageKey);
      if (!String(rows.Message)) return false;
    }
    out_.push_back('}');
    return true;
  }

  bool List(const std::vector<std::string>& l) {
    out_.push_back('[');
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (!String(l[i])) return false;
    }
    out_.push_back(']');
    return true;
  }

  // The engine's own quoting for a text that needs it, so that escapes,
  // U+2028 and U+2029 and invalid UTF-8 come out exactly as it has them.
  bool String(std::string_view s) {
    if (!Plain<kHTML>(s)) return zarvo::base::AppendJSONQuoted(out_, s, kHTML, strict_);
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
    return true;
  }

  std::string& out_;
  const bool strict_;
};

bool WriteRows(const void* value, std::string& out, const zt::JSONWriteOptions& options) {
  return AppendRowsJSON(*static_cast<const domain::DbRows*>(value), out, options);
}

}  // namespace

bool AppendRowsJSON(const domain::DbRows& rows, std::string& out, const zt::JSONWriteOptions& options) {
  const bool strict = options.mode == zt::JSONMode::kStrict;
  if (options.escape_html) return RowsWriter<true>(out, strict).Write(rows);
  return RowsWriter<false>(out, strict).Write(rows);
}

void InstallRowsJSONWriter() { zt::SetJSONOwnWriter(zarvo::schema::TypeOf<domain::DbRows>(), &WriteRows); }

}  // namespace quillnest::dbclient
