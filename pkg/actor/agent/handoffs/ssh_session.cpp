// Opening an interactive shell on a saved SSH host: a connected session of
// the host is reused, so the model does not open duplicates; otherwise the
// SSH manager opens one. Both calls share one time budget.
#include <fmt/format.h>

#include <chrono>

#include "pkg/actor/agent/handoffs/browser.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr auto kSshTimeout = std::chrono::seconds(15);

}  // namespace

domain::AgentOpenSshSessionResp OpenSshSession(const wa::PureContextPtr& ctx, const domain::AgentOpenSshSessionReq& req,
                                               wa::Clock& clock) {
  domain::AgentOpenSshSessionResp resp;
  auto fail = [&](std::string text) {
    resp.Error = std::move(text);
    return resp;
  };
  if (req.HostID.empty()) return fail(std::string(kErrSshHostRequired));
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return fail(std::string(kErrSshNoPlanner));
  wa::RefPtr ssh = ctx->LookupService(kSshManagerService);
  if (!ssh) return fail(std::string(kErrSshNoService));

  wc::ContextPtr life = ctx->Lifecycle();
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), kSshTimeout, clock);
  struct Release {
    wc::CancelFunc& f;
    ~Release() { f(); }
  } release_on_exit{release};

  zb::Result<zs::Any> listed =
      planner->Call(limit, ssh, kCallSshSessionList, zs::Any(domain::SshSessionListReq{})).Await();
  if (!listed) return fail(fmt::format(kFmtSshCallFailed, listed.error().Text()));
  const auto* sessions = listed->Get<domain::SshSessionListResp>();
  if (!sessions) return fail(std::string(kErrSshUnexpected));
  for (const domain::SshSessionInfo& s : sessions->Items) {
    if (s.HostID == req.HostID && s.Connected) {
      resp.SessionID = s.SessionID;
      resp.HostID = req.HostID;
      resp.Connected = true;
      return resp;
    }
  }

  domain::SshShellOpenReq open;
  open.HostID = req.HostID;
  zb::Result<zs::Any> opened = planner->Call(limit, ssh, kCallSshShellOpen, zs::Any(open)).Await();
  if (!opened) return fail(fmt::format(kFmtSshCallFailed, opened.error().Text()));
  const auto* shell = opened->Get<domain::SshShellOpenResp>();
  if (!shell) return fail(std::string(kErrSshUnexpected));
  resp.SessionID = shell->SessionID;
  resp.HostID = req.HostID;
  resp.Connected = shell->Connected;
  resp.Error = shell->Error;
  return resp;
}

}  // namespace quillnest::agent
