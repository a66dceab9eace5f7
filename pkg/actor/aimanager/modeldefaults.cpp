// The model default table: the built-in rows, the merge with the
// administrator's rows, the calls that read and replace them, and the rows
// taken from OpenRouter's model list.
#include "pkg/actor/aimanager/modeldefaults.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/actor/aimanager/manager.h"
#include "pkg/llmclient/fetch.h"
#include "pkg/llmclient/http.h"
#include "pkg/policy/roles.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;
namespace bj = boost::json;
namespace wc = wendrel::concurrency;

namespace {

// Becomes the deadline of the context handed to Fetch, on top of whatever already ends the parent
// context.
constexpr auto kOpenRouterTimeout = std::chrono::seconds(15);
// 32 << 20 is 33,554,432 bytes, passed to Fetch as its size argument.
constexpr std::size_t kMaxOpenRouterBody = 32 << 20;

// Context lengths of outside model families, each with the full model names
// that get it, in the table's own order.
constexpr std::pair<std::int32_t, std::string_view> kBuiltin[] = {
    {2097152, "grok-4-fast"},
    {2000000, "grok-4.20"},
    {1310720, "deepseek-v4-flash glm-5.3 glm-5.3-flash llama-4-scout"},
    {1050000,
     "gpt-6-astra gpt-5.6-sol gpt-5.6-luna gpt-5.6-terra gpt-5.5 gpt-5.5-pro gpt-5.4 gpt-5.4-pro "
     "mimo-v2.5-pro mimo-v2.5"},
    {1048576,
     "gemini-3.8-flash gemini-3.7-flash gemini-3.6-flash gemini-3.5-flash gemini-3.5-flash-lite "
     "gemini-3.1-flash-lite gemini-3.1-pro-preview gemini-3-flash-preview gemini-2.5-pro "
     "gemini-2.5-flash gemini-2.5-flash-lite gemini-2.0-flash deepseek-v4.1-flash deepseek-v4-pro "
     "kimi-k3 k3 glm-5.2 glm-4-long minimax-m3 llama-4-maverick"},
    {1047576, "gpt-4.1"},
    {1000000,
     "claude-opus-5 claude-sonnet-5 claude-opus-4-8 claude-opus-4-7 claude-opus-4-6 claude-sonnet-4-6 "
     "claude-sonnet-4-5 grok-4.3 qwen3.8-max qwen3.8 qwen3.7-max qwen3.7-flash qwen3.7-plus "
     "qwen3.6-flash qwen3.6-plus qwen3.5-plus qwen3.5-flash qwen3-coder-plus qwen3-coder-flash "
     "qwen-plus minimax-m1 nemotron-3.5-lightning nemotron-3-ultra nova-premier nova-2-lite"},
    {500000, "grok-4.6 grok-4.5"},
    {400000,
     "gpt-5.4-mini gpt-5.4-nano gpt-5 gpt-5-mini gpt-5-nano gpt-5-pro gpt-5-codex gpt-5.1 gpt-5.2 "
     "gpt-5.3-codex"},
    {300000, "nova-pro nova-lite"},
    {262144,
     "kimi-k2-thinking kimi-k2.7-code kimi-for-coding kimi-k2.7 kimi-k2.6 kimi-k2.5 "
     "kimi-for-coding-highspeed qwen3-max mistral-large-2512 mistral-large-latest mistral-medium-3-5 "
     "mistral-small-2603 mistral-small-latest seed-2.1-turbo seed-2.0-code seed-2.0-lite seed-2.0-mini "
     "seed-1.6 seed-1.6-flash nemotron-3-super"},
    {256000, "mistral-small-3.2 codestral command-a"},
    {204800, "glm-5.1 glm-5 glm-4.7 glm-4.6 minimax-m2.7 minimax-m2.5 minimax-m2.1 minimax-m2"},
    {202752, "glm-5-turbo"},
    {200000, "claude-haiku-4-5 o3 o3-pro o3-mini o4-mini o1 o1-pro glm-4.7-flash"},
    {163840, "deepseek-v3.2 deepseek-chat deepseek-reasoner deepseek-r1"},
    {131072,
     "kimi-k2 moonshot-v1-128k grok-4 grok-3 grok-3-mini glm-4-plus qwen-max qwen-turbo ernie-4.5 "
     "ernie-x1"},
    {128000, "gpt-4o gpt-4o-mini gpt-4-turbo"},
};

// Compares bytes, the same order std::map<std::string> uses, so sorted rows and merged rows agree.
// Rows with equal prefixes are equivalent here, whatever their other fields hold.
bool ByPrefix(const domain::ModelDefault& a, const domain::ModelDefault& b) { return a.Prefix < b.Prefix; }

// The OpenRouter list's (id, context_length) pairs; an entry whose length
// is missing or null has 0.
zb::Result<std::vector<std::pair<std::string, std::int64_t>>> DecodeOpenRouter(std::string_view body) {
  // With an error code passed in, a syntax error is reported through ec instead of being thrown.
  bj::error_code ec;
  const bj::value root = bj::parse(body, ec);
  if (ec) return zb::Fail(zb::Error(ec.message()));
  if (!root.is_object()) return zb::Fail(zb::Error("model list is not a JSON object"));
  std::vector<std::pair<std::string, std::int64_t>> out;
  const bj::value* data = root.as_object().if_contains("data");
  // A list without data counts as an empty list, not as a failure. Data of another type fails the
  // whole decode, as does one malformed entry further down.
  if (data == nullptr || data->is_null()) return out;
  if (!data->is_array()) return zb::Fail(zb::Error(R"(member "data" is not a JSON array)"));
  for (const bj::value& entry : data->as_array()) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return zb::Fail(zb::Error("model list entry is not a JSON object"));
    const bj::object& o = entry.as_object();
    // A missing or null id stays empty and is still returned; FetchOpenRouterModels drops it
    // later.
    std::string id;
    if (const bj::value* v = o.if_contains("id"); v != nullptr && !v->is_null()) {
      if (!v->is_string()) return zb::Fail(zb::Error(R"(member "id" is not a JSON string)"));
      id = std::string(v->as_string());
    }
    std::int64_t length = 0;
    if (const bj::value* v = o.if_contains("context_length"); v != nullptr && !v->is_null()) {
      if (v->is_int64()) {
        length = v->as_int64();
      } else if (v->is_uint64()) {
        // A value too big for the range is mapped to INT64_MAX so that the check below rejects it.
        // Casting it directly could wrap to a negative number and slip through as a plausible
        // length.
        length = v->as_uint64() > INT32_MAX ? INT64_MAX : static_cast<std::int64_t>(v->as_uint64());
      } else {
        // Numbers written with a fraction or exponent, such as 128000.0, parse as doubles and end
        // up here.
        return zb::Fail(zb::Error(R"(member "context_length" is not a JSON integer)"));
      }
      // Guarantees that the later narrowing to int32 loses nothing: 3000000000 is above 2147483647
      // and fails here. Negative values within range pass and are dropped by
      // FetchOpenRouterModels.
      if (length > INT32_MAX || length < INT32_MIN) {
        return zb::Fail(zb::Error(R"(member "context_length" overflows a 32-bit integer)"));
      }
    }
    out.emplace_back(std::move(id), length);
  }
  return out;
}

}  // namespace

