// What a turn is told, through the running agent: a fake workspace (kind
// configuration, system wiki cards, agent list) and a fake parent project
// (roots, and "project.read" serving files of a real temporary folder), on
// a fake clock; the prompt caches and the caller-specific instructions on
// their own.
#include "pkg/actor/agent/context/prompt_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_components.h"
#include "pkg/actor/agent/context/replies.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/domain/gen/agent_component.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_component.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part5.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/actor/testing/nice_context.h"

namespace quillnest::agent::context {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using testing::TestAgent;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::MustRegister;

// Scripted answers and call counters shared by the test body and the handlers of the two fake
// actors. The handlers read these members when a call arrives, so a test can change an answer
// after the agent has started. The project folder is set once, in the container's constructor
// before the first actor is spawned, and stays the same after that.
struct Fakes {
  std::mutex mu;  // guards every member
  // While unset, the workspace answers the kind configuration call with an error, not with an
  // empty configuration.
  std::optional<domain::AgentKindConfig> kind_config;
  // Counts failed asks too, since the handler adds one before it looks at the configuration.
  int kind_asks = 0;
  std::map<std::string, std::string> wiki;  // card id -> raw text
  std::map<std::string, int> wiki_asks;
  std::vector<domain::AgentRef> agents;  // workspace.list_agents
  fs::path project_dir;
  // When false, "project.info" still succeeds but lists no roots, which is a different answer from
  // a failing call.
  bool with_roots = true;
  std::map<std::string, domain::ComponentDescriptor> components;  // project.component_get
  // An id with no entry here is returned in the batch with an empty text and a false flag, so one
  // unknown card does not fail the batch for the others.
  std::map<std::string, std::string> project_cards;               // project.wiki_get_cards_batch
  // Counts batch calls, not card ids: one call for two cards adds 1.
  int batch_reads = 0;
};

// Runs a real agent between two scripted actors. The constructor starts the workspace and a client
// session, and Spawn starts the project, which spawns the agent as its child. Tests put their kind
// configuration, cards and files in place between those two steps, so that the agent's start-up
// already finds them.
class PromptContainer {
 public:
  PromptContainer() {
    fakes_->project_dir = dir_.path() + "/project";
    fs::create_directories(fakes_->project_dir);
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::vector<wendrel::app::Option>{});
    // The handlers capture this copy by value, so the fakes stay alive as long as the actors'
    // closures do, whatever the order in which the container is torn down.
    auto f = fakes_;
    workspace_ = *booted_->app->Spawn(
        wendrel::app::testing::Scripted(
            "workspace", std::make_shared<wendrel::app::testing::Journal>(),
            [f](wa::testing::ScriptedActor& a) {
              a.on_start = [f](const wa::ContextPtr& ctx) -> zb::Status {
                if (zb::Status st = ctx->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
                // The agent's status reports are accepted and dropped, as no test here looks at
                // them.
                MustRegister(
                    ctx, kCallWorkspaceAgentStatusUpdate,
                    [](wa::PureContextPtr, domain::WorkspaceAgentStatusUpdateReq) -> zb::Status { return {}; });
                MustRegister(ctx, kCallWorkspaceGetAgentKindConfig,
                             [f](wa::PureContextPtr,
                                 domain::WorkspaceGetAgentKindConfigReq) -> zb::Result<domain::AgentKindConfig> {
                               std::lock_guard lock(f->mu);
                               ++f->kind_asks;
                               if (!f->kind_config) return zb::Fail(zb::Error("unknown agent kind"));
                               return *f->kind_config;
                             });
                MustRegister(ctx, kCallWorkspaceListAgents, [f](wa::PureContextPtr, domain::WorkspaceListAgentsReq) {
                  std::lock_guard lock(f->mu);
                  return domain::AgentRefListResp{f->agents};
                });
                MustRegister(
                    ctx, kCallWorkspaceWikiGetCard,
                    [f](wa::PureContextPtr, domain::WikiGetCardReq req) -> zb::Result<domain::WikiGetCardResp> {
                      std::lock_guard lock(f->mu);
                      // Counted before the lookup, so a read of a missing card is counted as well.
                      ++f->wiki_asks[req.ID];
                      auto it = f->wiki.find(req.ID);
                      if (it == f->wiki.end()) return zb::Fail(zb::Error("card not found"));
                      return domain::WikiGetCardResp{req.ID, it->second};
                    });
                return {};
              };
            }),
        "workspace");
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  // Spawns the agent (kind "coder") as the child of the fake project.
  void Spawn() {
    // The agent's store and its data folder share the ".actors" directory, which lies beside the
    // project folder and not inside it, so what the agent saves does not show up among the project
    // files that "project.read" serves.
    Actor::Config cfg;
    cfg.identity = session::Identity{std::string(testing::kAgentID), "Scout", "coder", false};
    cfg.workspace_id = "ws-1";
    persist::PersistConfig pc;
    pc.DataDir = dir_.path() + "/.actors";
    pc.Prefix = std::string(session::kAgentStorePrefix);
    cfg.store = *persist::New(pc);
    cfg.actor_data_dir = dir_.path() + "/.actors";
    cfg.clock = clock_;
    auto holder = std::make_shared<std::shared_ptr<TestAgent>>();
    auto ref = std::make_shared<wa::RefPtr>();
    wa::Props props([cfg, holder] {
      auto a = std::make_shared<TestAgent>(cfg);
      *holder = a;
      return a;
    });
    // Set before the props are captured by the project's start-up closure below, because the
    // closure works on its own copy.
    props = props.WithRole("system").WithPlanner();
    auto f = fakes_;
    project_ = *booted_->app->Spawn(
        wendrel::app::testing::Scripted(
            "project", std::make_shared<wendrel::app::testing::Journal>(),
            [f, props, ref](wa::testing::ScriptedActor& a) {
              a.on_start = [f, props, ref](const wa::ContextPtr& ctx) -> zb::Status {
                // The card reader finds the project by its service name.
                if (zb::Status st = ctx->RegisterDomain("project").Expose(); !st) return st;
                MustRegister(ctx, kCallProjectInfo, [f](wa::PureContextPtr) {
                  std::lock_guard lock(f->mu);
                  domain::ProjectInfoResp resp;
                  // The order matters: the first root counts as the primary one, so "main" gives
                  // the project root and the shell directory that the tests expect, while "docs"
                  // is only listed.
                  if (f->with_roots) resp.Roots = {{"main", f->project_dir.string()}, {"docs", "/srv/docs"}};
                  return resp;
                });
                MustRegister(
                    ctx, kCallProjectRead,
                    [f](wa::PureContextPtr, domain::FileSystemReadReq req) -> zb::Result<domain::FileSystemReadResp> {
                      fs::path path;
                      {
                        // The lock covers only the read of the shared folder path. The file is
                        // opened after it is released, so disk work does not hold up the other
                        // handlers.
                        std::lock_guard lock(f->mu);
                        path = f->project_dir / req.Path;
                      }
                      std::ifstream in(path);
                      // With neither guide file present, every guide read ends here, and the
                      // environment text is then expected to have no guide part at all.
                      if (!in) return zb::Fail(zb::Error("[warning] file not found: " + req.Path));
                      std::stringstream s;
                      s << in.rdbuf();
                      domain::FileSystemReadResp resp;
                      resp.Content = s.str();
                      return resp;
                    });
                MustRegister(ctx, "project.component_get",
                             [f](wa::PureContextPtr,
                                 domain::ProjectComponentGetReq req) -> zb::Result<domain::ProjectComponentGetResp> {
                               std::lock_guard lock(f->mu);
                               auto it = f->components.find(req.CardID);
                               // Mounting looks up a card's descriptor by id, so a test that
                               // mounts a project card has to enter it in the components map
                               // first.
                               if (it == f->components.end()) return zb::Fail(zb::Error("component card not found"));
                               return domain::ProjectComponentGetResp{it->second};
                             });
                MustRegister(
                    ctx, "project.wiki_get_cards_batch", [f](wa::PureContextPtr, domain::WikiGetCardsBatchReq req) {
                      std::lock_guard lock(f->mu);
                      ++f->batch_reads;
                      domain::WikiGetCardsBatchResp resp;
                      for (const std::string& id : req.Ids) {
                        auto it = f->project_cards.find(id);
                        resp.Cards.push_back(it == f->project_cards.end() ? domain::WikiCardRaw{id, "", false}
                                                                          : domain::WikiCardRaw{id, it->second, true});
                      }
                      return resp;
                    });
                // Spawned from the project's own context, which makes the project the agent's
                // parent. This is how the agent's "project.info" and "project.read" calls reach
                // the handlers registered above. A failed spawn also fails the project's start.
                zb::Result<wa::RefPtr> spawned = ctx->Spawn(props, "agent");
                if (!spawned) return zb::Fail(spawned.error());
                *ref = *spawned;
                return {};
              };
            }),
        "project");
    ASSERT_TRUE(Eventually([&] { return *holder != nullptr && *ref != nullptr; }));
    agent_ = *holder;
    ref_ = *ref;
    // Started as a whole: the test agent registers its own calls after the
    // agent's start-up has given its signal.
    ASSERT_TRUE(Eventually([&] { return wendrel::app::testing::ActorStarted(booted_->app, ref_->ID()); }));
    // A refresh set off by the start-up makes workspace and project calls of its own. Waiting for
    // it here keeps those calls from landing in a counter after a test has noted its value.
    agent_->Run().Request().Prompts().WaitRefreshIdle();
  }

  // Runs `body` on the agent's owner queue.
  void Run(const std::function<void(const wa::ContextPtr&)>& body) {
    // Run blocks until the call has finished, so a body may capture the test's locals by reference
    // and the test can read the results as soon as Run returns.
    agent_->SetBody(body);
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(session_, ref_, testing::kCallTestRun, zs::Any(testing::NoArgs{}))
            ->Final(wc::Background());
    // An end-of-stream error counts as success here, since the body produces no value to return as
    // a final reply.
    ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  }

  // Sends a call as the client session and decodes the reply by way of JSON. A failed call or an
  // unreadable reply is recorded as a test failure and the method still returns a record,
  // default-made when the call failed. It uses EXPECT and not ASSERT because ASSERT cannot be used
  // in a function that returns a value.
  template <class Resp>
  Resp Call(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(session_, ref_, call_id, payload)->Final(wc::Background());
    EXPECT_TRUE(v) << v.error().Text();
    if (!v) return Resp{};
    // A reply can arrive as bytes that already hold JSON, or as a typed value that has to be
    // marshalled first. Both forms end in the same decoding step.
    const zs::Bytes* bytes = v->Get<zs::Bytes>();
    const std::string json = bytes ? bytes->str() : *zarvo::transport::MarshalJSON(*v);
    Resp out{};
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
    return out;
  }

  void WriteProjectFile(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the method returns. An existing file of that name is overwritten.
    std::ofstream(fakes_->project_dir / name) << text;
  }

  Fakes& fakes() { return *fakes_; }
  const std::shared_ptr<TestAgent>& Agent() const { return agent_; }
  wc::testing::FakeClock& Clock() { return *clock_; }

 private:
  // Members are destroyed in reverse order, so this folder, declared first, is removed last, after
  // the booted application and its actors are gone.
  TempDir dir_;
  // The same clock goes into the agent's configuration, so the date in the environment text can be
  // worked out by the test.
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wa::RefPtr workspace_, session_, project_, ref_;
  std::shared_ptr<TestAgent> agent_;
};

// The entries are given as OS, then Arch, while the expected environment text reads Arch, Current
// date, OS. A configuration already in the expected order would not show that the lines are put in
// order by name.
domain::AgentKindConfig CoderKind() {
  domain::AgentKindConfig k;
  k.Kind = "coder";
  k.EnvironmentContext = {{"OS", "linux"}, {"Arch", "x86_64"}};
  return k;
}

TEST(PromptContextTest, TheStaticEnvironmentNamesRootsAndTheProjectGuide) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want_guide;  // empty: no guide part
  };
  // AGENTS.md wins when both files have text, and its surrounding white space is trimmed: "\n
  // agents guide \n" becomes "agents guide". A file of nothing but white space counts as absent,
  // so the second case falls through to CLAUDE.md.
  const std::vector<Case> cases = {
      {"both guides",
       {{"AGENTS.md", "\n agents guide \n"}, {"CLAUDE.md", "claude guide"}},
       "Project Guide (AGENTS.md):\nagents guide"},
      {"blank AGENTS.md",
       {{"AGENTS.md", " \n\t\n"}, {"CLAUDE.md", "claude guide\n"}},
       "Project Guide (CLAUDE.md):\nclaude guide"},
      {"no guide", {}, ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh container, so neither files nor cached values from one case can reach
    // the next.
    PromptContainer box;
    {
      std::lock_guard lock(box.fakes().mu);
      box.fakes().kind_config = CoderKind();
    }
    for (const auto& [name, text] : c.files) box.WriteProjectFile(name, text);
    box.Spawn();
    std::string env;
    box.Run([&](const wa::ContextPtr& ctx) {
      env = ResolveStaticEnvironment(ctx, box.Agent()->Run().Request().PromptContext(ctx));
    });
    // Taken from the fake clock through the same date function, so the expected text does not
    // depend on the day or the time zone of the test run.
    const std::string date = LocalDate(box.Clock().Now().UnixSeconds());
    std::string want = "Environment:\nArch: x86_64\nCurrent date: " + date + "\nOS: linux\n\n" +
                       "Project roots:\n  - main (primary, default): " + box.fakes().project_dir.string() +
                       "\n  - docs: /srv/docs\n\nExecution environment:\n  - Agent shell/working directory: " +
                       box.fakes().project_dir.string() +
                       "\n\nPath rules:\n  - Relative paths resolve against the primary root.\n"
                       "  - Absolute paths can access any root.";
    // The guide is set off by one blank line. Without a guide the text has to end at the path
    // rules, with no trailing separator.
    if (!c.want_guide.empty()) want += "\n\n" + c.want_guide;
    EXPECT_EQ(env, want) << c.name;
  }
}

TEST(PromptContextTest, TheProjectRootIsCachedAfterASuccessfulInfo) {
  PromptContainer box;
  box.Spawn();
  std::string root, again;
  box.Run([&](const wa::ContextPtr& ctx) {
    root = ResolveProjectRoot(ctx, box.Agent()->Run().Request().PromptContext(ctx));
    // Locked only after the root has been resolved. That call can wait for the "project.info"
    // handler, which takes this same mutex, so holding it earlier would block the handler and the
    // call with it.
    std::lock_guard lock(box.fakes().mu);
    box.fakes().with_roots = false;
  });
  box.Run([&](const wa::ContextPtr& ctx) {
    again = ResolveProjectRoot(ctx, box.Agent()->Run().Request().PromptContext(ctx));
  });
  EXPECT_EQ(root, box.fakes().project_dir.string());
  // The project now reports no roots, so a second ask would have given an empty string. Getting
  // the old path back shows that the cache answered.
  EXPECT_EQ(again, root);
}

TEST(PromptContextTest, AnUnknownKindGetsEmptyInstructionsAndIsAskedAgain) {
  PromptContainer box;
  box.Spawn();
  int before = 0;
  {
    std::lock_guard lock(box.fakes().mu);
    // Noted after Spawn, because the start-up may ask for the kind as well. Only the difference
    // from this value is checked.
    before = box.fakes().kind_asks;
  }
  domain::CompiledInstructions first, second;
  box.Run([&](const wa::ContextPtr& ctx) {
    first = ResolveInstructions(ctx, box.Agent()->Run().Request().PromptContext(ctx));
    second = ResolveInstructions(ctx, box.Agent()->Run().Request().PromptContext(ctx));
  });
  EXPECT_TRUE(first.Base.empty() && first.Resolved.empty());
  EXPECT_TRUE(second.Base.empty() && second.Resolved.empty());
  std::lock_guard lock(box.fakes().mu);
  // Two resolutions must cost two asks. Had the first empty answer been cached, the count would
  // have risen by only 1.
  EXPECT_EQ(box.fakes().kind_asks, before + 2);
}

// The kind's role prompt and fragments from the system wiki: first in the
// component snapshot, compiled into the instructions and the views.
TEST(PromptContextTest, ConfiguredPromptComponentsLeadTheSnapshotAndReachTheViews) {
  PromptContainer box;
  {
    std::lock_guard lock(box.fakes().mu);
    domain::AgentKindConfig k = CoderKind();
    k.RolePromptRef = domain::PromptRef{"profile", "project.coder", ""};
    // The same card is named twice with different placements and must give two contributions,
    // while "missing" has no wiki text and must be skipped without upsetting the rest. The
    // snapshot therefore holds the profile, the leading fragment and the trailing fragment at
    // indices 0, 1 and 2.
    k.SystemFragmentRefs = {domain::PromptRef{"fragment", "safety", "leading"},
                            domain::PromptRef{"fragment", "missing", ""},
                            domain::PromptRef{"fragment", "safety", "trailing"}};
    box.fakes().kind_config = k;
    // The header between the dashes is cut from the prompt text. Its priority is overridden for a
    // role prompt, so this 5 must come out as -1000, while the fragment below keeps its 3.
    box.fakes().wiki["prompt:profile:project.coder"] = "---\npriority: 5\n---\nYou write code.\n";
    box.fakes().wiki["prompt:fragment:safety"] = "---\npriority: 3\n---\nBe careful.";
  }
  box.Spawn();
  const domain::AgentComponentSnapshot snap =
      box.Call<domain::AgentComponentSnapshotResp>(components::kCallComponentSnapshot,
                                                   zs::Any(domain::AgentComponentSnapshotReq{}))
          .Snapshot;
  // At least three, not exactly three, because other components may add prompts of their own. The
  // configured ones still have to come first.
  ASSERT_GE(snap.Prompts.size(), 3u);
  EXPECT_EQ(snap.Prompts[0].ID, "prompt:profile:project.coder:role:project.coder");
  EXPECT_EQ(snap.Prompts[0].CardID, "prompt:profile:project.coder");
  EXPECT_EQ(snap.Prompts[0].Title, "project.coder");
  EXPECT_EQ(snap.Prompts[0].Text, "You write code.");
  EXPECT_EQ(snap.Prompts[0].Placement, "role");
  EXPECT_EQ(snap.Prompts[0].Priority, -1000);
  EXPECT_EQ(snap.Prompts[1].ID, "prompt:fragment:safety:fragment:safety");
  EXPECT_EQ(snap.Prompts[1].Placement, "leading");
  EXPECT_EQ(snap.Prompts[1].Priority, 3);
  EXPECT_EQ(snap.Prompts[2].Placement, "trailing");
  {
    // One read per card id and computation, however often it is named.
    std::lock_guard lock(box.fakes().mu);
    // The number of snapshot computations is not fixed, so the two counts are compared with each
    // other. After three computations both are 3. Reading once per reference would give 6 for the
    // fragment, which is named twice, against 3 for the profile.
    EXPECT_EQ(box.fakes().wiki_asks["prompt:fragment:safety"], box.fakes().wiki_asks["prompt:profile:project.coder"]);
  }

  const domain::PromptArtifact artifact = box.Call<domain::PromptArtifact>(kCallPromptArtifact);
  const domain::PromptArtifact compiled = box.Call<domain::PromptArtifact>(kCallCompiledPrompt);
  ASSERT_GE(artifact.Fragments.size(), 2u);
  EXPECT_EQ(artifact.Fragments[0].Name, "System Block #1");
  // The leading fragment comes before the role prompt here, although the snapshot lists the role
  // prompt first: compiling orders the texts by placement.
  EXPECT_EQ(artifact.Fragments[0].Content, "Be careful.");
  EXPECT_EQ(artifact.Fragments[1].Name, "System Block #2");
  EXPECT_EQ(artifact.Fragments[1].Content, "You write code.");
  bool environment = false;
  int marks = 0;
  for (const domain::PromptFragment& f : artifact.Fragments) {
    environment = environment || f.Content.starts_with("Environment:\nArch: x86_64");
    // Adds up the fragments that end in the cache mark, so the check below fails both when the
    // mark is lost and when it is repeated.
    marks += f.Content.ends_with("\n[cache_control: ephemeral]") ? 1 : 0;
  }
  EXPECT_TRUE(environment);
  EXPECT_EQ(marks, 1);
  ASSERT_GE(compiled.Fragments.size(), 2u);
  EXPECT_EQ(compiled.Fragments[0].Name, "System instructions");
  // The compiled prompt joins the base instructions into one fragment with a blank line between
  // them, where the artifact shows each as a system block of its own.
  EXPECT_EQ(compiled.Fragments[0].Content, "Be careful.\n\nYou write code.");
  EXPECT_EQ(compiled.Fragments[1].Name, "Resolved instructions");

  // The system prompt of the next request: the same texts, one cache mark.
  NextPrompt next;
  box.Run([&](const wa::ContextPtr& ctx) {
    next = AssembleNextPrompt(ctx, box.Agent()->Run().Request().PromptContext(ctx));
  });
  ASSERT_GE(next.system_blocks.size(), 3u);
  EXPECT_TRUE(next.system.starts_with("Be careful.\n\nYou write code.\n\n"));
  // Only the last block may carry the cache mark. The bound is written as i + 1 < size because
  // size() - 1 on an unsigned zero would wrap round to a huge number.
  for (std::size_t i = 0; i + 1 < next.system_blocks.size(); ++i) EXPECT_EQ(next.system_blocks[i].CacheControl, "");
  EXPECT_EQ(next.system_blocks.back().CacheControl, "ephemeral");
}

// A mounted project card is read from the project, all candidates in one
// batch per compile, and replaces the snapshot's version of it.
TEST(PromptContextTest, MountedProjectCardsAreReadInOneBatchAndReplaceTheSnapshots) {
  PromptContainer box;
  {
    std::lock_guard lock(box.fakes().mu);
    box.fakes().kind_config = CoderKind();
    for (std::string id : {"proj:guide", "proj:notes"}) {
      domain::ComponentDescriptor d;
      d.Ref.CardID = id;
      d.Ref.Kind = "prompt";
      domain::ComponentPromptContribution p;
      p.ID = id + ":body";
      p.CardID = id;
      // Both cards get a snapshot text, but only "proj:guide" gets a project text below. One
      // compile thus covers both outcomes: the guide's text is replaced, and the notes keep the
      // snapshot text.
      p.Text = "snapshot text of " + id;
      p.Placement = "task";
      d.Prompts.push_back(p);
      box.fakes().components[id] = d;
    }
    box.fakes().project_cards["proj:guide"] = "---\ntype: prompt\n---\nThe project's own guide.";
  }
  box.Spawn();
  for (std::string id : {"proj:guide", "proj:notes"}) {
    domain::AgentComponentMountReq req;
    req.CardID = id;
    req.Enabled = true;
    (void)box.Call<domain::AgentComponentMountResp>(components::kCallComponentMount, zs::Any(req));
  }
  // Mounting changes the components and may set off a refresh, which compiles and reads a batch
  // itself. It has to be over before the counter is noted.
  box.Agent()->Run().Request().Prompts().WaitRefreshIdle();
  int before = 0;
  {
    std::lock_guard lock(box.fakes().mu);
    before = box.fakes().batch_reads;
  }
  domain::CompiledInstructions got;
  box.Run([&](const wa::ContextPtr& ctx) {
    const PromptHost host = box.Agent()->Run().Request().PromptContext(ctx);
    // Compiles directly instead of going through ResolveInstructions, whose cache could answer
    // without reading any card. The temporary snapshot lives until the end of this statement, and
    // so through the whole compile that refers to it.
    got = CompileTurnInstructions(ctx, host, host.port->Snapshot(ctx));
  });
  // The two lists are searched as one, since the test is about which version of a card is used and
  // not about where it is placed.
  std::vector<std::string> texts = got.Base;
  texts.insert(texts.end(), got.Resolved.begin(), got.Resolved.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "The project's own guide."), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "snapshot text of proj:guide"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "snapshot text of proj:notes"), texts.end());
  std::lock_guard lock(box.fakes().mu);
  // Two mounted cards and one more batch. Reading card by card would have added 2.
  EXPECT_EQ(box.fakes().batch_reads, before + 1);
}

