// The skills through the running agent: "skill_use" and "skill_mount", the
// skill and default card mounts kept at start-up and on demand, and the
// skill step of a slash command, with a fake workspace and a fake parent
// project serving small skill cards, and the document in a real store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/actor/agent/skills/skills.h"
#include "pkg/actor/agent/skills/skills_wing.h"
#include "pkg/actor/agent/testing/client_call.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/step_fold.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::skills {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;

using agent::testing::kActorID;

// What a wiki serves by id and what it lists are set apart: a test can serve a card it does not
// list, or list "skill:fresh" with no text behind it.
struct Wiki {
  std::map<std::string, std::string> cards;  // id -> raw
  std::vector<domain::DadaVaveListItem> listed;
};

// Held by shared pointer by the container and by the handlers of both fake actors, so it outlives
// whichever goes first. A test changes it under the mutex while the actors run.
struct Fakes {
  std::mutex mu;  // guards everything below
  Wiki workspace, project;
  domain::AgentKindConfig kind;
  std::vector<domain::StepEvent> events;
};

// Sets just the two fields these tests need; an entry without a source keeps the empty string.
domain::DadaVaveListItem Listed(std::string id, std::string source = {}) {
  domain::DadaVaveListItem i;
  i.ID = std::move(id);
  i.Source = std::move(source);
  return i;
}

// The service name picks the wiki once, at registration. Each handler then looks into the fakes
// afresh, so a card added after Spawn is found by the next call. The handlers hold their own
// reference to the fakes.
void RegisterWiki(const wa::ContextPtr& ctx, const std::shared_ptr<Fakes>& f, std::string service) {
  const bool ws = service == "workspace";
  MustRegister(ctx, service + ".wiki_get_card",
               [f, ws](wa::PureContextPtr, domain::WikiGetCardReq req) -> zb::Result<domain::WikiGetCardResp> {
                 std::lock_guard lock(f->mu);
                 const Wiki& w = ws ? f->workspace : f->project;
                 auto it = w.cards.find(req.ID);
                 // An unknown card fails the read instead of giving empty text. The skills take a
                 // failing service as having no card, which is how "nowhere" ends as "not found".
                 if (it == w.cards.end()) return zb::Fail(zb::Error("no such card"));
                 return domain::WikiGetCardResp{it->first, it->second};
               });
  MustRegister(ctx, service + ".wiki_list_cards", [f, ws](wa::PureContextPtr, domain::WikiListCardsReq req) {
    std::lock_guard lock(f->mu);
    domain::WikiListCardsResp resp;
    // The list is handed out for Limit -1 with Flat set; any other request gets an empty answer.
    // If the skills asked in another form, the start-up mounts would be missing and the tests
    // would show it.
    if (req.Limit == -1 && req.Flat) resp.Cards = (ws ? f->workspace : f->project).listed;
    return resp;
  });
}

// Shared by two test calls: "test_synthesize" reads all three fields, while "test_emit" takes a
// step id from Skill and leaves Args unread.
struct SynthReq {
  std::string Turn, Skill, Args;
};
ZARVO_RECORD(SynthReq, "skilltest", ZARVO_FIELD(Turn, "Turn", R"(json:"Turn")"),
             ZARVO_FIELD(Skill, "Skill", R"(json:"Skill")"), ZARVO_FIELD(Args, "Args", R"(json:"Args")"));
struct SynthResp {
  std::string StepID, Error;
};
ZARVO_RECORD(SynthResp, "skilltest", ZARVO_FIELD(StepID, "StepID", R"(json:"StepId")"),
             ZARVO_FIELD(Error, "Error", R"(json:"Error")"));

// The agent with test calls for what the turn start and the chat submit
// call.
class TestAgent final : public Actor {
 public:
  using Actor::Actor;
  // The agent's own start runs first, and its failure ends the start before a test call is
  // registered. The handlers run inside the actor, so they reach the skills with a real call
  // context.
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    if (zb::Status st = Actor::OnStart(ctx); !st) return st;
    // Passes on a sync failure but drops the flag that tells whether anything changed; tests look
    // at the published mounts instead.
    MustRegister(ctx, "test_sync", [this](wa::ContextPtr c) -> zb::Status {
      zb::Result<bool> r = Skills().SyncSkillMounts(c);
      if (!r) return zb::Fail(r.error());
      return {};
    });
    MustRegister(ctx, "test_synthesize", [this](wa::ContextPtr c, SynthReq req) {
      // The coming turn comes from the request and the requesting turn is fixed at "turn-0". As
      // the two differ, a step filed under the wrong one would show in its id and TurnID.
      SynthesizedStep step = Skills().SynthesizeSkillMount(c, req.Turn, "turn-0", req.Skill, req.Args);
      // A failed mount is data here, not a failed call: its text travels beside the step id, and
      // an empty text means the mount succeeded.
      return SynthResp{step.step_id, step.error ? step.error->Text() : std::string()};
    });
    MustRegister(ctx, "test_emit", [this](wa::ContextPtr c, SynthReq req) -> zb::Status {
      // Skill carries the step id and Turn the turn under which the events go out.
      Skills().EmitStepEventsForTurn(c, req.Skill, req.Turn);
      return {};
    });
    return {};
  }
};

