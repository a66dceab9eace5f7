// The plug-in host's build wing: the native build call. It finds an app's
// folder and manifest through its project, builds the artifact into the
// app's build folder and answers with the ABI record to load it under.
//
// Thread safety: builds run one at a time on their own loop, so a
// toolchain run of minutes holds up nothing else; the wing keeps no state.
#pragma once

#include <string>
#include <string_view>

#include "pkg/domain/gen/plugin_build.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::pluginhost {

class PluginCore;  // pkg/actor/pluginhost/core/plugin_core.h

class BuildWing {
 public:
  explicit BuildWing(PluginCore& core) : core_(core) {}

  // The handler of "native_build"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  zarvo::base::Result<domain::NativeBuildResp> HandleNativeBuild(const wendrel::actor::ContextPtr& ctx,
                                                                 const domain::NativeBuildReq& req);

 private:
  struct ProjectSource {
    std::string app_dir;
    std::string manifest_path;
  };
  // The app folder and manifest of the request, through its project.
  zarvo::base::Result<ProjectSource> ResolveProjectSource(const wendrel::actor::ContextPtr& ctx,
                                                          const domain::NativeBuildReq& req) const;

  PluginCore& core_;
};

}  // namespace quillnest::pluginhost
