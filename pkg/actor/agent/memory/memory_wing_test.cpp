// The memory mode on a running agent: mounting and the role anchor, the
// card-file checkpoints through the agent's document, the memory calls, and
// the prompt blocks.
#include "pkg/actor/agent/memory/memory_wing.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/actor/agent/children/child_slot.h"
#include "pkg/actor/agent/children/children_wing.h"
#include "pkg/actor/agent/run/steer.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/gen/memory.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/refusing_store.h"
#include "wendrel/app/testing/test_actors.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace mem = memory;
using context::testing::AgentContainer;
using context::testing::kAgentID;

// The one card id the fake workspace serves. It has to agree with the PromptRef{"profile",
// "coder", ""} the constructor puts in the kind config: if the two drift apart the lookup answers
// "card not found", no role anchor is seeded, and the tests that expect "role:coder" fail.
constexpr std::string_view kRoleCard = "prompt:profile:coder";

// A container whose workspace serves the role prompt card, and the coder
// kind pointing at it (or at no role prompt with `role` false).
struct MemoryAgent {
  // With `fast_pool`, the root runs the AI manager and the fast slot names
  // that pool over the loopback fake provider.
  explicit MemoryAgent(bool role = true, std::string fast_pool = {})
      : box(!fast_pool.empty(), false, [this](const wa::ContextPtr& ctx) {
          wendrel::app::testing::MustRegister(
              ctx, "workspace.wiki_get_card",
              [this](wa::PureContextPtr, domain::WikiGetCardReq req) -> zb::Result<domain::WikiGetCardResp> {
                // The body is read under mu because SetRole may replace it from the test's thread
                // while the agent is asking for the card.
                std::lock_guard lock(mu);
                if (req.ID != kRoleCard) return zb::Fail(zb::Error("card not found"));
                return domain::WikiGetCardResp{req.ID, role_body};
              });
        }) {
    domain::AgentKindConfig cfg;
    cfg.Kind = "coder";
    // Without the reference one piece of the role prompt is missing, so the anchor is skipped and
    // a mounted graph starts empty. Tests that count nodes or model requests rely on that.
    if (role) cfg.RolePromptRef = domain::PromptRef{"profile", "coder", ""};
    box.SetKindConfig(cfg);
    // The store is wrapped around whatever store the fixture configured. The lambda copies the
    // shared pointer, not the flag's value, so flipping `refuse` later reaches the store of the
    // agent that is already running.
    const auto over_refusing = [r = refuse](Actor::Config& c) {
      c.store = std::make_shared<persist::testing::RefusingStore>(c.store, r, std::string(kReadOnly));
    };
    // With no pool the fast slot gets no candidate, so a saved note is not woven and edges appear
    // just where a test applies them itself.
    if (fast_pool.empty()) {
      box.Spawn("coder", over_refusing);
      return;
    }
    domain::ManualCallableUnit unit{};
    unit.Model = "weaver";
    unit.ProviderName = "memory-weave-provider";
    unit.MaxContextLength = 64000;
    // The pool's name and the slot's AggregatorID below must be the same string, since that name
    // is how the slot finds the pool.
    box.Pool(fast_pool, {unit});
    box.Spawn("coder", [&](Actor::Config& c) {
      over_refusing(c);
      domain::ModelRef ref;
      ref.Kind = "aggregator";
      ref.AggregatorID = fast_pool;
      c.slots.fast.Candidates.push_back(ref);
    });
  }
  // Changes the card the workspace serves and nothing in the agent: an anchor that is already
  // seeded keeps its old text.
  void SetRole(std::string body) {
    std::lock_guard lock(mu);
    role_body = std::move(body);
  }
  // Inside a helper a failed ASSERT returns from the helper alone, not from the test that called
  // it, so a failed mount is reported here and the test runs on.
  void Mount() {
    domain::AgentComponentMountReq req;
    req.CardID = std::string(components::kMemoryModeCard);
    req.Enabled = true;
    ASSERT_TRUE(box.Call<domain::AgentComponentMountResp>("component_mount", zs::Any(req)));
  }
  void SetEnabled(bool enabled) {
    domain::AgentComponentSetEnabledReq req;
    req.CardID = std::string(components::kMemoryModeCard);
    req.Enabled = enabled;
    ASSERT_TRUE(box.Call<domain::AgentComponentSetEnabledResp>("component_set_enabled", zs::Any(req)));
  }
  // A failed call is recorded as a test failure and answered with an empty response, so callers
  // can read its fields without checking the result first.
  domain::MemorySnapshotResp Snapshot() {
    zb::Result<domain::MemorySnapshotResp> r =
        box.Call<domain::MemorySnapshotResp>(kCallMemorySnapshot, zs::Any(domain::MemorySnapshotReq{}));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::MemorySnapshotResp{};
  }
  // An empty layer is sent as it stands and the call files the note under session.
  zb::Result<domain::MemorySaveResp> Save(std::string content, std::string layer = {}) {
    domain::MemorySaveReq req;
    req.Content = std::move(content);
    req.Layer = std::move(layer);
    return box.Call<domain::MemorySaveResp>(kCallMemorySave, zs::Any(req));
  }
  zb::Result<domain::MemoryForgetResp> Forget(std::string id) {
    domain::MemoryForgetReq req;
    req.NodeID = std::move(id);
    return box.Call<domain::MemoryForgetResp>(kCallMemoryForget, zs::Any(req));
  }
  // Links two nodes as the weave does.
  void Link(const std::string& from, const std::string& to) {
    // The edge runs from the "new" node to the target, so Link(a, b) gives an edge with From a and
    // To b.
    domain::MemoryWeaveApplyReq req;
    req.NewNodeID = from;
    req.Decision = "peer";
    req.TargetNodeID = to;
    // The apply call may end its stream without sending a value. Final then reports kEOF, which
    // counts as success here; any other error fails the test.
    const zb::Result<zs::Any> v = box.App()
                                      ->InvokeAsCaller(nullptr, box.AgentRef(), kCallMemoryWeaveApply, zs::Any(req))
                                      ->Final(wendrel::concurrency::Background());
    ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  }
  // An empty query selects by layer alone, and with an empty layer as well it returns nodes of all
  // layers.
  zb::Result<domain::MemoryRecallResp> Recall(std::string query, std::string layer = {}, std::int32_t limit = 0) {
    domain::MemoryRecallReq req;
    req.Query = std::move(query);
    req.Layer = std::move(layer);
    req.Limit = limit;
    return box.Call<domain::MemoryRecallResp>(kCallMemoryRecall, zs::Any(req));
  }
  // This has to follow the folder layout the agent passes to AgentMemory. If it pointed elsewhere,
  // the card counts would drop to zero instead of raising an error.
  std::filesystem::path MemoryDir() { return box.DataDir() / "agent" / std::string(kAgentID) / "memory"; }
  std::size_t CardFiles() {
    std::size_t n = 0;
    std::error_code ec;
    // A folder that does not exist sets ec and leaves the loop unentered, so an agent that has
    // written no card counts as 0 rather than throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(MemoryDir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }

  // The card files by name under the memory folder.
  std::vector<std::string> CardNames() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(MemoryDir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), MemoryDir()).string());
    }
    // Directory iteration has no defined order, so the names are sorted to let two listings be
    // compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The text a refused save carries. Tests look for it inside the call's error to show that the
  // store's own reason is passed on to the caller.
  static constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  // Set, the agent's store refuses every save with kReadOnly.
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::string role_body = "You write code.";  // guarded by mu
  // Declared last on purpose of lifetime: the callback given to it uses mu and role_body, so both
  // must exist before the box is built and must outlive it. Members are built in declaration order
  // and destroyed in reverse, which gives both.
  AgentContainer box;
};

