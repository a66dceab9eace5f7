// The JSON reader: one pass over the text, straight into the target value by
// its type plan, with no intermediate document.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zarvo/base/text.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/json.h"
#include "zarvo/transport/json_plan.h"
#include "zarvo/transport/short_copy.h"

namespace zarvo::transport::json_detail {

using base::Error;
using base::Errorf;
using schema::Any;
using schema::Kind;
using schema::NativeType;

namespace {

constexpr std::string_view kFmtCannotUnmarshal = "json: cannot unmarshal {} into Go value of type {}";
constexpr std::string_view kFmtCannotUnmarshalField = "json: cannot unmarshal {} into Go struct field {}.{} of type {}";
constexpr std::string_view kFmtDuplicateName = "json: duplicate object member name {}";
constexpr std::string_view kFmtStringTag = "json: invalid use of ,string struct tag, trying to unmarshal {} into {}";
constexpr std::string_view kFmtStringTagUnquoted =
    "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into {}";
constexpr std::string_view kFmtNumberInto = "json: invalid number literal, trying to unmarshal {} into Number";
constexpr std::string_view kFmtIllegalBase64 = "illegal base64 data at input byte {}";
constexpr std::string_view kFmtUnmarshalNilRef = "json: Unmarshal(nil *{})";
constexpr char kMsgUnmarshalNil[] = "json: Unmarshal(nil)";
constexpr char kMsgTimeNotString[] = "Time.UnmarshalJSON: input is not a JSON string";

// Where a syntax error was found, as the reader's texts say it.
constexpr char kCtxValue[] = "looking for beginning of value";
constexpr char kCtxTopLevel[] = "after top-level value";
constexpr char kCtxObjectKey[] = "after object key";
constexpr char kCtxObjectValue[] = "after object key:value pair";
constexpr char kCtxArrayElement[] = "after array element";
constexpr char kCtxKeyString[] = "looking for beginning of object key string";
constexpr char kCtxStringLiteral[] = "in string literal";
constexpr char kCtxStringEscape[] = "in string escape code";
constexpr char kCtxHexEscape[] = "in \\u hexadecimal character escape";
constexpr char kCtxNumber[] = "in numeric literal";
constexpr char kCtxDecimalPoint[] = "after decimal point in numeric literal";
constexpr char kCtxExponent[] = "in exponent of numeric literal";

constexpr std::array<std::uint8_t, 256> kBase64Value = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the syntax errors show it: 'x', '\n', '"', '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  base::AppendRune(rune, c);
  std::string q = base::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Standard base64 with padding; line breaks are ignored.
std::optional<std::size_t> DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // symbols in the current quantum
  int padding = 0;  // '=' seen
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (have < 2 || have + padding >= 4) return i;
      ++padding;
      continue;
    }
    const std::uint8_t v = kBase64Value[static_cast<unsigned char>(c)];
    if (v == 0xFF || padding > 0) return i;
    acc = (acc << 6) | v;
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return std::nullopt;
  if (have + padding != 4) return in.size();
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return std::nullopt;
}

// A value of a type built at run time (the key and value of an ordered-map
// entry while it is read).
class Scratch {
 public:
  explicit Scratch(const NativeType* t) : t_(t), p_(::operator new(t->size, std::align_val_t(t->align))) {
    t_->ops.construct(p_);
  }
  ~Scratch() {
    t_->ops.destroy(p_);
    ::operator delete(p_, std::align_val_t(t_->align));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  void* get() const { return p_; }

 private:
  const NativeType* t_;
  void* p_;
};

// The members of one object seen so far, for the duplicate check of the
// strict mode: known record fields by index, anything else by name. The
// set of names is made only for the first member that needs it, so that
// checking a record of known fields costs no more than a few bits.
class SeenMembers {
 public:
  // False when the member was seen before.
  bool Add(int field, std::string_view name) {
    if (field >= 0) {
      const auto i = static_cast<std::size_t>(field);
      if (i < 128) {
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        if (small_[i / 64] & bit) return false;
        small_[i / 64] |= bit;
        return true;
      }
    }
    return AddName(name);
  }
  // Marks the record's first n fields seen.
  void AddFirst(const TypePlan* record, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Add(static_cast<int>(i), record->fields[i].name);
  }

 private:
  [[gnu::noinline]] bool AddName(std::string_view name) {
    if (names_ == nullptr) names_ = std::make_unique<std::set<std::string, std::less<>>>();
    return names_->emplace(name).second;
  }

  std::uint64_t small_[2] = {0, 0};
  std::unique_ptr<std::set<std::string, std::less<>>> names_;
};

struct NumberToken {
  std::string_view text;
  bool integer = true;  // no fraction, no exponent
};

class Reader {
 public:
  Reader(std::string_view in, const JSONReadOptions& o)
      : begin_(in.data()),
        p_(in.data()),
        end_(in.data() + in.size()),
        strict_(o.mode == JSONMode::kStrict),
        use_number_(o.use_number),
        budget_(o.decode_budget) {}

  // One whole document into *v.
  bool Document(const TypePlan* p, void* v) {
    if (!Value(p, v)) return false;
    return Finish();
  }
  // One whole document, checked and skipped.
  bool SkipDocument() {
    if (!Skip()) return false;
    return Finish();
  }