// The table is expanded once, on the first call, and concurrent first calls wait for that one
// initialisation. Later calls return a reference to the same vector.
const std::vector<domain::ModelDefault>& BuiltinModelDefaults() {
  static zb::NoDestructor<std::vector<domain::ModelDefault>> rows([] {
    std::vector<domain::ModelDefault> out;
    for (const auto& [length, names] : kBuiltin) {
      std::string_view rest = names;
      while (!rest.empty()) {
        // Names must be separated by exactly one space, including where a string literal continues
        // on the next line: a missing space fuses two names, a doubled one yields a row with an
        // empty prefix. For the last name find returns npos, substr takes everything left, and
        // rest becomes empty, which ends the loop.
        const std::size_t space = rest.find(' ');
        domain::ModelDefault row{};
        row.Prefix = std::string(rest.substr(0, space));
        row.MaxContextLength = length;
        out.push_back(std::move(row));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      }
    }
    // std::sort gives no order among equal prefixes, so a name belongs in one length group only.
    // Listed in two, it would give two rows here, and the merge would keep whichever happened to
    // come last.
    std::sort(out.begin(), out.end(), ByPrefix);
    return out;
  }());
  return *rows;
}

// Later writes to the map win, so overrides beat base rows, and among overrides with the same
// prefix the last one counts. The map's order makes a separate sort unnecessary.
std::vector<domain::ModelDefault> MergeModelDefaults(const std::vector<domain::ModelDefault>& base,
                                                     const std::vector<domain::ModelDefault>& overrides) {
  std::map<std::string, domain::ModelDefault> merged;
  for (const domain::ModelDefault& row : base) merged[row.Prefix] = row;
  for (const domain::ModelDefault& row : overrides) {
    // An empty prefix would match every model name.
    if (!row.Prefix.empty()) merged[row.Prefix] = row;
  }
  std::vector<domain::ModelDefault> out;
  out.reserve(merged.size());
  for (auto& [prefix, row] : merged) out.push_back(std::move(row));
  return out;
}

std::string StripProviderPrefix(std::string_view id) {
  id = zb::TrimSpace(id);
  // Cuts at the first slash only and trims again, since blanks may surround it: " x / y " becomes
  // "x / y", then " y", then "y". An id ending in its only slash gives an empty string.
  if (const std::size_t slash = id.find('/'); slash != std::string_view::npos) {
    id = zb::TrimSpace(id.substr(slash + 1));
  }
  return std::string(id);
}