// The graph as the snapshot call shows it, nodes and edges in one text.
std::string GraphText(MemoryAgent& a) {
  // The text covers ids, layers, contents and typed edges. Energy, ticks, heads and token counts
  // are left out, so two texts can be equal although those differ. Sample lines are "role:coder
  // ontology You write code." and "b>a peer".
  const domain::MemorySnapshotResp snap = a.Snapshot();
  std::vector<std::string> parts;
  for (const domain::MemoryNode& n : snap.Nodes) parts.push_back(n.ID + " " + n.Layer + " " + n.Content);
  for (const domain::MemoryEdge& e : snap.Edges) parts.push_back(e.From + ">" + e.To + " " + e.Type);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += p + "\n";
  return out;
}

// Sorted, so that comparing two results asks whether the same nodes are there and ignores the
// order of the reply.
std::vector<std::string> IDs(const std::vector<domain::MemoryNode>& nodes) {
  std::vector<std::string> out;
  for (const domain::MemoryNode& n : nodes) out.push_back(n.ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AgentMemoryTest, MountingCreatesTheGraphWithTheProtectedRoleAnchorOnce) {
  MemoryAgent a;
  // The snapshot call answers before mounting too; Mounted tells an absent graph from an empty
  // one.
  EXPECT_FALSE(a.Snapshot().Mounted);
  a.Mount();
  domain::MemorySnapshotResp snap = a.Snapshot();
  ASSERT_TRUE(snap.Mounted);
  ASSERT_EQ(snap.Nodes.size(), 1u);
  const domain::MemoryNode& anchor = snap.Nodes[0];
  EXPECT_EQ(anchor.ID, "role:coder");
  EXPECT_EQ(anchor.Layer, "ontology");
  EXPECT_EQ(anchor.Content, "You write code.");
  EXPECT_EQ(anchor.Head, "Agent role: coder");
  // "You write code." has 15 characters, and at four characters to a token, rounded down, that is
  // 3.
  EXPECT_EQ(anchor.Tokens, 3);
  EXPECT_TRUE(anchor.Protected);
  // The value of kRoleAnchorEnergy.
  EXPECT_EQ(anchor.Energy, 1000.0f);

  // A second synchronisation while the graph is present re-seeds nothing.
  a.SetRole("A changed role.");
  // The card was changed first so that a re-seed would show up as different content. Enabling an
  // enabled mode finds the graph in place and leaves the anchor as it was.
  a.SetEnabled(true);
  snap = a.Snapshot();
  ASSERT_EQ(snap.Nodes.size(), 1u);
  EXPECT_EQ(snap.Nodes[0].Content, "You write code.");
}

TEST(AgentMemoryTest, AKindWithoutARolePromptGetsAnEmptyGraph) {
  MemoryAgent a(false);
  a.Mount();
  domain::MemorySnapshotResp snap = a.Snapshot();
  // Mounted is true although there are no nodes: a missing role prompt costs the anchor, not the
  // graph.
  EXPECT_TRUE(snap.Mounted);
  EXPECT_TRUE(snap.Nodes.empty());
}

TEST(AgentMemoryTest, WithoutMemoryModeSaveAndRecallFailAndSnapshotAnswers) {
  MemoryAgent a;
  zb::Result<domain::MemorySaveResp> save = a.Save("note");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().Text(), kErrMemorySaveNotMounted);
  zb::Result<domain::MemoryRecallResp> recall = a.Recall("note");
  ASSERT_FALSE(recall);
  EXPECT_EQ(recall.error().Text(), kErrMemoryRecallNotMounted);
  // Unlike save and recall, the snapshot succeeds without a graph, so a caller can use it to ask
  // whether the mode is active.
  domain::MemorySnapshotResp snap = a.Snapshot();
  EXPECT_FALSE(snap.Mounted);
  EXPECT_FALSE(snap.SleepDue);
}

