// Tests of the project card reader: raw card texts parsed into compiler
// cards, the front-matter readers, and the single and batch reads through a
// scripted project service, one call each.
#include "pkg/actor/agent/cards/project_cards.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "pkg/actor/agent/cards/remote_read.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/planner_actor.h"
#include "pkg/domain/gen/project_wiki_part5.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::agent::cards {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using Strings = std::vector<std::string>;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;

Strings ToolIDs(const domain::DadaVave& card) {
  Strings out;
  for (const domain::CardToolContribution& t : card.ToolContributions) {
    EXPECT_EQ(t.ID, t.CallableID);
    out.push_back(t.CallableID);
  }
  return out;
}

TEST(ProjectCardFromRawTest, FrontMatterAndIdDecideTypeSourceToolsAndSection) {
  struct Case {
    std::string name, id, raw;
    std::string type, source, body;
    Strings tools;
    std::string section;  // of the one prompt contribution; "-": none
  };
  const Case cases[] = {
      {"skill with inner front matter",
       "x:1",
       "---\ntype: skill\n---\n---\nname: inner\ntools: [secret]\n---\n  Do the thing.  \n",
       "skill",
       "",
       "Do the thing.",
       {},
       "policy"},
      {"prompt id without front matter",
       "prompt:p",
       "You are a tester.",
       "prompt",
       "",
       "You are a tester.",
       {},
       "policy"},
      {"profile tags give the role",
       "prompt:p",
       "tags: [profile, x]\nYou are a tester.",
       "prompt",
       "",
       "tags: [profile, x]\nYou are a tester.",
       {},
       "role"},
      {"quoted flow list",
       "c:1",
       "---\ntools: [alpha, \"beta\"]\nsource: project\n---\nBody",
       "component",
       "project",
       "Body",
       {"alpha", "beta"},
       "policy"},
      {"block list",
       "c:1",
       "---\ntools:\n  - alpha\n\n  - 'beta'\nother: 1\n---\nBody",
       "component",
       "",
       "Body",
       {"alpha", "beta"},
       "policy"},
      {"comma line without brackets",
       "c:1",
       "---\ntools: alpha, beta\n---\n",
       "component",
       "",
       "",
       {"alpha", "beta"},
       "-"},
      {"indented type, first line wins",
       "c:1",
       "---\ndata:\n  type: knowledge\ntype: concept\n---\nB",
       "knowledge",
       "",
       "B",
       {},
       "policy"},
      {"component kind stands in for the type",
       "c:1",
       "---\ncomponentKind: bundle\n---\nB",
       "bundle",
       "",
       "B",
       {},
       "policy"},
      {"no closing fence",
       "c:1",
       "---\ntype: prompt\n  body ",
       "component",
       "",
       "---\ntype: prompt\n  body ",
       {},
       "policy"},
      {"a section with an empty body", "c:1", "---\nsection: task\n---\n   ", "component", "", "", {}, "task"},
      {"a fence inside a value ends the front matter",
       "c:1",
       "---\ntitle: a---b\ntype: concept\n---\nB",
       "component",
       "",
       "b\ntype: concept\n---\nB",
       {},
       "policy"},
  };
  for (const Case& c : cases) {
    const domain::DadaVave card = ProjectCardFromRaw(c.id, c.raw);
    EXPECT_EQ(card.ID, c.id) << c.name;
    EXPECT_EQ(card.Type, c.type) << c.name;
    EXPECT_EQ(card.Source, c.source) << c.name;
    EXPECT_EQ(card.Body, c.body) << c.name;
    EXPECT_EQ(ToolIDs(card), c.tools) << c.name;
    if (c.section == "-") {
      EXPECT_TRUE(card.PromptContributions.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(card.PromptContributions.size(), 1u) << c.name;
    EXPECT_EQ(card.PromptContributions[0].ID, c.id + ":body") << c.name;
    EXPECT_EQ(card.PromptContributions[0].Section, c.section) << c.name;
  }
}

TEST(FrontmatterTest, ValuesAndListsAreTrimmedOfQuotesAndBlanks) {
  EXPECT_EQ(FrontmatterDataValue("a: 1\n  key:  \"v\" \n", "key"), "v");
  EXPECT_EQ(FrontmatterDataValue("keys: no\n", "key"), "");
  EXPECT_EQ(FrontmatterDataStrings("k: ['a', \" b \"]", "k"), (Strings{"a", "b"}));
  EXPECT_EQ(FrontmatterDataStrings("k: [a, b", "k"), (Strings{"a", "b"}));
  EXPECT_EQ(FrontmatterDataStrings("k:\n- a\nnext: 1\n- b", "k"), (Strings{"a"}));
  EXPECT_TRUE(FrontmatterDataStrings("other: 1", "k").empty());
  EXPECT_EQ(NonEmptyStrings({"\" x \"", "''", "y"}), (Strings{"x", "y"}));
}

// A project service answering the batch read from a table of raw texts.
struct Project {
  std::mutex mu;  // guards both members
  std::map<std::string, std::string> raw;
  std::vector<Strings> calls;
  bool fail = false;
};

class ProjectReadTest : public ::testing::Test {
 protected:
  ProjectReadTest() {
    auto p = project_;
    auto spawned = booted_.app->Spawn(
        Scripted("project", std::make_shared<wendrel::app::testing::Journal>(),
                 [p](wa::testing::ScriptedActor& a) {
                   a.on_start = [p](const wa::ContextPtr& ctx) -> zb::Status {
                     if (zb::Status st = ctx->RegisterDomain(kProjectService).Expose(); !st) return st;
                     MustRegister(ctx, kCallWikiGetCardsBatch,
                                  [p](wa::PureContextPtr,
                                      domain::WikiGetCardsBatchReq req) -> zb::Result<domain::WikiGetCardsBatchResp> {
                                    std::lock_guard lock(p->mu);
                                    p->calls.push_back(req.Ids);
                                    if (p->fail) return zb::Fail(zb::Error("project: down"));
                                    domain::WikiGetCardsBatchResp resp;
                                    for (const std::string& id : req.Ids) {
                                      domain::WikiCardRaw card;
                                      card.ID = id;
                                      auto it = p->raw.find(id);
                                      card.Found = it != p->raw.end();
                                      if (card.Found) card.Raw = it->second;
                                      resp.Cards.push_back(std::move(card));
                                    }
                                    return resp;
                                  });
                     return {};
                   };
                 }),
        "project");
    EXPECT_TRUE(spawned);
    ctx_ = agent::testing::SpawnPlannerActor(booted_, "caller");
  }

  std::vector<Strings> Calls() {
    std::lock_guard lock(project_->mu);
    return project_->calls;
  }

  wendrel::app::testing::Booted booted_{std::vector<wendrel::app::Option>{}};
  std::shared_ptr<Project> project_ = std::make_shared<Project>();
  wa::ContextPtr ctx_;
};

TEST_F(ProjectReadTest, ASingleOrBatchReadIsOneBatchCall) {
  {
    std::lock_guard lock(project_->mu);
    project_->raw = {{"c:a", "---\ntools: [x]\n---\nA"}, {"c:blank", " \n\t "}, {"c:b", "B"}};
  }
  std::shared_ptr<agentkit::cardcompiler::CardStore> store = ProjectCardStore(ctx_);
  ASSERT_TRUE(store);
  std::optional<domain::DadaVave> one = store->GetCard("c:a");
  ASSERT_TRUE(one);
  EXPECT_EQ(ToolIDs(*one), Strings{"x"});
  EXPECT_FALSE(store->GetCard("c:blank")) << "a whitespace-only text makes no card";
  EXPECT_FALSE(store->GetCard("")) << "an empty id asks nothing";

  auto* batch = dynamic_cast<agentkit::cardcompiler::BatchCardStore*>(store.get());
  ASSERT_NE(batch, nullptr);
  const std::map<std::string, domain::DadaVave> many = batch->GetCards({"c:a", "c:b", "c:blank", "c:missing"});
  EXPECT_EQ(many.size(), 2u);
  EXPECT_EQ(many.at("c:b").Body, "B");
  EXPECT_EQ(Calls(), (std::vector<Strings>{{"c:a"}, {"c:blank"}, {"c:a", "c:b", "c:blank", "c:missing"}}));
}

TEST_F(ProjectReadTest, AFailedReadGivesNoMapAndNoServiceGivesNoStore) {
  {
    std::lock_guard lock(project_->mu);
    project_->fail = true;
  }
  std::shared_ptr<const ProjectCardReader> reader = NewProjectCardReader(ctx_);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->GetProjectCards({"c:a"}));
  EXPECT_FALSE(reader->GetProjectCard("c:a"));

  EXPECT_FALSE(NewProjectCardReader(nullptr));
  EXPECT_FALSE(ProjectCardStore(std::make_shared<session::testing::RecordingContext>())) << "no planner, no service";
  ProjectCardReader absent(nullptr, nullptr);
  EXPECT_FALSE(absent.GetProjectCard("c:a"));
  EXPECT_FALSE(absent.GetProjectCards({"c:a"}));
}

TEST_F(ProjectReadTest, AReadNotAnsweredWithinFifteenSecondsFindsNothing) {
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  auto gate = std::make_shared<wendrel::concurrency::testing::Gate>();
  gate->Close();
  // A second service that holds its answer at the gate.
  auto held = booted_.app->Spawn(Scripted("slowproject", std::make_shared<wendrel::app::testing::Journal>(),
                                          [gate](wa::testing::ScriptedActor& a) {
                                            a.on_start = [gate](const wa::ContextPtr& ctx) -> zb::Status {
                                              MustRegister(ctx, kCallWikiGetCardsBatch,
                                                           [gate](wa::PureContextPtr, domain::WikiGetCardsBatchReq) {
                                                             gate->Pass();
                                                             return domain::WikiGetCardsBatchResp{};
                                                           });
                                              return {};
                                            };
                                          }),
                                 "slowproject");
  ASSERT_TRUE(held);
  std::future<std::optional<domain::WikiGetCardsBatchResp>> done = std::async(std::launch::async, [&] {
    return CallAndDecode<domain::WikiGetCardsBatchResp>(ctx_, ctx_->Planner(), *held, kCallWikiGetCardsBatch,
                                                        zarvo::schema::Any(domain::WikiGetCardsBatchReq{}), clock);
  });
  gate->AwaitEntered(1);
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(kReadDeadline);
  EXPECT_FALSE(done.get());
  gate->Open();
}

}  // namespace
}  // namespace quillnest::agent::cards