// The mounted chat peer and browser window as the last hot block, and in
// the views.
TEST(PromptContextTest, MountedPeersAndBrowserWindowsFormTheConversableBlock) {
  PromptContainer box;
  {
    std::lock_guard lock(box.fakes().mu);
    box.fakes().kind_config = CoderKind();
    domain::AgentRef peer;
    peer.ID = "a-1";
    // The mounted card names the peer by this actor id, while the rendered line shows the agent id
    // "a-1". Keeping the two different shows that the peer is matched by one and displayed by the
    // other.
    peer.ActorID = "act-1";
    peer.DisplayName = "Writer";
    peer.AgentKind = "writer";
    peer.ProjectName = "docs";
    peer.LoadState = "loaded";
    peer.Status = "idle";
    box.fakes().agents = {peer};
  }
  box.Spawn();
  // The browser window is mounted first but has to appear after the agents, so the order of the
  // sections does not follow the order of mounting.
  for (std::string id : {"browser-chat:win-1", "agent-chat:act-1"}) {
    domain::AgentComponentMountReq req;
    req.CardID = id;
    req.Enabled = true;
    (void)box.Call<domain::AgentComponentMountResp>(components::kCallComponentMount, zs::Any(req));
  }
  std::vector<domain::ContentBlock> hot;
  box.Run([&](const wa::ContextPtr& ctx) {
    hot = ResolveFullHotContext(ctx, box.Agent()->Run().Request().PromptContext(ctx));
  });
  // Peers and browser windows share a single block, and with no goal, workflow, board or memory
  // content there is no other.
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_TRUE(hot[0].Text.starts_with("## Conversable Agents\n")) << hot[0].Text;
  EXPECT_NE(
      hot[0].Text.find("- Writer (id: a-1, kind: writer, project: docs, status: idle)\n\n\n## Mounted Browser Windows"),
      std::string::npos)
      << hot[0].Text;
  EXPECT_TRUE(hot[0].Text.ends_with("- win-1 (Config.InstanceID = \"win-1\")\n")) << hot[0].Text;

  // The views are served from what the last refresh published, so the refresh that followed the
  // mounts must be over before the compiled prompt is read.
  box.Agent()->Run().Request().Prompts().WaitRefreshIdle();
  const domain::PromptArtifact compiled = box.Call<domain::PromptArtifact>(kCallCompiledPrompt);
  bool shown = false;
  for (const domain::PromptFragment& f : compiled.Fragments)
    shown = shown || (f.Name == "Hot context" && f.Content == hot[0].Text);
  EXPECT_TRUE(shown);
}