TEST(AgentMemoryTest, SaveChecksItsInputInOrderAndCountsCodePoints) {
  MemoryAgent a;
  a.Mount();
  std::string five_hundred;
  // "é" takes two bytes in UTF-8, so this text is 1000 bytes but 500 code points. It passes the
  // limit of 500 only when code points are counted, and its 125 tokens are 500 / 4, not 1000 / 4.
  for (int i = 0; i < 500; ++i) five_hundred += "é";
  struct Case {
    std::string content, layer;
    std::string error;  // empty: saved
    std::int32_t tokens = 0;
  };
  // " Session " is accepted, so the layer is trimmed and lowered before it is matched. The refusal
  // of a known layer quotes the lowered name ("ontology"), while an unknown layer is quoted as the
  // caller wrote it, with its leading space and capital. "abc" shows the lower bound: three
  // characters still cost one token.
  const std::vector<Case> cases = {
      {"abc", "", "", 1},
      {"abcdefgh", " Session ", "", 2},
      {five_hundred, "", "", 125},
      {five_hundred + "x", "", "memory_save: content exceeds 500 characters (501 runes)"},
      {"   ", "", "memory_save: content is required"},
      {"note", "Ontology",
       "memory_save: cannot save directly to \"ontology\" layer; only session is allowed for direct saves"},
      {"note", " Dreams", "memory_save: unknown layer \" Dreams\" (use session, experience, or ontology)"},
  };
  for (const Case& c : cases) {
    zb::Result<domain::MemorySaveResp> r = a.Save(c.content, c.layer);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Node.Layer, "session");
    EXPECT_EQ(r->Node.Tokens, c.tokens);
    EXPECT_EQ(r->Node.Content, c.content);
    EXPECT_EQ(r->Node.ID.size(), 32u);
    EXPECT_FALSE(r->Node.CreatedAt.empty());
  }
  // The role anchor and the three accepted notes; the four refused saves left nothing behind.
  EXPECT_EQ(a.Snapshot().Nodes.size(), 4u);
  // Each save wrote the document, which checkpointed the graph's cards.
  EXPECT_NE(a.box.Document().find("\"memory\""), std::string::npos);
  // One card file for each node, the anchor included.
  EXPECT_EQ(a.CardFiles(), 4u);
}

// While the store refuses to save, a note saved or an edge woven in fails
// its call with the store's error and is taken back, its card files too.
TEST(AgentMemoryTest, AChangeTheStoreRefusesFailsItsCallAndIsTakenBackWithItsCards) {
  MemoryAgent a;
  a.Mount();
  zb::Result<domain::MemorySaveResp> first = a.Save("the build uses ninja");
  zb::Result<domain::MemorySaveResp> second = a.Save("ninja runs two jobs");
  ASSERT_TRUE(first && second);
  // The weave is applied by hand here. This agent has no fast model, so no edge links the two
  // notes yet and the call really changes the graph.
  domain::MemoryWeaveApplyReq weave;
  weave.NewNodeID = second->Node.ID;
  weave.Decision = "peer";
  weave.TargetNodeID = first->Node.ID;
  domain::MemorySaveReq note;
  note.Content = "a third note";
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
  } cases[] = {
      {kCallMemorySave, zs::Any(note), kPrefixMemorySave},
      {kCallMemoryWeaveApply, zs::Any(weave), kPrefixMemoryWeaveApply},
  };
  for (const auto& k : cases) {
    // Both pictures are taken afresh for each case, just before the store starts to refuse.
    const std::string graph = GraphText(a);
    const std::vector<std::string> cards = a.CardNames();
    a.refuse->store(true);
    zb::Result<zs::Any> got = a.box.Call<zs::Any>(k.call, k.payload);
    // The flag is cleared straight after the call, so the refusal covers this one change and its
    // take back, and the next case starts with a working store.
    a.refuse->store(false);
    ASSERT_FALSE(got) << k.call;
    EXPECT_EQ(got.error().Text(), fmt::format(fmt::runtime(kFmtChangeNotSaved), k.prefix, MemoryAgent::kReadOnly))
        << k.call;
    EXPECT_EQ(GraphText(a), graph) << k.call;
    // Names are compared, not contents: a card left behind by the refused note would add a name to
    // the list.
    EXPECT_EQ(a.CardNames(), cards) << k.call;
  }
}

TEST(AgentMemoryTest, TurningTheModeOffAndOnAgainRestoresTheGraph) {
  MemoryAgent a;
  a.Mount();
  ASSERT_TRUE(a.Save("keep this"));
  const std::vector<std::string> before = IDs(a.Snapshot().Nodes);
  // The role anchor and the note.
  ASSERT_EQ(before.size(), 2u);

  a.SetEnabled(false);
  EXPECT_FALSE(a.Snapshot().Mounted);
  // Disabling drops the graph in memory but keeps its cards and the manifest in the document.
  // Turning the mode on again has nothing else to restore from.
  EXPECT_EQ(a.CardFiles(), 2u);
  EXPECT_NE(a.box.Document().find("\"memory\""), std::string::npos);

  a.SetEnabled(true);
  domain::MemorySnapshotResp snap = a.Snapshot();
  ASSERT_TRUE(snap.Mounted);
  // Equal ids show a restore and not a new start: a newly seeded graph would hold "role:coder"
  // alone.
  EXPECT_EQ(IDs(snap.Nodes), before);
}