// The constructor brings up the app, the fake workspace and a client session, but not the agent.
// This leaves a gap before Spawn in which a test seeds the wikis, writes a document or makes the
// store refuse, so that the agent's start already meets it. The directory is held by reference, so
// the TempDir must be declared before the container.
class Container {
 public:
  explicit Container(const TempDir& dir) : dir_(dir) {
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::vector<wendrel::app::Option>{});
    // A local copy of the pointer lets the handlers capture the fakes themselves rather than the
    // container.
    auto f = fakes_;
    (void)*booted_->app->Spawn(
        Scripted("workspace", std::make_shared<wendrel::app::testing::Journal>(),
                 [f](wa::testing::ScriptedActor& a) {
                   a.on_start = [f](const wa::ContextPtr& ctx) -> zb::Status {
                     if (zb::Status st = ctx->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
                     // Accepts every status update and keeps nothing of it.
                     MustRegister(
                         ctx, kCallWorkspaceAgentStatusUpdate,
                         [](wa::PureContextPtr, domain::WorkspaceAgentStatusUpdateReq) -> zb::Status { return {}; });
                     // Returns a copy taken under the lock, so the caller reads the kind without
                     // holding the fakes' mutex. The default card references have to be seeded
                     // before the agent asks for them at its start.
                     MustRegister(ctx, kCallWorkspaceGetAgentKindConfig,
                                  [f](wa::PureContextPtr, domain::WorkspaceGetAgentKindConfigReq) {
                                    std::lock_guard lock(f->mu);
                                    return f->kind;
                                  });
                     RegisterWiki(ctx, f, "workspace");
                     return {};
                   };
                 }),
        "workspace");
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  // Spawns the agent as the child of a fake project.
  void Spawn() {
    Actor::Config config = agent::testing::AgentConfig(dir_);
    config.clock = clock_;
    // The configured store is wrapped, not replaced: with the flag off, saves still reach the
    // document on disk. The flag is shared by pointer, so Refuse works on an agent that is already
    // running.
    config.store = std::make_shared<persist::testing::RefusingStore>(config.store, refuse_, std::string(kReadOnly));
    // The agent is built in a factory and spawned inside the project's start, both out of reach of
    // this function. These shared slots bring the object and its reference back, and stay valid
    // for the lambdas after Spawn returns.
    auto holder = std::make_shared<std::shared_ptr<TestAgent>>();
    auto ref = std::make_shared<wa::RefPtr>();
    auto f = fakes_;
    wa::Props props([config, holder] {
      auto a = std::make_shared<TestAgent>(config);
      *holder = a;
      return a;
    });
    // The skill sync changes nothing without a planner, so the agent is given one; otherwise the
    // listed skills would not be mounted at start-up.
    props = props.WithRole("system").WithPlanner();
    project_ =
        *booted_->app->Spawn(Scripted("project", std::make_shared<wendrel::app::testing::Journal>(),
                                      [f, props, ref](wa::testing::ScriptedActor& a) {
                                        a.on_start = [f, props, ref](const wa::ContextPtr& ctx) -> zb::Status {
                                          if (zb::Status st = ctx->RegisterDomain(kProjectService).Expose(); !st) {
                                            return st;
                                          }
                                          // Registered before the agent is spawned, because the
                                          // agent reads the project's skill list during its own
                                          // start. In the other order "skill:deploy" could be
                                          // missing from the start-up mounts.
                                          RegisterWiki(ctx, f, "project");
                                          zb::Result<wa::RefPtr> spawned = ctx->Spawn(props, "agent");
                                          // An agent that cannot be spawned fails the project's
                                          // start as well.
                                          if (!spawned) return zb::Fail(spawned.error());
                                          *ref = *spawned;
                                          return {};
                                        };
                                      }),
                             "project");
    // Both slots must be filled before they are copied below. ASSERT_TRUE returns from the
    // enclosing function, which is why Spawn has to return void.
    ASSERT_TRUE(Eventually([&] { return *holder != nullptr && *ref != nullptr; }));
    agent_ = *holder;
    ref_ = *ref;
    // The agent's own start is marked done before this test agent registers
    // its test calls: wait for the whole start, calls registered.
    ASSERT_TRUE(Eventually([&] { return wendrel::app::testing::ActorStarted(booted_->app, ref_->ID()); }));
  }

  // Goes through the client session to the agent's reference, so the tests exercise the registered
  // calls and their payloads instead of calling the methods directly. The reference is set by
  // Spawn, which has to come first.
  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    return agent::testing::ClientCall<Resp>(*booted_->app, session_, ref_, call_id, payload);
  }

