// The workspace's wiki calls: the system wiki (the knowledge base of the
// system meta project offered under workspace call ids, so that the page
// and agents reach it without knowing the meta project's actor id), the
// forwarding of one read-only wiki call to any mounted project for system
// and admin callers, and the starred cards of every project.
//
// Every call is stateless: the mounts and the meta project's id are read
// through the sources the workspace hands in, and no lock is held across a
// call.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::domain {
struct ProjectWikiForwardReq;   // pkg/domain/session_records.h
struct ProjectWikiForwardResp;  // pkg/domain/session_records.h
}  // namespace quillnest::domain

namespace quillnest::workspace {

// The project calls "workspace.project_wiki_forward" may forward: those
// that only read.
bool IsReadOnlyWikiCallable(std::string_view call_id);
inline constexpr std::array<std::string_view, 6> kReadOnlyWikiCallables{
    "project.wiki_get_card",         "project.wiki_get_card_hierarchy", "project.wiki_get_cards_batch",
    "project.wiki_get_concept_tree", "project.wiki_list_cards",         "project.wiki_search_card_content"};

class WikiWing {
 public:
  // What the wing reads of the workspace. Implemented by the workspace's
  // shell.
  class Sources {
   public:
    virtual ~Sources() = default;
    // A copy of the mounted projects, taken under their lock.
    virtual std::vector<domain::ProjectRef> Mounts() = 0;
    // The system meta project's actor id; empty when there is none.
    virtual std::string MetaProject() = 0;
  };

  explicit WikiWing(Sources& sources) : sources_(sources) {}

  // Adds the wiki handlers under their call ids.
  void AddHandlers(HandlerMap& h);

 private:
  // The meta project's reply to `call_id`; a call it has not registered
  // yet is retried every 500 ms, 21 attempts at most.
  zarvo::base::Result<zarvo::schema::Any> ForwardSystemWiki(const wendrel::actor::PureContextPtr& ctx,
                                                            std::string_view call_id,
                                                            const zarvo::schema::Any& request);
  // The actor id of the mount whose actor id is `ref`, else of the first
  // whose name is `ref` ignoring letter case.
  zarvo::base::Result<std::string> ProjectActorIDStrict(std::string_view ref) const;
  zarvo::base::Result<domain::ProjectWikiForwardResp> HandleProjectWikiForward(
      const wendrel::actor::PureContextPtr& ctx, const domain::ProjectWikiForwardReq& req);
  domain::WikiListStarredResp HandleWikiListStarred(const wendrel::actor::PureContextPtr& ctx);

  Sources& sources_;
};

}  // namespace quillnest::workspace