TEST(AgentMemoryTest, ForgetTakesANodeAndItsLinksOutAndKeepsThemWhenTheSaveIsRefused) {
  MemoryAgent a;
  zb::Result<domain::MemoryForgetResp> unmounted = a.Forget("x");
  ASSERT_FALSE(unmounted);
  EXPECT_EQ(unmounted.error().Text(), kErrMemoryForgetNotMounted);
  a.Mount();
  zb::Result<domain::MemorySaveResp> apples = a.Save("Apples are red");
  zb::Result<domain::MemorySaveResp> pears = a.Save("pears are green");
  ASSERT_TRUE(apples && pears);
  // The link starts at apples and ends at pears, and pears is the node forgotten below. This
  // covers an edge that points at the removed node.
  a.Link(apples->Node.ID, pears->Node.ID);
  const domain::MemorySnapshotResp before = a.Snapshot();
  ASSERT_EQ(before.Edges.size(), 1u);
  // A blank id is treated like an empty one and reported as missing, while an id that matches no
  // node is quoted back.
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {" ", "memory_forget: node id is required"}, {"nope", "memory_forget: no node \"nope\""}}) {
    zb::Result<domain::MemoryForgetResp> r = a.Forget(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Text(), want);
  }

  // A save the store refuses fails the call and keeps the node and its link.
  a.refuse->store(true);
  zb::Result<domain::MemoryForgetResp> refused = a.Forget(pears->Node.ID);
  ASSERT_FALSE(refused);
  // rfind with position 0 can match at the start only, so this checks that the error begins with
  // the prefix.
  EXPECT_EQ(refused.error().Text().rfind("agent: memory_forget: the change could not be saved: ", 0), 0u)
      << refused.error().Text();
  EXPECT_NE(refused.error().Text().find(MemoryAgent::kReadOnly), std::string::npos) << refused.error().Text();
  domain::MemorySnapshotResp kept = a.Snapshot();
  EXPECT_EQ(IDs(kept.Nodes), IDs(before.Nodes));
  EXPECT_EQ(kept.Edges.size(), 1u);
  // The stored document still names the node, so a restart after the refusal would bring back the
  // same graph as the one in memory.
  EXPECT_NE(a.box.Document().find(pears->Node.ID), std::string::npos);

  a.refuse->store(false);
  zb::Result<domain::MemoryForgetResp> forgot = a.Forget(pears->Node.ID);
  ASSERT_TRUE(forgot) << forgot.error().Text();
  EXPECT_EQ(forgot->Node.Content, "pears are green");
  // The reply returns the removed links along with the node, so the caller can see what went with
  // it.
  ASSERT_EQ(forgot->Edges.size(), 1u);
  EXPECT_EQ(forgot->Edges[0].Type, "peer");
  const domain::MemorySnapshotResp after = a.Snapshot();
  // One node fewer: the note at the other end of the link stays.
  EXPECT_EQ(after.Nodes.size(), before.Nodes.size() - 1);
  EXPECT_TRUE(after.Edges.empty());
  EXPECT_EQ(a.box.Document().find(pears->Node.ID), std::string::npos) << "the saved graph still holds the node";
  // The node is gone now, so the same id fails like any unknown one.
  EXPECT_FALSE(a.Forget(pears->Node.ID)) << "forgotten once";
}

TEST(AgentMemoryTest, RecallByIDTextAndLayer) {
  MemoryAgent a;
  a.Mount();
  zb::Result<domain::MemorySaveResp> apples = a.Save("Apples are red");
  zb::Result<domain::MemorySaveResp> pears = a.Save("pears are green");
  ASSERT_TRUE(apples && pears);

  struct Case {
    std::string query, layer;
    std::vector<std::string> want;  // in reply order; empty ids: sorted compare of the count only
    std::size_t count = 0;
  };
  // Text matching ignores case, so "APPLES" finds "Apples are red". "are" occurs in both notes,
  // yet asking for the experience layer excludes them, as they are session nodes. The empty query
  // counts 2 in session and 3 over all layers, where the role anchor joins in.
  const std::vector<Case> cases = {
      // An id answers its node even when another layer is asked for.
      {apples->Node.ID, "ontology", {apples->Node.ID}},
      {"APPLES", "", {apples->Node.ID}},
      {"are", "experience", {}},
      {"no such text", "", {}},
      {"", "SESSION", {}, 2},
      {"", "", {}, 3},
  };
  for (const Case& c : cases) {
    zb::Result<domain::MemoryRecallResp> r = a.Recall(c.query, c.layer);
    ASSERT_TRUE(r) << r.error().Text();
    // A count of 0 means "compare the ids", so a case with neither count nor ids expects an empty
    // reply.
    if (c.count) {
      EXPECT_EQ(r->Nodes.size(), c.count) << c.query << "/" << c.layer;
      continue;
    }
    std::vector<std::string> got;
    for (const domain::MemoryNode& n : r->Nodes) got.push_back(n.ID);
    EXPECT_EQ(got, c.want) << c.query << "/" << c.layer;
  }
  zb::Result<domain::MemoryRecallResp> bad = a.Recall("x", "Dreams");
  ASSERT_FALSE(bad);
  // An unknown layer is an error and not an empty result, which keeps a misspelt layer from
  // looking like a memory without matches.
  EXPECT_EQ(bad.error().Text(), "memory_recall: unknown layer \"Dreams\"");
}