  zb::Result<domain::AgentSkillUseResp> Use(std::string skill, std::string args = {}) {
    domain::AgentSkillUseReq req;
    req.SkillID = std::move(skill);
    req.Args = std::move(args);
    return Call<domain::AgentSkillUseResp>(kCallSkillUse, zs::Any(req));
  }
  zb::Result<domain::AgentSkillMountResp> Mount(std::string skill, std::string args = {}) {
    domain::AgentSkillMountReq req;
    req.SkillID = std::move(skill);
    req.Args = std::move(args);
    return Call<domain::AgentSkillMountResp>(kCallSkillMount, zs::Any(req));
  }

  // The mounts as the actor publishes them, by card id: scope, kind and
  // enabled.
  std::map<std::string, std::string> Published() {
    std::map<std::string, std::string> out;
    // Keyed by card id, so two mounts of one card would show as one entry, the later in the list.
    for (const domain::AgentComponentMount& m : agent_->Mounted().Lists()->mounts) {
      // A disabled user mount of a skill reads "user,skill,off"; an enabled one reads
      // "user,skill".
      out[m.CardID] = m.Scope + "," + m.Kind + (m.Enabled ? "" : ",off");
    }
    return out;
  }
  std::string Document() { return agent::testing::ReadFile(agent::testing::DocPath(dir_)); }
  // Meant for use before Spawn, as the agent loads the document when it starts. The directories
  // are made here because no agent has run yet, and the temporary stream is flushed and closed at
  // the end of its statement.
  void WriteDocument(const std::string& json) {
    const fs::path p = agent::testing::DocPath(dir_);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << json;
  }

  Fakes& fakes() { return *fakes_; }
  const std::shared_ptr<TestAgent>& Agent() { return agent_; }
  // Set, the agent's store refuses every save with kReadOnly.
  void Refuse(bool on) { refuse_->store(on); }
  static constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  // The id a card's "projectId" must carry to pass the scope check for this agent. Valid after
  // Spawn, since the project does not exist earlier.
  std::string ProjectID() { return project_->ID().String(); }

 private:
  const TempDir& dir_;
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  std::shared_ptr<std::atomic<bool>> refuse_ = std::make_shared<std::atomic<bool>>(false);
  // Members are destroyed in reverse order, so the agent and the references below are let go
  // before the app, while the fakes, the clock and the refusal flag above outlast it.
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wa::RefPtr session_, project_, ref_;
  std::shared_ptr<TestAgent> agent_;
};

// Puts one skill in each wiki, so a start that mounts both has read both services. Called before
// Spawn, it shapes the start-up mounts.
void Seed(Fakes& f) {
  std::lock_guard lock(f.mu);
  f.kind.Kind = "coder";
  domain::CardRef ref;
  ref.ID = "guide:style";
  f.kind.DefaultCardRefs = {ref};
  // Holds both placeholder forms: with "prod" the body becomes "Deploy prod now (prod)."
  f.project.cards["skill:deploy"] = "---\nname: Deploy\n---\nDeploy ${args} now ($args).";
  f.workspace.cards["skill:lint"] = "---\ndescription: Lint\n---\nLint everything.";
  f.workspace.listed = {Listed("skill:lint")};
  f.project.listed = {Listed("skill:deploy", "project")};
}

