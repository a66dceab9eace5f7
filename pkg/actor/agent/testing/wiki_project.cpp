#include "pkg/actor/agent/testing/wiki_project.h"

namespace quillnest::agent::testing {

ZARVO_RECORD_DEFINE(WikiCardWrite, "wikiproject", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
                    ZARVO_FIELD(Raw, "Raw", R"(json:"Raw")"));
ZARVO_RECORD_DEFINE(WikiWorktreeReq, "wikiproject",
                    ZARVO_FIELD(WorkflowMapID, "WorkflowMapID", R"(json:"WorkflowMapId")"));
ZARVO_RECORD_DEFINE(WikiWorktreeResp, "wikiproject", ZARVO_FIELD(WorktreeID, "WorktreeID", R"(json:"WorktreeID")"));

zarvo::base::Status WikiProject::Register(const wendrel::actor::ContextPtr& ctx) {
  namespace zb = zarvo::base;
  namespace zs = zarvo::schema;
  using wendrel::actor::PureContextPtr;
  using wendrel::app::testing::MustRegister;
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }
  auto save = [this](std::string id, std::string raw) -> zb::Status {
    quillnest::cards::CardRecord r;
    r.Title = std::move(id);
    r.Raw = std::move(raw);
    return store_.Save(r);
  };
  MustRegister(ctx, kCallWikiCreateCard, [this, save](PureContextPtr, WikiCardWrite req) -> zb::Result<std::string> {
    Add("create " + req.ID);
    if (store_.Get(req.ID)) return zb::Fail(zb::Error("project.wiki.createCard: card already exists"));
    if (zb::Status st = save(req.ID, req.Raw); !st) return zb::Fail(st.error());
    return std::string("{}");
  });
  MustRegister(ctx, kCallWikiEditCard, [this, save](PureContextPtr, WikiCardWrite req) -> zb::Result<std::string> {
    Add("edit " + req.ID);
    if (!store_.Get(req.ID)) return zb::Fail(zb::Error("project.wiki.editCard: card not found"));
    if (zb::Status st = save(req.ID, req.Raw); !st) return zb::Fail(st.error());
    return std::string("{}");
  });
  MustRegister(ctx, kCallWikiGetCard,
               [this](PureContextPtr, domain::WikiGetCardReq req) -> zb::Result<domain::WikiGetCardResp> {
                 zb::Result<quillnest::cards::CardRecord> r = store_.Get(req.ID);
                 if (!r) return zb::Fail(zb::Error("project.wiki.getCard \"" + req.ID + "\": " + r.error().Text()));
                 return domain::WikiGetCardResp{req.ID, r->Raw};
               });
  // The status moves only from the expected one, as the project's claim.
  MustRegister(ctx, kCallWikiSetStatus,
               [this, save](PureContextPtr, domain::WikiSetStatusReq req) -> zb::Result<domain::WikiSetStatusResp> {
                 Add("status " + req.ID + " " + req.ExpectedStatus + "->" + req.Status);
                 zb::Result<quillnest::cards::CardRecord> r = store_.Get(req.ID);
                 if (!r) return zb::Fail(zb::Error("project.wiki.setStatus: card not found"));
                 if (!req.ExpectedStatus.empty() && r->Status != req.ExpectedStatus) {
                   return zb::Fail(zb::Error("project.wiki.setStatus: card \"" + req.ID + "\" is \"" + r->Status +
                                             "\", expected \"" + req.ExpectedStatus + "\""));
                 }
                 if (zb::Status st = save(req.ID, WithStatus(r->Raw, r->Status, req.Status)); !st) {
                   return zb::Fail(st.error());
                 }
                 domain::WikiSetStatusResp out;
                 out.Card.ID = req.ID;
                 out.PreviousStatus = r->Status;
                 return out;
               });
  MustRegister(ctx, kCallWikiCreateMap,
               [this, save](PureContextPtr, domain::WikiCreateMapReq req) -> zb::Result<domain::WikiCreateMapResp> {
                 Add("map " + req.ID);
                 if (MapsFail()) return zb::Fail(zb::Error("project.wiki.createMap: disk full"));
                 const std::string raw = "---\nid: " + req.ID +
                                         "\ntype: workflow\nstatus: doing\ndestination: " + req.Destination +
                                         "\n---\n\n" + req.Notes + "\n";
                 if (zb::Status st = save(req.ID, raw); !st) return zb::Fail(st.error());
                 domain::WikiCreateMapResp out;
                 out.Card.ID = req.ID;
                 return out;
               });
  MustRegister(ctx, kCallWikiSetMapOwner, [this](PureContextPtr, zs::Any) -> zb::Result<std::string> {
    Add("owner");
    return std::string("{}");
  });
  MustRegister(ctx, kCallWikiListCards,
               [](PureContextPtr, domain::WikiListCardsReq) { return domain::WikiListCardsResp{}; });
  MustRegister(ctx, kCallWikiFrontier,
               [](PureContextPtr, domain::WikiFrontierReq) { return domain::WikiFrontierResp{}; });
  MustRegister(ctx, kCallWorkflowCreateWorktree, [this](PureContextPtr, WikiWorktreeReq req) {
    Add("worktree " + req.WorkflowMapID);
    return WikiWorktreeResp{"wt-" + req.WorkflowMapID};
  });
  return ctx->RegisterDomain("project").Expose();
}

}  // namespace quillnest::agent::testing
