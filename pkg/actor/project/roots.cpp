// The project's own calls: its information, the roots, the story river and
// the starred cards, the no-git mode and the default extra bundles.
#include <algorithm>
#include <set>
#include <utility>

#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/actor/project/core/git_run.h"
#include "pkg/actor/project/project.h"
#include "pkg/util/path.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

// Lists the configured roots by name and path. Paths are normalized again on the way out, so a
// caller sees the same form SyncRoots compares, however the card spells them.
Result<domain::ProjectInfoResp> Actor::Info(const wa::PureContextPtr&) {
  Result<ConfigCard> card = ConfigSnapshot();
  if (!card) return zb::Fail(card.error());
  domain::ProjectInfoResp resp;
  for (const domain::RootDirEntry& r : card->Roots) {
    resp.Roots.push_back(domain::ProjectInfoRoot{r.Name, util::NormalizePath(r.Path)});
  }
  return resp;
}

// Replaces the whole list of roots rather than adding to it: a root missing from the request is no
// longer configured. Entries without a name or a path are passed over, and the temporary files of
// newly mounted paths are swept after the save.
Status Actor::SyncRoots(const wa::ContextPtr& ctx, const domain::ProjectSyncRootsReq& req) {
  // Roots decide where every file call may reach: an agent must not widen
  // its own.
  if (Status st = RequireDeveloperOrManagerIfIdentified(ctx); !st) return st;
  // An empty request means there is nothing to sync and leaves the stored roots as they are.
  if (req.Roots.empty()) return {};
  std::vector<domain::RootDirEntry> kept;
  std::set<std::pair<std::string, std::string>> seen;
  for (const domain::ProjectInfoRoot& r : req.Roots) {
    if (r.Name.empty() || r.Path.empty()) continue;
    std::string path = util::NormalizePath(r.Path);
    // Compares name and normalized path together, so two spellings of one path under one name
    // collapse, while the same path under two names stays twice. The path is moved only after this
    // check has copied it.
    if (!seen.emplace(r.Name, path).second) continue;
    kept.push_back(domain::RootDirEntry{r.Name, std::move(path)});
  }
  // A root mounted now is swept as the roots were at start.
  std::vector<domain::RootDirEntry> added = kept;
  // The old roots must be read before the update below, since afterwards each kept root would look
  // mounted already. If they cannot be read, all kept roots are swept.
  if (Result<ConfigCard> before = ConfigSnapshot(); before) {
    // Only the path decides: a root that merely changed its name is not swept again.
    std::erase_if(added, [&](const domain::RootDirEntry& r) {
      return std::any_of(before->Roots.begin(), before->Roots.end(),
                         [&](const domain::RootDirEntry& b) { return util::NormalizePath(b.Path) == r.Path; });
    });
  }
  // Moves the list into the card, so kept must not be used after this; added is a separate copy
  // for that reason.
  if (Status st = UpdateConfigCard([&](ConfigCard& c) { c.Roots = std::move(kept); }); !st) return st;
  // Comes after the save, so a refused update sweeps nothing.
  SweepWriteTemps(added);
  return {};
}

Result<domain::WikiOpenCardsResp> Actor::GetOpenCards(const wa::PureContextPtr&) {
  Result<std::vector<std::string>> open = OpenCardsSnapshot();
  if (!open) return zb::Fail(open.error());
  return domain::WikiOpenCardsResp{std::move(*open)};
}

// Takes the list as sent, order and repeats included, and answers with that same list instead of
// reading it back.
Result<domain::WikiOpenCardsResp> Actor::SaveOpenCards(const wa::PureContextPtr&,
                                                       const domain::WikiSaveOpenCardsReq& req) {
  if (Status st = UpdateOpenCards([&](std::vector<std::string>& list) { list = req.OpenCards; }); !st) {
    return zb::Fail(st.error());
  }
  return domain::WikiOpenCardsResp{req.OpenCards};
}

// Puts a newly opened card at the front: with [b, a], opening c gives [c, b, a], and opening a
// changes nothing. The answer is read back after the update.
Result<domain::WikiOpenCardsResp> Actor::OpenCard(const wa::PureContextPtr& ctx, const domain::WikiOpenCardReq& req) {
  if (req.ID.empty()) return zb::Fail(zb::Error(std::string(msg::kOpenCardRequiresID)));
  Status st = UpdateOpenCards([&](std::vector<std::string>& list) {
    // An open card keeps its place: the river is ordered by first opening.
    if (std::find(list.begin(), list.end(), req.ID) == list.end()) list.insert(list.begin(), req.ID);
  });
  if (!st) return zb::Fail(st.error());
  return GetOpenCards(ctx);
}

