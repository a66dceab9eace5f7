/*
 * Fetches usage counters for all models with a single actor call and turns them into per-model
 * statistics. Each of the three queries goes through FetchAggregates, which resolves the actor,
 * makes the call under a time limit and decodes the reply; the queries differ only in how they
 * pick from the returned list. A failure at any step ends the query with an error that names the
 * step, and no partial result is given.
 */
#include "pkg/service/aistatsquery/aistatsquery.h"

#include "pkg/domain/gen/aistats.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistatsquery {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// "p::m::x" gives "p" and "m::x", so a model may contain the separator. It undoes MakeKey only
// while the provider has no "::" of its own.
std::pair<std::string, std::string> Split(std::string_view key) {
  const std::size_t at = key.find("::");
  if (at == std::string_view::npos) return {std::string(key), std::string()};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 2))};
}

namespace {

Stats FromAggregate(const domain::AIStatsModelAggregate& a) {
  Stats s;
  s.Provider = a.Provider;
  s.Model = a.Model;
  s.Requests = a.Counters.RequestCount;
  s.Errors = a.Counters.ErrorCount;
  s.CostTotal = a.Counters.CostTotal;
  s.InputTokens = a.Counters.InputTokens;
  s.OutputTokens = a.Counters.OutputTokens;
  // Without the guard, an idle model would divide 0.0 by 0.0 and report NaN. With 4 requests, 1
  // error and 2000 ms in total, the rates are 0.25 and 500.
  if (s.Requests > 0) {
    // Both sides are cast first, since dividing the integers 1 / 4 would give 0.
    s.ErrorRate = static_cast<double>(s.Errors) / static_cast<double>(s.Requests);
    s.AvgLatencyMs = static_cast<double>(a.Counters.LatencySumMs) / static_cast<double>(s.Requests);
  }
  return s;
}

// The first aggregate of exactly this provider and model; zeros under the
// asked names when there is none.
Stats FindModel(const std::vector<domain::AIStatsModelAggregate>& models, std::string_view provider,
                std::string_view model) {
  for (const domain::AIStatsModelAggregate& a : models) {
    if (a.Provider == provider && a.Model == model) return FromAggregate(a);
  }
  Stats s;
  s.Provider = std::string(provider);
  s.Model = std::string(model);
  return s;
}

// The reply as an aggregates response: the record itself, or any other value
// through its JSON form.
zb::Result<domain::AIStatsAggregatesResp> AsResponse(const zs::Any& v) {
  if (const auto* r = v.Get<domain::AIStatsAggregatesResp>()) return *r;
  std::string json;
  // Bytes are taken to be JSON text already and go to the parser as they are; other values are
  // marshalled first.
  if (const auto* b = v.Get<zs::Bytes>()) {
    json = b->str();
  } else {
    zb::Result<std::string> m = zarvo::transport::MarshalJSON(v);
    if (!m) return zb::Fail(zb::Wrapf(m.error(), "aistatsquery: marshal aggregates response: {}", m.error().Text()));
    json = std::move(*m);
  }
  domain::AIStatsAggregatesResp out;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "aistatsquery: unmarshal aggregates response: {}", st.error().Text()));
  }
  return out;
}

// The per-model aggregates in the order the actor answered them: one call
// under the handle's time limit.
zb::Result<std::vector<domain::AIStatsModelAggregate>> FetchAggregates(const Service::Resolver& resolve,
                                                                       wendrel::concurrency::Duration timeout,
                                                                       wendrel::concurrency::Clock& clock,
                                                                       const wendrel::concurrency::ContextPtr& ctx) {
  // Resolving runs on every query and before the time limit starts, so it does not use up the
  // call's time, and a failure here has nothing to cancel.
  zb::Result<wendrel::actor::RefPtr> ref = resolve();
  if (!ref) return zb::Fail(zb::Wrapf(ref.error(), "aistatsquery: resolve aistats actor: {}", ref.error().Text()));
  // From here on each path must run `cancel` once: `failed` does it for the two error exits, and
  // the success path does it itself.
  auto [call_ctx, cancel] = wendrel::concurrency::WithTimeout(ctx, timeout, clock);
  const auto failed = [&](const zb::Error& e) {
    cancel();
    return zb::Fail(zb::Wrapf(e, "aistatsquery: aistats.aggregates failed: {}", e.Text()));
  };
  zb::Result<wendrel::actor::CallPtr> call = (*ref)->Invoke(call_ctx, kCallAggregates, domain::AIStatsAggregatesReq{});
  if (!call) return failed(call.error());
  // Invoke and Final share call_ctx, so one limit covers both. The call is closed before the
  // result is checked, so it is closed on failure as well.
  zb::Result<zs::Any> v = (*call)->Final(call_ctx);
  (void)(*call)->Close();
  if (!v) return failed(v.error());
  // The reply is already held in `v`, so decoding it no longer needs the call's context.
  cancel();
  zb::Result<domain::AIStatsAggregatesResp> resp = AsResponse(*v);
  if (!resp) return zb::Fail(resp.error());
  return std::move(resp->Models);
}

}  // namespace

zb::Result<Stats> Service::QueryProviderModel(const wendrel::concurrency::ContextPtr& ctx, std::string_view provider,
                                              std::string_view model) const {
  zb::Result<std::vector<domain::AIStatsModelAggregate>> models = FetchAggregates(resolve_, timeout_, clock_, ctx);
  if (!models) return zb::Fail(models.error());
  return FindModel(*models, provider, model);
}

zb::Result<std::map<Key, Stats>> Service::QueryMultipleProviderModels(const wendrel::concurrency::ContextPtr& ctx,
                                                                      const std::vector<Key>& keys) const {
  zb::Result<std::vector<domain::AIStatsModelAggregate>> models = FetchAggregates(resolve_, timeout_, clock_, ctx);
  if (!models) return zb::Fail(models.error());
  std::map<Key, Stats> out;
  for (const Key& key : keys) {
    const auto [provider, model] = Split(key);
    // The entry is stored under the key as given, not rebuilt from its parts: "none" stays "none",
    // with provider "none", an empty model and zeros.
    out[key] = FindModel(*models, provider, model);
  }
  return out;
}

zb::Result<std::map<Key, Stats>> Service::QueryAllAggregates(const wendrel::concurrency::ContextPtr& ctx) const {
  zb::Result<std::vector<domain::AIStatsModelAggregate>> models = FetchAggregates(resolve_, timeout_, clock_, ctx);
  if (!models) return zb::Fail(models.error());
  std::map<Key, Stats> out;
  // Assignment lets the last duplicate win, while FindModel takes the first. For one model listed
  // with 4 and then 10 requests, this gives 10 and a single lookup gives 4.
  for (const domain::AIStatsModelAggregate& a : *models) out[MakeKey(a.Provider, a.Model)] = FromAggregate(a);
  return out;
}

}  // namespace quillnest::aistatsquery