  Error TakeError() {
    std::string pointer;
    for (auto it = tokens_.rbegin(); it != tokens_.rend(); ++it) {
      pointer.push_back('/');
      for (char c : *it) {
        if (c == '~') {
          pointer.append("~0");
        } else if (c == '/') {
          pointer.append("~1");
        } else {
          pointer.push_back(c);
        }
      }
    }
    Error e = mismatch_type_ != nullptr ? Error(MismatchText()) : Error::Wrap(cause_->Text(), *cause_);
    return e.WithDetail(std::make_shared<JSONError>(kind_, std::move(pointer), offset_));
  }

 private:
  // ---- failures -----------------------------------------------------------

  bool Fail(Error e, JSONError::Kind kind = JSONError::Kind::kSemantic) {
    cause_ = std::move(e);
    kind_ = kind;
    offset_ = p_ - begin_;
    return false;
  }
  bool End() {
    p_ = end_;
    return Fail(kErrJSONUnexpectedEnd, JSONError::Kind::kSyntax);
  }
  bool Syntax(const char* context) {
    if (p_ >= end_) return End();
    return Fail(Errorf("invalid character {} {}", QuoteChar(static_cast<unsigned char>(*p_)), context),
                JSONError::Kind::kSyntax);
  }
  bool Mismatch(std::string what, const NativeType* type) {
    mismatch_what_ = std::move(what);
    mismatch_type_ = type;
    kind_ = JSONError::Kind::kSemantic;
    offset_ = p_ - begin_;
    return false;
  }
  // The value at p_ does not fit `type`: names what it is, after checking
  // that it is JSON at all.
  [[gnu::noinline]] bool MismatchHere(const NativeType* type) {
    switch (*p_) {
      case '"': return Mismatch("string", type);
      case '{': return Mismatch("object", type);
      case '[': return Mismatch("array", type);
      case 't': return Literal("true") && Mismatch("bool", type);
      case 'f': return Literal("false") && Mismatch("bool", type);
      default: break;
    }
    NumberToken tok;
    if (*p_ == '-' || IsDigit(*p_)) return ScanNumber(tok) && Mismatch("number", type);
    return Syntax(kCtxValue);
  }
  // Charges what is about to be built to the budget.
  bool Charge(std::uint64_t count, std::size_t size) {
    // One item, the usual case, needs no overflow-safe division.
    if (count == 1 ? budget_.Take(size) : budget_.Take(count, size)) [[likely]]
      return true;
    return Fail(budget_.Exceeded());
  }
  bool Unwind(std::string_view token) {
    tokens_.emplace_back(token);
    return false;
  }
  bool Unwind(std::size_t index) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, index);
    return Unwind(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  // Leaving a record field: a type mismatch names the innermost record and
  // the chain of field names.
  bool UnwindField(std::string_view token, const TypePlan* record, const FieldPlan& f) {
    if (mismatch_type_ != nullptr) {
      if (fields_.empty()) struct_name_ = record->type->name;
      fields_.push_back(f.name);
    }
    return Unwind(token);
  }
  std::string MismatchText() const {
    if (fields_.empty()) return fmt::format(kFmtCannotUnmarshal, mismatch_what_, mismatch_type_->written_name);
    std::string field;
    for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
      if (!field.empty()) field.push_back('.');
      field.append(*it);
    }
    return fmt::format(kFmtCannotUnmarshalField, mismatch_what_, struct_name_, field, mismatch_type_->written_name);
  }

  // ---- lexical ------------------------------------------------------------

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  // Skips white space; false (with the failure set) at the end of input.
  // Compact text has none, so the test for it is all that stays inline.
  [[gnu::always_inline]] bool More() {
    if (p_ < end_ && !IsSpace(*p_)) [[likely]]
      return true;
    return MoreAfterSpace();
  }
  [[gnu::noinline]] bool MoreAfterSpace() {
    SkipSpace();
    return p_ < end_ || End();
  }
  bool Finish() {
    SkipSpace();
    if (p_ != end_) return Syntax(kCtxTopLevel);
    return true;
  }
  bool Enter() {
    if (++depth_ > kJSONMaxDepth) return Fail(kErrJSONMaxDepth, JSONError::Kind::kSyntax);
    return true;
  }

