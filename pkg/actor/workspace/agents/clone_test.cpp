// Cloning agents through the real workspace: scripted agents that keep a
// history per actor id and answer the component and session calls a clone
// is copied with, global sources and a source of the real project actor,
// and a second workspace on the same store that takes up an interrupted
// copy.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/project.h"
#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/actor/workspace/registry/spawn.h"
#include "pkg/domain/gen/agent_component.h"
#include "pkg/domain/gen/component.h"
#include "pkg/domain/session_records.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::workspace {
namespace {

namespace wc = wendrel::concurrency;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Actor ids are the keys of the scripted agents' histories and of the stored clone records. No
// agent has kGoneActor; it stands in a record whose clone no longer exists.
constexpr std::string_view kSourceActor = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr std::string_view kGoneActor = "dddddddddddddddddddddddddddddddd";
// The registry id, a name, '#' and a suffix. Clone requests name their source by this id and not
// by the actor id: the refusals test sends kSourceActor instead and gets "not found".
constexpr std::string_view kSourceID = "Src#0001";

// One "session_import_turns" a scripted agent received.
struct ImportSeen {
  // The agent that received the call, so the clone and not the source.
  std::string actor;
  std::vector<std::string> turns;
  bool is_final = false;
  // Taken from the request's SourceAgentID, which carries the source's actor id. It is empty on
  // the older pages, as only the first import of a copy names the source.
  std::string source;
  std::int32_t total = 0;
  std::int64_t seq = 0;
  std::int32_t idx = 0;
};

// The scripted agents' shared state: each agent's history (oldest first)
// by actor id, the source's mounts, and what the agents were sent. Holds
// make a call wait for `release`.
struct CloneAgents {
  // Guards every other member except `release`. A handler must let go of it before it waits on
  // `release`, or the test thread could not look at the state while the call is held.
  std::mutex mu;
  // Filled through operator[], so an actor id seen for the first time, such as a new clone's,
  // starts with an empty history. The map outlives a workspace, which lets a second one find the
  // turns the first one copied.
  std::map<std::string, std::vector<domain::Turn>> history;
  std::vector<domain::AgentComponentMount> source_mounts;
  std::string refused_card;
  std::vector<std::pair<std::string, domain::AgentComponentMountReq>> mounted;
  std::vector<ImportSeen> imports;
  std::vector<std::string> forks, session_imports, exports;
  std::vector<std::string> built;  // actor ids, in build order
  bool hold_list = false;          // "component_list" waits
  int lists_held = 0;              // "component_list" calls that waited
  bool hold_older = false;         // pages before a turn wait
  bool refuse_older = false;       // pages before a turn fail
  bool stuck_cursor = false;       // pages before a turn name that turn as the next cursor
  // Tests may notify it before a handler has begun to wait, so they count on an early Notify not
  // being lost.
  wc::Signal release;

