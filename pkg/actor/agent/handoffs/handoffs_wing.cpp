// The hand-off wing's handlers: each binds one call of browser.h to the
// agent's clock and the project's root.
#include "pkg/actor/agent/handoffs/handoffs_wing.h"

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/prompt_seam.h"
#include "pkg/actor/agent/handoffs/browser.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

wa::Handler HandoffsWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallOpenGlobalBrowser) {
    return [this](wa::PureContextPtr ctx, domain::AgentOpenGlobalBrowserReq req) {
      return OpenGlobalBrowser(
          ctx, req, [&] { return prompt_.ProjectRoot(ctx); }, *core_.Clock());
    };
  }
  if (call_id == kCallShowPageThumbnail) {
    return [this](wa::ContextPtr ctx, domain::AgentShowPageThumbnailReq req) {
      return ShowPageThumbnail(req, [&] { return prompt_.ProjectRoot(ctx); });
    };
  }
  if (call_id == kCallOpenSshSession) {
    return [this](wa::PureContextPtr ctx, domain::AgentOpenSshSessionReq req) {
      return OpenSshSession(ctx, req, *core_.Clock());
    };
  }
  return {};
}

}  // namespace quillnest::agent