TEST(SkillCallsTest, StartUpMountsListedSkillsAndDefaultCardRefs) {
  TempDir dir;
  Container c(dir);
  Seed(c.fakes());
  c.Spawn();
  EXPECT_EQ(c.Published(), (std::map<std::string, std::string>{{"guide:style", "kind-config,card-ref"},
                                                               {"skill:deploy", "kind-config,skill"},
                                                               {"skill:lint", "kind-config,skill"}}));
  for (const domain::AgentComponentMount& m : c.Agent()->Mounted().Lists()->mounts) {
    if (m.CardID == "guide:style") {
      // Default card references get a counted mount id, whereas skill mounts get a 32-character
      // one, checked below.
      EXPECT_EQ(m.MountID, "card-mount-1");
    }
    if (m.CardID == "skill:lint") {
      // The title comes from the card id, "skill:lint" without "skill:"; the card's front matter
      // gives no name.
      EXPECT_EQ(m.Title, "lint");
      EXPECT_EQ(m.MountID.size(), 32u);
      EXPECT_FALSE(m.MountedAt.empty());
      EXPECT_EQ(m.MountedAt.find('.'), std::string::npos) << "whole seconds";
    }
  }
}

// A start whose reconcile with the kind's skills the store refuses to save
// holds no skill mount the store lacks: the reconcile is taken back, to be
// made again by the next start or turn.
TEST(SkillCallsTest, AStartWhoseSkillReconcileTheStoreRefusesMountsNoSkill) {
  TempDir dir;
  Container c(dir);
  Seed(c.fakes());
  // Set before Spawn, because the reconcile under test happens during the start.
  c.Refuse(true);
  c.Spawn();
  // Spawn has waited for the whole start, so the refusal covered the reconcile to its end.
  c.Refuse(false);
  // The default card reference stays although saves are refused: its sync does not save, so there
  // is no failed save to take it back.
  EXPECT_EQ(c.Published(), (std::map<std::string, std::string>{{"guide:style", "kind-config,card-ref"}}));
}

TEST(SkillCallsTest, UseNeedsAMountSubstitutesAndWarnsOnARepeat) {
  TempDir dir;
  Container c(dir);
  Seed(c.fakes());
  c.Spawn();

  auto missing = c.Use("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "agent.skill.use: skillId is required");
  auto unmounted = c.Use("nowhere");
  ASSERT_FALSE(unmounted);
  EXPECT_EQ(unmounted.error().Text(),
            "agent.skill.use: skill \"nowhere\" is not mounted; mount the skill component before using it");

  // No mount call is needed, since "deploy" was mounted at start-up. That mount does not count as
  // a use, so the first use carries no warning.
  auto first = c.Use("deploy", "prod");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Body, "Deploy prod now (prod).");
  EXPECT_EQ(first->SkillID, "deploy");
  EXPECT_EQ(first->Warning, "");
  // A repeated use is not refused: it returns the same body and mount id, and differs by the
  // warning alone.
  auto second = c.Use("deploy", "prod");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Body, first->Body);
  EXPECT_EQ(second->MountID, first->MountID);
  EXPECT_EQ(second->Warning, "agent.skill.use: skill \"deploy\" has already been used in this session");

  auto plain = c.Use("lint");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Body, "Lint everything.");
}

TEST(SkillCallsTest, MountReadsChecksTheProjectAndMountsOnce) {
  TempDir dir;
  Container c(dir);
  Seed(c.fakes());
  c.Spawn();
  {
    // These cards are served but not listed, and they arrive after the start, so no sync has
    // mounted them and each call has to read its card itself.
    std::lock_guard lock(c.fakes().mu);
    c.fakes().project.cards["skill:scoped"] = "---\nprojectId: ffff\n---\nbody";
    // Names the agent's real parent, so this card passes the scope check that "ffff" above fails.
    c.fakes().project.cards["skill:mine"] = "---\nprojectId: " + c.ProjectID() + "\n---\nMine $args";
    c.fakes().workspace.cards["skill:empty"] = "";
  }
  struct Refusal {
    std::string skill, text;
  };
  // One row for each stage: the missing id, the card read, then the project scope. The lookup
  // error quotes the card id "skill:nowhere", while the scope error quotes the bare skill id
  // "scoped".
  const Refusal refusals[] = {
      {"", "agent.skill.mount: skillId is required"},
      {"nowhere", "agent.skill.mount: card lookup failed: card \"skill:nowhere\" not found"},
      {"scoped",
       "agent.skill.mount: skill \"scoped\" is scoped to project \"ffff\" and cannot be injected from this agent"},
  };
  // Taken once before all refusals, so a mount left behind by any of them shows in the comparison
  // after the loop.
  const auto before = c.Published();
  for (const Refusal& r : refusals) {
    auto m = c.Mount(r.skill);
    ASSERT_FALSE(m) << r.skill;
    EXPECT_EQ(m.error().Text(), r.text);
  }
  EXPECT_EQ(c.Published(), before);

  auto mine = c.Mount("mine");
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->Body, "Mine $args") << "empty arguments keep the placeholder";
  EXPECT_EQ(c.Published().at("skill:mine"), "user,skill");
  // The second call finds the existing mount and keeps its id, but the body is built anew with the
  // new arguments: "Mine $args" becomes "Mine x".
  auto again = c.Mount("mine", "x");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->MountID, mine->MountID);
  EXPECT_EQ(again->Body, "Mine x");
  EXPECT_NE(c.Document().find("skill:mine"), std::string::npos) << "the mount is saved";
}