TEST(PromptContextTest, TheMemoryModeLeavesOutTheRolePrompt) {
  PromptContainer box;
  {
    std::lock_guard lock(box.fakes().mu);
    domain::AgentKindConfig k = CoderKind();
    k.RolePromptRef = domain::PromptRef{"profile", "project.coder", ""};
    box.fakes().kind_config = k;
    box.fakes().wiki["prompt:profile:project.coder"] = "You write code.";
  }
  box.Spawn();
  domain::AgentComponentMountReq req;
  req.CardID = std::string(components::kMemoryModeCard);
  req.Enabled = true;
  (void)box.Call<domain::AgentComponentMountResp>(components::kCallComponentMount, zs::Any(req));
  const domain::AgentComponentSnapshot snap =
      box.Call<domain::AgentComponentSnapshotResp>(components::kCallComponentSnapshot,
                                                   zs::Any(domain::AgentComponentSnapshotReq{}))
          .Snapshot;
  // Checked first, so that a mount that did not take shows up as such and not as a stray role
  // prompt in the loop below.
  ASSERT_TRUE(std::any_of(snap.Mounts.begin(), snap.Mounts.end(), [](const domain::AgentComponentMount& m) {
    return m.CardID == components::kMemoryModeCard && m.Enabled;
  }));
  for (const domain::ComponentPromptContribution& p : snap.Prompts) EXPECT_NE(p.Placement, "role") << p.ID;
}