// Closing a card that is not open is no error. Every occurrence goes, also repeats that
// SaveOpenCards let in.
Result<domain::WikiOpenCardsResp> Actor::CloseCard(const wa::PureContextPtr& ctx, const domain::WikiCloseCardReq& req) {
  if (req.ID.empty()) return zb::Fail(zb::Error(std::string(msg::kCloseCardRequiresID)));
  Status st = UpdateOpenCards([&](std::vector<std::string>& list) { std::erase(list, req.ID); });
  if (!st) return zb::Fail(st.error());
  return GetOpenCards(ctx);
}

Result<domain::WikiStarredResp> Actor::GetStarred(const wa::PureContextPtr&) {
  Result<std::vector<std::string>> starred = StarredSnapshot();
  if (!starred) return zb::Fail(starred.error());
  return domain::WikiStarredResp{std::move(*starred)};
}

// Sets a state rather than toggling it, so repeating a request changes nothing. A newly starred
// card goes to the front, and one already starred keeps its place.
Result<domain::WikiStarredResp> Actor::SetStarred(const wa::PureContextPtr& ctx, const domain::WikiSetStarredReq& req) {
  if (req.ID.empty()) return zb::Fail(zb::Error(std::string(msg::kSetStarredRequiresID)));
  Status st = UpdateStarred([&](std::vector<std::string>& list) {
    if (!req.Starred) {
      std::erase(list, req.ID);
    } else if (std::find(list.begin(), list.end(), req.ID) == list.end()) {
      list.insert(list.begin(), req.ID);
    }
  });
  if (!st) return zb::Fail(st.error());
  return GetStarred(ctx);
}

// A project whose root path cannot be found still gets its mode answered; HasGitRepo then keeps
// its default instead of failing the call.
Result<domain::ProjectNoGitModeGetResp> Actor::NoGitModeGet(const wa::PureContextPtr& ctx) {
  domain::ProjectNoGitModeGetResp resp;
  resp.NoGitMode = NoGitMode();
  if (Result<std::string> root = RootPath(); root) {
    // The context may be null, so its lifecycle is taken only when there is one.
    resp.HasGitRepo = IsGitRepo(options_.git, ctx ? ctx->Lifecycle() : nullptr, *root);
  }
  return resp;
}

Result<domain::ProjectNoGitModeSetResp> Actor::NoGitModeSet(const wa::PureContextPtr& ctx,
                                                            const domain::ProjectNoGitModeSetReq& req) {
  // Checked before anything is written, so a refused caller leaves the mode as it was.
  if (Status st = RequireDeveloperOrManagerIfIdentified(ctx); !st) return zb::Fail(st.error());
  if (Status st = UpdateConfigCard([&](ConfigCard& c) { c.NoGitMode = req.NoGitMode; }); !st) {
    return zb::Fail(WrapError(msg::kNoGitModeSet, st.error()));
  }
  return domain::ProjectNoGitModeSetResp{req.NoGitMode};
}

Result<domain::ProjectDefaultBundlesGetResp> Actor::DefaultBundlesGet(const wa::PureContextPtr&) {
  Result<ConfigCard> card = ConfigSnapshot();
  if (!card) return zb::Fail(WrapError(msg::kDefaultBundlesGet, card.error()));
  return domain::ProjectDefaultBundlesGetResp{std::move(card->DefaultExtraBundleIDs)};
}

// Stores the ids without repeats, keeping the first of each in the order sent: [b, a, b] becomes
// [b, a]. The answer is this reduced list, which may be shorter than the request.
Result<domain::ProjectDefaultBundlesSetResp> Actor::DefaultBundlesSet(const wa::PureContextPtr&,
                                                                      const domain::ProjectDefaultBundlesSetReq& req) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const std::string& id : req.BundleIDs) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  // Copies ids into the card instead of moving them, because the answer below still needs them.
  if (Status st = UpdateConfigCard([&](ConfigCard& c) { c.DefaultExtraBundleIDs = ids; }); !st) {
    return zb::Fail(WrapError(msg::kDefaultBundlesSet, st.error()));
  }
  return domain::ProjectDefaultBundlesSetResp{std::move(ids)};
}

}  // namespace quillnest::project
