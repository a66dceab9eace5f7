// A client of a running manager for the manager's tests: a container with
// the manager under a fixed id on a plain-file store in a folder of the
// test's, its pool actors stand-ins that record what they receive, and calls
// made as a gateway client of a chosen role.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/actor/aimanager/store/document.h"
#include "pkg/actor/aimanager/testing/booted_aimanager.h"
#include "pkg/actor/aimanager/testing/stand_in_aggregator.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/app/testing/inspect.h"
#include "zarvo/transport/json.h"

namespace quillnest::aimanager::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The manager's id, which names its document.
inline constexpr std::string_view kFixedID = "0123456789abcdef0123456789abcdef";

// A running container with the manager on a store in `dir`.
class Manager {
 public:
  // `edit` adjusts the options before the manager is made.
  explicit Manager(const std::string& dir, const std::function<void(Options&)>& edit = {}) {
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir, .Prefix = "aimanager"};
    o.key_file = dir + "/aimanager.key";
    o.aggregator_factory = [log = pushes] { return std::make_shared<StandInAggregator>(log); };
    if (edit) edit(o);
    booted_ = std::make_unique<BootedAIManager>(o, kFixedID);
    session_ = *app()->SpawnGatewaySession("client");
  }

  // The reply of `call_id` as `T`, or the error text without the handler
  // prefix. Calls are made as an administrator unless `role` says otherwise.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload = {}, std::string role = "admin") {
    std::vector<wendrel::message::Headers> headers;
    if (!role.empty()) headers.push_back({{"wendrel.caller_role", role}, {"wendrel.caller_subject", role}});
    zb::Result<zs::Any> v = app()
                                ->InvokeAsCaller(session_, booted_->manager, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    if (!v) return zb::Fail(zb::Error(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text())));
    std::string json;
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) {
      json = b->str();
    } else {
      json = *zarvo::transport::MarshalJSON(*v);
    }
    T out{};
    if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
    return out;
  }
  void Stop() { booted_->Stop(); }
  // The error text of a call ("ok" on success).
  std::string Err(std::string_view call_id, const zs::Any& payload, std::string role = "admin") {
    zb::Result<domain::AIManagerProviderConfigureResp> r =
        Call<domain::AIManagerProviderConfigureResp>(call_id, payload, std::move(role));
    return r ? "ok" : r.error().Text();
  }
  std::int64_t Version() { return *Call<std::int64_t>(kCallConfigVersion); }
  std::vector<domain::Provider> Providers() { return Call<domain::ProviderListResp>(kCallProviderList)->Items; }
  Pool Get(std::string id) { return *Call<Pool>(kCallAggregatorGet, domain::AIManagerAggregatorGetReq{id}); }
  std::vector<domain::AggregatorDescriptor> Pools() {
    return Call<domain::AggregatorDescriptorListResp>(kCallAggregatorList)->Items;
  }

  // The JSON text of one of the manager's published components as a
  // gateway client of `role` reads it, or the error text.
  std::string Component(std::string_view name, std::string role = "user") {
    std::vector<wendrel::message::Headers> headers{{{"wendrel.caller_role", role}, {"wendrel.caller_subject", role}}};
    zb::Result<zs::Any> v =
        app()
            ->InvokeAsCaller(session_, app()->Self(), wendrel::app::kCallProjectionGet,
                             wendrel::app::ProjectionGetReq{std::string(kServiceName), std::string(name), 0}, headers)
            ->Final(wendrel::concurrency::Background());
    if (!v) return "error: " + v.error().Text();
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) return b->str();
    zb::Result<std::string> text = zarvo::transport::MarshalJSON(*v);
    return text ? *text : "error: " + text.error().Text();
  }

  std::shared_ptr<PushLog> pushes = std::make_shared<PushLog>();
  const std::shared_ptr<wendrel::app::App>& app() const { return booted_->booted.app; }

 private:
  std::unique_ptr<BootedAIManager> booted_;
  wendrel::actor::RefPtr session_;
};

// Where the manager's document lies under the store folder `tmp`.
inline std::string DocPath(const persist::testing::TempDir& tmp) {
  return tmp / ("aimanager/" + std::string(kFixedID) + ".json");
}

}  // namespace quillnest::aimanager::testing