// Makes a closed step of one text block. The tests append such steps straight to the session
// record, with no model turn behind them.
domain::Step TextStep(std::string id, std::string role, std::string text) {
  domain::Step s;
  s.ID = std::move(id);
  s.Role = std::move(role);
  s.Type = "text";
  s.TurnID = "turn-1";
  s.Closed = true;
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  s.Content.push_back(b);
  return s;
}

// Steps the summaries cover show as messages in the artifact and as the
// summary in the compiled prompt.
TEST(PromptContextViewsTest, CoveredStepsShowAsMessagesInTheArtifactAndAsTheSummaryInTheCompiledPrompt) {
  PromptContainer box;
  {
    std::lock_guard lock(box.fakes().mu);
    box.fakes().kind_config = CoderKind();
  }
  box.Spawn();
  box.Run([&](const wa::ContextPtr& ctx) {
    {
      // The steps are added on the owner queue and under the session's mutex. The inner scope
      // releases it before the refresh, which reads the session through the agent's port under the
      // agent's own locks.
      std::lock_guard lock(box.Agent()->Session().Mutex());
      session::SessionRecord& rec = box.Agent()->Session().Record();
      rec.AppendStep(TextStep("s-0", "assistant", "old answer"));
      rec.AppendStep(TextStep("s-1", "assistant", "older answer"));
      rec.AppendStep(TextStep("s-2", "assistant", "new answer"));
      // Covers steps 0 and 1, both ends included, so only step 2 remains in the model's view.
      rec.Raw().SummarySegments = {domain::SummarySegment{0, 1, 1, "what came before", 0, 0, ""}};
    }
    // Refreshes on this task instead of starting one, so both views are published by the time Run
    // returns.
    RefreshPromptCaches(ctx, box.Agent()->Run().Request().PromptContext(ctx));
  });
  // Keeps only messages and summaries, so instructions and environment fragments do not have to be
  // spelled out in the expected lists.
  auto messages = [](const domain::PromptArtifact& a) {
    std::vector<std::string> out;
    for (const domain::PromptFragment& f : a.Fragments) {
      if (f.Kind == "message" || f.Kind == "summary") out.push_back(f.Name + "=" + f.Content);
    }
    return out;
  };
  EXPECT_EQ(messages(box.Call<domain::PromptArtifact>(kCallPromptArtifact)),
            (std::vector<std::string>{"assistant #1=[assistant]\nold answer", "assistant #2=[assistant]\nolder answer",
                                      "assistant #3=[assistant]\nnew answer"}));
  // Messages are numbered within each view: "new answer" is #3 in the artifact, and #1 here, where
  // the two covered steps give way to their summary.
  EXPECT_EQ(messages(box.Call<domain::PromptArtifact>(kCallCompiledPrompt)),
            (std::vector<std::string>{"Summary L1 [0-1]=what came before", "assistant #1=[assistant]\nnew answer"}));
  // The artifact does not render the summary as a fragment but still carries its segment as data.
  EXPECT_EQ(box.Call<domain::PromptArtifact>(kCallPromptArtifact).SummarySegments.size(), 1u);
}

