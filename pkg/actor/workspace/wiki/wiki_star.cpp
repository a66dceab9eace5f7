// "workspace.wiki_list_starred": the starred cards of every mounted user
// project in one round trip. Projects are asked one after another, each
// under its own time limit; one that cannot answer is skipped, so the call
// itself never fails.
#include "pkg/actor/workspace/wiki/wiki_wing.h"

#include "pkg/domain/gen/project_wiki_part5.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// Granted to each project anew, so several slow projects can hold the whole call for a multiple of
// this.
constexpr std::chrono::seconds kStarredTimeout{5};
constexpr std::string_view kCallGetStarred = "project.wiki_get_starred";

}  // namespace

domain::WikiListStarredResp WikiWing::HandleWikiListStarred(const wa::PureContextPtr& ctx) {
  const wa::LoggerPtr log = ctx->Logger();
  domain::WikiListStarredResp out;
  // The loop walks a copy of the mounts, so no lock is held while projects are asked and later
  // mount changes do not affect this reply.
  for (const domain::ProjectRef& m : sources_.Mounts()) {
    if (m.System || m.ActorID.empty()) continue;
    zb::Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(m.ActorID);
    if (!id) {
      log->Warn("workspace: wiki_list_starred: invalid project actor id",
                {"project", m.Name, "actorID", m.ActorID, "error", id.error().Text()});
      continue;
    }
    wa::RefPtr project = ctx->LookupID(wendrel::id::From(*id));
    if (!project) continue;  // stopped: nothing to report
    // From here on cancel is called by hand on both paths, so an early exit added before the later
    // cancel needs its own.
    auto [limited, cancel] = wc::WithTimeout(ctx->Lifecycle(), kStarredTimeout, *ctx->Clock());
    zb::Result<wa::CallPtr> call = project->Invoke(limited, kCallGetStarred, domain::WikiGetStarredReq{});
    if (call && !*call) {
      cancel();
      log->Warn("workspace: wiki_list_starred: nil call", {"project", m.Name});
      continue;
    }
    // A failed Invoke is turned into a failed reply, so both kinds of failure share the one
    // warning below.
    zb::Result<zs::Any> reply = call ? (*call)->Final(limited) : zb::Result<zs::Any>(zb::Fail(call.error()));
    if (call) (void)(*call)->Close();
    cancel();
    if (!reply) {
      log->Warn("workspace: wiki_list_starred: forward failed", {"project", m.Name, "error", reply.error().Text()});
      continue;
    }
    // Points into reply, so the cards must be copied out before this pass of the loop ends.
    const domain::WikiStarredResp* starred = reply->Get<domain::WikiStarredResp>();
    if (!starred) {
      log->Warn("workspace: wiki_list_starred: unexpected response type",
                {"project", m.Name, "type", reply->Type() ? reply->Type()->written_name : std::string("<nil>")});
      continue;
    }
    // Cards keep the project's own order within the mount order, and duplicates are kept.
    for (const std::string& card : starred->Starred) out.Items.push_back({m.ActorID, m.Name, card});
  }
  return out;
}

}  // namespace quillnest::workspace