TEST(WeaveDecisionsTest, DecodesTheEdgesListOrTheTopLevelDecision) {
  using D = std::vector<WeaveDecision>;
  struct Case {
    std::string reply;
    D want;
  };
  // Cutting from the first "{" to the last "}" removes the fence and the chatter around the
  // object. The decision is lowered but the target id keeps its case, since ids must match
  // exactly. Skips and empty targets are still decoded; they are dropped later, when the edges are
  // applied. A reply that does not decode gives an empty list, the same as "no edges".
  const std::vector<Case> cases = {
      {"Here you go:\n```json\n{\"edges\": []}\n```\nDone.", {}},
      {R"({"decision": "Peer", "target_node_id": "N1"})", {{"peer", "N1"}}},
      {R"({"edges": [{"decision": "CROSS", "target_node_id": "a"}, {"decision": "skip", "target_node_id": ""}]})",
       {{"cross", "a"}, {"skip", ""}}},
      {"no json here", {}},
      {"{not json}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeWeaveDecisions(c.reply), c.want) << c.reply;
}

TEST(AgentMemoryWeaveTest, ASavedNoteIsWovenThroughTheFastPool) {
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  // The provider is shared between tests, and this one counts its requests, so whatever earlier
  // tests recorded or scripted has to go first.
  fake.Reset();
  // No role prompt, so no anchor. With an anchor the first note would already have another node to
  // be compared with, and its save would send a request.
  MemoryAgent a(false, "fast-weave");
  a.Mount();
  // A graph that holds only the new node asks no model.
  zb::Result<domain::MemorySaveResp> first = a.Save("the build uses ninja");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(fake.Requests().empty());

  auto script = [&](std::string text) {
    // Marshalling turns the text into a quoted JSON string, so the quotes and line breaks of the
    // reply survive inside the delta chunk built below.
    std::string content = *zarvo::transport::MarshalJSON(zs::Any(text));
    // The reply is streamed as two chunks, one with the whole text and one with the finish reason.
    // It has to be scripted before the save, because the weave may ask the model as soon as the
    // note is stored.
    fake.Script(llmclient::testing::ChatScript({R"({"choices":[{"index":0,"delta":{"content":)" + content + "}}]}",
                                                R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  };
  auto edges = [&] { return a.Snapshot().Edges.size(); };
  // One top-level object with a capitalised decision: one peer edge.
  script(R"({"decision": "Peer", "target_node_id": ")" + first->Node.ID + R"("})");
  zb::Result<domain::MemorySaveResp> second = a.Save("ninja runs two jobs");
  ASSERT_TRUE(second);
  // The save returns before the weave has its answer, so the edge has to be waited for.
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return edges() == 1; }));
  domain::MemorySnapshotResp snap = a.Snapshot();
  // The edge points from the note just saved to the older one the model chose.
  EXPECT_EQ(snap.Edges[0].From, second->Node.ID);
  EXPECT_EQ(snap.Edges[0].To, first->Node.ID);
  EXPECT_EQ(snap.Edges[0].Type, "peer");
  std::vector<llmclient::testing::RecordedRequest> asked = fake.Requests();
  // One request in all: the first save sent none and the second sent one.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("CANDIDATES:"), std::string::npos);
  // A candidate is listed by id, layer and text. The model needs the id, because its reply must
  // name the target by it.
  EXPECT_NE(asked[0].body.find("- " + first->Node.ID + " [session]: the build uses ninja"), std::string::npos);

  // The same target twice adds one edge; a skip and an empty target are
  // never applied, so the last decision (a peer to the second note) is the
  // only other edge.
  script(R"({"edges": [{"decision": "peer", "target_node_id": ")" + first->Node.ID +
         R"("}, {"decision": "peer", "target_node_id": ")" + first->Node.ID +
         R"("}, {"decision": "skip", "target_node_id": ")" + second->Node.ID +
         R"("}, {"decision": "antagonist", "target_node_id": ""}, {"decision": "peer", "target_node_id": ")" +
         second->Node.ID + R"("}]})");
  zb::Result<domain::MemorySaveResp> third = a.Save("ninja is fast");
  ASSERT_TRUE(third);
  // One edge from the second note plus two from this one. Of the five decisions the first and the
  // last add an edge; the repeated target, the skip and the empty target add none.
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return edges() == 3; }));
  std::vector<std::string> types;
  for (const domain::MemoryEdge& e : a.Snapshot().Edges) {
    if (e.From == third->Node.ID) types.push_back(e.To + ":" + e.Type);
  }
  // The ids are generated, so their order differs from run to run; both lists are sorted before
  // they are compared.
  std::sort(types.begin(), types.end());
  std::vector<std::string> want = {first->Node.ID + ":peer", second->Node.ID + ":peer"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(types, want);
}