  // Runs f under the lock and returns its result by value, so `return agents_->imports` hands the
  // test a copy that later calls can't change. The mutex is not recursive: f must not call With,
  // Imports or History itself.
  template <class F>
  auto With(F f) {
    std::lock_guard lk(mu);
    return f();
  }
};

// The number is padded to two digits, so 5 gives "t05" and 11 gives "t11". The tests name cursors
// and fork points by these ids.
domain::Turn TurnNo(int i) {
  domain::Turn t;
  t.ID = fmt::format("t{:02}", i);
  t.Role = "user";
  return t;
}

std::vector<domain::Turn> TurnsUpTo(int n) {
  std::vector<domain::Turn> out;
  for (int i = 0; i < n; ++i) out.push_back(TurnNo(i));
  return out;
}

std::vector<std::string> TurnIDs(const std::vector<domain::Turn>& turns) {
  std::vector<std::string> out;
  for (const domain::Turn& t : turns) out.push_back(t.ID);
  return out;
}

// Gives one agent its calls. `self` is fixed at registration, so all agents can share one
// CloneAgents and still keep their histories and records apart by actor id.
void RegisterSessionCalls(const wa::ContextPtr& ctx, const std::shared_ptr<CloneAgents>& a) {
  const std::string self = ctx->Self()->ID().String();
  wt::MustRegister(ctx, "component_list", [a](const wa::PureContextPtr&, domain::AgentComponentListReq) {
    // The flag is read and the held call counted under one lock, and the wait comes after it is
    // released. The count tells a test that the call has reached the agent, which must be so
    // before the fake clock is moved.
    const bool hold = a->With([&] {
      if (a->hold_list) ++a->lists_held;
      return a->hold_list;
    });
    if (hold) a->release.Wait();
    return a->With([&] { return domain::AgentComponentListResp{a->source_mounts}; });
  });
  // A refused card fails before anything is recorded, so `mounted` holds only mounts that were
  // accepted, in the order they came in.
  wt::MustRegister(ctx, "component_mount",
                   [a, self](const wa::PureContextPtr&,
                             domain::AgentComponentMountReq req) -> zb::Result<domain::AgentComponentMountResp> {
                     std::lock_guard lk(a->mu);
                     if (req.CardID == a->refused_card) return zb::Fail(std::string("mount refused"));
                     a->mounted.emplace_back(self, req);
                     return domain::AgentComponentMountResp{};
                   });
  wt::MustRegister(ctx, "session_fork", [a](const wa::PureContextPtr&, domain::AgentSessionForkReq req) {
    std::lock_guard lk(a->mu);
    a->forks.push_back(req.AtTurnID);
    domain::AgentSessionForkResp resp;
    // A fixed mark: the fork test looks for "seq=7" in the clone's import, which shows that the
    // source's answer was handed on to the clone.
    resp.NextSeq = 7;
    return resp;
  });
  wt::MustRegister(ctx, "session_import", [a, self](const wa::PureContextPtr&, domain::AgentSessionImportReq req) {
    std::lock_guard lk(a->mu);
    a->session_imports.push_back(fmt::format("{} seq={}", self, req.NextSeq));
    return domain::AgentSessionImportResp{};
  });
  // Cuts one page from the end of the history, or from just before the cursor turn. With twelve
  // turns, an empty cursor and limit 5 give end 12 and start 7, so t07 to t11 with next cursor
  // t07. Then cursor t07 and limit 20 give end 7 and start 0, so t00 to t06 and no further page.
  wt::MustRegister(
      ctx, "session_export_range",
      [a, self](const wa::PureContextPtr&,
                domain::AgentSessionExportRangeReq req) -> zb::Result<domain::AgentSessionExportRangeResp> {
        bool hold = false;
        {
          std::lock_guard lk(a->mu);
          // Recorded before a refusal or a wait, so a test can tell that an older page was asked
          // for even when it never arrives. An entry reads cursor, slash, limit: "/5" is the
          // newest page.
          a->exports.push_back(fmt::format("{}/{}", req.BeforeTurnID, req.Limit));
          if (!req.BeforeTurnID.empty() && a->refuse_older) return zb::Fail(std::string("older pages unavailable"));
          hold = !req.BeforeTurnID.empty() && a->hold_older;
        }
        // Waits without the lock and takes it again afterwards, so the page is cut from the
        // history as it is after the release.
        if (hold) a->release.Wait();
        std::lock_guard lk(a->mu);
        const std::vector<domain::Turn>& turns = a->history[self];
        std::size_t end = turns.size();
        if (!req.BeforeTurnID.empty()) {
          // A cursor that matches no turn leaves end at the history's size, which yields the
          // newest page again.
          end = std::find_if(turns.begin(), turns.end(),
                             [&](const domain::Turn& t) { return t.ID == req.BeforeTurnID; }) -
                turns.begin();
        }
        const std::size_t limit = static_cast<std::size_t>(req.Limit);
        // The comparison comes before the subtraction because both values are unsigned: with 3
        // turns and limit 5 the difference would wrap round instead of going below zero.
        const std::size_t start = end > limit ? end - limit : 0;
        domain::AgentSessionExportRangeResp resp;
        resp.Turns.assign(turns.begin() + static_cast<std::ptrdiff_t>(start),
                          turns.begin() + static_cast<std::ptrdiff_t>(end));
        resp.HasMore = start > 0;
        resp.TotalTurns = static_cast<std::int32_t>(turns.size());
        if (resp.HasMore) resp.NextBeforeTurnID = turns[start].ID;
        // Overrides the honest answer only for pages with a cursor. The first page still hands out
        // a good one, and the second names the cursor it was asked with.
        if (!req.BeforeTurnID.empty() && a->stuck_cursor) {
          resp.HasMore = true;
          resp.NextBeforeTurnID = req.BeforeTurnID;
        }
        // Both counters grow with the history but from different bases, so a test can tell them
        // apart and from the turn count: twelve turns give 112 and 22.
        resp.NextSeq = 100 + static_cast<std::int64_t>(turns.size());
        resp.NextIdx = 10 + static_cast<std::int32_t>(turns.size());
        return resp;
      });
  wt::MustRegister(ctx, "session_import_turns",
                   [a, self](const wa::PureContextPtr&, domain::AgentSessionImportTurnsReq req) {
                     std::lock_guard lk(a->mu);
                     a->imports.push_back(ImportSeen{self, TurnIDs(req.Turns), req.IsFinal, req.SourceAgentID,
                                                     req.SourceTotalTurns, req.NextSeq, req.NextIdx});
                     // Imported history is older than what the clone has.
                     std::vector<domain::Turn>& own = a->history[self];
                     // Turns the clone already has are left out, so importing a page twice does
                     // not double it. The rest keep their order and go in front: a clone with t07
                     // to t11 that receives t00 to t06 ends with t00 to t11. An import without
                     // turns changes nothing, and the reply counts only the turns added.
                     std::vector<domain::Turn> fresh;
                     for (const domain::Turn& t : req.Turns) {
                       if (std::none_of(own.begin(), own.end(), [&](const domain::Turn& o) { return o.ID == t.ID; })) {
                         fresh.push_back(t);
                       }
                     }
                     own.insert(own.begin(), fresh.begin(), fresh.end());
                     return domain::AgentSessionImportTurnsResp{static_cast<std::int32_t>(fresh.size())};
                   });
  // Returns the whole history, oldest turn first.
  wt::MustRegister(ctx, "session_get", [a, self](const wa::PureContextPtr&) {
    std::lock_guard lk(a->mu);
    domain::AgentGetSessionResp resp;
    resp.Turns = a->history[self];
    return resp;
  });
}

// The actor id is noted when the factory is called, not when the agent starts, so `built` shows
// the order of construction. The calls are registered in on_start because they need the agent's
// own context.
wa::ActorPtr ScriptedAgent(const std::shared_ptr<CloneAgents>& a, const std::string& actor_id) {
  a->With([&] {
    a->built.push_back(actor_id);
    return 0;
  });
  auto agent = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
  agent->on_start = [a](const wa::ContextPtr& ctx) -> zb::Status {
    RegisterSessionCalls(ctx, a);
    return {};
  };
  return agent;
}

// A slot with a single candidate whose kind is only a label. After a clone, the label tells
// whether the slot came from the source ("p-src", "f-src") or the request ("f-req").
domain::ModelSlot SlotNamed(std::string kind) {
  domain::ModelSlot s;
  s.Candidates.push_back(domain::ModelRef{std::move(kind), std::nullopt, {}});
  return s;
}

domain::CompactionPolicy PolicyNamed(std::string strategy) {
  domain::CompactionPolicy p;
  p.Strategy = std::move(strategy);
  return p;
}

// Without a policy argument the kind's CompactionPolicy stays unset, the case in which a clone
// falls back to its source's policy.
domain::AgentKindConfig KindNamed(std::string name, bool user_creatable, std::optional<std::string> policy = {}) {
  domain::AgentKindConfig k;
  k.Kind = name;
  k.DisplayName = "K" + name;
  k.UserCreatable = user_creatable;
  if (policy) k.CompactionPolicy = PolicyNamed(*policy);
  return k;
}

// The entry is "unloaded", so no actor runs for it yet and a clone has to load its source first.
// Its policy is labelled "source", to be told from "kind" and "asked".
domain::AgentRef SourceEntry(std::string id, std::string actor_id, std::string kind) {
  domain::AgentRef a;
  a.ID = std::move(id);
  a.ActorID = std::move(actor_id);
  a.AgentKind = std::move(kind);
  a.DisplayName = "Src";
  a.LoadState = "unloaded";
  a.Status = "idle";
  a.Primary = SlotNamed("p-src");
  a.Fast = SlotNamed("f-src");
  a.CompactionPolicy = PolicyNamed("source");
  return a;
}

domain::AgentComponentMount MountOf(std::string card, std::string scope, bool enabled, std::int32_t order) {
  domain::AgentComponentMount m;
  m.CardID = std::move(card);
  m.Scope = std::move(scope);
  m.Enabled = enabled;
  m.Order = order;
  return m;
}

// An empty name leaves the choice of a display name to the workspace.
domain::WorkspaceCloneAgentReq CloneReq(std::string source, std::string name = "") {
  domain::WorkspaceCloneAgentReq r;
  r.SourceAgentID = std::move(source);
  r.DisplayName = std::move(name);
  return r;
}

// A test boots, seeds the registry, then clones. The agents' state belongs to the fixture and not
// to the workspace, so a test can stop one workspace and boot another on the same directory with
// the histories still there.
class CloneTest : public WorkspaceTest {
 protected:
  // On a second Boot the new workspace is built before the old one is destroyed by the assignment,
  // so a test has to stop the old one first. A failed ASSERT here ends only Boot, not the test
  // that called it.
  void Boot(std::shared_ptr<FakeClock> clock = nullptr) {
    BootOptions o;
    o.clock = std::move(clock);
    o.agent_factory = [a = agents_](const GlobalAgentArgs& args) { return ScriptedAgent(a, args.ActorID); };
    b_ = std::make_unique<BootedWorkspace>(dir_.path(), std::move(o));
    ASSERT_TRUE(wt::Eventually([&] { return b_->Started(); })) << b_->SpawnError();
  }
  // The kinds and a global source of kind "helper" with a history of `turns`.
  void Seed(int turns, std::vector<domain::AgentRef> more = {}) {
    // "helper" has a policy of its own, "plain" has none, and "locked" can't be created by users.
    // These are the three cases the refusal and policy tests choose between.
    ActorTestPeer::SetKinds(b_->actor(),
                            {KindNamed("helper", true, "kind"), KindNamed("plain", true), KindNamed("locked", false)});
    // The usual source always comes first, and tests that compare the ids in order rely on that.
    // SetAgents replaces the whole list, so a later call drops what was seeded here.
    more.insert(more.begin(), SourceEntry(std::string(kSourceID), std::string(kSourceActor), "helper"));
    ActorTestPeer::SetAgents(b_->actor(), std::move(more));
    agents_->With([&] {
      agents_->history[std::string(kSourceActor)] = TurnsUpTo(turns);
      return 0;
    });
  }
  void TearDown() override {
    // Handlers still held by a test, or left held by one that failed early, must be let go before
    // the workspace is torn down, or they would still be waiting during its shutdown.
    agents_->release.Notify();
    b_.reset();
  }
  // Waits for the reply only. The copying of mounts and history goes on after it, so tests wait
  // for its effects with Eventually.
  zb::Result<domain::AgentRef> Clone(const domain::WorkspaceCloneAgentReq& req, std::string_view role = "admin") {
    return b_->Call<domain::AgentRef>("workspace.clone_agent", zs::Any(req), role);
  }
  std::vector<ImportSeen> Imports() {
    return agents_->With([&] { return agents_->imports; });
  }
  // Reads the saved document from disk and not the workspace's memory, so it shows what a next
  // start would find. The keys are the clones' actor ids, and a document that was never written
  // counts as no records.
  std::map<std::string, CloneState> StoredClones() {
    if (!Exists(Doc("clones"))) return {};
    return Decode<std::map<std::string, CloneState>>(ReadFile(Doc("clones")));
  }
  std::vector<std::string> History(const std::string& actor_id) {
    return agents_->With([&] { return TurnIDs(agents_->history[actor_id]); });
  }

