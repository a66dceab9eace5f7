// Model listing and remote model catalogues: the distinct configured models,
// the callable units of every provider, and a provider's catalogue fetched
// from its service (OpenAI-style or Anthropic model lists, with a probe of
// the Responses route) or taken from built-in lists.
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/actor/aimanager/manager.h"
#include "pkg/actor/aimanager/store/secrets.h"
#include "pkg/actor/aimanager/store/rules.h"
#include "pkg/llmclient/fetch.h"
#include "pkg/llmclient/http.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;
namespace bj = boost::json;
namespace wc = wendrel::concurrency;

namespace {

constexpr auto kListTimeout = std::chrono::seconds(15);
constexpr auto kProbeTimeout = std::chrono::seconds(5);
// The most of a model list read; a longer answer is not a model list.
constexpr std::size_t kMaxListBody = 16 << 20;
constexpr std::size_t kMaxProbeBody = 4096;
constexpr std::string_view kProbeBody = R"({"model":"__probe__","input":"ping","max_output_tokens":1})";
constexpr std::string_view kAnthropicVersion = "2023-06-01";

constexpr std::string_view kBuiltinAnthropic[] = {"claude-opus-4-7", "claude-opus-4", "claude-sonnet-4-6",
                                                  "claude-sonnet-4-5", "claude-haiku-4-5"};
constexpr std::string_view kBuiltinGemini[] = {"gemini-3.1-flash-image-preview", "gemini-3-pro-image-preview",
                                               "gemini-3-pro-image", "gemini-2.5-flash-image-preview"};

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string OpenAIBase(std::string_view endpoint, std::string_view fallback) {
  std::string base = TrimTrailingSlashes(endpoint);
  return base.empty() ? TrimTrailingSlashes(fallback) : base;
}

std::string AnthropicBase(std::string_view endpoint, std::string_view fallback) {
  std::string base = TrimTrailingSlashes(endpoint.empty() ? fallback : endpoint);
  if (!base.ends_with("/v1")) base += "/v1";
  return base;
}

std::vector<domain::FetchedModel> ToFetchedModels(const std::vector<std::string>& names, std::string_view protocol) {
  std::vector<domain::FetchedModel> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back({n, InferModality(n, ""), std::string(protocol)});
  return out;
}

template <std::size_t N>
std::vector<std::string> Names(const std::string_view (&list)[N]) {
  return std::vector<std::string>(std::begin(list), std::end(list));
}

// The HTTP client for a proxy address, or the shared direct one.
zb::Result<llmclient::HttpClientPtr> ClientFor(const std::string& proxy) {
  if (proxy.empty()) return llmclient::DefaultHttpClient();
  return llmclient::HTTPClientForProxy(proxy);
}

// True when the endpoint at `base` offers the Responses route: anything but
// a refusal of the route itself counts, since the made-up model is expected
// to be turned away.
bool ProbeResponsesSupport(const wc::ContextPtr& parent, const std::string& base, const std::string& key,
                           const std::string& proxy) {
  zb::Result<llmclient::HttpClientPtr> client = ClientFor(proxy);
  if (!client) return false;
  llmclient::FetchRequest req;
  req.method = "POST";
  req.url = TrimTrailingSlashes(base) + "/responses";
  req.body = std::string(kProbeBody);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  auto [ctx, cancel] = wc::WithTimeout(parent, kProbeTimeout);
  zb::Result<llmclient::FetchResponse> resp = llmclient::Fetch(ctx, **client, std::move(req), kMaxProbeBody);
  cancel();
  if (!resp) return false;
  if (resp->status == 404 || resp->status == 405) return false;
  const std::string text = zb::ToLowerAscii(resp->body);
  return text.find("not found") == std::string::npos && text.find("unknown route") == std::string::npos;
}

// The Anthropic model list, or nothing on any failure (the caller then
// offers the built-in list).
std::optional<std::vector<std::string>> FetchAnthropicModels(const wc::ContextPtr& parent, const std::string& base,
                                                             const std::string& key, const std::string& proxy) {
  zb::Result<llmclient::HttpClientPtr> client = ClientFor(proxy);
  if (!client) return std::nullopt;
  llmclient::FetchRequest req;
  req.url = base + "/models";
  if (!key.empty()) req.headers.emplace_back("x-api-key", key);
  req.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  auto [ctx, cancel] = wc::WithTimeout(parent, kListTimeout);
  zb::Result<llmclient::FetchResponse> resp = llmclient::Fetch(ctx, **client, std::move(req), kMaxListBody);
  cancel();
  if (!resp || resp->status != 200) return std::nullopt;
  zb::Result<std::vector<std::string>> ids = DecodeModelIDs(resp->body);
  if (!ids || ids->empty()) return std::nullopt;
  return std::move(*ids);
}

}  // namespace

std::string QuotedBody(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  std::size_t end = kMaxQuotedBody;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string(body.substr(0, end)) + "...(truncated)";
}

