// The desktop's calls to the browser registry.
#include "pkg/desktop/app/registry.h"

#include <fmt/format.h>

#include "pkg/desktop/transport/raw_transport_manager.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wc = wendrel::concurrency;

namespace {

// Calls the browser registry service and turns its reply into a plain result. Both public
// functions send JSON bytes through Invoke, which looks the service up anew for each call, reads
// one answer under a time limit and closes the call before returning. InstanceConfig then searches
// the returned list, while SyncInstanceState cares only whether an answer came.
zb::Result<zs::Any> Invoke(const std::shared_ptr<transport::TransportRuntime>& runtime, std::string_view call,
                           zs::Bytes payload) {
  if (!runtime) return zb::Fail(std::string(kErrNoBrowserManager));
  wendrel::actor::RefPtr manager = runtime->LookupService(kBrowserManagerService);
  if (!manager) return zb::Fail(std::string(kErrNoBrowserManager));
  auto [limit, release] = wc::WithTimeout(wc::Background(), kRegistryTimeout);
  zb::Result<wendrel::actor::CallPtr> made = manager->Invoke(limit, call, std::move(payload));
  // The call can fail with an error or succeed with a null pointer, and the latter gets a text of
  // its own, such as "desktop: browsermanager.list invoke returned nil". The limit is released in
  // both cases.
  if (!made || !*made) {
    release();
    if (!made) return zb::Fail(made.error());
    return zb::Fail(fmt::format("desktop: {} invoke returned nil", call));
  }
  // The answer is kept while the call is closed and the limit released, so a failed Recv takes the
  // same way out as a good one.
  zb::Result<zs::Any> answer = (*made)->Recv();
  (void)(*made)->Close();
  release();
  return answer;
}

}  // namespace

std::optional<domain::BrowserInstanceConfig> InstanceConfig(const std::shared_ptr<transport::TransportRuntime>& runtime,
                                                            const std::string& id) {
  zb::Result<zs::Any> answer = Invoke(runtime, kCallBrowserList, zs::Bytes(std::string("{}")));
  if (!answer) return std::nullopt;
  domain::BrowserManagerListResp list;
  if (const auto* typed = answer->Get<domain::BrowserManagerListResp>()) {
    list = *typed;
  } else {
    // Not the typed list: raw bytes are taken as JSON text, and any other value is written to JSON
    // and read back into the list.
    const zs::Bytes* bytes = answer->Get<zs::Bytes>();
    zb::Result<std::string> text =
        bytes ? zb::Result<std::string>(bytes->str()) : zarvo::transport::MarshalJSON(*answer);
    if (!text || !zarvo::transport::UnmarshalJSON(*text, list)) return std::nullopt;
  }
  for (const auto& item : list.Items) {
    if (item.Config.ID == id) return item.Config;
  }
  return std::nullopt;
}

zb::Status SyncInstanceState(const std::shared_ptr<transport::TransportRuntime>& runtime,
                             const domain::BrowserInstanceConfig& cfg) {
  zb::Result<std::string> payload = zarvo::transport::MarshalJSON(cfg);
  if (!payload) return zb::Fail(payload.error());
  zb::Result<zs::Any> answer = Invoke(runtime, kCallInternalUpdateState, zs::Bytes(*payload));
  if (!answer) return zb::Fail(answer.error());
  return {};
}

}  // namespace quillnest::desktop::app