TEST(PromptCachesTest, ViewsAreEmptyBeforeTheFirstRefresh) {
  PromptCaches caches;
  EXPECT_TRUE(caches.Artifact().Fragments.empty());
  EXPECT_TRUE(caches.Compiled().Fragments.empty());
  EXPECT_EQ(caches.Artifact().ContextWindowSize, 0);
  domain::PromptArtifact a, c;
  // Only the artifact gets a fragment, so swapping the two arguments or storing one record for
  // both views would be noticed.
  a.Fragments.resize(1);
  caches.PublishViews(a, c);
  EXPECT_EQ(caches.Artifact().Fragments.size(), 1u);
  EXPECT_TRUE(caches.Compiled().Fragments.empty());
}

// A view published as its source is rendered when read, as the builders
// render it from the same messages, and the source keeps the messages as
// they were when it was taken.
TEST(PromptCachesTest, ViewsPublishedAsTheirSourceAreRenderedWhenReadFromTheMessagesAsTheyWere) {
  auto message = [](std::string id, std::string role, std::string text) {
    domain::ChatMessage m;
    m.ID = std::move(id);
    m.Role = std::move(role);
    domain::ContentBlock b;
    b.Type = "text";
    b.Text = std::move(text);
    m.Content.push_back(b);
    return m;
  };
  const std::vector<domain::ChatMessage> messages = {
      message("m0", "user", "first"), message("m1", "assistant", "left out"), message("m2", "assistant", "last")};
  auto source = std::make_shared<PromptViewSource>();
  source->inputs.summaries = {domain::SummarySegment{0, 1, 1, "what came before", 0, 0, ""}};
  source->cache = session::MessageList(messages);
  // These are positions in the message list: the artifact shows m0 and m2, the compiled prompt
  // only m2. The middle message is in neither list and must not appear in either view.
  source->messages = {0, 2};
  source->messages_in_view = {2};
  PromptViewInputs want;
  want.summaries = source->inputs.summaries;
  // The same selection spelled out with whole messages. Each keeps its index in the full list, so
  // the last one is 2 although it is second here.
  want.messages = {IndexedMessage{messages[0], 0}, IndexedMessage{messages[2], 2}};
  want.messages_in_view = {IndexedMessage{messages[2], 2}};
  auto shown = [](const domain::PromptArtifact& a) {
    std::vector<std::string> out;
    // The source range is part of the comparison because it must give the index in the list: the
    // last message reads "@2" even where it is the only one shown.
    for (const domain::PromptFragment& f : a.Fragments) out.push_back(f.Name + "=" + f.Content + "@" + f.SourceRange);
    return out;
  };

  PromptCaches caches;
  caches.PublishSource(source);
  // Drops the test's own reference before the first read, so the views can only be rendered from
  // what the caches hold.
  source.reset();  // the caches hold what they need
  EXPECT_EQ(shown(caches.Artifact()), shown(BuildPromptArtifact(want)));
  EXPECT_EQ(shown(caches.Compiled()), shown(BuildCompiledPrompt(want)));
  // Written out as well, because the comparisons above would still hold if the builder itself gave
  // the wrong text.
  EXPECT_EQ(shown(caches.Compiled()),
            (std::vector<std::string>{"Summary L1 [0-1]=what came before@0-1", "assistant #1=[assistant]\nlast@2"}));
  EXPECT_EQ(caches.Artifact().SummarySegments.size(), 1u);

  domain::PromptArtifact built;
  built.Fragments.resize(2);
  caches.PublishViews(built, domain::PromptArtifact{});
  EXPECT_EQ(caches.Artifact().Fragments.size(), 2u) << "views published built replace the source";
  // The source had given this view two fragments, a summary and a message, so finding it empty
  // shows that the source is no longer consulted.
  EXPECT_TRUE(caches.Compiled().Fragments.empty());
}

