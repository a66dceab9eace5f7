// The JSON writer: walks a value by its type plan and appends compact JSON,
// then indents it when asked.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"
#include "zarvo/transport/json_out.h"
#include "zarvo/transport/json_own_writer.h"
#include "zarvo/transport/json_plan.h"
#include "zarvo/transport/short_copy.h"

namespace zarvo::transport {

const base::Error& kErrJSONMaxDepth = *new base::Error("json: exceeded max depth");
const base::Error& kErrJSONUnexpectedEnd = *new base::Error("unexpected end of JSON input");
const base::Error& kErrJSONInvalidUTF8 = *new base::Error("json: invalid UTF-8 in string");

namespace json_detail {

namespace {

using base::Error;
using base::Errorf;
using schema::Kind;
using schema::NativeType;

constexpr std::string_view kFmtUnsupportedType = "json: unsupported type: {}";
constexpr std::string_view kFmtUnsupportedValue = "json: unsupported value: {}";
constexpr std::string_view kFmtMarshalerError = "json: error calling MarshalJSON for type {}: {}";
constexpr std::string_view kFmtInvalidNumber = "json: invalid number literal {}";

}  // namespace

void AppendQuotedKey(std::string& out, std::string_view s, bool escape_html) {
  base::AppendJSONQuoted(out, s, escape_html, false);
}

namespace {

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Integers go straight into the output: 20 bytes hold any 64-bit one.
template <class I>
void PutInteger(JSONOut& out, I v) {
  char* w = out.Room(24);
  out.Advance(std::to_chars(w, w + 24, v).ptr);
}

// Go's float form: the shortest digits that read back to the same value of
// the float's own width; plain decimal notation unless the magnitude is
// below 1e-6 or at least 1e21, where the exponent form is used with a
// negative exponent's leading zero dropped (1e-7, 1.5e+21).
// The shortest fixed form of a double with few decimals, as M / 10^k for
// the least k whose integer M reads back to f; false where that does not
// settle it and the general conversion must. Two facts make the answer the
// library's. While f * 10^k < 2^52, f's rounding interval scaled by 10^k is
// narrower than 1 (its width is ulp(f) * 10^k, at most that product over
// 2^52), so at most one integer reads back at that k, and the rounded
// product is within a quarter of the exact one, so that integer is its floor
// or its ceiling. And the quotient of two exact doubles is correctly
// rounded, so M / 10^k == f is exactly "M * 10^-k reads back to f". Values
// of data (scores, fractions, amounts) mostly end here, at a few multiplies
// where the general conversion costs tens of nanoseconds.
bool AppendShortFixed(JSONOut& out, double f) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  static constexpr std::uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const double abs = std::fabs(f);
  for (std::size_t k = 0; k < std::size(kPow10); ++k) {
    const double scaled = abs * kPow10[k];
    if (scaled >= 0x1p52) return false;
    for (const double m : {std::floor(scaled), std::ceil(scaled)}) {
      if (m / kPow10[k] != abs) continue;
      const auto digits = static_cast<std::uint64_t>(m);
      const std::uint64_t unit = kPow10Int[k];
      char* w = out.Room(48);
      if (std::signbit(f)) *w++ = '-';
      w = std::to_chars(w, w + 24, digits / unit).ptr;
      if (k > 0) {
        *w++ = '.';
        std::uint64_t frac = digits % unit;
        for (std::size_t i = k; i-- > 0;) {
          w[i] = static_cast<char>('0' + frac % 10);
          frac /= 10;
        }
        w += k;
      }
      out.Advance(w);
      return true;
    }
  }
  return false;
}

template <class F>
void AppendFloat(JSONOut& out, F f) {
  const F abs = std::fabs(f);
  if constexpr (std::is_same_v<F, double>) {
    if (abs >= 1e-6 && abs < 0x1p52 && AppendShortFixed(out, f)) return;
  }
  // Below 2^24 (float) or 2^53 (double) every integer is exact, so the
  // shortest digits padded with zeros are the digits of the value itself,
  // and the library's shortest fixed form is the form above; it spares
  // writing the exponent form and rewriting it.
  constexpr F kExactIntegers = F(std::uint64_t{1} << std::numeric_limits<F>::digits);
  if ((abs >= F(1e-6) && abs < kExactIntegers) || abs == 0) {
    char* w = out.Room(48);
    out.Advance(std::to_chars(w, w + 48, f, std::chars_format::fixed).ptr);
    return;
  }
  char buf[64];
  const bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (exponent) {
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.Append(sci.substr(0, n - 2));
      out.Put(sci[n - 1]);
    } else {
      out.Append(sci);
    }
    return;
  }
  // Rewrite "d.ddde±XX" in plain notation: at most 21 integer digits, or
  // "0." with five zeros, and 17 significant digits.
  char* w = out.Room(48);
  std::size_t pos = 0;
  if (sci[0] == '-') {
    *w++ = '-';
    pos = 1;
  }
  const std::size_t e_at = sci.find('e');
  char digits[32];
  std::size_t nd = 0;
  for (std::size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (exp10 < 0) {
    *w++ = '0';
    *w++ = '.';
    w = std::fill_n(w, -exp10 - 1, '0');
    w = std::copy_n(digits, nd, w);
  } else if (const auto int_digits = static_cast<std::size_t>(exp10) + 1; nd <= int_digits) {
    w = std::copy_n(digits, nd, w);
    w = std::fill_n(w, int_digits - nd, '0');
  } else {
    w = std::copy_n(digits, int_digits, w);
    *w++ = '.';
    w = std::copy_n(digits + int_digits, nd - int_digits, w);
  }
  out.Advance(w);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void AppendBase64(JSONOut& out, const unsigned char* p, std::size_t n) {
  char* w = out.Room((n + 2) / 3 * 4 + 2);
  *w++ = '"';
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = kB64[v >> 18];
    *w++ = kB64[(v >> 12) & 63];
    *w++ = kB64[(v >> 6) & 63];
    *w++ = kB64[v & 63];
  }
  if (i < n) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    *w++ = kB64[v >> 18];
    *w++ = kB64[(v >> 12) & 63];
    *w++ = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
  *w++ = '"';
  out.Advance(w);
}

// Go's indentation of compact JSON with an empty prefix and two spaces:
// empty arrays and objects stay [] and {}.
void AppendIndented(std::string& out, std::string_view compact) {
  std::size_t depth = 0;
  bool in_string = false;
  bool need_indent = false;
  auto newline = [&](std::size_t d) {
    out.push_back('\n');
    out.append(2 * d, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':': out.append(": "); break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
}

class Writer {
 public:
  Writer(std::string& out, const JSONWriteOptions& o)
      : out_(out), options_(o), html_(o.escape_html), strict_(o.mode == JSONMode::kStrict) {}

  // The common kinds are written here; the rest, and types with writers or
  // hooks of their own, in functions kept out of line so that this one,
  // which runs once per value, stays small.
  bool Write(const TypePlan* p, const void* v) {
    if (p->own_writer.load(std::memory_order_acquire) != nullptr && WriteOwn(p, v)) [[unlikely]] {
      return true;
    }
    if (const schema::CodecHooks* h = p->type->Hooks(); h != nullptr && h->write_json != nullptr) [[unlikely]] {
      return WriteHook(p, h, v);
    }
    switch (p->kind) {
      case Kind::kBool:
        if (*static_cast<const bool*>(v)) {
          out_.Append("true", 4);
        } else {
          out_.Append("false", 5);
        }
        return true;
      case Kind::kInt:
      case Kind::kInt64: PutInteger(out_, *static_cast<const std::int64_t*>(v)); return true;
      case Kind::kInt8: PutInteger(out_, *static_cast<const std::int8_t*>(v)); return true;
      case Kind::kInt16: PutInteger(out_, *static_cast<const std::int16_t*>(v)); return true;
      case Kind::kInt32: PutInteger(out_, *static_cast<const std::int32_t*>(v)); return true;
      case Kind::kUint:
      case Kind::kUint64: PutInteger(out_, *static_cast<const std::uint64_t*>(v)); return true;
      case Kind::kUint8: PutInteger(out_, *static_cast<const std::uint8_t*>(v)); return true;
      case Kind::kUint16: PutInteger(out_, *static_cast<const std::uint16_t*>(v)); return true;
      case Kind::kUint32: PutInteger(out_, *static_cast<const std::uint32_t*>(v)); return true;
      case Kind::kFloat32: return WriteFloat(*static_cast<const float*>(v));
      case Kind::kFloat64: return WriteFloat(*static_cast<const double*>(v));
      case Kind::kString:
        if (p->special == Special::kNumber) [[unlikely]] {
          return WriteNumber(*static_cast<const std::string*>(v), false);
        }
        return WriteString(*static_cast<const std::string*>(v));
      case Kind::kList:
        if (p->special == Special::kByteList) [[unlikely]] {
          return WriteOther(p, v);
        }
        return WriteList(p, v);
      case Kind::kPointer: {
        const void* target = p->type->ref.get(v);
        if (target == nullptr) {
          out_.Append("null", 4);
          return true;
        }
        return Write(p->elem, target);
      }
      case Kind::kRecord: return WriteRecord(p, v);
      default: return WriteOther(p, v);
    }
  }

  // Hands the output string back holding what was written.
  void Finish() { out_.Detach(); }

  // The failure with the JSON Pointer of the failing value.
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
    return Error::Wrap(cause_->Text(), *cause_)
        .WithDetail(std::make_shared<JSONError>(JSONError::Kind::kSemantic, std::move(pointer), -1));
  }

 private:
  bool Fail(Error e) {
    cause_ = std::move(e);
    return false;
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
  bool Enter() {
    if (++depth_ > kJSONMaxDepth) return Fail(kErrJSONMaxDepth);
    return true;
  }

  // The type's own writer; false when it declined and left out_ as it was.
  [[gnu::noinline]] bool WriteOwn(const TypePlan* p, const void* v) {
    const JSONOwnWriter own = p->own_writer.load(std::memory_order_acquire);
    std::string& str = out_.Detach();
    const std::size_t mark = str.size();
    const bool done = own != nullptr && own(v, str, options_);
    if (!done) str.resize(mark);
    out_.Attach();
    return done;
  }

  // The kinds seldom on hot paths.
  [[gnu::noinline]] bool WriteOther(const TypePlan* p, const void* v) {
    switch (p->kind) {
      case Kind::kBytes: {
        const auto& b = *static_cast<const schema::Bytes*>(v);
        AppendBase64(out_, b.data(), b.size());
        return true;
      }
      case Kind::kList: {  // a byte list
        const NativeType* t = p->type;
        AppendBase64(out_, static_cast<const unsigned char*>(t->list.data(const_cast<void*>(v))), t->list.size(v));
        return true;
      }
      case Kind::kTime:
        out_.Put('"');
        out_.Append(static_cast<const base::Time*>(v)->FormatRFC3339Nano());
        out_.Put('"');
        return true;
      case Kind::kRawJSON: return WriteRaw(*static_cast<const schema::RawJSON*>(v));
      case Kind::kAny: {
        const auto& a = *static_cast<const schema::Any*>(v);
        if (a.IsNil()) {
          out_.Append("null", 4);
          return true;
        }
        return Write(PlanFor(a.Type()), a.Data());
      }
      case Kind::kArray: return WriteList(p, v);
      case Kind::kMap: return WriteMap(p, v);
      case Kind::kOrderedMap: return WriteOrderedMap(p, v);
      default: break;
    }
    return Fail(Errorf(kFmtUnsupportedType, p->type->written_name));
  }

  template <class F>
  [[gnu::noinline]] bool WriteFloat(F f) {
    if (std::isnan(f)) return Fail(Errorf(kFmtUnsupportedValue, "NaN"));
    if (std::isinf(f)) return Fail(Errorf(kFmtUnsupportedValue, f > 0 ? "+Inf" : "-Inf"));
    AppendFloat(out_, f);
    return true;
  }

  bool WriteString(std::string_view s) { return WriteQuoted(s, html_); }

  // s as a JSON string. Text that needs no escaping is copied whole; the
  // rest goes through the shared quoting.
  bool WriteQuoted(std::string_view s, bool html) {
    const std::size_t n = s.size();
    if (base::JSONPlainPrefix(s, html) == n) {
      char* w = out_.Room(n + 2);
      *w++ = '"';
      w = ShortCopy::Append(w, s);
      *w++ = '"';
      out_.Advance(w);
      return true;
    }
    const bool ok = base::AppendJSONQuoted(out_.Detach(), s, html, strict_);
    out_.Attach();
    return ok || Fail(kErrJSONInvalidUTF8);
  }

  bool WriteNumber(std::string_view literal, bool quoted) {
    if (literal.empty()) literal = "0";
    if (!IsValidNumber(literal)) return Fail(Errorf(kFmtInvalidNumber, base::Quote(literal)));
    if (quoted) out_.Put('"');
    out_.Append(literal);
    if (quoted) out_.Put('"');
    return true;
  }

  bool WriteRaw(const schema::RawJSON& raw) {
    if (raw.empty()) {
      out_.Append("null", 4);
      return true;
    }
    std::optional<Error> err = AppendCompact(out_.Detach(), raw.text(), html_, strict_);
    out_.Attach();
    if (err) return Fail(Error::Wrap(fmt::format(kFmtMarshalerError, "json.RawMessage", err->Text()), *err));
    return true;
  }

  bool WriteHook(const TypePlan* p, const schema::CodecHooks* h, const void* v) {
    std::string text;
    if (auto st = h->write_json(v, text); !st) {
      return Fail(Error::Wrap(fmt::format(kFmtMarshalerError, p->type->written_name, st.error().Text()), st.error()));
    }
    std::optional<Error> err = AppendCompact(out_.Detach(), text, html_, strict_);
    out_.Attach();
    if (err) return Fail(Error::Wrap(fmt::format(kFmtMarshalerError, p->type->written_name, err->Text()), *err));
    return true;
  }

  // The ",string" option: the value's JSON text inside a JSON string.
  bool WriteQuotedField(const TypePlan* p, const void* v) {
    if (p->kind == Kind::kPointer) {
      v = p->type->ref.get(v);
      if (v == nullptr) {
        out_.Append("null", 4);
        return true;
      }
      p = p->elem;
    }
    if (p->kind == Kind::kString) {
      const auto& s = *static_cast<const std::string*>(v);
      if (p->special == Special::kNumber) return WriteNumber(s, true);
      std::string inner;
      if (!base::AppendJSONQuoted(inner, s, html_, strict_)) return Fail(kErrJSONInvalidUTF8);
      return WriteQuoted(inner, false);
    }
    out_.Put('"');
    if (!Write(p, v)) return false;
    out_.Put('"');
    return true;
  }

  // Kept out of line, as is WriteRecord, so that Write, entered once per
  // value, has a small frame to set up for the leaves.
  [[gnu::noinline]] bool WriteList(const TypePlan* p, const void* v) {
    if (!Enter()) return false;
    const NativeType* t = p->type;
    const std::size_t n = t->list.size(v);
    const std::size_t stride = t->elem->size;
    const char* data = n == 0 ? nullptr : static_cast<const char*>(t->list.data(const_cast<void*>(v)));
    out_.Put('[');
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out_.Put(',');
      if (!Write(p->elem, data + i * stride)) return Unwind(i);
    }
    out_.Put(']');
    --depth_;
    return true;
  }

  [[gnu::noinline]] bool WriteRecord(const TypePlan* p, const void* v) {
    if (!Enter()) return false;
    out_.Put('{');
    bool first = true;
    for (const FieldPlan& f : p->fields) {
      const void* fv = f.via.empty() ? static_cast<const char*>(v) + f.offset : f.In(v);
      if (fv == nullptr) continue;
      if (f.omitempty && schema::IsEmptyValue(f.plan->type, fv)) continue;
      // The key with the comma before it: ",\"name\":" (the first drops it).
      const std::string& key = html_ ? f.key_html : f.key;
      const std::size_t skip = first ? 1 : 0;
      out_.Append(key.data() + skip, key.size() - skip);
      first = false;
      if (!(f.quoted ? WriteQuotedField(f.plan, fv) : Write(f.plan, fv))) return Unwind(f.name);
    }
    out_.Put('}');
    --depth_;
    return true;
  }

  // Map keys as text: strings as they are, integers in decimal.
  bool KeyText(const TypePlan* key, const void* k, std::string& scratch, std::string_view& text) {
    switch (key->kind) {
      case Kind::kString: text = *static_cast<const std::string*>(k); return true;
      case Kind::kInt:
      case Kind::kInt64:
        scratch.clear();
        AppendInt(scratch, *static_cast<const std::int64_t*>(k));
        break;
      case Kind::kInt8:
        scratch.clear();
        AppendInt(scratch, *static_cast<const std::int8_t*>(k));
        break;
      case Kind::kInt16:
        scratch.clear();
        AppendInt(scratch, *static_cast<const std::int16_t*>(k));
        break;
      case Kind::kInt32:
        scratch.clear();
        AppendInt(scratch, *static_cast<const std::int32_t*>(k));
        break;
      case Kind::kUint:
      case Kind::kUint64:
        scratch.clear();
        AppendUint(scratch, *static_cast<const std::uint64_t*>(k));
        break;
      case Kind::kUint8:
        scratch.clear();
        AppendUint(scratch, *static_cast<const std::uint8_t*>(k));
        break;
      case Kind::kUint16:
        scratch.clear();
        AppendUint(scratch, *static_cast<const std::uint16_t*>(k));
        break;
      case Kind::kUint32:
        scratch.clear();
        AppendUint(scratch, *static_cast<const std::uint32_t*>(k));
        break;
      default: return false;
    }
    text = scratch;
    return true;
  }

  bool WriteMap(const TypePlan* p, const void* v) {
    const NativeType* t = p->type;
    const TypePlan* key = p->key;
    const bool string_keys = key->kind == Kind::kString;
    if (!string_keys && !schema::IsInteger(key->kind)) {
      return Fail(Errorf(kFmtUnsupportedType, t->written_name));
    }
    if (!Enter()) return false;
    const std::size_t n = t->map.size(v);
    if (n == 0) {
      out_.Append("{}", 2);
      --depth_;
      return true;
    }
    // Members go out in byte order of their keys. A std::map of strings is
    // normally in that order already; integer keys (and maps with their own
    // ordering) are sorted by their text here.
    struct Member {
      std::string text;      // integer keys: their decimal form
      std::string_view key;  // string keys: the key itself
      const void* value;
      std::string_view Key() const { return key.data() != nullptr ? key : std::string_view(text); }
    };
    std::vector<Member> members;
    members.reserve(n);
    std::string scratch;
    t->ForEachEntry(v, [&](const void* k, const void* val) {
      std::string_view text;
      KeyText(key, k, scratch, text);
      if (string_keys) {
        members.push_back(Member{{}, text, val});
      } else {
        members.push_back(Member{std::string(text), {}, val});
      }
    });
    auto by_key = [](const Member& a, const Member& b) { return a.Key() < b.Key(); };
    if (!std::is_sorted(members.begin(), members.end(), by_key)) {
      std::sort(members.begin(), members.end(), by_key);
    }
    out_.Put('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.Put(',');
      if (!WriteQuoted(members[i].Key(), html_)) return Unwind(members[i].Key());
      out_.Put(':');
      if (!Write(p->elem, members[i].value)) return Unwind(members[i].Key());
    }
    out_.Put('}');
    --depth_;
    return true;
  }

  bool WriteOrderedMap(const TypePlan* p, const void* v) {
    if (!Enter()) return false;
    out_.Put('[');
    std::size_t i = 0;
    bool ok = true;
    p->type->ForEachEntry(v, [&](const void* k, const void* val) {
      if (i > 0) out_.Put(',');
      out_.Append(R"({"Key":)");
      if (!Write(p->key, k)) {
        ok = Unwind("Key");
        return false;
      }
      out_.Append(R"(,"Value":)");
      if (!Write(p->elem, val)) {
        ok = Unwind("Value");
        return false;
      }
      out_.Put('}');
      ++i;
      return true;
    });
    if (!ok) return Unwind(i);
    out_.Put(']');
    --depth_;
    return true;
  }

  JSONOut out_;
  const JSONWriteOptions options_;
  const bool html_;
  const bool strict_;
  std::size_t depth_ = 0;
  std::optional<Error> cause_;
  std::vector<std::string> tokens_;  // innermost first
};

}  // namespace
}  // namespace json_detail

void SetJSONOwnWriter(const schema::NativeType* t, JSONOwnWriter writer) {
  if (t == nullptr) return;
  // Plans are never freed, so a write already holding this one reads either
  // writer, both of which give the same text.
  json_detail::PlanFor(t)->own_writer.store(writer, std::memory_order_release);
}

base::Status AppendJSON(std::string& out, const schema::NativeType* t, const void* value,
                        const JSONWriteOptions& options) {
  if (t == nullptr || value == nullptr) {
    out.append("null");
    if (options.trailing_newline) out.push_back('\n');
    return {};
  }
  const std::size_t start = out.size();
  const json_detail::TypePlan* plan = json_detail::PlanFor(t);
  if (!options.indent) {
    json_detail::Writer w(out, options);
    const bool ok = w.Write(plan, value);
    w.Finish();
    if (!ok) {
      out.resize(start);
      return base::Fail(w.TakeError());
    }
  } else {
    std::string compact;
    json_detail::Writer w(compact, options);
    const bool ok = w.Write(plan, value);
    w.Finish();
    if (!ok) return base::Fail(w.TakeError());
    out.reserve(out.size() + compact.size() * 2);
    json_detail::AppendIndented(out, compact);
  }
  if (options.trailing_newline) out.push_back('\n');
  return {};
}

base::Result<std::string> MarshalJSON(const schema::NativeType* t, const void* value, const JSONWriteOptions& options) {
  std::string out;
  // Most documents are small; starting with room for one spares the first
  // few regrowths.
  out.reserve(256);
  if (auto st = AppendJSON(out, t, value, options); !st) return base::Fail(st.error());
  return out;
}

}  // namespace zarvo::transport