  // Called with a literal word, so that the compare below is a fixed one.
  [[gnu::always_inline]] bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0)
        [[likely]] {
      p_ += word.size();
      return true;
    }
    return LiteralMismatch(word);
  }
  // Where and how the text at p_ differs from `word`.
  [[gnu::noinline]] bool LiteralMismatch(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return End();
      if (*p_ != word[i]) {
        const std::string expecting = QuoteChar(static_cast<unsigned char>(word[i]));
        return Fail(Errorf("invalid character {} in literal {} (expecting {})",
                           QuoteChar(static_cast<unsigned char>(*p_)), word, expecting),
                    JSONError::Kind::kSyntax);
      }
    }
    return true;
  }

  bool ScanNumber(NumberToken& tok) {
    const char* start = p_;
    tok.integer = true;
    if (*p_ == '-' && ++p_ == end_) return End();
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (++p_ < end_ && IsDigit(*p_)) {}
    } else {
      return Syntax(kCtxNumber);
    }
    if (p_ < end_ && *p_ == '.') {
      tok.integer = false;
      if (++p_ == end_) return End();
      if (!IsDigit(*p_)) return Syntax(kCtxDecimalPoint);
      while (++p_ < end_ && IsDigit(*p_)) {}
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      tok.integer = false;
      if (++p_ == end_) return End();
      if ((*p_ == '+' || *p_ == '-') && ++p_ == end_) return End();
      if (!IsDigit(*p_)) return Syntax(kCtxExponent);
      while (++p_ < end_ && IsDigit(*p_)) {}
    }
    tok.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // Reads the string at p_ (on its opening quote). `out` views the input
  // when the text needs no decoding, else `scratch`, which holds it.
  bool ReadString(std::string& scratch, std::string_view& out) {
    const char* run = ++p_;
    bool building = false;
    for (;;) {
      // The bytes that may end a plain run of string text are those the
      // writer's quoting stops at without HTML escaping: a control byte,
      // '"', '\\' or a byte of a multi-byte sequence.
      p_ += base::JSONPlainPrefix(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), false);
      if (p_ == end_) return End();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (building) {
          scratch.append(run, p_);
          out = scratch;
        } else {
          out = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const base::DecodedRune r = base::DecodeRune(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (r.rune != base::kRuneError || r.size != 1) {
          p_ += r.size;
          continue;
        }
        if (strict_) return Fail(kErrJSONInvalidUTF8);
        Flush(scratch, run, building);
        base::AppendRune(scratch, base::kRuneError);
        run = ++p_;
        continue;
      }
      if (c != '\\') return Syntax(kCtxStringLiteral);
      Flush(scratch, run, building);
      if (++p_ == end_) return End();
      switch (*p_) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          ++p_;
          char32_t r = 0;
          if (!Hex4(r)) return false;
          // A surrogate half stands only in a valid pair; a lone one reads as
          // U+FFFD and leaves what follows alone.
          if (r >= 0xD800 && r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            char32_t lo = 0;
            if (!Hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              r = base::kRuneError;
            }
          } else if (r >= 0xD800 && r < 0xE000) {
            r = base::kRuneError;
          }
          base::AppendRune(scratch, r);
          run = p_;
          continue;
        }
        default: return Syntax(kCtxStringEscape);
      }
      run = ++p_;
    }
  }
  void Flush(std::string& scratch, const char* run, bool& building) {
    if (building) {
      scratch.append(run, p_);
    } else {
      scratch.assign(run, p_);
      building = true;
    }
  }
  bool Hex4(char32_t& r) {
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return End();
      const int h = HexValue(*p_);
      if (h < 0) return Syntax(kCtxHexEscape);
      r = (r << 4) | static_cast<char32_t>(h);
    }
    return true;
  }
  // Reads a string straight into `dst`.
  bool ReadStringInto(std::string& dst) {
    std::string_view s;
    if (!ReadString(dst, s)) return false;
    if (s.data() == dst.data()) return true;
    // Most strings fit the room dst already has (a short one always does):
    // they are copied in place, inline, sparing assign's general replace.
    // s views the input here, which never lies in dst's own buffer.
    if (const std::size_t n = s.size(); n <= dst.capacity()) {
      dst.resize_and_overwrite(n, [&](char* d, std::size_t) {
        ShortCopy::Append(d, s);
        return n;
      });
    } else {
      dst.assign(s);
    }
    return true;
  }

  // Skips any value, checking it (and, in strict mode, its member names).
  bool Skip() {
    if (!More()) return false;
    switch (*p_) {
      case '{': {
        ++p_;
        if (!Enter() || !More()) return false;
        if (*p_ == '}') {
          ++p_;
          --depth_;
          return true;
        }
        SeenMembers seen;
        std::string scratch;
        for (;;) {
          if (*p_ != '"') return Syntax(kCtxKeyString);
          std::string_view key;
          if (!ReadString(scratch, key)) return false;
          if (strict_ && !seen.Add(-1, key)) return Fail(Errorf(kFmtDuplicateName, base::Quote(key)));
          if (!More()) return false;
          if (*p_ != ':') return Syntax(kCtxObjectKey);
          ++p_;
          if (!Skip()) return Unwind(key);
          if (!More()) return false;
          if (*p_ == ',') {
            ++p_;
            if (!More()) return false;
            continue;
          }
          if (*p_ == '}') break;
          return Syntax(kCtxObjectValue);
        }
        ++p_;
        --depth_;
        return true;
      }
      case '[': {
        ++p_;
        if (!Enter() || !More()) return false;
        if (*p_ == ']') {
          ++p_;
          --depth_;
          return true;
        }
        for (std::size_t i = 0;; ++i) {
          if (!Skip()) return Unwind(i);
          if (!More()) return false;
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == ']') break;
          return Syntax(kCtxArrayElement);
        }
        ++p_;
        --depth_;
        return true;
      }
      case '"': {
        std::string scratch;
        std::string_view s;
        return ReadString(scratch, s);
      }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: {
        NumberToken tok;
        if (*p_ == '-' || IsDigit(*p_)) return ScanNumber(tok);
        return Syntax(kCtxValue);
      }
    }
  }

  // ---- typed values ---------------------------------------------------------

  // The common kinds are read here; the rest in a function kept out of
  // line so that this one, which runs once per value, stays small.
  bool Value(const TypePlan* p, void* v) {
    if (!More()) return false;
    if (const schema::CodecHooks* h = p->type->Hooks(); h != nullptr && h->read_json != nullptr) [[unlikely]] {
      return ReadHook(h, v);
    }
    const char c = *p_;
    if (c == 'n') [[unlikely]] {
      if (!Literal("null")) return false;
      SetNull(p, v);
      return true;
    }
    switch (p->kind) {
      case Kind::kBool:
        if (c == 't' || c == 'f') {
          if (!(c == 't' ? Literal("true") : Literal("false"))) return false;
          *static_cast<bool*>(v) = c == 't';
          return true;
        }
        break;
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
      case Kind::kUint:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
        if (c == '-' || IsDigit(c)) return ReadInteger(p, v);
        break;
      case Kind::kFloat32:
      case Kind::kFloat64:
        if (c == '-' || IsDigit(c)) return ReadFloat(p, v);
        break;
      case Kind::kString:
        if (p->special == Special::kNumber) [[unlikely]] {
          return ReadNumberLiteral(p, *static_cast<std::string*>(v));
        }
        if (c == '"') return ReadStringInto(*static_cast<std::string*>(v));
        break;
      case Kind::kList:
        if (c == '[') return ReadList(p, v);
        return ValueOther(p, v);
      case Kind::kPointer:
        if (p->type->ref.is_null(v) && !Charge(1, p->elem->type->size)) return false;
        return Value(p->elem, p->type->ref.make(v));
      case Kind::kRecord:
        if (c == '{') return ReadRecord(p, v);
        break;
      default: return ValueOther(p, v);
    }
    return MismatchHere(p->type);
  }

  // The kinds seldom on hot paths.
  [[gnu::noinline]] bool ValueOther(const TypePlan* p, void* v) {
    const char c = *p_;
    switch (p->kind) {
      case Kind::kBytes:
        if (c == '"') return ReadBase64(static_cast<schema::Bytes*>(v)->str());
        break;
      case Kind::kTime: return ReadTime(*static_cast<base::Time*>(v));
      case Kind::kRawJSON: {
        const char* start = p_;
        if (!Skip()) return false;
        static_cast<schema::RawJSON*>(v)->text().assign(start, p_);
        return true;
      }
      case Kind::kAny: return ReadAny(*static_cast<Any*>(v));
      case Kind::kList:  // not an array: a byte list may be base64 text
        if (c == '"' && p->special == Special::kByteList) {
          std::string bytes;
          if (!ReadBase64(bytes)) return false;
          p->type->list.resize(v, bytes.size());
          if (!bytes.empty()) std::memcpy(p->type->list.data(v), bytes.data(), bytes.size());
          return true;
        }
        break;
      case Kind::kArray:
        if (c == '[') return ReadArray(p, v);
        break;
      case Kind::kMap:
        if (c == '{') return ReadMap(p, v);
        break;
      case Kind::kOrderedMap:
        if (c == '[') return ReadOrderedMap(p, v);
        break;
      default: break;
    }
    return MismatchHere(p->type);
  }

  // null empties what can be absent and leaves everything else alone.
  static void SetNull(const TypePlan* p, void* v) {
    switch (p->kind) {
      case Kind::kPointer: p->type->ref.reset(v); break;
      case Kind::kAny: static_cast<Any*>(v)->Reset(); break;
      case Kind::kList: p->type->list.clear(v); break;
      case Kind::kMap:
      case Kind::kOrderedMap: p->type->map.clear(v); break;
      case Kind::kBytes: static_cast<schema::Bytes*>(v)->str().clear(); break;
      case Kind::kRawJSON: static_cast<schema::RawJSON*>(v)->text() = "null"; break;
      default: break;
    }
  }

  bool ReadHook(const schema::CodecHooks* h, void* v) {
    const char* start = p_;
    if (!Skip()) return false;
    if (auto st = h->read_json(v, std::string_view(start, static_cast<std::size_t>(p_ - start))); !st) {
      return Fail(st.error());
    }
    return true;
  }

  bool ReadInteger(const TypePlan* p, void* v) {
    NumberToken tok;
    if (!ScanNumber(tok)) return false;
    auto bad = [&] { return Mismatch("number " + std::string(tok.text), p->type); };
    if (!tok.integer) return bad();
    const bool neg = tok.text[0] == '-';
    std::uint64_t mag = 0;
    const auto [ptr, ec] = std::from_chars(tok.text.data() + (neg ? 1 : 0), tok.text.data() + tok.text.size(), mag);
    if (ec != std::errc()) return bad();
    if (schema::IsUnsignedInt(p->kind)) {
      if (neg) return bad();
      switch (p->kind) {
        case Kind::kUint8: return Store<std::uint8_t>(v, mag) || bad();
        case Kind::kUint16: return Store<std::uint16_t>(v, mag) || bad();
        case Kind::kUint32: return Store<std::uint32_t>(v, mag) || bad();
        default: *static_cast<std::uint64_t*>(v) = mag; return true;
      }
    }
    constexpr std::uint64_t kMaxPos = std::uint64_t{INT64_MAX};
    if (mag > kMaxPos + (neg ? 1 : 0)) return bad();
    const std::int64_t x = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    switch (p->kind) {
      case Kind::kInt8: return Store<std::int8_t>(v, x) || bad();
      case Kind::kInt16: return Store<std::int16_t>(v, x) || bad();
      case Kind::kInt32: return Store<std::int32_t>(v, x) || bad();
      default: *static_cast<std::int64_t*>(v) = x; return true;
    }
  }
  template <class T, class U>
  static bool Store(void* v, U x) {
    if (!std::in_range<T>(x)) return false;
    *static_cast<T*>(v) = static_cast<T>(x);
    return true;
  }

  template <class F>
  std::optional<F> ParseFloat(std::string_view text) {
    F f{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    if (ec == std::errc()) return f;
    // Out of range: too small rounds to zero, too large does not fit.
    if (Magnitude(text) > 0) return std::nullopt;
    return text[0] == '-' ? -F(0) : F(0);
  }
  // Roughly the decimal exponent of a number literal: positive when it is
  // at least 1. The literal's exponent may have any number of digits, so it
  // is read saturating at kExponentCap: past that every literal with a
  // non-zero digit is out of range either way, and the sum below cannot
  // overflow.
  static std::int64_t Magnitude(std::string_view text) {
    constexpr std::int64_t kExponentCap = 1'000'000'000;
    std::int64_t digits_before_point = 0;
    std::int64_t leading_zeros_after_point = 0;
    bool seen_nonzero = false;
    bool after_point = false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      const char c = text[i];
      if (c == '.') {
        after_point = true;
      } else if (!seen_nonzero && c == '0') {
        if (after_point) leading_zeros_after_point = std::min(leading_zeros_after_point + 1, kExponentCap);
      } else {
        seen_nonzero = true;
        if (!after_point) digits_before_point = std::min(digits_before_point + 1, kExponentCap);
      }
    }
    std::int64_t exp = 0;
    if (i < text.size()) {
      bool negative = false;
      if (++i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
      for (; i < text.size() && IsDigit(text[i]); ++i) {
        exp = std::min(exp * 10 + (text[i] - '0'), kExponentCap);
      }
      if (negative) exp = -exp;
    }
    return (digits_before_point > 0 ? digits_before_point : -leading_zeros_after_point) + exp;
  }

  bool ReadFloat(const TypePlan* p, void* v) {
    NumberToken tok;
    if (!ScanNumber(tok)) return false;
    if (p->kind == Kind::kFloat32) {
      const std::optional<float> f = ParseFloat<float>(tok.text);
      if (!f) return Mismatch("number " + std::string(tok.text), p->type);
      *static_cast<float*>(v) = *f;
    } else {
      const std::optional<double> f = ParseFloat<double>(tok.text);
      if (!f) return Mismatch("number " + std::string(tok.text), p->type);
      *static_cast<double*>(v) = *f;
    }
    return true;
  }

  // JSONNumber: a number literal, or a string holding one.
  bool ReadNumberLiteral(const TypePlan* p, std::string& dst) {
    if (*p_ == '"') {
      const char* start = p_;
      std::string text;
      std::string_view s;
      if (!ReadString(text, s)) return false;
      if (!IsValidNumber(s)) {
        return Fail(Errorf(kFmtNumberInto, base::Quote(std::string_view(start, static_cast<std::size_t>(p_ - start)))));
      }
      dst.assign(s);
      return true;
    }
    if (*p_ != '-' && !IsDigit(*p_)) return MismatchHere(p->type);
    NumberToken tok;
    if (!ScanNumber(tok)) return false;
    dst.assign(tok.text);
    return true;
  }

  bool ReadBase64(std::string& dst) {
    std::string scratch;
    std::string_view s;
    if (!ReadString(scratch, s)) return false;
    if (auto at = DecodeBase64(s, dst)) return Fail(Errorf(kFmtIllegalBase64, *at));
    return true;
  }

  bool ReadTime(base::Time& dst) {
    if (*p_ != '"') {
      if (!Skip()) return false;
      return Fail(Error(kMsgTimeNotString));
    }
    std::string scratch;
    std::string_view s;
    if (!ReadString(scratch, s)) return false;
    base::Result<base::Time> t = base::Time::ParseRFC3339(s);
    if (!t) return Fail(t.error());
    dst = *t;
    return true;
  }

  // The ",string" option: the JSON text of a bool, number or string inside
  // a JSON string.
  bool ReadQuoted(const TypePlan* p, void* v) {
    if (!More()) return false;
    if (*p_ == 'n') {
      if (!Literal("null")) return false;
      SetNull(p, v);
      return true;
    }
    if (p->kind == Kind::kPointer) {
      v = p->type->ref.make(v);
      p = p->elem;
    }
    if (*p_ != '"') {
      if (!Skip()) return false;
      return Fail(Errorf(kFmtStringTagUnquoted, p->type->written_name));
    }
    std::string text;
    std::string_view inner;
    if (!ReadString(text, inner)) return false;
    const bool want_string = p->kind == Kind::kString && p->special != Special::kNumber;
    const bool fits = !inner.empty() && !IsSpace(inner.front()) && (inner.front() == '"') == want_string && [&] {
      JSONReadOptions o;
      o.mode = strict_ ? JSONMode::kStrict : JSONMode::kClassic;
      Reader sub(inner, o);
      return sub.Value(p, v) && sub.p_ == sub.end_;
    }();
    if (!fits) return Fail(Errorf(kFmtStringTag, base::Quote(inner), p->type->written_name));
    return true;
  }

  bool ReadList(const TypePlan* p, void* v) {
    ++p_;
    if (!Enter() || !More()) return false;
    const NativeType* t = p->type;
    const std::size_t old = t->list.size(v);
    std::size_t n = 0;
    if (*p_ != ']') {
      for (;; ++n) {
        // Elements already there are read into, as Go does; new ones start zero.
        if (n >= old && !Charge(1, t->elem->size)) return Unwind(n);
        void* elem = n < old ? t->ListAt(v, n) : t->list.append(v);
        if (!Value(p->elem, elem)) return Unwind(n);
        if (!More()) return false;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == ']') {
          ++n;
          break;
        }
        return Syntax(kCtxArrayElement);
      }
    }
    ++p_;
    if (n < old) t->list.resize(v, n);
    --depth_;
    return true;
  }

  // Fixed arrays: extra elements are dropped, missing ones made zero.
  bool ReadArray(const TypePlan* p, void* v) {
    ++p_;
    if (!Enter() || !More()) return false;
    const NativeType* t = p->type;
    std::size_t n = 0;
    if (*p_ != ']') {
      for (;; ++n) {
        const bool ok = n < t->length ? Value(p->elem, t->ListAt(v, n)) : Skip();
        if (!ok) return Unwind(n);
        if (!More()) return false;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == ']') {
          ++n;
          break;
        }
        return Syntax(kCtxArrayElement);
      }
    }
    ++p_;
    for (std::size_t i = n; i < t->length; ++i) t->elem->ops.reset(t->ListAt(v, i));
    --depth_;
    return true;
  }

  // Members mostly come in the order the writer puts them, without white
  // space: when the text at p_ is the expected field's key and colon
  // exactly as the writer spells them, that field is the member, found
  // without decoding the key or looking it up. Returns the field's index
  // with p_ past the colon, or -1 with p_ unmoved.
  int MatchNextKey(const TypePlan* p, std::size_t hint) {
    if (hint >= p->fields.size()) return -1;
    const std::size_t n = p->fields[hint].KeyAt(p_, end_);
    if (n == 0) return -1;
    p_ += n;
    return static_cast<int>(hint);
  }

  bool ReadRecord(const TypePlan* p, void* v) {
    ++p_;
    if (!Enter() || !More()) return false;
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    // The strict mode's duplicate check. While the members come as the
    // record's fields in declaration order from the first, each matched
    // at its expected place, none can repeat, and the members seen are
    // exactly fields [0, hint): the set is made only at the first member
    // out of that order, holding those fields.
    std::optional<SeenMembers> seen;
    std::string scratch;
    std::size_t hint = 0;
    for (;;) {
      if (*p_ != '"') return Syntax(kCtxKeyString);
      std::string_view key;
      int idx = MatchNextKey(p, hint);
      if (idx >= 0) {
        key = p->fields[static_cast<std::size_t>(idx)].name;
      } else {
        if (!ReadString(scratch, key)) return false;
        if (!More()) return false;
        if (*p_ != ':') return Syntax(kCtxObjectKey);
        ++p_;
        idx = p->FindExact(key, hint);
        if (idx < 0 && !strict_) idx = p->FindFolded(key);
        if (strict_ && !seen) seen.emplace().AddFirst(p, hint);
      }
      if (seen && !seen->Add(idx, key)) {
        Fail(Errorf(kFmtDuplicateName, base::Quote(key)));
        return Unwind(key);
      }
      if (idx >= 0) {
        const FieldPlan& f = p->fields[static_cast<std::size_t>(idx)];
        void* fv = f.via.empty() ? static_cast<char*>(v) + f.offset : f.Make(v);
        if (!(f.quoted ? ReadQuoted(f.plan, fv) : Value(f.plan, fv))) return UnwindField(key, p, f);
        hint = static_cast<std::size_t>(idx) + 1;
      } else if (!Skip()) {
        return Unwind(key);
      }
      if (!More()) return false;
      if (*p_ == ',') {
        ++p_;
        if (!More()) return false;
        continue;
      }
      if (*p_ == '}') break;
      return Syntax(kCtxObjectValue);
    }
    ++p_;
    --depth_;
    return true;
  }

  // A map key from its text: strings as they are, integers in decimal
  // (into `num`, which has the key's type).
  bool MakeKey(const TypePlan* key, std::string_view text, std::string& str, Scratch* num) {
    if (key->kind == Kind::kString) {
      str.assign(text);
      return true;
    }
    const char* first = text.data();
    const char* last = text.data() + text.size();
    bool ok = false;
    if (schema::IsUnsignedInt(key->kind)) {
      std::uint64_t u = 0;
      const auto [ptr, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && ptr == last && first != last) {
        switch (key->kind) {
          case Kind::kUint8: ok = Store<std::uint8_t>(num->get(), u); break;
          case Kind::kUint16: ok = Store<std::uint16_t>(num->get(), u); break;
          case Kind::kUint32: ok = Store<std::uint32_t>(num->get(), u); break;
          default: *static_cast<std::uint64_t*>(num->get()) = u; ok = true;
        }
      }
    } else {
      if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
      std::int64_t x = 0;
      const auto [ptr, ec] = std::from_chars(first, last, x);
      if (ec == std::errc() && ptr == last && first != last) {
        switch (key->kind) {
          case Kind::kInt8: ok = Store<std::int8_t>(num->get(), x); break;
          case Kind::kInt16: ok = Store<std::int16_t>(num->get(), x); break;
          case Kind::kInt32: ok = Store<std::int32_t>(num->get(), x); break;
          default: *static_cast<std::int64_t*>(num->get()) = x; ok = true;
        }
      }
    }
    if (!ok) return Mismatch("number " + std::string(text), key->type);
    return true;
  }

  bool ReadMap(const TypePlan* p, void* v) {
    const NativeType* t = p->type;
    const TypePlan* key = p->key;
    if (key->kind != Kind::kString && !schema::IsInteger(key->kind)) return MismatchHere(t);
    if (t == schema::TypeOf<AnyMap>() && t->map.size(v) == 0) return ReadAnyObject(*static_cast<AnyMap*>(v));
    ++p_;
    if (!Enter() || !More()) return false;
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    // Keys already in the map before this object are not duplicates.
    const bool was_empty = t->map.size(v) == 0;
    std::optional<SeenMembers> seen;
    if (strict_ && !was_empty) seen.emplace();
    std::string scratch;
    std::string key_str;
    std::optional<Scratch> num;
    if (key->kind != Kind::kString) num.emplace(key->type);
    for (;;) {
      if (*p_ != '"') return Syntax(kCtxKeyString);
      std::string_view text;
      if (!ReadString(scratch, text)) return false;
      if (!More()) return false;
      if (*p_ != ':') return Syntax(kCtxObjectKey);
      ++p_;
      if (!MakeKey(key, text, key_str, num ? &*num : nullptr)) return Unwind(text);
      const std::size_t before = t->map.size(v);
      void* slot = t->map.emplace(v, key->kind == Kind::kString ? static_cast<void*>(&key_str) : num->get());
      if (t->map.size(v) == before) {
        if (strict_ && (was_empty || !seen->Add(-1, text))) {
          Fail(Errorf(kFmtDuplicateName, base::Quote(text)));
          return Unwind(text);
        }
        // A repeated key takes a fresh value: the last one wins.
        p->elem->type->ops.reset(slot);
      } else {
        if (seen) seen->Add(-1, text);
        if (!Charge(1, key->type->size + p->elem->type->size + kMapNodeOverhead)) return Unwind(text);
      }
      if (!Value(p->elem, slot)) return Unwind(text);
      if (!More()) return false;
      if (*p_ == ',') {
        ++p_;
        if (!More()) return false;
        continue;
      }
      if (*p_ == '}') break;
      return Syntax(kCtxObjectValue);
    }
    ++p_;
    --depth_;
    return true;
  }

  // Ordered maps are arrays of {"Key": k, "Value": v} objects; the array
  // is the whole content.
  bool ReadOrderedMap(const TypePlan* p, void* v) {
    const NativeType* t = p->type;
    ++p_;
    if (!Enter() || !More()) return false;
    t->map.clear(v);
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      if (!More()) return false;
      if (*p_ == 'n') {
        if (!Literal("null")) return false;
      } else if (*p_ != '{') {
        MismatchHere(t);
        return Unwind(i);
      } else if (!ReadEntry(p, v)) {
        return Unwind(i);
      }
      if (!More()) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') break;
      return Syntax(kCtxArrayElement);
    }
    ++p_;
    --depth_;
    return true;
  }

  bool ReadEntry(const TypePlan* p, void* map) {
    ++p_;
    if (!Enter() || !More()) return false;
    Scratch key(p->key->type);
    Scratch value(p->elem->type);
    if (*p_ != '}') {
      std::optional<SeenMembers> seen;
      if (strict_) seen.emplace();
      std::string scratch;
      for (;;) {
        if (*p_ != '"') return Syntax(kCtxKeyString);
        std::string_view name;
        if (!ReadString(scratch, name)) return false;
        if (!More()) return false;
        if (*p_ != ':') return Syntax(kCtxObjectKey);
        ++p_;
        auto is = [&](std::string_view want) { return name == want || (!strict_ && base::EqualFoldAscii(name, want)); };
        const int idx = is("Key") ? 0 : is("Value") ? 1 : -1;
        if (seen && !seen->Add(idx, name)) {
          Fail(Errorf(kFmtDuplicateName, base::Quote(name)));
          return Unwind(name);
        }
        const bool ok = idx == 0 ? Value(p->key, key.get()) : idx == 1 ? Value(p->elem, value.get()) : Skip();
        if (!ok) return Unwind(name);
        if (!More()) return false;
        if (*p_ == ',') {
          ++p_;
          if (!More()) return false;
          continue;
        }
        if (*p_ == '}') break;
        return Syntax(kCtxObjectValue);
      }
    }
    ++p_;
    --depth_;
    const std::size_t before = p->type->map.size(map);
    void* slot = p->type->map.emplace(map, key.get());
    // An ordered map keeps a new entry in its list and its index.
    if (p->type->map.size(map) != before &&
        !Charge(1, 2 * p->key->type->size + p->elem->type->size + kMapNodeOverhead)) {
      return false;
    }
    p->elem->type->ops.move_assign(slot, value.get());
    return true;
  }

  // ---- dynamic values -------------------------------------------------------

  bool ReadAny(Any& out) {
    if (!More()) return false;
    switch (*p_) {
      case '{':
        if (!Charge(1, kAnyMapCost)) return false;
        return ReadAnyObject(out.Emplace<AnyMap>());
      case '[': {
        auto& list = out.Emplace<AnyList>();
        ++p_;
        if (!Enter() || !More()) return false;
        if (*p_ != ']') {
          for (;;) {
            if (!Charge(1, kAnySlotCost)) return Unwind(list.size());
            if (!ReadAny(list.emplace_back())) return Unwind(list.size() - 1);
            if (!More()) return false;
            if (*p_ == ',') {
              ++p_;
              continue;
            }
            if (*p_ == ']') break;
            return Syntax(kCtxArrayElement);
          }
        }
        ++p_;
        --depth_;
        return true;
      }
      case '"': return ReadStringInto(out.Emplace<std::string>());
      case 't':
        if (!Literal("true")) return false;
        out.Emplace<bool>(true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out.Emplace<bool>(false);
        return true;
      case 'n':
        if (!Literal("null")) return false;
        out.Reset();
        return true;
      default: break;
    }
    if (*p_ != '-' && !IsDigit(*p_)) return Syntax(kCtxValue);
    NumberToken tok;
    if (!ScanNumber(tok)) return false;
    if (use_number_) {
      out.Emplace<JSONNumber>(std::string(tok.text));
      return true;
    }
    const std::optional<double> f = ParseFloat<double>(tok.text);
    if (!f) return Mismatch("number " + std::string(tok.text), schema::TypeOf<double>());
    out.Emplace<double>(*f);
    return true;
  }

  // An object into an empty map of dynamic values.
  bool ReadAnyObject(AnyMap& m) {
    ++p_;
    if (!Enter() || !More()) return false;
    if (*p_ != '}') {
      std::string scratch;
      for (;;) {
        if (*p_ != '"') return Syntax(kCtxKeyString);
        std::string_view key;
        if (!ReadString(scratch, key)) return false;
        if (!More()) return false;
        if (*p_ != ':') return Syntax(kCtxObjectKey);
        ++p_;
        auto [it, inserted] = m.try_emplace(std::string(key));
        if (!inserted && strict_) {
          Fail(Errorf(kFmtDuplicateName, base::Quote(key)));
          return Unwind(key);
        }
        if (inserted && !Charge(1, kAnyEntryCost)) return Unwind(key);
        if (!ReadAny(it->second)) return Unwind(it->first);
        if (!More()) return false;
        if (*p_ == ',') {
          ++p_;
          if (!More()) return false;
          continue;
        }
        if (*p_ == '}') break;
        return Syntax(kCtxObjectValue);
      }
    }
    ++p_;
    --depth_;
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const bool strict_;
  const bool use_number_;
  std::size_t depth_ = 0;
  DecodeBudget budget_;

  // The failure, when there is one.
  std::optional<Error> cause_;
  JSONError::Kind kind_ = JSONError::Kind::kSemantic;
  std::int64_t offset_ = 0;
  std::string mismatch_what_;                  // a type mismatch: "number 1.5", "string" ...
  const NativeType* mismatch_type_ = nullptr;  // ... and the type it did not fit
  std::string_view struct_name_;               // innermost record around the mismatch
  std::vector<std::string_view> fields_;       // field names, innermost first
  std::vector<std::string> tokens_;            // JSON Pointer tokens, innermost first
};

}  // namespace

