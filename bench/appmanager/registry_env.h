// What the app registry's benchmarks share: a real container in a folder of
// its own whose root starts the services a benchmark stands beside the
// registry, then the registry itself; the plug-in host as the registry
// meets it when no real one is wanted; and a call awaited to its answer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "wendrel/actor/host.h"
#include "wendrel/actor/context.h"
#include "wendrel/app/app.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::appmanager::benchenv {

struct EnvSpec {
  std::string name;  // names the folder: "qn-appmanagerbench-<name>-<pid>"
  std::string_view registry_id;
  bool planner = false;      // the registry plans its calls, as in the program
  bool script_apps = false;  // script apps run as the real script app actor
  bool inventory = false;    // the registry stores packages under the folder
  bool remove_at_exit = false;
  bool dev_generate_tidy = true;
  // Before the boot: the files the registry finds there (its document).
  std::function<void(const std::filesystem::path& dir)> seed;
  // At the root's start, before the registry is spawned: the services
  // beside it, which the registry may need at its own start.
  std::function<zarvo::base::Status(const wendrel::actor::ContextPtr& root, const std::filesystem::path& dir)> services;
};

struct RegistryEnv {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wendrel::actor::ContextPtr root;
  wendrel::actor::RefPtr registry;
};

// Boots the container; it lives to the end of the program, as the
// benchmarks' shared environments do. A failed boot ends the program.
RegistryEnv* BootRegistry(EnvSpec spec);

// Script apps as the real script app actor on a store in `dir`.
lifecycle::ScriptAppFactory ScriptApps(const std::filesystem::path& dir);

// The header that makes a call an administrator's.
const std::vector<wendrel::message::Headers>& AdminHeaders();

// Sends the call to the registry and waits for its answer.
zarvo::base::Result<zarvo::schema::Any> Final(RegistryEnv& env, std::string_view call_id,
                                              const zarvo::schema::Any& payload,
                                              const std::vector<wendrel::message::Headers>& headers = {});

// The plug-in host as the registry meets it: the proxy calls answered at
// once, and "pluginhost.bench_noop", a bare stateless call to compare
// with. `ctx` is its start's context, for calls sent as the host.
class StandInPluginHost final : public wendrel::actor::Host {
 public:
  std::string Type() const override { return "pluginhost"; }
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  wendrel::actor::ContextPtr ctx;
};

}  // namespace quillnest::appmanager::benchenv
