/*
 * Turns request payloads into the argument list of a callable, results into response bytes, and a
 * security policy into an execution budget. A request is taken as binary when it has the magic
 * bytes and a schema is given, otherwise as a JSON list, and failing that as a JSON object whose
 * keys are matched to parameter names. JSON numbers are first kept as text and then made integers
 * or doubles, at any depth of lists and maps. A response prefers the binary form and falls back to
 * JSON.
 */
#include "pkg/actor/zarvoapp/payload.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/zarvoapp/errors.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/describe.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::zarvoapp {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

using AnyList = std::vector<zs::Any>;
using AnyMap = std::map<std::string, zs::Any>;

// Keeps the digits as written, since reading into a double would lose large integers:
// 9007199254740993 would become 9007199254740992.
zt::JSONReadOptions NumbersAsText() {
  zt::JSONReadOptions o;
  o.use_number = true;
  return o;
}

// Each attempt must consume the whole text. "7" is an integer; "7.0" stops at the dot and becomes
// a double, as does 9223372036854775808, one past the integer range. "1e400" fits neither and
// gives nothing.
std::optional<zs::Any> ParseNumber(const std::string& text) {
  std::int64_t i = 0;
  const char* end = text.data() + text.size();
  if (auto [p, ec] = std::from_chars(text.data(), end, i); ec == std::errc() && p == end) return zs::Any(i);
  double d = 0;
  if (auto [p, ec] = std::from_chars(text.data(), end, d); ec == std::errc() && p == end) return zs::Any(d);
  return std::nullopt;
}

// Go's %v of a list of texts: "[a b]".
std::string Listed(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// Runs after the payload failed to parse as a list. When it is no object either, or the parameter
// names cannot be had, the caller gets that first list error back.
zb::Result<AnyList> DecodeNamedObject(std::string_view callable, std::string_view payload, const ParamNames& names,
                                      const zb::Error& list_error) {
  AnyMap object;
  if (!zt::UnmarshalJSON(payload, object, NumbersAsText())) return zb::Fail(list_error);
  if (!names) return zb::Fail(list_error);
  zb::Result<std::vector<std::string>> params = names();
  if (!params) return zb::Fail(list_error);
  // Sized by the parameters, so a parameter missing from the object keeps an empty value and the
  // later ones stay in position.
  AnyList args(params->size());
  bool matched = false;
  for (std::size_t i = 0; i < params->size(); ++i) {
    auto it = object.find((*params)[i]);
    if (it == object.end()) continue;
    args[i] = NormaliseNumbers(std::move(it->second));
    // Matched keys are taken out, so whatever is left in the object afterwards is an unknown
    // argument.
    object.erase(it);
    matched = true;
  }
  if (!object.empty()) {
    std::vector<std::string> unknown;
    for (const auto& [k, v] : object) unknown.push_back(k);  // a std::map keeps them sorted
    return zb::Fail(zb::Errorf(kErrUnknownArgument, Listed(unknown), zb::Quote(callable), Listed(*params)));
  }
  // Unknown keys were refused above, so no match means the object was empty. A callable with one
  // parameter then receives that empty object itself; with two parameters, "{}" gives two empty
  // values.
  if (!matched && params->size() == 1) return AnyList{zs::Any(AnyMap{})};
  return args;
}

}  // namespace

std::string CutText(std::string_view text) {
  // A text of exactly 512 bytes is returned whole; one of 513 is cut and marked.
  if (text.size() <= kMaxErrorText) return std::string(text);
  return std::string(text.substr(0, kMaxErrorText)) + std::string(kTruncatedMarker);
}

