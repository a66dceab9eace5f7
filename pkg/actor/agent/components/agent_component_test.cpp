// The components' pure parts: the list conversions, the built-in
// descriptors from the real embedded cards, prompt placement and priority,
// the agent-chat and browser-chat templates, the tool summary, guidance and
// metadata.
#include <gtest/gtest.h>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/agentkit/card_assets.h"

namespace quillnest::agent::components {
namespace {

namespace zs = zarvo::schema;

// The expectations pin small conversion and rendering rules on hand-built values, with descriptors
// read from the embedded cards where real content matters. Most cases call a free function and
// compare its result, so they need no actor. The last test is different: it drives a Components
// object through mounts, switches and unmounts with a recording host, and the order of its calls
// decides the expected list.
TEST(ComponentListsTest, ConvertBetweenMountsAndCardRefs) {
  std::vector<domain::AgentComponentMount> mounts(4);
  mounts[0].CardID = "a";
  mounts[0].Kind = "mode";
  mounts[0].Enabled = false;
  mounts[0].Order = 3;
  mounts[0].Scope = "project";
  mounts[1].CardID = "a";  // a second mount of one card makes no second ref
  mounts[2].CardID = "k";
  mounts[2].Scope = "kind-config";
  mounts[3].CardID = "";
  // Four mounts give one ref: the second "a" is a duplicate, "k" belongs to the kind config and
  // the last has no card id. The mount's Kind travels in the ref's Source.
  const std::vector<domain::CardRef> refs = CardRefsFromMounts(mounts);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].ID, "a");
  EXPECT_EQ(refs[0].Source, "mode");
  EXPECT_TRUE(refs[0].Disabled);
  EXPECT_EQ(refs[0].Order, 3);

  std::vector<domain::CardRef> back(2);
  back[0].ID = "b";
  back[0].Source = "bundle";
  // The second ref has no id and is dropped. A ref carries neither title nor scope, so the rebuilt
  // mount uses the id as its title and "user" as its scope.
  const std::vector<domain::AgentComponentMount> rebuilt = MountsFromCardRefs(back);
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].MountID, "b");
  EXPECT_EQ(rebuilt[0].Title, "b");
  EXPECT_EQ(rebuilt[0].Scope, "user");
  EXPECT_TRUE(rebuilt[0].Enabled);
  EXPECT_EQ(rebuilt[0].Kind, "bundle");
}

// These checks depend on the embedded cards themselves, so renaming the goal card, or removing its
// tools or its bundle, breaks them without any change to the conversion.
TEST(ComponentDescriptorTest, BuiltinCardsComeFromTheEmbeddedAssets) {
  std::optional<domain::ComponentDescriptor> goal = BuiltinDescriptorFromAsset("builtin:mode:goal");
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->Ref.Kind, "mode");
  EXPECT_FALSE(goal->Title.empty());
  ASSERT_FALSE(goal->Tools.empty());
  // Tool ids are derived as the card id, "-tool-" and the index counted from zero.
  EXPECT_EQ(goal->Tools[0].ID, "builtin:mode:goal-tool-0");
  EXPECT_EQ(goal->Tools[0].CardID, "builtin:mode:goal");
  ASSERT_FALSE(goal->Dependencies.empty());
  EXPECT_EQ(goal->Dependencies[0].CardID, "builtin:bundle:goal");
  EXPECT_TRUE(goal->Dependencies[0].Required);
  EXPECT_EQ(goal->Dependencies[0].Reason, "mode dependency");
  // The card may have no prompt body; only when it has one is the derived "-body" id checked.
  if (!goal->Prompts.empty()) {
    EXPECT_EQ(goal->Prompts[0].ID, "builtin:mode:goal-body");
  }

  std::optional<domain::ComponentDescriptor> files = BuiltinDescriptorFromAsset("builtin:bundle:file-tools");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->Protected);
  // An unknown card id gives no descriptor, not an empty one.
  EXPECT_FALSE(BuiltinDescriptorFromAsset("builtin:bundle:nowhere"));
}

// Numbers are cut to whole priorities, so 2.9 gives 2, while the string "5" is not parsed and
// gives 0. The placement "prompt" becomes "policy", "system" is kept, and a prompt:profile card
// gets "role" even though its data asks for "system".
TEST(ComponentDescriptorTest, PromptPlacementAndPriority) {
  struct Case {
    std::string card;
    std::map<std::string, zs::Any> data;
    std::string placement;
    std::int32_t priority;
  };
  const Case cases[] = {
      {"builtin:mode:goal", {{"priority", zs::Any(2.9)}}, "policy", 2},
      {"builtin:mode:goal", {{"priority", zs::Any(zs::Int(7))}}, "policy", 7},
      {"builtin:mode:goal", {{"priority", zs::Any(std::string("5"))}}, "policy", 0},
      {"builtin:mode:goal", {{"placement", zs::Any(std::string("prompt"))}}, "policy", 0},
      {"builtin:mode:goal", {{"placement", zs::Any(std::string("system"))}}, "system", 0},
      {"prompt:profile:x", {{"placement", zs::Any(std::string("system"))}}, "role", 0},
  };
  for (const Case& c : cases) {
    auto [placement, priority] = ResolveAssetPromptMeta(c.card, c.data);
    EXPECT_EQ(placement, c.placement) << c.card;
    EXPECT_EQ(priority, c.priority) << c.card;
  }
}