// While the store refuses to save, a new skill mount fails its call with the
// store's error and is taken back; a second try once the store takes saves
// mounts it.
TEST(SkillCallsTest, AMountTheStoreRefusesFailsItsCallAndIsTakenBack) {
  TempDir dir;
  Container c(dir);
  Seed(c.fakes());
  c.Spawn();
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().project.cards["skill:mine"] = "---\nprojectId: " + c.ProjectID() + "\n---\nMine $args";
  }
  const auto before = c.Published();
  c.Refuse(true);
  auto refused = c.Mount("mine", "x");
  // Lifted before the first assertion, so that the second try below meets a store that saves.
  c.Refuse(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixSkillMount, Container::kReadOnly));
  // Equal mounts show that the new mount was taken back from the running agent, not merely left
  // out of the document.
  EXPECT_EQ(c.Published(), before);
  auto mounted = c.Mount("mine", "x");
  ASSERT_TRUE(mounted) << mounted.error().Text();
  EXPECT_EQ(c.Published().at("skill:mine"), "user,skill");
}

// While the store refuses to save, a slash command naming a project skill,
// mounted already or not, fails its message with the store's error and
// leaves no user turn, no skill step and no new mount behind.
TEST(SkillCallsTest, ASkillCommandTheStoreRefusesFailsItsMessageAndLeavesNoTurn) {
  TempDir dir;
  Container c(dir);
  Seed(c.fakes());
  c.Spawn();
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().project.cards["skill:mine"] = "---\nprojectId: " + c.ProjectID() + "\n---\nMine $args";
  }
  // Counts the turns and steps under the session's mutex and returns them by value, so the lock is
  // released before the next call to the agent.
  const auto held = [&] {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    const session::SessionRecord& r = std::as_const(c.Agent()->Session().Record());
    return std::pair(r.Turns().Turns.size(), r.Steps().size());
  };
  // The first command names a skill mounted at start-up, the second one that is not mounted yet.
  // The snapshots are taken anew for each, so a leftover is pinned to the command that made it.
  for (const std::string_view text : {"/deploy prod", "/mine x"}) {
    const auto mounts = c.Published();
    const auto before = held();
    domain::AgentChatSubmitReq req;
    req.Text = std::string(text);
    c.Refuse(true);
    auto got = c.Call<domain::AgentChatSubmitResp>("chat_submit", zs::Any(req));
    c.Refuse(false);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(),
              fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixChatSubmit, Container::kReadOnly))
        << text;
    EXPECT_EQ(held(), before) << text;
    EXPECT_EQ(c.Published(), mounts) << text;
  }
}

TEST(SkillCallsTest, AMountThatIsOnlyDisabledStaysDisabled) {
  TempDir dir;
  Container c(dir);
  Seed(c.fakes());
  // The project lists "skill:deploy" too, so the start-up sync meets a disabled user mount of a
  // card it would otherwise mount.
  c.WriteDocument(R"({"componentMounts":[{"MountID":"m-old","CardID":"skill:deploy","Kind":"skill","Enabled":false,)"
                  R"("Scope":"user","Title":"deploy"}]})");
  c.Spawn();
  auto m = c.Mount("deploy");
  ASSERT_TRUE(m) << m.error().Text();
  // Mounting succeeds with the existing id but does not enable the mount, so the use below is
  // still refused: a use needs an enabled mount.
  EXPECT_EQ(m->MountID, "m-old");
  EXPECT_EQ(c.Published().at("skill:deploy"), "user,skill,off");
  auto use = c.Use("deploy");
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error().Text(),
            "agent.skill.use: skill \"deploy\" is not mounted; mount the skill component before using it");
}