zb::Result<std::vector<domain::ModelDefault>> FetchOpenRouterModels(const wc::ContextPtr& parent,
                                                                    const std::string& url) {
  llmclient::FetchRequest req;
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  auto [ctx, cancel] = wc::WithTimeout(parent, kOpenRouterTimeout);
  zb::Result<llmclient::FetchResponse> resp =
      llmclient::Fetch(ctx, *llmclient::DefaultHttpClient(), std::move(req), kMaxOpenRouterBody);
  // The context is needed only while Fetch runs. Cancelling before the checks below covers each of
  // their early returns.
  cancel();
  if (!resp) return zb::Fail(zb::Wrapf(resp.error(), "http get: {}", resp.error().Text()));
  // Only 200 is accepted; other success codes such as 204 are errors too.
  if (resp->status != 200) {
    return zb::Fail(zb::Error(fmt::format("openrouter returned {}: {}", resp->status, QuotedBody(resp->body))));
  }
  auto entries = DecodeOpenRouter(resp->body);
  if (!entries) return zb::Fail(zb::Wrapf(entries.error(), "decode response: {}", entries.error().Text()));
  std::map<std::string, std::int32_t> longest;
  for (const auto& [id, length] : *entries) {
    std::string name = StripProviderPrefix(id);
    if (name.empty()) continue;
    // A new name starts at 0, so only a positive length can replace it. With 128000 and then 64000
    // for one name, 128000 stays; a name that only has 0 or negative lengths stays at 0 and is
    // left out below.
    std::int32_t& held = longest[name];
    if (length > held) held = static_cast<std::int32_t>(length);
  }
  std::vector<domain::ModelDefault> out;
  for (const auto& [name, length] : longest) {
    if (length <= 0) continue;
    domain::ModelDefault row{};
    row.Prefix = name;
    row.MaxContextLength = length;
    out.push_back(std::move(row));
  }
  return out;
}

Result<domain::AIManagerModelDefaultsGetResp> Actor::Impl::ModelDefaultsGet(const wa::PureContextPtr&) {
  // The shared lock is held through the merge because model_defaults is read there. The result is
  // a fresh copy, so the caller needs no lock.
  std::shared_lock lk(mu);
  return domain::AIManagerModelDefaultsGetResp{.Items = MergeModelDefaults(BuiltinModelDefaults(), model_defaults)};
}

// Replaces the administrator's whole list rather than adding to it; an empty list brings back the
// plain built-in table. A refused role and a failed write are both reported as Ok = false with a
// text, not as a failed Result.
Result<domain::AIManagerModelDefaultsSetResp> Actor::Impl::ModelDefaultsSet(
    const wa::PureContextPtr& ctx, const domain::AIManagerModelDefaultsSetReq& req) {
  using Resp = domain::AIManagerModelDefaultsSetResp;
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) {
    return Resp{.Ok = false, .Error = st.error().Text()};
  }
  std::vector<domain::ModelDefault> rows;
  for (const domain::ModelDefault& row : req.Items) {
    if (!row.Prefix.empty()) rows.push_back(row);
  }
  // Must be stable: rows with the same prefix are not removed here, and the merge takes the last
  // one, so the order in which they were sent has to survive.
  std::stable_sort(rows.begin(), rows.end(), ByPrefix);
  std::unique_lock lk(mu);
  // The new rows go in before the document is copied, under the same lock, so the copy to be
  // written contains them. The old rows are kept for the failure path.
  std::vector<domain::ModelDefault> before = std::exchange(model_defaults, std::move(rows));
  PendingSave save = CopyDocumentLocked();
  // Read now because save is moved into Write below.
  const std::uint64_t revision = save.revision;
  // Write runs without the lock, so readers are not held up by it and may already see the new rows
  // before they are stored.
  lk.unlock();
  if (Status st = Write(std::move(save)); !st) {
    // What the store refused is taken back, so that the rows in use stay the
    // stored ones; a change made meanwhile is newer and stays.
    lk.lock();
    // The comparison and the restore happen under the retaken lock, so no other change can come
    // between them.
    if (copy_revision == revision) model_defaults = std::move(before);
    return Resp{.Ok = false, .Error = st.error().Text()};
  }
  return Resp{.Ok = true, .Error = {}};
}

// Takes no lock and changes no stored rows; the list only goes back to the caller.
Result<domain::AIManagerFetchOpenRouterModelsResp> Actor::Impl::FetchOpenRouter(const wa::PureContextPtr&) {
  // Not tied to the caller's call: only the manager's end or the time limit
  // stops it.
  zb::Result<std::vector<domain::ModelDefault>> rows = FetchOpenRouterModels(lifecycle, options.openrouter_models_url);
  // Each layer puts its own words in front, giving for example "fetch openrouter models:
  // openrouter returned 429: rate limited".
  if (!rows) return zb::Fail(zb::Wrapf(rows.error(), "fetch openrouter models: {}", rows.error().Text()));
  return domain::AIManagerFetchOpenRouterModelsResp{.Items = std::move(*rows)};
}

}  // namespace quillnest::aimanager
