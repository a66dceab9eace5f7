// The media wing's handlers: the host of each image or video call, bound to
// the agent's clock, pool references, project roots, worktree and snapshot.
#include "pkg/actor/agent/media/media_wing.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/actor/agent/context/project_info.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/prompt_seam.h"
#include "pkg/actor/agent/media/image.h"
#include "pkg/actor/agent/media/video.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

wa::Handler MediaWing::HandlerFor(std::string_view call_id) {
  if (wa::Handler image = ImageHandlerFor(call_id)) return image;
  return VideoHandlerFor(call_id);
}

wa::Handler MediaWing::ImageHandlerFor(std::string_view call_id) {
  // The host of one call: the project's roots are asked once per call, the
  // conversation is read from the published snapshot.
  auto host_for = [this](const wa::PureContextPtr& ctx) {
    auto roots = std::make_shared<std::optional<std::vector<domain::ProjectInfoRoot>>>();
    auto fetch = [ctx, clock = core_.Clock(), roots]() -> const std::vector<domain::ProjectInfoRoot>& {
      static const std::vector<domain::ProjectInfoRoot> kNone;
      if (!roots->has_value()) *roots = context::FetchProjectRoots(ctx, clock).value_or(kNone);
      return **roots;
    };
    ImageCallHost host;
    host.ctx = ctx;
    host.clock = core_.Clock();
    host.aggregator = [this, ctx](std::string_view pool) {
      return core_.TurnPreparation().aggregators.CachedAggRef(ctx, *core_.Clock(), pool);
    };
    host.project_root = [fetch] {
      for (const domain::ProjectInfoRoot& r : fetch()) {
        if (!r.Path.empty()) return r.Path;
      }
      return std::string();
    };
    host.local_rules = [this, fetch] {
      LocalImageRules rules;
      for (const domain::ProjectInfoRoot& r : fetch()) rules.roots.push_back(r.Path);
      if (std::string wt = core_.WorktreePath(); !wt.empty()) rules.roots.push_back(std::move(wt));
      return rules;
    };
    host.find_step = [this](std::string_view id) -> std::optional<domain::Step> {
      const std::shared_ptr<const session::SessionSnapshot> snap = core_.CurrentSnapshot();
      if (!snap) return std::nullopt;
      for (const domain::Step& s : snap->steps) {
        if (s.ID == id) return s;
      }
      return std::nullopt;
    };
    host.generator = CurrentImageGenerator();
    return host;
  };
  if (call_id == kCallImageGenerate) {
    return [host_for](wa::PureContextPtr ctx, domain::ImageGenerateReq req) {
      return HandleImageGenerate(host_for(ctx), req);
    };
  }
  if (call_id == kCallImageRecognizeAgent) {
    return [host_for](wa::PureContextPtr ctx, domain::ImageRecognizeReq req) {
      return HandleImageRecognize(host_for(ctx), req);
    };
  }
  return {};
}


VideoCallHost MediaWing::VideoHost(const wa::PureContextPtr& ctx) {
  VideoCallHost host;
  host.ctx = ctx;
  host.clock = core_.Clock();
  host.aggregator = [this, ctx](std::string_view pool) {
    return core_.TurnPreparation().aggregators.CachedAggRef(ctx, *core_.Clock(), pool);
  };
  // The root shared with the prompt context: cached once the project has
  // answered, dropped by "agent_configure".
  host.project_root = [this, ctx] { return prompt_.ProjectRoot(ctx); };
  host.local_rules = [this, ctx] {
    LocalImageRules rules;
    for (const domain::ProjectInfoRoot& r : context::FetchProjectRoots(ctx, core_.Clock()).value_or(
             std::vector<domain::ProjectInfoRoot>{})) {
      rules.roots.push_back(r.Path);
    }
    if (std::string wt = core_.WorktreePath(); !wt.empty()) rules.roots.push_back(std::move(wt));
    return rules;
  };
  host.generator = CurrentVideoGenerator();
  return host;
}

wa::Handler MediaWing::VideoHandlerFor(std::string_view call_id) {
  if (call_id != kCallVideoGenerate) return {};
  return [this](wa::PureContextPtr ctx, domain::VideoGenerateReq req) { return HandleVideoGenerate(VideoHost(ctx), req); };
}

}  // namespace quillnest::agent