TEST(SkillCallsTest, TheSyncDropsUnlistedKindConfigSkillsAndKeepsUserOnes) {
  TempDir dir;
  Container c(dir);
  Seed(c.fakes());
  c.Spawn();
  // An existing mount keeps its scope even when a user asks for it. "deploy" therefore stays
  // "kind-config", and the sync may remove it once it is unlisted.
  ASSERT_TRUE(c.Mount("deploy"));  // already a kind-config mount: stays one
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().project.cards["skill:own"] = "own";
    c.fakes().project.listed = {};
    // No card text exists for "skill:fresh": the sync mounts from the list and does not need the
    // body.
    c.fakes().workspace.listed = {Listed("skill:fresh")};
  }
  ASSERT_TRUE(c.Mount("own"));
  ASSERT_TRUE(c.Call<zs::Any>("test_sync"));
  // "deploy" and "lint" are gone as unlisted kind-config skills, "fresh" is new, and "own" stays
  // because the sync leaves user mounts alone. The card reference is no skill mount and is
  // untouched.
  EXPECT_EQ(c.Published(), (std::map<std::string, std::string>{{"guide:style", "kind-config,card-ref"},
                                                               {"skill:fresh", "kind-config,skill"},
                                                               {"skill:own", "user,skill"}}));
}

TEST(SkillCallsTest, ASlashCommandLeavesAFinishedToolStep) {
  TempDir dir;
  Container c(dir);
  Seed(c.fakes());
  c.Spawn();
  auto made = c.Call<SynthResp>("test_synthesize", zs::Any(SynthReq{"turn-1", "deploy", "prod"}));
  ASSERT_TRUE(made) << made.error().Text();
  // The number in the id does not count steps: the first step has 001 in its id and 2 as its Seq,
  // and the next step goes on with 003.
  EXPECT_EQ(made->StepID, "turn-1-tool-001");
  EXPECT_EQ(made->Error, "");
  auto failed = c.Call<SynthResp>("test_synthesize", zs::Any(SynthReq{"turn-1", "nowhere", ""}));
  // The call itself succeeds although the mount failed, because a step is recorded in both cases
  // and the failure is reported inside the answer.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->StepID, "turn-1-tool-003");
  EXPECT_EQ(failed->Error, "agent.skill.mount: card lookup failed: card \"skill:nowhere\" not found");

  std::vector<domain::Step> steps;
  {
    // The steps are copied out under the lock, so the checks below run without holding it.
    std::lock_guard lock(c.Agent()->Session().Mutex());
    steps = c.Agent()->Session().Record().Steps().ToVector();
  }
  // Fatal on a mismatch, as the lines below index into the vector.
  ASSERT_EQ(steps.size(), 2u);
  const domain::Step& ok = steps[0];
  EXPECT_EQ(ok.Seq, 2);
  EXPECT_TRUE(ok.Closed);
  EXPECT_EQ(ok.Type, "tool_call");
  EXPECT_EQ(ok.TurnID, "turn-1");
  EXPECT_EQ(ok.Meta, "agent|" + std::string(kActorID) + "|Scout");
  ASSERT_EQ(ok.Content.size(), 2u);
  EXPECT_EQ(ok.Content[0].ToolName, "agent_skill_use");
  // Compared as exact text, so the key order counts as well as the values. The turn is the coming
  // one, not "turn-0".
  EXPECT_EQ(ok.Content[0].Input, R"({"Args":"prod","SkillId":"deploy","TurnId":"turn-1"})");
  EXPECT_EQ(ok.Content[1].Text, "Deploy prod now (prod).");
  // The shared id ties the result block to its tool call block.
  EXPECT_EQ(ok.Content[1].ToolUseID, ok.Content[0].ToolUseID);
  const domain::Step& bad = steps[1];
  EXPECT_TRUE(bad.Content[1].IsError);
  // The step wraps the mount error in "skill mount failed: ", while the error returned to the
  // caller above stays bare.
  EXPECT_EQ(bad.Error, "skill mount failed: agent.skill.mount: card lookup failed: card \"skill:nowhere\" not found");

  // A skill first mounted by a slash command counts as used.
  auto use = c.Use("deploy");
  ASSERT_TRUE(use);
  // "deploy" was already mounted at start-up and no "skill_use" came before this one, so the
  // warning stems from the slash command's step.
  EXPECT_FALSE(use->Warning.empty());
}

}  // namespace
}  // namespace quillnest::agent::skills