TEST(DreamOutputTest, ExtractsTheFirstDecodableInstructionArray) {
  struct Case {
    std::string output;
    std::vector<std::string> actions;  // of the decoded batch
    std::string error;                 // when nothing decodes
  };
  // Longer than the 200 characters the error quotes, so the expected text ends in an ellipsis
  // after 200 of the 250.
  const std::string long_output(250, 'x');
  // An array that does not decode as instructions is passed over: [1, 2, 3] comes first, yet the
  // promote array after it is taken. "[]" does decode and gives an empty batch, which is a dream
  // that changes nothing and not an error.
  const std::vector<Case> cases = {
      {R"(<think>maybe ["a", "b"]</think>[{"action": "merge", "target_id": "a", "merge_id": "b"}])", {"merge"}, ""},
      {R"(Counts [1, 2, 3] then [{"action": "promote", "target_id": "a"}])", {"promote"}, ""},
      {"Result:\n```json\n[{\"action\": \"connect\", \"target_id\": \"a\"}]\n```", {"connect"}, ""},
      {"[]", {}, ""},
      {"nothing here", {}, "no sleep instruction array found in dreamer output: \"nothing here\""},
      {long_output, {}, "no sleep instruction array found in dreamer output: \"" + std::string(200, 'x') + "…\""},
  };
  for (const Case& c : cases) {
    zb::Result<std::vector<mem::SleepInstruction>> got = DecodeSleepInstructions(c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.output << ": " << got.error().Text();
    std::vector<std::string> actions;
    for (const mem::SleepInstruction& i : *got) actions.push_back(i.Action);
    EXPECT_EQ(actions, c.actions) << c.output;
  }
}

TEST(DreamOutputTest, SummaryCountsEachActionKind) {
  auto batch = [](std::vector<std::string> actions) {
    std::vector<mem::SleepInstruction> out;
    // Positional initialisation with the action first; the other five texts play no part in the
    // summary.
    for (std::string& a : actions) out.push_back({std::move(a), "", "", "", "", ""});
    return out;
  };
  EXPECT_EQ(SummarizeDream({}), "Memory dream complete. No changes needed.");
  EXPECT_EQ(SummarizeDream(batch({"merge", "connect", "merge"})), "Memory dream complete. 2 merge(s). 1 connect(s).");
  // Actions are matched by exact spelling, so "Merge" is not counted.
  EXPECT_EQ(SummarizeDream(batch({"promote", "Merge"})), "Memory dream complete. 1 promote(s).");
}

TEST(DreamOutputTest, CompactSnapshotKeepsTheRecalledNodesAndTheirEdges) {
  mem::MemoryGraph g;
  // One node more than the limit passed below. The ids are zero-padded, so they sort in the order
  // of creation.
  for (int i = 0; i < 61; ++i) {
    ASSERT_TRUE(g.AddNode(fmt::format("n{:02}", i), mem::NodeType::kSession, "note", "", 1));
  }
  ASSERT_TRUE(g.AddEdge("n00", "n01", mem::EdgeType::kPeer));
  auto [json, communities] = CompactSnapshot(g, 60);
  std::size_t nodes = 0;
  // "Label" serves as the marker of a node in the JSON text, so counting its occurrences counts
  // the nodes.
  for (std::size_t at = json.find("\"Label\""); at != std::string::npos; at = json.find("\"Label\"", at + 1)) ++nodes;
  // Recall returns fewer nodes than the limit of 60 allows, so the smaller number decides.
  EXPECT_EQ(nodes, 20u);  // the recall budget
  std::size_t in_groups = 0;
  for (const auto& group : communities) in_groups += group.size();
  // Nodes without an edge are grouped as well. The groups together hold as many ids as there are
  // nodes in the picture, although the graph has a single edge.
  EXPECT_EQ(in_groups, 20u);
  // Sorted groups make the prompt the same for the same graph.
  EXPECT_TRUE(std::is_sorted(communities.begin(), communities.end()));
}

// A dream over a graph held directly, the dreamer stood in for.
TEST(AgentMemoryDreamTest, OneDreamRunsAtATimeAndATurnDreamsOnceUntilCancelled) {
  persist::testing::TempDir dir;
  session::AgentSession s(session::Identity{std::string(kAgentID), "Scout", "coder", false}, nullptr, {});
  // The dreamer stood in for, counting the saves and, when `steps` is set,
  // keeping the step events.
  struct DreamHost : AgentMemory::Host {
    std::vector<std::string> prompts;
    int saves = 0;
    std::vector<std::string>* steps = nullptr;
    zb::Status Save(const wa::ContextPtr&) override {
      ++saves;
      return {};
    }
    zb::Result<std::string> SpawnDreamer(const wa::ContextPtr&, std::string_view prompt) override {
      prompts.emplace_back(prompt);
      return std::string("child");
    }
    void EmitStep(const wa::ContextPtr&, domain::StepEvent& e) override {
      // The text is added only when the event has a block, so a closing event is recorded without
      // one.
      if (steps) steps->push_back(e.Kind + " " + e.StepID + " " + e.TurnID + (e.Block ? " " + e.Block->Text : ""));
    }
  } host;
  std::vector<std::string>& prompts = host.prompts;
  const int& saves = host.saves;
  AgentMemory m(s, dir / "memory", &host);
  wa::ContextPtr ctx = std::make_shared<session::testing::RecordingContext>();
  // The host keeps the default RolePrompt, which answers nullopt, so the graph starts without an
  // anchor. Node "a" is then the whole graph, and the prompt's communities read [[a]].
  m.Sync(ctx, true, false);
  ASSERT_TRUE(m.GraphRead()->AddNode("a", mem::NodeType::kSession, "note a", "", 1));

  EXPECT_TRUE(m.StartDream(ctx, "turn-1"));
  EXPECT_FALSE(m.StartDream(ctx, "turn-2"));  // one runs
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("GRAPH:\n"), std::string::npos);
  EXPECT_NE(prompts[0].find("COMMUNITIES:\n[[a]]\nPRESSURE: session: count=1"), std::string::npos);
  m.FinishDream(ctx, "[]");
  // An empty batch is still saved once.
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(m.Sleeping());
  // Finishing a dream clears the running flag but keeps the turn's id, so the same turn cannot
  // start another.
  EXPECT_FALSE(m.StartDream(ctx, "turn-1"));  // that turn dreamed already
  EXPECT_TRUE(m.StartDream(ctx, "turn-2"));
  m.CancelDream(ctx, "Memory dream cancelled.");
  EXPECT_TRUE(m.StartDream(ctx, "turn-2"));  // cancelling forgets the turn
  m.FinishDream(ctx, "{not an array}");
  // Output that does not decode must end the dream too; if the flag stayed set, no later dream
  // could start.
  EXPECT_FALSE(m.Sleeping());

  // A dream whose step the caller opened closes it with the outcome.
  std::vector<std::string> steps;
  DreamHost stepping;
  stepping.steps = &steps;
  // A folder of its own, so its cards do not mix with those of the first memory, which is still
  // alive.
  AgentMemory n(s, dir / "memory2", &stepping);
  n.Sync(ctx, true, false);
  ASSERT_TRUE(n.GraphRead()->AddNode("a", mem::NodeType::kSession, "note a", "", 1));
  ASSERT_TRUE(n.StartDreamWithStep(ctx, "turn-3"));
  n.FinishDream(ctx, "[]");
  // The outcome is sent as another step.opened with the same step id, now carrying the text, and
  // the closing event follows. The order matters to a reader that stops at the close.
  EXPECT_EQ(steps,
            (std::vector<std::string>{"step.opened turn-3-dream turn-3 Memory dream complete. No changes needed.",
                                      "step.closed turn-3-dream turn-3"}));
  ASSERT_TRUE(n.StartDreamWithStep(ctx, "turn-4"));
  n.FinishDream(ctx, std::string(250, 'y'));
  // Two events for each of the two dreams, so index 2 is the outcome of the second.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[2],
            "step.opened turn-4-dream turn-4 Dream failed: invalid instructions (no sleep instruction array "
            "found in dreamer output: \"" +
                std::string(200, 'y') + "…\").");
}

// Without a host there is no dreamer: no dream starts and the memory does
// not sleep.
TEST(AgentMemoryDreamTest, AMemoryWithoutAHostStartsNoDream) {
  persist::testing::TempDir dir;
  session::AgentSession s(session::Identity{std::string(kAgentID), "Scout", "coder", false}, nullptr, nullptr);
  AgentMemory m(s, dir / "memory", nullptr);
  wa::ContextPtr ctx = std::make_shared<session::testing::RecordingContext>();
  m.Sync(ctx, true, false);
  ASSERT_TRUE(m.GraphRead()->AddNode("a", mem::NodeType::kSession, "note a", "", 1));
  // The default SpawnDreamer fails, and a failed spawn has to leave the memory awake, or Sleeping
  // would stay true with no child to end the dream.
  EXPECT_FALSE(m.StartDream(ctx, "turn-1"));
  EXPECT_FALSE(m.Sleeping());
  EXPECT_FALSE(m.StartDreamWithStep(ctx, "turn-2"));
}