  std::shared_ptr<CloneAgents> agents_ = std::make_shared<CloneAgents>();
  std::unique_ptr<BootedWorkspace> b_;
};

// Every refusal leaves the registry as it was: no placeholder stays behind.
TEST_F(CloneTest, RefusalsLeaveTheRegistryAsItWas) {
  Boot();
  // No kind "coordinator" is seeded, yet the expected error is the one about being process-unique,
  // so this source must be refused before its kind is looked up.
  domain::AgentRef coordinator = SourceEntry("Coord#0001", "", "coordinator");
  domain::AgentRef locked = SourceEntry("Lock#0001", "", "locked");
  domain::AgentRef deleting = SourceEntry("Gone#0001", "", "helper");
  deleting.DeletionStatus = "deleting";
  Seed(0, {coordinator, locked, deleting});
  const struct {
    domain::WorkspaceCloneAgentReq req;
    std::string role, error;
  } cases[] = {
      {CloneReq(std::string(kSourceID)), "developer", R"(forbidden: requires admin role, got "developer")"},
      {CloneReq(std::string(kSourceActor)), "admin",
       fmt::format(R"(workspace.clone_agent: source agent "{}" not found)", kSourceActor)},
      {CloneReq("Coord#0001"), "admin", "workspace.clone_agent: coordinator is process-unique and cannot be cloned"},
      {CloneReq("Lock#0001"), "admin", R"(workspace.clone_agent: agent kind "locked" is not user-creatable)"},
      {CloneReq(std::string(kSourceID), "a/b"), "admin",
       R"(workspace.clone_agent: workspace.clone_agent name "a/b" contains invalid character)"},
      {CloneReq(std::string(kSourceID), "a#b"), "admin",
       R"(workspace.clone_agent: workspace.clone_agent name "a#b" contains reserved '#' character)"},
      {CloneReq("Gone#0001"), "admin",
       R"(workspace.clone_agent: load source agent: workspace.load_agent: agent "Gone#0001" is being deleted)"},
  };
  for (const auto& c : cases) {
    zb::Result<domain::AgentRef> got = Clone(c.req, c.role);
    // A clone that wrongly succeeds reads as "ok", so it fails the comparison with its case named
    // instead of reading an error that isn't there.
    EXPECT_EQ(got ? std::string("ok") : got.error().Text(), c.error) << c.req.SourceAgentID << " " << c.req.DisplayName;
  }
  // The ids must match exactly and in order, so a placeholder left by any of the refusals would
  // show as an extra entry.
  std::vector<std::string> ids;
  for (const domain::AgentRef& a : ActorTestPeer::Agents(b_->actor())) ids.push_back(a.ID);
  EXPECT_THAT(ids, ElementsAre(std::string(kSourceID), "Coord#0001", "Lock#0001", "Gone#0001"));
  // None of the refusals got as far as building an agent, not even the source.
  EXPECT_TRUE(agents_->With([&] { return agents_->built.empty(); }));
}

// A global clone answers before anything is copied; it gets a fresh actor
// id, the source's slots unless overridden, and only the enabled user
// mounts other than the worktree mode, a refused one skipped.
TEST_F(CloneTest, AGlobalCloneAnswersFirstThenGetsTheUserMountsAndAShortHistoryInOnePage) {
  Boot();
  Seed(3);
  agents_->With([&] {
    // One mount for each rule: card:off is disabled, the worktree mode is excluded by its card id,
    // card:kind has the wrong scope, and card:refused is turned down by the clone itself. That
    // leaves card:a and card:c, with their order values 2 and 7 kept as they are.
    agents_->source_mounts = {MountOf("card:a", "user", true, 2),
                              MountOf("card:off", "user", false, 3),
                              MountOf("builtin:mode:worktree", "user", true, 4),
                              MountOf("card:kind", "kind", true, 5),
                              MountOf("card:refused", "user", true, 6),
                              MountOf("card:c", "user", true, 7)};
    agents_->refused_card = "card:refused";
    // Holds the copy at its first step. Without it the copy could run between the reply and the
    // check below, and the check would depend on timing.
    agents_->hold_list = true;
    return 0;
  });
  domain::WorkspaceCloneAgentReq req = CloneReq(std::string(kSourceID));
  req.Fast = SlotNamed("f-req");
  zb::Result<domain::AgentRef> clone = Clone(req);
  ASSERT_TRUE(clone) << clone.error().Text();
  // Nothing was copied before the reply.
  EXPECT_TRUE(agents_->With([&] { return agents_->mounted.empty() && agents_->imports.empty(); }));
  agents_->release.Notify();

  EXPECT_FALSE(clone->DisplayName.empty());
  // No name was asked for, so only the form can be checked: the chosen display name, then '#' and
  // a suffix.
  EXPECT_THAT(clone->ID, StartsWith(clone->DisplayName + "#"));
  EXPECT_TRUE(clone->ProjectID.empty());
  EXPECT_NE(clone->ActorID, kSourceActor);
  EXPECT_EQ(clone->Primary->Candidates[0].Kind, "p-src");
  EXPECT_EQ(clone->Fast->Candidates[0].Kind, "f-req");
  EXPECT_EQ(clone->CompactionPolicy->Strategy, "kind");
  EXPECT_EQ(ActorTestPeer::FindAgentRef(b_->actor(), clone->ID).first.ActorID, clone->ActorID);

  // Three turns fit in the first page of five, so a single import is also the final one. Mounts
  // are copied before history, so once this import is there the mounts can be read without another
  // wait.
  ASSERT_TRUE(wt::Eventually([&] { return Imports().size() == 1; }));
  const ImportSeen first = Imports()[0];
  EXPECT_EQ(first.actor, clone->ActorID);
  EXPECT_THAT(first.turns, ElementsAre("t00", "t01", "t02"));
  EXPECT_TRUE(first.is_final);
  EXPECT_EQ(first.source, kSourceActor);
  EXPECT_EQ(first.total, 3);
  auto mounted = agents_->With([&] { return agents_->mounted; });
  ASSERT_EQ(mounted.size(), 2u);
  for (const auto& [actor, m] : mounted) {
    EXPECT_EQ(actor, clone->ActorID);
    EXPECT_TRUE(m.Enabled);
    EXPECT_EQ(m.Scope, "user");
  }
  EXPECT_EQ(mounted[0].second.CardID, "card:a");
  EXPECT_EQ(mounted[0].second.Order, 2);
  EXPECT_EQ(mounted[1].second.CardID, "card:c");
  EXPECT_EQ(mounted[1].second.Order, 7);
  EXPECT_TRUE(b_->logged().Has("warn workspace: clone component mount skipped card=card:refused error="))
      << b_->logged().All();
  EXPECT_TRUE(ActorTestPeer::Agents(b_->actor()).size() == 2);
  // A history that fits in one page leaves nothing pending, so no record remains.
  EXPECT_TRUE(StoredClones().empty());
}

// The compaction policy: the request's, else the kind's, else the source's.
TEST_F(CloneTest, ThePolicyComesFromTheRequestThenTheKindThenTheSource) {
  Boot();
  // The kind "plain" has no policy, so of the three cases only this source gets down to its own.
  Seed(0, {SourceEntry("Plain#0001", "", "plain")});
  const struct {
    std::string source;
    std::optional<std::string> asked;
    std::string want;
  } cases[] = {{std::string(kSourceID), std::nullopt, "kind"},
               {std::string(kSourceID), "asked", "asked"},
               {"Plain#0001", std::nullopt, "source"}};
  for (const auto& c : cases) {
    domain::WorkspaceCloneAgentReq req = CloneReq(c.source);
    if (c.asked) req.CompactionPolicy = PolicyNamed(*c.asked);
    zb::Result<domain::AgentRef> clone = Clone(req);
    ASSERT_TRUE(clone) << clone.error().Text();
    EXPECT_EQ(clone->CompactionPolicy->Strategy, c.want) << c.source;
  }
}

// A fork doesn't use the paged copy. The source is asked once to cut its session at the turn, and
// the answer goes to the clone in one "session_import"; the empty export and import lists show
// that no pages were moved.
TEST_F(CloneTest, AForkCopiesTheCutSessionOnceAndKeepsNoRecord) {
  Boot();
  Seed(12);
  domain::WorkspaceCloneAgentReq req = CloneReq(std::string(kSourceID), "Forked");
  req.ForkAtTurnID = "t05";
  zb::Result<domain::AgentRef> clone = Clone(req);
  ASSERT_TRUE(clone) << clone.error().Text();
  ASSERT_TRUE(wt::Eventually([&] { return agents_->With([&] { return !agents_->session_imports.empty(); }); }));
  agents_->With([&] {
    EXPECT_THAT(agents_->forks, ElementsAre("t05"));
    EXPECT_THAT(agents_->session_imports, ElementsAre(clone->ActorID + " seq=7"));
    EXPECT_TRUE(agents_->exports.empty());
    EXPECT_TRUE(agents_->imports.empty());
    return 0;
  });
  EXPECT_TRUE(StoredClones().empty());
}

// Twelve turns: the newest five with the source's counters, a saved record,
// then the older seven as the last page, after which the record is gone.
TEST_F(CloneTest, TwelveTurnsArriveAsFiveThenSevenWithTheRecordInBetween) {
  Boot();
  Seed(12);
  // Keeps the second page from being answered, so the time between the pages lasts until the test
  // has looked at the record.
  agents_->With([&] { return agents_->hold_older = true; });
  zb::Result<domain::AgentRef> clone = Clone(CloneReq(std::string(kSourceID)));
  ASSERT_TRUE(clone) << clone.error().Text();
  ASSERT_TRUE(wt::Eventually([&] { return StoredClones().contains(clone->ActorID); }));
  const CloneState record = StoredClones()[clone->ActorID];
  EXPECT_EQ(record.SourceActorID, kSourceActor);
  EXPECT_EQ(record.SourceTotalTurns, 12);
  EXPECT_TRUE(record.PendingHistory);
  // The counters are those of the export reply for twelve turns, 100 + 12 and 10 + 12. They are
  // saved because a resumed copy has to tell them to the clone again without a new first page.
  EXPECT_EQ(record.SourceNextSeq, 112);
  EXPECT_EQ(record.SourceNextIdx, 22);
  // No wait here: the record is saved after the first page has been imported, so a visible record
  // means the import is already listed.
  ASSERT_EQ(Imports().size(), 1u);
  EXPECT_THAT(Imports()[0].turns, ElementsAre("t07", "t08", "t09", "t10", "t11"));
  EXPECT_FALSE(Imports()[0].is_final);
  EXPECT_EQ(Imports()[0].seq, 112);
  EXPECT_EQ(Imports()[0].idx, 22);

  agents_->release.Notify();
  // Waits for both effects, as the import and the removal of the record are separate steps and
  // either alone could be seen first.
  ASSERT_TRUE(wt::Eventually([&] { return StoredClones().empty() && Imports().size() == 2; }));
  const ImportSeen last = Imports()[1];
  EXPECT_EQ(last.turns.size(), 7u);
  EXPECT_TRUE(last.is_final);
  EXPECT_TRUE(last.source.empty());
  EXPECT_EQ(History(clone->ActorID), TurnIDs(TurnsUpTo(12)));
  // The newest page is asked for with limit 5 and no cursor, the older ones with limit 20 from the
  // oldest turn received so far.
  EXPECT_THAT(agents_->With([&] { return agents_->exports; }), ElementsAre("/5", "t07/20"));
}

// A copy a stop interrupted goes on at the next start: source and clone are
// loaded during the start, the clone is told its source's counters again,
// and the copy resumes before its oldest turn; a record whose clone is gone
// is dropped.
TEST_F(CloneTest, AnInterruptedCopyResumesAtTheNextStart) {
  Boot();
  Seed(12);
  // The first page goes through and the second fails, which leaves the clone with t07 to t11 and a
  // record that is still pending.
  agents_->With([&] { return agents_->refuse_older = true; });
  zb::Result<domain::AgentRef> clone = Clone(CloneReq(std::string(kSourceID), "Twin"));
  ASSERT_TRUE(clone) << clone.error().Text();
  ASSERT_TRUE(wt::Eventually([&] {
    // The refused request is listed too, so two exports mean that the older page was asked for
    // before the workspace is stopped.
    return StoredClones().contains(clone->ActorID) && agents_->With([&] { return agents_->exports.size() == 2; });
  }));
  b_->Stop();

  std::map<std::string, CloneState> stored = StoredClones();
  ASSERT_TRUE(stored.contains(clone->ActorID));
  // Adds a pending record for an actor that has no registry entry. It is written while no
  // workspace runs, so the next start reads it and nothing overwrites it first.
  stored[std::string(kGoneActor)] = CloneState{std::string(kSourceActor), 4, true, 0, 0};
  WriteFile(Doc("clones"), *zarvo::transport::MarshalJSON(stored));
  // Clears what was recorded but not the histories: the five turns the clone already has decide
  // where the copy goes on.
  agents_->With([&] {
    agents_->refuse_older = false;
    agents_->imports.clear();
    agents_->exports.clear();
    agents_->built.clear();
    return 0;
  });

  // There is no Seed this time. The registry entries of source and clone come from the store the
  // first workspace left behind.
  Boot();
  // Both were loaded before the workspace finished starting.
  EXPECT_THAT(agents_->With([&] { return agents_->built; }), ElementsAre(std::string(kSourceActor), clone->ActorID));
  EXPECT_TRUE(b_->logged().Has("error workspace: cloned agent actor not found; clearing clone state"))
      << b_->logged().All();
  ASSERT_TRUE(wt::Eventually([&] { return Imports().size() == 2 && StoredClones().empty(); })) << b_->logged().All();
  const std::vector<ImportSeen> imports = Imports();
  // The first import after the restart has no turns. It only repeats the total and the counters
  // from the record, 12, 112 and 22, and the older page follows as an import of its own.
  EXPECT_TRUE(imports[0].turns.empty());
  EXPECT_FALSE(imports[0].is_final);
  EXPECT_EQ(imports[0].source, kSourceActor);
  EXPECT_EQ(imports[0].total, 12);
  EXPECT_EQ(imports[0].seq, 112);
  EXPECT_EQ(imports[0].idx, 22);
  EXPECT_EQ(imports[1].turns.size(), 7u);
  EXPECT_TRUE(imports[1].is_final);
  // Only the missing page is asked for; the newest five turns are not fetched again.
  EXPECT_THAT(agents_->With([&] { return agents_->exports; }), ElementsAre("t07/20"));
  EXPECT_EQ(History(clone->ActorID), TurnIDs(TurnsUpTo(12)));
}

// A source whose next cursor does not move is not asked for the same page
// again: the copy stops and its record stays for the next start.
TEST_F(CloneTest, ACursorThatDoesNotMoveStopsTheCopy) {
  Boot();
  Seed(12);
  agents_->With([&] { return agents_->stuck_cursor = true; });
  zb::Result<domain::AgentRef> clone = Clone(CloneReq(std::string(kSourceID)));
  ASSERT_TRUE(clone) << clone.error().Text();
  // The page with the stuck cursor is still imported, so the clone gets t00 to t06 as well. Only
  // the request that would repeat "t07/20" is not made.
  ASSERT_TRUE(wt::Eventually([&] { return Imports().size() == 2; }));
  // Stops the workspace before the exports are read, so that the list is complete when it is
  // compared.
  b_->Stop();
  EXPECT_THAT(agents_->With([&] { return agents_->exports; }), ElementsAre("/5", "t07/20"));
  // The record stays pending although the clone has all twelve turns, because the source never
  // said that this was the end.
  EXPECT_TRUE(StoredClones()[clone->ActorID].PendingHistory);
}

// Each call to an agent has 30 s: a source that never lists its mounts
// fails that step, and the history is copied all the same.
TEST_F(CloneTest, ACallThatNeverAnswersEndsAtItsDeadlineAndTheCopyGoesOn) {
  auto clock = std::make_shared<FakeClock>();
  Boot(clock);
  Seed(3);
  agents_->With([&] { return agents_->hold_list = true; });
  zb::Result<domain::AgentRef> clone = Clone(CloneReq(std::string(kSourceID)));
  ASSERT_TRUE(clone) << clone.error().Text();
  // The list call's time limit runs once the call has reached the source:
  // the clock passes it once, and no later call's limit with it.
  ASSERT_TRUE(wt::Eventually([&] { return agents_->With([&] { return agents_->lists_held == 1; }); }));
  clock->Advance(30s);
  // The list handler is still waiting on `release` at this point, yet the same source answers the
  // export. A held call therefore does not block the agent's other calls.
  ASSERT_TRUE(wt::Eventually([&] { return Imports().size() == 1; })) << b_->logged().All();
  EXPECT_TRUE(b_->logged().Has("error workspace: async clone component mount copy failed")) << b_->logged().All();
  EXPECT_FALSE(b_->logged().Has("error workspace: async clone session copy failed")) << b_->logged().All();
  EXPECT_TRUE(Imports()[0].is_final);
}

// A project agent's clone is spawned by the same (real) project.
TEST_F(CloneTest, AProjectAgentsCloneIsSpawnedByItsProject) {
  BootOptions o;
  o.agent_factory = [a = agents_](const GlobalAgentArgs& args) { return ScriptedAgent(a, args.ActorID); };
  // The real project actor gets a store directory of its own, and its agents come from the same
  // scripted factory. Agents spawned by the project thus share state with the fixture just like
  // global ones.
  o.project_factory = [store = dir_.path() + "/project-store", sys = dir_.path() + "/data", a = agents_](
                          const std::string& path, bool cards) -> wa::ActorPtr {
    project::Options po;
    po.store = persist::PersistConfig{.Backend = "fs", .DataDir = store, .Prefix = "project"};
    po.system_project_dir = sys;
    po.agents.new_actor = [a](const project::TopLevelAgentArgs& args) { return ScriptedAgent(a, args.ActorID); };
    return project::NewActor(path, cards, po)();
  };
  b_ = std::make_unique<BootedWorkspace>(dir_.path(), std::move(o));
  ASSERT_TRUE(wt::Eventually([&] { return b_->Started(); })) << b_->SpawnError();
  const std::string folder = dir_.path() + "/proj";
  fs::create_directories(folder);
  zb::Result<domain::ProjectRef> project =
      b_->Call<domain::ProjectRef>("workspace.mount", zs::Any(domain::WorkspaceMountReq{folder, "proj", ""}), "admin");
  ASSERT_TRUE(project) << project.error().Text();
  domain::WorkspaceCreateAgentReq create;
  create.AgentKind = "coder";
  create.ProjectID = project->ActorID;
  create.DisplayName = "Lead";
  zb::Result<domain::AgentRef> source = b_->Call<domain::AgentRef>("workspace.create_agent", zs::Any(create), "admin");
  ASSERT_TRUE(source) << source.error().Text();
  // The history can only be set now, as the source's actor id is chosen when the agent is created.
  // It has to be there before the clone request, since the copy reads it.
  agents_->With([&] {
    agents_->history[source->ActorID] = TurnsUpTo(2);
    return 0;
  });

  zb::Result<domain::AgentRef> clone = Clone(CloneReq(source->ID, "Second"));
  ASSERT_TRUE(clone) << clone.error().Text();
  EXPECT_EQ(clone->ProjectID, project->ActorID);
  EXPECT_NE(clone->ActorID, source->ActorID);
  // The source is already running from its creation, so the clone request builds only the clone.
  EXPECT_THAT(agents_->With([&] { return agents_->built; }), ElementsAre(source->ActorID, clone->ActorID));
  ASSERT_TRUE(wt::Eventually([&] { return Imports().size() == 1; }));
  EXPECT_EQ(Imports()[0].source, source->ActorID);
  EXPECT_EQ(History(clone->ActorID), (std::vector<std::string>{"t00", "t01"}));
}

constexpr std::string_view kCloneProject = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view kLostActor = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

// A scripted project that records its spawn requests and spawns scripted
// agents; with `lose_new` it answers a new agent (one without an actor id)
// with an id no actor has. The source "helper" agent is its own.
class ProjectCloneTest : public CloneTest {
 protected:
  // Needs a booted workspace, because the project is spawned through the workspace actor's own
  // context. It replaces the registry with a single source that belongs to this project.
  void MountScriptedProject(bool lose_new) {
    auto setup = [a = agents_, log = requests_, lose_new](wa::testing::ScriptedActor& p) {
      p.on_start = [a, log, lose_new](const wa::ContextPtr& ctx) -> zb::Status {
        wt::MustRegister(
            ctx, kCallProjectSpawnAgent,
            [a, log, lose_new](const wa::PureContextPtr& c,
                               domain::ProjectSpawnAgentReq req) -> zb::Result<domain::ProjectSpawnAgentResp> {
              {
                std::lock_guard lk(log->mu);
                log->list.push_back(req);
              }
              // A load names the actor id it wants, and a new clone leaves it empty. So even with
              // lose_new the source still loads, and only the clone gets an answer for which
              // nothing was spawned.
              if (req.ActorID.empty() && lose_new) return domain::ProjectSpawnAgentResp{std::string(kLostActor)};
              // An empty id asks the project to make a new one. A given id is kept, so a loaded
              // source comes back under the actor id its history is stored by.
              const wendrel::id::ActorID id = req.ActorID.empty() ? c->NewID() : *wendrel::id::Parse(req.ActorID);
              Result<wa::RefPtr> child =
                  c->Spawn(wa::Props([a, s = id.String()] { return ScriptedAgent(a, s); }).WithID(id), req.SpawnName);
              if (!child) return zb::Fail(child.error());
              return domain::ProjectSpawnAgentResp{id.String()};
            });
        return {};
      };
    };
    Result<wa::RefPtr> project = ActorTestPeer::Ctx(b_->actor())
                                     ->Spawn(wt::Scripted("project", std::make_shared<wt::Journal>(), setup)
                                                 .WithID(*wendrel::id::Parse(kCloneProject)),
                                             "project-peer");
    ASSERT_TRUE(project) << project.error().Text();
    // Spawn may return before on_start has registered the call. Waiting for it in the handler
    // table keeps the first spawn request from arriving too early.
    ASSERT_TRUE(wt::Eventually([&] {
      wa::HandlerTablePtr table = b_->app()->HandlerTableFor(*project);
      return table && table->Desc(kCallProjectSpawnAgent).has_value();
    }));
    domain::ProjectRef mount;
    mount.Name = "proj";
    mount.Path = dir_.path() + "/proj";
    mount.ActorID = std::string(kCloneProject);
    ActorTestPeer::SetMounts(b_->actor(), {mount});
    // Called for the kinds and the history. The agent it registers is global, so the list is set
    // again below with a source whose ProjectID sends its load and its clone to the project.
    Seed(2);
    domain::AgentRef source = SourceEntry(std::string(kSourceID), std::string(kSourceActor), "helper");
    source.ProjectID = std::string(kCloneProject);
    ActorTestPeer::SetAgents(b_->actor(), {source});
  }
  std::vector<domain::ProjectSpawnAgentReq> Requests() {
    std::lock_guard lk(requests_->mu);
    return requests_->list;
  }

  // Has its own lock, and is shared with the project's handler, which may append while a test
  // reads.
  struct SpawnLog {
    std::mutex mu;
    std::vector<domain::ProjectSpawnAgentReq> list;
  };
  std::shared_ptr<SpawnLog> requests_ = std::make_shared<SpawnLog>();
};

// The project spawns the clone with the source's actor id as its clone
// source, and nothing else of the source's: no worktree, parent or bundles.
TEST_F(ProjectCloneTest, TheProjectIsToldTheSourceOfTheClone) {
  Boot();
  MountScriptedProject(false);
  zb::Result<domain::AgentRef> clone = Clone(CloneReq(std::string(kSourceID), "Copy"));
  ASSERT_TRUE(clone) << clone.error().Text();
  const std::vector<domain::ProjectSpawnAgentReq> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);  // the source's load, then the clone
  const domain::ProjectSpawnAgentReq& r = requests[1];
  // The spawn name is the clone's full id with its suffix, so the id must be settled before the
  // project is asked.
  EXPECT_EQ(r.SpawnName, clone->ID);
  EXPECT_EQ(r.CloneSourceActorID, kSourceActor);
  EXPECT_TRUE(r.ActorID.empty());
  EXPECT_TRUE(r.WorktreeID.empty());
  EXPECT_TRUE(r.ParentAgentID.empty());
  EXPECT_TRUE(r.ExtraBundleIDs.empty());
  EXPECT_EQ(clone->ProjectID, kCloneProject);
  ASSERT_TRUE(wt::Eventually([&] { return History(clone->ActorID).size() == 2; }));
}

// A clone whose actor is not live after the spawn leaves no entry behind.
TEST_F(ProjectCloneTest, ACloneWhoseActorIsNotFoundAfterItsSpawnIsNotRegistered) {
  Boot();
  MountScriptedProject(true);
  zb::Result<domain::AgentRef> clone = Clone(CloneReq(std::string(kSourceID), "Lost"));
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().Text(), fmt::format("workspace.clone_agent: cloned agent actor {} not found", kLostActor));
  std::vector<std::string> ids;
  for (const domain::AgentRef& a : ActorTestPeer::Agents(b_->actor())) ids.push_back(a.ID);
  // The id was reserved before the spawn, so the failure has to take the placeholder out again;
  // only the source remains.
  EXPECT_THAT(ids, ElementsAre(std::string(kSourceID)));
}

// The clone's id is held by a placeholder from the name's choice until the
// spawn's end: with one suffix for every draw, a second clone of the same
// name finds it taken while the first one's source is still loading.
TEST_F(CloneTest, AClonesIDIsReservedWhileItsSourceLoads) {
  BootOptions o;
  // Every random byte is 0x2a, so each draw for "Twin" gives "Twin#2a2a" and retrying can't find a
  // free id.
  o.random = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0x2a});
    return true;
  };
  auto gate = std::make_shared<wc::Signal>();
  auto entered = std::make_shared<wc::Signal>();
  // Only the source's construction is held. `entered` is notified before the wait, so the test
  // knows that the first request is inside the load, and the clone's own construction passes
  // straight through.
  o.agent_factory = [a = agents_, gate, entered](const GlobalAgentArgs& args) {
    if (args.ActorID == kSourceActor) {
      entered->Notify();
      gate->Wait();
    }
    return ScriptedAgent(a, args.ActorID);
  };
  b_ = std::make_unique<BootedWorkspace>(dir_.path(), std::move(o));
  ASSERT_TRUE(wt::Eventually([&] { return b_->Started(); })) << b_->SpawnError();
  Seed(0);
  // Sent without waiting for the reply, which can't come before the gate opens. Clone would block
  // here, so the admin role is put into the header by hand.
  wa::CallPtr first =
      b_->app()->InvokeAsCaller(nullptr, b_->app()->LookupService(kServiceName), "workspace.clone_agent",
                                zs::Any(CloneReq(std::string(kSourceID), "Twin")),
                                {{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}});
  entered->Wait();
  zb::Result<domain::AgentRef> second = Clone(CloneReq(std::string(kSourceID), "Twin"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            R"(workspace.clone_agent: could not allocate unique agent name for "Twin" after retries)");
  gate->Notify();
  zb::Result<domain::AgentRef> got = ReplyAs<domain::AgentRef>(first);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, "Twin#2a2a");
  // The source and one clone: the refused request left no entry, and the first one's placeholder
  // did not stay beside the finished clone.
  EXPECT_EQ(ActorTestPeer::Agents(b_->actor()).size(), 2u);
}

}  // namespace
}  // namespace quillnest::workspace
