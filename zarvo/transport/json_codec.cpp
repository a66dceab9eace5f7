/*
 * Turns values into JSON views and back, wrapping what fails in the codec's error records. Encode
 * checks the value against the descriptor, follows references and runs the writer; Decode picks a
 * native type from the view's descriptor and returns the result in an Any; DecodeInto reads
 * straight into the caller's target. The engine reports a failing place as a JSON Pointer, which
 * is rewritten as a dotted path for the record. The codec's one field, the budget, is handed to
 * each read.
 */
#include "zarvo/transport/json_codec.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "zarvo/schema/media.h"
#include "zarvo/transport/json.h"

namespace zarvo::transport {

namespace {

using base::Error;
using base::Fail;
using schema::Any;

// Prefixes of the codec's failure texts, around the engine's own failure.
constexpr char kPrefixMarshal[] = "json marshal";
constexpr char kPrefixUnmarshal[] = "json unmarshal";
// Differs from the prefix of Decode, so the text tells which entry point failed.
constexpr char kPrefixDecodeInto[] = "json DecodeInto";
constexpr char kPrefixMediaDecode[] = "media decode";

JSONWriteOptions WriteOptions() {
  JSONWriteOptions o;
  o.mode = JSONMode::kStrict;
  return o;
}

// use_number stays false, so integers in untyped values become doubles and lose exactness past
// 2^53: 9007199254740993 reads as 9007199254740992.
JSONReadOptions ReadOptions(std::size_t decode_budget) {
  JSONReadOptions o;
  o.mode = JSONMode::kStrict;
  o.decode_budget = decode_budget;
  return o;
}

// The prefix keeps the engine's failure in the cause chain, so kErrDecodeBudget can still be
// matched with Is.
Error UnmarshalError(const Error& err, const View& view) {
  return DecodeErrorWithPath(JSONErrorPath(err), Error::Prefix(kPrefixUnmarshal, err), view);
}

template <class T>
base::Result<Any> DecodeAs(const View& view, std::size_t decode_budget) {
  // Starts from zero because null leaves a scalar as it was: null under "int" gives 0.
  T value{};
  if (auto st = UnmarshalJSON(view.data, value, ReadOptions(decode_budget)); !st) {
    return Fail(UnmarshalError(st.error(), view));
  }
  return Any(std::move(value));
}

// A token that is exactly the decimal form of a signed 64-bit integer.
bool IsIndexToken(std::string_view s) {
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Refuses overflow, trailing characters and an empty token. 9223372036854775808 is one past the
  // largest int64, so it stays a member name.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return false;
  // Writes the number back and compares, which rules out "01" (written as "1") and "-0" (written
  // as "0"). The longest result, -9223372036854775808, takes 20 characters and fits.
  char buf[24];
  const auto [end, ec2] = std::to_chars(buf, buf + sizeof buf, n);
  return std::string_view(buf, static_cast<std::size_t>(end - buf)) == s;
}

// A pointer token with "~1" read as "/" and "~0" as "~".
std::string Unescape(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    // One pass from left to right, so "~01" gives "~1" and is not decoded a second time into "/".
    // A "~" before any other character, or at the end, is copied as it stands.
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[++i] == '1' ? '/' : '~');
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

}  // namespace

std::string JSONPointerToDottedPath(std::string_view pointer) {
  std::string out;
  if (pointer.empty()) return out;
  // Anything before the first slash is dropped: "x/y" gives ".y".
  std::size_t at = pointer.find('/');
  while (at != std::string_view::npos) {
    const std::size_t next = pointer.find('/', at + 1);
    const std::string token =
        Unescape(pointer.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    // The pointer does not say whether a token came from a list or an object, so an object member
    // named "0" is also shown as [0].
    if (IsIndexToken(token)) {
      out.append("[").append(token).append("]");
    } else {
      out.append(".").append(token);
    }
    at = next;
  }
  return out;
}

std::string JSONErrorPath(const Error& err) {
  const JSONError* e = err.As<JSONError>();
  if (e == nullptr || e->pointer.empty()) return {};
  return JSONPointerToDottedPath(e->pointer);
}

base::Result<View> JSONCodec::Encode(const schema::TypeDesc& desc, const identity::CanonicalID& id,
                                     ConstValueRef value) const {
  // Must come before the writer, which would write null for an absent value instead of failing.
  if (auto st = ValidateEncodeType(value, desc); !st) return Fail(NewEncodeError(desc, id, st.error()));
  // References are followed here; ordered maps are written by the engine
  // as their entry lists, the same text the entry projection would give.
  const ConstValueRef v = Deref(value);
  std::string data;
  data.reserve(256);
  if (auto st = AppendJSON(data, v.type, v.ptr, WriteOptions()); !st) {
    return Fail(NewEncodeError(desc, id, Error::Prefix(kPrefixMarshal, st.error()), JSONErrorPath(st.error())));
  }
  // Built in place: a view moved into the result costs as much again as
  // its four strings.
  return base::Result<View>(std::in_place, ViewKind(kViewFull), desc, id, std::move(data));
}

base::Result<Any> JSONCodec::Decode(const View& view) const {
  // Caught before the engine runs, so callers can match kErrEmptyData and the text has no prefix.
  if (view.data.empty()) return Fail(DecodeErrorWithPath({}, kErrEmptyData, view));
  const std::string& kind = view.schema.kind;
  if (kind == schema::kKindScalar) return DecodeScalar(view);
  if (kind == schema::kKindMedia || kind == schema::kKindStruct) {
    // Reading into a map, not an Any, makes a document such as [1] fail here.
    AnyMap m;
    if (auto st = UnmarshalJSON(view.data, m, ReadOptions(decode_budget_)); !st) {
      return Fail(UnmarshalError(st.error(), view));
    }
    if (kind == schema::kKindMedia) {
      if (auto st = schema::ValidateMediaValue(m); !st) {
        return Fail(DecodeErrorWithPath({}, Error::Prefix(kPrefixMediaDecode, st.error()), view));
      }
    }
    return Any(std::move(m));
  }
  // The other kinds, "map" and "array" among them, do not constrain the document: 7 under "array"
  // gives the double 7.
  return DecodeAs<Any>(view, decode_budget_);
}

base::Result<Any> JSONCodec::DecodeScalar(const View& view) const {
  const std::string& name = view.schema.name;
  // The narrow names share int32_t and its range: 300 under "byte" is returned as 300, while
  // 3000000000 under "int" fails.
  if (name == schema::kScalarInt || name == schema::kScalarByte || name == schema::kScalarShort ||
      name == schema::kScalarUShort) {
    return DecodeAs<std::int32_t>(view, decode_budget_);
  }
  if (name == schema::kScalarLong) return DecodeAs<std::int64_t>(view, decode_budget_);
  if (name == schema::kScalarUInt) return DecodeAs<std::uint32_t>(view, decode_budget_);
  if (name == schema::kScalarULong) return DecodeAs<std::uint64_t>(view, decode_budget_);
  if (name == schema::kScalarFloat || name == schema::kScalarDouble) return DecodeAs<double>(view, decode_budget_);
  if (name == schema::kScalarBool) return DecodeAs<bool>(view, decode_budget_);
  if (name == schema::kScalarString) return DecodeAs<std::string>(view, decode_budget_);
  // "bytes" ends up here, so its base64 text comes back as a string, not decoded.
  return DecodeAs<Any>(view, decode_budget_);
}

base::Status JSONCodec::DecodeInto(const View& view, ValueRef target) const {
  if (view.data.empty()) return Fail(DecodeErrorWithPath({}, kErrEmptyData, view));
  // Reads in place, so a failure can leave the target partly written. A null target is refused by
  // the engine and gets the same prefix.
  if (auto st = UnmarshalJSON(view.data, target.type, target.ptr, ReadOptions(decode_budget_)); !st) {
    return Fail(DecodeErrorWithPath(JSONErrorPath(st.error()), Error::Prefix(kPrefixDecodeInto, st.error()), view));
  }
  return {};
}

}  // namespace zarvo::transport