struct DreamReply {
  bool Started = false;
  std::string Error;
};
// The field names here must match the JSON of the reply. "error" may be absent from it, and Error
// then stays empty, which the checks below read as "no error".
ZARVO_RECORD(DreamReply, "agenttest", ZARVO_FIELD(Started, "Started", R"(json:"started")"),
             ZARVO_FIELD(Error, "Error", R"(json:"error,omitempty")"));

TEST(AgentMemoryDreamTest, TheDreamCallAnswersWhetherADreamStarted) {
  MemoryAgent a;
  zb::Result<DreamReply> r = a.box.Call<DreamReply>(kCallMemoryDream);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Started);
  EXPECT_EQ(r->Error, "memory mode is not mounted");
  // Mounted, but no project to spawn the dreamer in: not started, no error.
  a.Mount();
  r = a.box.Call<DreamReply>(kCallMemoryDream);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Started);
  EXPECT_EQ(r->Error, "");
}

TEST(AgentMemoryDreamTest, TheDreamerIsSpawnedThroughTheProjectAndItsOutputApplied) {
  llmclient::testing::FakeProvider::Shared().Reset();
  // No role prompt, so the single note saved below has no other node to be woven with and no model
  // reply needs to be scripted for it.
  MemoryAgent a(false, "fast-dream");
  std::mutex mu;
  std::vector<domain::ProjectSpawnAgentReq> spawns;  // guarded by mu
  a.box.SpawnScripted("project", [&](const wa::ContextPtr& ctx) -> zb::Status {
    if (zb::Status st = ctx->RegisterDomain("project").Expose(); !st) return st;
    wendrel::app::testing::MustRegister(
        ctx, "project.spawn_agent",
        [&](wa::PureContextPtr, domain::ProjectSpawnAgentReq req) -> zb::Result<domain::ProjectSpawnAgentResp> {
          std::lock_guard lock(mu);
          spawns.push_back(req);
          // The number of spawns ends the id, so the second dreamer gets a different id from the
          // first.
          return domain::ProjectSpawnAgentResp{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa0" + std::to_string(spawns.size())};
        });
    return {};
  });
  a.Mount();
  ASSERT_TRUE(a.Save("the build uses ninja"));

  // The dreamer's answer, as the child sends it back to its parent.
  auto finish = [&](std::string output) {
    children::ExploreCompleteReq done;
    // This id tells the agent that the finished child is the dreamer. It is the same id the spawn
    // request carries as ParentToolUseID.
    done.ToolUseID = std::string(kMemorySleepChild);
    done.Result.Summary = std::move(output);
    zb::Result<zs::Any> r =
        a.box.App()
            ->InvokeAsCaller(nullptr, a.box.AgentRef(), children::kCallExploreComplete, zs::Any(done))
            ->Final(wendrel::concurrency::Background());
    ASSERT_TRUE(r || r.error().Is(zb::kEOF)) << r.error().Text();
  };
  zb::Result<DreamReply> r = a.box.Call<DreamReply>(kCallMemoryDream);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Started);
  {
    // The lock is confined to this block. The spawn handler takes the same mutex, so holding it
    // over a later dream call that spawns would block both sides.
    std::lock_guard lock(mu);
    ASSERT_EQ(spawns.size(), 1u);
    const domain::ProjectSpawnAgentReq& s = spawns[0];
    EXPECT_EQ(s.AgentKind, "dreamer");
    EXPECT_EQ(s.SpawnName, "dream-1-memory-sleep");
    ASSERT_TRUE(s.ChildConfig);
    EXPECT_EQ(s.ChildConfig->ParentToolUseID, kMemorySleepChild);
    // The dreamer gets a single iteration: the graph is in its prompt and its one answer is the
    // batch.
    EXPECT_EQ(s.ChildConfig->MaxIterations, 1);
    EXPECT_NE(s.ChildConfig->Prompt.find("the build uses ninja"), std::string::npos) << s.ChildConfig->Prompt;
  }
  // While the dreamer runs no second one starts.
  r = a.box.Call<DreamReply>(kCallMemoryDream);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Started);
  EXPECT_EQ(r->Error, "a dream is already in progress");

  const std::size_t nodes = a.Snapshot().Nodes.size();
  // The bracketed list inside the thinking section must not be taken for the answer; the empty
  // array after it is, and the node count stays the same.
  finish("<think>maybe [1, 2]</think>\n[]");
  EXPECT_EQ(a.Snapshot().Nodes.size(), nodes);
  r = a.box.Call<DreamReply>(kCallMemoryDream);
  ASSERT_TRUE(r) << r.error().Text();
  // No chat turn is involved in either call, so the rule of one dream per turn does not stop this
  // second one.
  EXPECT_TRUE(r->Started);
  std::lock_guard lock(mu);
  ASSERT_EQ(spawns.size(), 2u);
  EXPECT_EQ(spawns[1].SpawnName, "dream-2-memory-sleep");
}

