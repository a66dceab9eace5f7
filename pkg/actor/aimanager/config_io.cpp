// Export and import of the provider and pool configuration.
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/actor/aimanager/manager.h"
#include "pkg/actor/aimanager/store/rules.h"
#include "pkg/actor/aimanager/store/secrets.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;
namespace zt = zarvo::transport;

namespace {

constexpr std::string_view kPrefixConfigImport = "aimanager: config.import";

// The export text: the providers in their order and every pool but the
// automatic one.
struct ExportData {
  std::vector<Provider> providers;
  PoolMap aggregators;
};
ZARVO_RECORD(ExportData, "aimanager", ZARVO_FIELD(providers, "Providers", R"(json:"providers")"),
             ZARVO_FIELD(aggregators, "Aggregators", R"(json:"aggregators")"));

}  // namespace

Result<domain::AIManagerConfigExportResp> Actor::Impl::ConfigExport(const wa::PureContextPtr& ctx,
                                                                    const domain::AIManagerConfigExportReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  ExportData data;
  {
    std::shared_lock lk(mu);
    data.providers = providers;
    for (const auto& [id, pool] : aggregators) {
      if (id == kSystemPoolID) continue;
      Pool& out = data.aggregators[id] = pool;
      out.Strategy = NormalizeStrategy(pool.Strategy);
    }
  }
  // No key leaves the manager, not even to an administrator (a stolen
  // administrator token must not be worth every provider key): keys, proxy
  // passwords and keys inside endpoints are masked, and a masked value
  // imported again keeps the stored one. IncludeKeys is no longer honoured.
  (void)req;
  for (Provider& p : data.providers) MaskProviderSecrets(p);
  for (auto& [id, pool] : data.aggregators) {
    for (ManualCallableUnit& u : pool.Units) MaskUnitSecrets(u);
  }
  Result<std::string> text = zt::MarshalJSON(data, zt::JSONWriteOptions{.indent = true});
  if (!text) return zb::Fail(zb::Wrapf(text.error(), "aimanager: marshal export: {}", text.error().Text()));
  return domain::AIManagerConfigExportResp{.Data = std::move(*text)};
}

Result<domain::AIManagerConfigImportResp> Actor::Impl::ConfigImport(const wa::PureContextPtr& ctx,
                                                                    const domain::AIManagerConfigImportReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  const auto start = std::chrono::steady_clock::now();
  ctx->Logger()->Info("aimanager: config.import start");
  ExportData data;
  if (Status st = zt::UnmarshalJSON(req.Data, data); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "aimanager: unmarshal import: {}", st.error().Text()));
  }
  // The providers are checked as configure checks them, before anything
  // changes.
  for (const Provider& p : data.providers) {
    if (Status st = ValidateDisableWindows(p.DisableWindows); !st) {
      return zb::Fail(
          zb::Wrapf(st.error(), "aimanager: config.import: provider {}: {}", zb::Quote(p.Name), st.error().Text()));
    }
  }
  std::unique_lock lk(mu);
  ctx->Logger()->Info("aimanager: config.import lock acquired", {"dur", Millis(start)});
  ProviderUndo undo = CopyForUndoLocked();
  for (Provider& p : data.providers) {
    const Provider* old = FindProviderLocked(p.Name);
    if (p.AuthToken == kMaskedKey) p.AuthToken = old != nullptr ? old->AuthToken : std::string();
    if (old != nullptr) {
      p.Proxy = RestoreMasked(p.Proxy, old->Proxy);
      p.Endpoint = RestoreMasked(p.Endpoint, old->Endpoint);
    }
  }
  providers = std::move(data.providers);

  // Pool units whose provider or model is gone are dropped; the pools that
  // lost units are pushed, and pools left empty and nameless go.
  Fallout fallout;
  std::vector<std::string> touched;
  for (auto& [id, pool] : aggregators) {
    if (id == kSystemPoolID) continue;
    const std::size_t before = pool.Units.size();
    std::erase_if(pool.Units, [&](const ManualCallableUnit& u) {
      if (!u.AggregatorID.empty()) return false;
      const Provider* p = FindProviderLocked(u.ProviderName);
      return p == nullptr || std::none_of(p->Models.begin(), p->Models.end(),
                                          [&](const domain::ProviderModel& m) { return m.Name == u.Model; });
    });
    if (pool.Units.size() != before) touched.push_back(id);
  }
  SettlePoolsLocked(touched, fallout);
  RebuildAggregatorNamesLocked();
  ++config_version;
  PendingSave save = CopyDocumentLocked();
  ctx->Logger()->Info("aimanager: config.import unlock", {"dur", Millis(start)});
  const std::vector<Provider> gates = providers;
  lk.unlock();
  if (Status st = WriteOrTakeBack(ctx, kPrefixConfigImport, std::move(save), std::move(undo), fallout); !st) {
    return zb::Fail(st.error());
  }
  Finish(ctx, fallout, true);
  RegisterProviderGates(gates);
  ctx->Logger()->Info("aimanager: config.import done", {"dur", Millis(start)});
  return domain::AIManagerConfigImportResp{};
}

}  // namespace quillnest::aimanager