// A session that packed its steps at rest: the source swaps the chunks it
// held for the packed ones, so that they are freed, and reads the same.
TEST(PromptCachesTest, ASourceSwapsTheChunksTheSessionPackedAndReadsTheSame) {
  constexpr std::size_t kChunk = session::SharedList<domain::Step>::kChunk;
  std::vector<domain::Step> steps;
  // One full chunk and two steps more. Only full chunks are packed, so the map returned further
  // down has exactly one entry and the short tail stays as it is.
  for (std::size_t i = 0; i < kChunk + 2; ++i) {
    domain::Step s;
    s.ID = "s" + std::to_string(i);
    s.Role = i % 2 == 0 ? "user" : "assistant";
    s.Type = "text";
    s.Closed = true;
    domain::ContentBlock b;
    b.Type = "text";
    b.Text = "text " + std::to_string(i);
    s.Content.push_back(b);
    steps.push_back(s);
  }
  session::ChunkedList<domain::Step> list(steps);
  auto source = std::make_shared<PromptViewSource>();
  // The message list is made over the list's own chunks, not over copies. This is why the source
  // can keep a chunk alive that the session has already let go.
  source->cache = session::MessageList(list.Share());
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(steps.size()); ++i) source->messages.push_back(i);
  source->messages_in_view = source->messages;
  // A weak reference, which tells whether the first chunk still exists without keeping it alive
  // itself.
  std::weak_ptr<const session::ListChunk<domain::Step>> held = list.ChunkData()[0];
  PromptCaches caches;
  // Moved, so the test keeps no reference of its own that would hold the old chunk after the
  // remap.
  caches.PublishSource(std::move(source));
  // Renders the compiled view anew on each call, so the later comparisons really read through the
  // chunks held at that moment.
  auto shown = [&] {
    std::vector<std::string> out;
    for (const domain::PromptFragment& f : caches.Compiled().Fragments) out.push_back(f.Name + "=" + f.Content);
    return out;
  };
  const std::vector<std::string> before = shown();
  ASSERT_EQ(before.size(), steps.size());

  const session::SharedList<domain::Step>::ChunkMap packed = list.PackFull(session::PackStepChunk);
  ASSERT_EQ(packed.size(), 1u);
  // The list has already swapped in the packed chunk, so the published source is what still holds
  // the old one.
  EXPECT_FALSE(held.expired()) << "the source still holds the chunk";
  caches.RemapSource(packed);
  // The map is still in scope here, so this also requires that the map does not own the chunk it
  // names.
  EXPECT_TRUE(held.expired()) << "neither the list nor the source holds it now";
  EXPECT_EQ(shown(), before);
  caches.RemapSource({});
  EXPECT_EQ(shown(), before) << "an empty map changes nothing";
}