// A dream whose outcome the store refuses to save is taken back, card files
// included, and its step says why.
TEST(AgentMemoryDreamTest, ADreamTheStoreRefusesIsTakenBackAndItsStepSaysWhy) {
  llmclient::testing::FakeProvider::Shared().Reset();
  MemoryAgent a(false, "fast-dream-refused");
  a.box.SpawnScripted("project", [&](const wa::ContextPtr& ctx) -> zb::Status {
    if (zb::Status st = ctx->RegisterDomain("project").Expose(); !st) return st;
    wendrel::app::testing::MustRegister(
        ctx, "project.spawn_agent",
        [](wa::PureContextPtr, domain::ProjectSpawnAgentReq) -> zb::Result<domain::ProjectSpawnAgentResp> {
          return domain::ProjectSpawnAgentResp{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa01"};
        });
    return {};
  });
  a.Mount();
  zb::Result<domain::MemorySaveResp> note = a.Save("the build uses ninja");
  ASSERT_TRUE(note) << note.error().Text();
  domain::AgentChatSubmitReq command;
  // The dream is started from the chat so that it belongs to a turn and has a step to report in.
  // The step's id is the submitted message's id followed by "-dream".
  command.Text = "/dream";
  zb::Result<domain::AgentChatSubmitResp> dream =
      a.box.Call<domain::AgentChatSubmitResp>("chat_submit", zs::Any(command));
  ASSERT_TRUE(dream) << dream.error().Text();
  // Taken while the dream is running, so the comparison below covers what the dreamer's answer did
  // and nothing earlier.
  const std::string graph = GraphText(a);
  const std::vector<std::string> cards = a.CardNames();

  children::ExploreCompleteReq done;
  done.ToolUseID = std::string(kMemorySleepChild);
  done.Result.Summary = R"([{"action": "promote", "target_id": ")" + note->Node.ID + R"(", "head": "Build"}])";
  // The store starts to refuse only now: the note and the start of the dream went through a
  // working store.
  a.refuse->store(true);
  // The dreamer's answer as its completion reaches the agent, on the owner
  // queue with a context that records what the page is told.
  a.box.Run([&](const wa::ContextPtr& ctx) { a.box.Agent()->Children().HandleExploreComplete(ctx, done); });
  a.refuse->store(false);
  EXPECT_EQ(GraphText(a), graph);
  EXPECT_EQ(a.CardNames(), cards);
  std::string shown;
  // Later events overwrite earlier ones, so `shown` ends up as the last text sent for the step,
  // which is the outcome.
  for (const auto& [kind, payload] : a.box.Events()) {
    const auto* e = payload.Get<domain::StepEvent>();
    if (e && e->StepID == dream->MessageID + "-dream" && e->Block) shown = e->Block->Text;
  }
  // Two formats are nested: the refused-save error with the store's reason goes into "Dream
  // failed: {}.".
  EXPECT_EQ(shown,
            fmt::format(fmt::runtime(kDreamApplyFailedText),
                        fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixMemoryDream, MemoryAgent::kReadOnly)));
}

// The blocks over a graph held directly, without an actor around it.
TEST(AgentMemoryBlocksTest, BlocksHeadingsOrderAndHeads) {
  persist::testing::TempDir dir;
  session::AgentSession s(session::Identity{std::string(kAgentID), "Scout", "coder", false}, nullptr, {});
  AgentMemory m(s, dir / "memory", nullptr);
  // Before the first Sync there is no graph, and the blocks answer nullopt instead of an empty
  // heading.
  EXPECT_FALSE(m.OntologyBlock());
  EXPECT_FALSE(m.SessionBlock());
  // A null context is enough here, because without a host the role lookup answers nullopt and does
  // not read it.
  m.Sync(nullptr, true, false);
  std::shared_ptr<mem::MemoryGraph> g = m.GraphRead();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddNode("s1", mem::NodeType::kSession, "a session note", "", 1));
  // Only session nodes: the session block alone.
  EXPECT_FALSE(m.OntologyBlock());
  EXPECT_FALSE(m.ExperienceBlock());
  ASSERT_TRUE(m.SessionBlock());
  EXPECT_EQ(m.SessionBlock()->Type, "text");
  EXPECT_EQ(m.SessionBlock()->Text, "## Active Memory (Session)\n\n- [s1] a session note");

  ASSERT_TRUE(g->AddNode("o1", mem::NodeType::kOntology, "first line\nsecond", "", 1));
  ASSERT_TRUE(g->AddNode("e1", mem::NodeType::kExperience, "lesson", "Short head", 1));
  // The three blocks show different amounts. Ontology gives the whole content without an id,
  // experience gives the id and the head, and session gives the id and the content.
  EXPECT_EQ(m.OntologyBlock(), "## Active Memory (Ontology)\n\nfirst line\nsecond");
  EXPECT_EQ(m.ExperienceBlock(), "## Active Memory (Experience Heads)\n\n- [e1] Short head");

  // A segment is recognised by its text alone, so changing a block's heading means changing
  // MemorySegmentKind with it.
  for (const auto& [text, id] :
       std::vector<std::pair<std::string, std::string>>{{*m.OntologyBlock(), "memory-ontology"},
                                                        {*m.ExperienceBlock(), "memory-experience"},
                                                        {m.SessionBlock()->Text, "memory-session"},
                                                        {"## Other", ""}}) {
    EXPECT_EQ(MemorySegmentKind(text).first, id);
  }

  // Touching marks what the blocks show as used at the current tick.
  g->Tick(false);
  g->Tick(false);
  // The nodes were added at tick 0 and two ticks have passed, so a touched node reads 2 while a
  // missed one would still show an earlier tick.
  m.TouchProjected();
  for (const std::string id : {"s1", "o1", "e1"}) EXPECT_EQ(g->GetNode(id)->LastAccessTick, 2) << id;

  // Disabling keeps nothing on the actor.
  m.Sync(nullptr, false, false);
  // The test's own `g` still keeps the graph object alive; what is checked is that the memory gave
  // up its reference.
  EXPECT_FALSE(m.GraphRead());
  EXPECT_FALSE(m.SessionBlock());
}

TEST(AgentMemoryBlocksTest, NodeHeadCases) {
  const std::string sixty(60, 'a');
  std::string long_line(70, 'b');
  struct Case {
    std::string label, head, want;
  };
  // A head is used as it is. Without one, the first line of a label with several lines is taken
  // whole, even at 70 characters, while a label of a single line is cut after 60 and marked with
  // "...". Exactly 60 stays uncut.
  const std::vector<Case> cases = {
      {"anything", "The head", "The head"}, {"", "", ""}, {long_line + "\nrest", "", long_line}, {sixty, "", sixty},
      {sixty + "z", "", sixty + "..."},
  };
  for (const Case& c : cases) {
    mem::Node n;
    n.Label = c.label;
    n.Head = c.head;
    EXPECT_EQ(NodeHead(n), c.want) << c.label;
  }
  // Code points, not bytes.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "é";
  mem::Node n;
  n.Label = wide;
  // 61 code points are one too many, so 60 are kept. At two bytes each that is the first 120 of
  // 122 bytes; a cut at 60 bytes would keep half the text.
  EXPECT_EQ(NodeHead(n), wide.substr(0, 120) + "...");
}

}  // namespace
}  // namespace quillnest::agent
