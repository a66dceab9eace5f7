// What the desktop's browser windows ask of the browser registry
// ("browsermanager"): an instance's configuration, and handing back a
// window's state. Both wait at most kRegistryTimeout and close the reply
// stream on every way out; neither is ever called on the UI thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/domain/gen/browser.h"
#include "zarvo/base/error.h"

namespace quillnest::desktop::transport {
class TransportRuntime;
}

namespace quillnest::desktop::app {

inline constexpr std::string_view kBrowserManagerService = "browsermanager";
inline constexpr std::string_view kCallInternalUpdateState = "browsermanager.internal_update_state";
inline constexpr std::string_view kCallBrowserList = "browsermanager.list";
inline constexpr std::string_view kErrNoBrowserManager = "desktop: browsermanager service not found";
inline constexpr std::chrono::seconds kRegistryTimeout{5};

// The registered configuration of instance `id` ("browsermanager.list");
// nullopt when the registry is missing, fails, or does not know it.
std::optional<domain::BrowserInstanceConfig> InstanceConfig(const std::shared_ptr<transport::TransportRuntime>& runtime,
                                                            const std::string& id);

// Hands `cfg` to the registry ("browsermanager.internal_update_state");
// the call's error, "desktop: browsermanager service not found" without a
// registry.
zarvo::base::Status SyncInstanceState(const std::shared_ptr<transport::TransportRuntime>& runtime,
                                      const domain::BrowserInstanceConfig& cfg);

}  // namespace quillnest::desktop::app