zs::Any NormaliseNumbers(zs::Any value) {
  if (const zt::JSONNumber* n = value.Get<zt::JSONNumber>()) {
    if (std::optional<zs::Any> parsed = ParseNumber(n->value)) return *std::move(parsed);
    // A number that fits neither type is passed on as its text, so no digits are lost.
    return zs::Any(std::string(n->value));
  }
  if (AnyMap* m = value.Get<AnyMap>()) {
    for (auto& [k, v] : *m) v = NormaliseNumbers(std::move(v));
    return value;
  }
  if (AnyList* l = value.Get<AnyList>()) {
    for (zs::Any& v : *l) v = NormaliseNumbers(std::move(v));
    return value;
  }
  return value;
}

zb::Result<std::vector<zs::Any>> DecodeRequestPayload(std::string_view callable, std::string_view payload,
                                                      const std::optional<zs::TypeDesc>& request_schema,
                                                      const ParamNames& param_names) {
  if (payload.empty()) return AnyList{};
  // Without a schema the binary form cannot be decoded, so such a payload goes on to the JSON
  // path.
  if (payload.size() >= 4 && payload.substr(0, 3) == zt::kBinaryMagic && request_schema) {
    zt::View view;
    view.schema = *request_schema;
    view.data = std::string(payload);
    const zt::BinaryCodec codec;
    // An app numbers its records in its own space, which may reuse a number
    // of the program's catalogue: a native record is filled in only when it
    // is the record the schema names, else the value is read generically.
    const zs::NativeType* native = zs::StructTypeByID(request_schema->type_id);
    const std::string& named = request_schema->class_name.empty() ? request_schema->name : request_schema->class_name;
    if (native != nullptr && native->kind == zs::Kind::kRecord && native->name == named) {
      zs::Any typed;
      void* target = typed.Emplace(native);
      // A failed decode into the native record ends the call; the generic decode below is not
      // tried in its place.
      if (zb::Status st = codec.DecodeInto(view, zt::ValueRef{native, target}); !st) return zb::Fail(st.error());
      return AnyList{std::move(typed)};
    }
    zb::Result<zs::Any> generic = codec.Decode(view);
    if (!generic) return zb::Fail(generic.error());
    return AnyList{*std::move(generic)};
  }
  AnyList list;
  zb::Status as_list = zt::UnmarshalJSON(payload, list, NumbersAsText());
  if (!as_list) return DecodeNamedObject(callable, payload, param_names, as_list.error());
  for (zs::Any& v : list) v = NormaliseNumbers(std::move(v));
  return list;
}

zb::Result<std::string> EncodeResponsePayload(const zs::Any& value,
                                              const std::optional<zs::TypeDesc>& response_schema) {
  // A nil result is an empty payload, not the JSON text "null".
  if (value.IsNil()) return std::string();
  if (response_schema) {
    const zt::BinaryCodec codec;
    // An encoding failure is not reported: a value that does not fit the schema is sent as JSON
    // instead.
    if (zb::Result<zt::View> view = codec.Encode(*response_schema, {}, zt::ConstValueRef::Of(value))) {
      return std::move(view->data);
    }
  }
  return zt::MarshalJSON(value);
}

zarvo::invoke::ExecutionBudget BudgetFromPolicy(const std::optional<domain::AppSecurityPolicy>& policy) {
  zarvo::invoke::ExecutionBudget b;
  // Without a policy the budget keeps its default values.
  if (!policy) return b;
  b.max_instructions = static_cast<std::uint64_t>(policy->MaxInstructions);
  // A duration past what nanoseconds can count is as good as none.
  constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // The comparison comes before the multiplication, which would overflow: kMaxMs is 9223372036854,
  // so one millisecond more takes the maximum, while 5 ms gives 5000000 ns.
  b.max_duration_ns =
      policy->MaxDurationMs > kMaxMs ? std::numeric_limits<std::int64_t>::max() : policy->MaxDurationMs * 1'000'000;
  b.max_host_calls = static_cast<std::uint32_t>(policy->MaxHostCalls);
  b.max_output_bytes = static_cast<std::uint64_t>(policy->MaxOutputBytes);
  return b;
}

}  // namespace quillnest::zarvoapp