zb::Result<std::vector<std::string>> DecodeModelIDs(std::string_view body) {
  bj::error_code ec;
  const bj::value root = bj::parse(body, ec);
  if (ec) return zb::Fail(zb::Error(ec.message()));
  if (!root.is_object()) return zb::Fail(zb::Error("model list is not a JSON object"));
  std::vector<std::string> out;
  const bj::value* data = root.as_object().if_contains("data");
  if (data == nullptr || data->is_null()) return out;
  if (!data->is_array()) return zb::Fail(zb::Error(R"(member "data" is not a JSON array)"));
  for (const bj::value& entry : data->as_array()) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return zb::Fail(zb::Error("model list entry is not a JSON object"));
    const bj::value* id = entry.as_object().if_contains("id");
    if (id == nullptr || id->is_null()) continue;
    if (!id->is_string()) return zb::Fail(zb::Error(R"(member "id" is not a JSON string)"));
    if (!id->as_string().empty()) out.emplace_back(id->as_string());
  }
  return out;
}

Result<domain::ModelListResp> Actor::Impl::ModelList(const wa::PureContextPtr&) {
  std::shared_lock lk(mu);
  domain::ModelListResp out;
  std::set<std::string> seen;
  for (const Provider& p : providers) {
    for (const domain::ProviderModel& m : p.Models) {
      if (!seen.insert(m.Name).second) continue;
      out.Items.push_back(domain::Model{.Id = m.Name, .Provider = p.Name, .MaxTokens = m.MaxTokens, .Cost = {}});
    }
  }
  return out;
}

Result<domain::AIManagerListUnitsResp> Actor::Impl::ListUnits(const wa::PureContextPtr&,
                                                              const domain::AIManagerListUnitsReq& req) {
  std::shared_lock lk(mu);
  domain::AIManagerListUnitsResp out;
  for (ManualCallableUnit& u : ResolveUnitsWithCooldownLocked(BuildAutoUnitsLocked())) {
    if (!req.Modality.empty() && u.Modality != req.Modality) continue;
    MaskUnitSecrets(u);
    out.Items.push_back(std::move(u));
  }
  return out;
}

Result<domain::AIManagerProviderFetchModelsResp> Actor::Impl::FetchModels(
    const wa::PureContextPtr& ctx, const domain::AIManagerProviderFetchModelsReq& req) {
  // The call may send a stored key to a service, so only administrators
  // may make it.
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  // Where a provider of `kind` at `endpoint` sends its requests.
  auto destination = [&](std::string_view kind, std::string_view endpoint) {
    return kind == "anthropic" ? AnthropicBase(endpoint, options.anthropic_base_url)
                               : OpenAIBase(endpoint, options.openai_base_url);
  };
  std::string key = req.AuthToken;
  std::string proxy = req.Proxy;
  std::string endpoint = req.Endpoint;
  const bool wants_stored = key.empty() || key == kMaskedKey;
  bool stored_key = false;
  {
    std::shared_lock lk(mu);
    if (const Provider* p = FindProviderLocked(req.Name)) {
      // The settings form sends back the URLs as it was shown them.
      proxy = RestoreMasked(proxy, p->Proxy);
      endpoint = RestoreMasked(endpoint, p->Endpoint);
      if (proxy.empty()) proxy = p->Proxy;
      // A stored key only ever goes where its provider sends it, so that a
      // request naming another address cannot draw it out.
      if (wants_stored && destination(req.Kind, endpoint) == destination(p->Kind, p->Endpoint)) {
        key = p->AuthToken;
        stored_key = true;
      }
    }
  }
  // The mask itself is never sent anywhere.
  if (wants_stored && !stored_key) key.clear();

  domain::AIManagerProviderFetchModelsResp out;
  if (req.Kind == "anthropic") {
    std::optional<std::vector<std::string>> names =
        FetchAnthropicModels(lifecycle, AnthropicBase(endpoint, options.anthropic_base_url), key, proxy);
    out.Models = ToFetchedModels(names ? *names : Names(kBuiltinAnthropic), "anthropic");
    return out;
  }
  if (req.Kind == "gemini") {
    out.Models = ToFetchedModels(Names(kBuiltinGemini), "gemini");
    return out;
  }

  const std::string base = OpenAIBase(endpoint, options.openai_base_url);
  llmclient::FetchRequest list;
  list.url = base + "/models";
  if (!key.empty()) list.headers.emplace_back("Authorization", "Bearer " + key);
  zb::Result<llmclient::HttpClientPtr> client = ClientFor(proxy);
  if (!client) return zb::Fail(zb::Wrapf(client.error(), "build proxy client: {}", client.error().Text()));
  // The request does not end with the caller's call, only with the manager
  // or its time limit.
  auto [list_ctx, cancel] = wc::WithTimeout(lifecycle, kListTimeout);
  zb::Result<llmclient::FetchResponse> resp = llmclient::Fetch(list_ctx, **client, std::move(list), kMaxListBody);
  cancel();
  if (!resp) return zb::Fail(zb::Wrapf(resp.error(), "fetch models: {}", resp.error().Text()));
  if (resp->status != 200) {
    return zb::Fail(zb::Error(fmt::format("provider returned {}: {}", resp->status, QuotedBody(resp->body))));
  }
  zb::Result<std::vector<std::string>> names = DecodeModelIDs(resp->body);
  if (!names) return zb::Fail(zb::Wrapf(names.error(), "decode response: {}", names.error().Text()));
  std::string protocol = req.Kind;
  if (req.Kind == "openai") protocol = ProbeResponsesSupport(lifecycle, base, key, proxy) ? "responses" : "openai";
  out.Models = ToFetchedModels(*names, protocol);
  return out;
}

}  // namespace quillnest::aimanager