// The ref has only an ID, so the chat's title and descriptions fall back to it. The last of four
// tools has index 3, which also ends its id.
TEST(ComponentDescriptorTest, ChatTemplates) {
  domain::AgentRef ref;
  ref.ID = "agent-7";
  const domain::ComponentDescriptor chat = AgentChatDescriptorFromRef("agent-chat:agent-7", ref);
  EXPECT_EQ(chat.Title, "Chat: agent-7");
  ASSERT_EQ(chat.Tools.size(), 4u);
  EXPECT_EQ(chat.Tools[3].ID, "agent-chat:agent-7-tool-3");
  EXPECT_EQ(chat.Tools[0].Description, "Send a message to agent-7.");

  const domain::ComponentDescriptor browser = BrowserChatDescriptorFromID("browser-chat:w1", "w1");
  EXPECT_EQ(browser.Title, "Browser: w1");
  ASSERT_EQ(browser.Tools.size(), 5u);
  EXPECT_EQ(browser.Tools[4].CallableID, "crawl.handoff");
  // The instance id is written into the usage text, quotes included, so the model can copy it into
  // its call.
  EXPECT_EQ(browser.Tools[3].Usage, "Pass the TaskID from crawl.start (Config.InstanceID = \"w1\").");
}

// Builds a contribution with just the fields these tests read; an empty name or description means
// that the card supplies none.
domain::ComponentToolContribution Tool(std::string callable, std::string name = {}, std::string description = {}) {
  domain::ComponentToolContribution t;
  t.CallableID = std::move(callable);
  t.Name = std::move(name);
  t.Description = std::move(description);
  return t;
}

TEST(ComponentStatusTest, SummaryGuidanceAndMetadata) {
  domain::ComponentDescriptor seven;
  // Seven tools exceed the limit of five, so c5 and c6 disappear behind the dots.
  for (int i = 0; i < 7; ++i) seven.Tools.push_back(Tool("c" + std::to_string(i)));
  EXPECT_EQ(BundleToolSummary(seven), "c0, c1, c2, c3, c4, ...");
  EXPECT_EQ(BundleToolSummary(domain::ComponentDescriptor{}), "");

  domain::AgentComponentSnapshot snap;
  // The callable "a" is contributed twice on purpose: the guidance prints both entries, while the
  // metadata takes only the first. "b" has no texts, so it adds no guidance and its spec keeps the
  // name "kept".
  snap.Tools = {Tool("a", "first", "one"), Tool("a", "second", "two"), Tool("b")};
  snap.Tools[0].Usage = "use it";
  EXPECT_EQ(ComponentToolGuidance(snap), "Tool a\nDescription: one\nUsage: use it\n\nTool a\nDescription: two");

  std::vector<domain::ToolSpec> specs(3);
  specs[0].CallableID = "a";
  specs[0].Name = "orig";
  specs[1].CallableID = "b";
  specs[1].Name = "kept";
  // No contribution has the callable "z", so this spec exercises the path that leaves a spec
  // untouched.
  specs[2].CallableID = "z";
  ApplyComponentToolMetadata(specs, snap);
  EXPECT_EQ(specs[0].Name, "first");
  EXPECT_EQ(specs[0].Description, "one");
  EXPECT_EQ(specs[1].Name, "kept");
}

// Stored memory must survive disabling, an unconfirmed unmount and unloading all modes; only the
// last step, an unmount with confirmation, may ask for deletion.
TEST(ComponentMemoryTest, OnlyAConfirmedUnmountDeletesTheStoredMemory) {
  session::AgentSession session(session::Identity{"", "A", "coder", false}, wendrel::actor::RealClock(), {});
  std::atomic<bool> refresh{false};
  std::vector<std::string> syncs;
  // Records each memory sync as one word, with "+delete" added when the stored memory is to go.
  // Everything else is left to the base class, and the strings go to the vector outside, which
  // must outlive the host.
  struct Syncs : Host {
    std::vector<std::string>& syncs;
    explicit Syncs(std::vector<std::string>& s) : syncs(s) {}
    void MemorySync(const wendrel::actor::ContextPtr&, bool enabled, bool delete_stored) override {
      syncs.push_back(std::string(enabled ? "on" : "off") + (delete_stored ? "+delete" : ""));
    }
  } host(syncs);
  Components c(session, wendrel::actor::RealClock(), refresh, host);
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  domain::AgentComponentMountReq mount;
  mount.CardID = std::string(kMemoryModeCard);
  domain::AgentComponentSetEnabledReq set;
  set.CardID = std::string(kMemoryModeCard);

  // The first mount gives "on" twice, disabling "off" and enabling "on".
  ASSERT_TRUE(c.HandleMount(ctx, mount));
  set.Enabled = false;
  ASSERT_TRUE(c.HandleSetEnabled(ctx, set));
  set.Enabled = true;
  ASSERT_TRUE(c.HandleSetEnabled(ctx, set));
  // This unmount gives a plain "off" and leaves the bundle, so the mount after it syncs only once.
  ASSERT_TRUE(c.HandleUnmount(ctx, kMemoryModeCard, false));
  ASSERT_TRUE(c.HandleMount(ctx, mount));
  // The unload gives "off" and takes the bundle away too, so the next mount syncs twice again
  // before the confirmed unmount gives "off+delete".
  EXPECT_EQ(c.HandleModesUnloadAll(ctx)->Unloaded, (std::vector<std::string>{std::string(kMemoryModeCard)}));
  ASSERT_TRUE(c.HandleMount(ctx, mount));
  ASSERT_TRUE(c.HandleUnmount(ctx, kMemoryModeCard, true));
  // A mount that also mounts the mode's bundle syncs once more, for the
  // bundle's own epilogue; the unmount hook leaves the bundle, the unload
  // removes it.
  EXPECT_EQ(syncs, (std::vector<std::string>{"on", "on", "off", "on", "off", "on", "off", "on", "on", "off+delete"}));
}

}  // namespace
}  // namespace quillnest::agent::components
