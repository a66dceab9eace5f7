// A fake project for the tests of plans, goal cards and workflow plans: its
// wiki calls work on the real card store in a temporary folder (cards
// created, replaced, read, their status moved only from the expected one,
// maps made), it takes maps and makes worktrees, and it records what it was
// asked. An agent spawned under it finds it as its parent and as the
// service "project".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/run/forced_io.h"
#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::agent::testing {

struct WikiCardWrite {
  std::string ID;
  std::string Raw;
};
ZARVO_RECORD(WikiCardWrite, "wikiproject", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
             ZARVO_FIELD(Raw, "Raw", R"(json:"Raw")"));
struct WikiWorktreeReq {
  std::string WorkflowMapID;
};
ZARVO_RECORD(WikiWorktreeReq, "wikiproject",
             ZARVO_FIELD(WorkflowMapID, "WorkflowMapID", R"(json:"WorkflowMapId")"));
struct WikiWorktreeResp {
  std::string WorktreeID;
};
ZARVO_RECORD(WikiWorktreeResp, "wikiproject", ZARVO_FIELD(WorktreeID, "WorktreeID", R"(json:"WorktreeID")"));

class WikiProject {
 public:
  // Registers the calls on the project actor's context and exposes the
  // domain "project".
  zarvo::base::Status Register(const wendrel::actor::ContextPtr& ctx);

  // The card's text, empty when there is none.
  std::string Raw(std::string_view id) {
    zarvo::base::Result<quillnest::cards::CardRecord> r = store_.Get(id);
    return r ? r->Raw : std::string();
  }
  std::string Status(std::string_view id) {
    zarvo::base::Result<quillnest::cards::CardRecord> r = store_.Get(id);
    return r ? r->Status : std::string();
  }
  void Put(std::string id, std::string raw) {
    quillnest::cards::CardRecord r;
    r.Title = std::move(id);
    r.Raw = std::move(raw);
    ASSERT_TRUE(store_.Save(r));
  }
  // A task card in `status` with `body` after its front matter.
  void PutTask(std::string id, std::string status, std::string body) {
    Put(id, "---\nid: " + id + "\ntype: task\nstatus: " + status + "\n---\n\n" + body + "\n");
  }
  // What was asked, as "<call> <id>" (the claim adds its statuses).
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Saw(std::string_view call) {
    const std::vector<std::string> all = Calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  void FailMaps(bool fail) {
    std::lock_guard lock(mu_);
    fail_maps_ = fail;
  }
  wendrel::actor::ContextPtr Context() {
    std::lock_guard lock(mu_);
    return ctx_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  bool MapsFail() {
    std::lock_guard lock(mu_);
    return fail_maps_;
  }
  // `raw` with its front matter's status line set to `status`.
  static std::string WithStatus(std::string raw, std::string_view from, std::string_view to) {
    const std::string line = "\nstatus: " + std::string(from) + "\n";
    if (std::size_t at = raw.find(line); at != std::string::npos) {
      raw.replace(at, line.size(), "\nstatus: " + std::string(to) + "\n");
    }
    return raw;
  }

  persist::testing::TempDir dir_;
  quillnest::cards::FSCardStore store_{dir_ / "wiki",
                                     quillnest::cards::FSCardStoreOptions{quillnest::cards::RealCardFileOps(), false}};
  std::mutex mu_;  // guards everything below
  wendrel::actor::ContextPtr ctx_;
  std::vector<std::string> calls_;
  bool fail_maps_ = false;
};

inline zarvo::base::Status WikiProject::Register(const wendrel::actor::ContextPtr& ctx) {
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
                 const std::string raw = "---\nid: " + req.ID + "\ntype: workflow\nstatus: doing\ndestination: " +
                                         req.Destination + "\n---\n\n" + req.Notes + "\n";
                 if (zb::Status st = save(req.ID, raw); !st) return zb::Fail(st.error());
                 domain::WikiCreateMapResp out;
                 out.Card.ID = req.ID;
                 return out;
               });
  MustRegister(ctx, kCallWikiSetMapOwner, [this](PureContextPtr, zs::Any) -> zb::Result<std::string> {
    Add("owner");
    return std::string("{}");
  });
  MustRegister(ctx, kCallWikiListCards, [](PureContextPtr, domain::WikiListCardsReq) { return domain::WikiListCardsResp{}; });
  MustRegister(ctx, kCallWikiFrontier, [](PureContextPtr, domain::WikiFrontierReq) { return domain::WikiFrontierResp{}; });
  MustRegister(ctx, kCallWorkflowCreateWorktree, [this](PureContextPtr, WikiWorktreeReq req) {
    Add("worktree " + req.WorkflowMapID);
    return WikiWorktreeResp{"wt-" + req.WorkflowMapID};
  });
  return ctx->RegisterDomain("project").Expose();
}

}  // namespace quillnest::agent::testing