// Closing waits for the running round and then no round, asked before or
// after, runs: a refresh outliving its actor's stop read freed state.
TEST(PromptCachesTest, ClosingWaitsForTheRunningRefreshAndStartsNoMore) {
  PromptCaches caches;
  // Stands in for a running refresh task: from here until EndRefresh the caches count a task as
  // running.
  ASSERT_TRUE(caches.BeginRefresh());
  EXPECT_FALSE(caches.BeginRefresh());  // asks the running task for one more round
  std::atomic<bool> closed{false};
  // Closing has to wait until the running round ends, so it needs a thread of its own. On this one
  // it would wait for an EndRefresh that could never be reached.
  std::thread closer([&] {
    caches.CloseRefresh();
    closed = true;
  });
  // Gives the closer time to mark the caches closed. The order matters for the EndRefresh below,
  // which would return true for the requested round if the caches were still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  // Ending the round also sets the idle signal, which is what lets the closer return. The join
  // therefore has to come after this line.
  EXPECT_FALSE(caches.EndRefresh());  // the round asked for is dropped
  closer.join();
  EXPECT_TRUE(closed.load());
  // No task is running any more, so only the closed state can refuse this request.
  EXPECT_FALSE(caches.BeginRefresh());
}

// A handler's context with a chosen caller and nothing to call.
class CallerContext final : public wa::ForwardingContext {
 public:
  explicit CallerContext(wendrel::id::Identity who)
      : ForwardingContext(wa::testing::NewNiceMockContext()), who_(std::move(who)) {}
  // The one answer the test controls: the identity decides whether the instructions are resolved
  // for a named caller or for the agent at large.
  wendrel::id::Identity Identity() override { return who_; }