bool IsValidNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!(i < n && s[i] >= '1' && s[i] <= '9') || !digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

std::optional<Error> AppendCompact(std::string& out, std::string_view in, bool escape_html, bool strict) {
  JSONReadOptions o;
  o.mode = strict ? JSONMode::kStrict : JSONMode::kClassic;
  Reader r(in, o);
  if (!r.SkipDocument()) return r.TakeError();
  constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + in.size());
  // The text is valid JSON here, so it is copied a run at a time: between
  // two bytes that need a look (white space and quotes outside strings;
  // escapes, quotes and what the HTML form escapes inside them) nothing
  // changes. Raw documents of a long session run to many kilobytes.
  const auto special_in_string = [escape_html](char c) {
    return c == '\\' || c == '"' || (escape_html && (c == '<' || c == '>' || c == '&' || c == '\xE2'));
  };
  const std::size_t n = in.size();
  bool in_string = false;
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    if (!in_string) {
      while (run < n && !IsSpace(in[run]) && in[run] != '"') ++run;
    } else {
      while (run < n && !special_in_string(in[run])) ++run;
    }
    out.append(in, i, run - i);
    i = run;
    if (i == n) break;
    const char c = in[i];
    if (!in_string) {
      if (c == '"') {
        out.push_back(c);
        in_string = true;
      }
      ++i;  // a quote opens a string; white space is dropped
      continue;
    }
    if (c == '\\') {
      out.append(in, i, std::min<std::size_t>(2, n - i));
      i += 2;
      continue;
    }
    if (c == '"') {
      out.push_back(c);
      in_string = false;
      ++i;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      const auto b = static_cast<unsigned char>(c);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, 6);
      ++i;
      continue;
    }
    // The first byte of U+2028 or U+2029, or of another character.
    if (i + 2 < n && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out.append(in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 3;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return std::nullopt;
}

}  // namespace zarvo::transport::json_detail

namespace zarvo::transport {

base::Status UnmarshalJSON(std::string_view json, const schema::NativeType* t, void* target,
                           const JSONReadOptions& options) {
  if (t == nullptr) return base::Fail(base::Error(json_detail::kMsgUnmarshalNil));
  if (target == nullptr) return base::Fail(base::Errorf(json_detail::kFmtUnmarshalNilRef, t->written_name));
  json_detail::Reader r(json, options);
  if (!r.Document(json_detail::PlanFor(t), target)) return base::Fail(r.TakeError());
  return {};
}

}  // namespace zarvo::transport