 private:
  wendrel::id::Identity who_;
};

TEST(PromptContextTest, ACoordinatorAnsweringANamedCallerGetsItsGuidanceUncached) {
  // A coordinator with a role and a task prompt that knows Ana.
  struct Coordinator final : PromptPort {
    // A known kind is needed, because an unknown one gives empty instructions that are not cached,
    // and the test could not then tell the two answers apart.
    domain::AgentKindConfig KindConfig(const wa::PureContextPtr&) override {
      domain::AgentKindConfig k;
      k.Kind = "coordinator";
      return k;
    }
    domain::AgentComponentSnapshot Snapshot(const wa::PureContextPtr&) override {
      domain::AgentComponentSnapshot snap;
      domain::ComponentPromptContribution role, task;
      role.CardID = "c";
      role.ID = "r";
      role.Text = "You coordinate.";
      role.Placement = "role";
      task.CardID = "c";
      task.ID = "t";
      task.Text = "Do the task.";
      task.Placement = "task";
      snap.Prompts = {role, task};
      return snap;
    }
    // Knows a single subject, so for other callers the instructions are left without guidance.
    std::optional<std::string> GuidanceFor(std::string_view subject) override {
      if (subject == "ana") return std::string("Ana likes short answers.");
      return std::nullopt;
    }
  } coordinator;
  PromptCaches caches;
  PromptHost host;
  host.caches = &caches;
  host.kind = "coordinator";
  // A plain pointer to a local object that the host does not own. The port's destructor is
  // protected, so it could not be deleted through this pointer either.
  host.port = &coordinator;
  wendrel::id::Identity named;
  named.Kind = wendrel::id::IdentityKind::kToken;
  named.Subject = "ana";
  named.Role = wendrel::id::Role("user");
  const domain::CompiledInstructions got = ResolveInstructions(std::make_shared<CallerContext>(named), host);
  // The guidance goes last in Base, after the role prompt, and the task prompt stays in Resolved.
  EXPECT_EQ(got.Base, (std::vector<std::string>{"You coordinate.", "Ana likes short answers."}));
  EXPECT_EQ(got.Resolved, (std::vector<std::string>{"Do the task."}));
  // The answer for a named caller must leave the cache empty, or the next caller would be given
  // guidance meant for someone else.
  EXPECT_EQ(caches.Instructions(), nullptr);

  // Uses the same host and caches with an identity that has no subject. The result has to be free
  // of the earlier guidance, and this time it is cached.
  const domain::CompiledInstructions shared =
      ResolveInstructions(std::make_shared<CallerContext>(wendrel::id::Identity{}), host);
  EXPECT_EQ(shared.Base, (std::vector<std::string>{"You coordinate."}));
  // Asserted, not merely expected, because the next line reads through the pointer.
  ASSERT_NE(caches.Instructions(), nullptr);
  EXPECT_EQ(caches.Instructions()->Resolved, (std::vector<std::string>{"Do the task."}));
}

}  // namespace
}  // namespace quillnest::agent::context
