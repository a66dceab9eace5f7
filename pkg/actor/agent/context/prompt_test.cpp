// The pure parts of what a turn is told: system prompt assembly, prompt
// keys and card texts, environment, parent context, chat sections, the
// card context with its instruction split, and the two prompt views.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/actor/agent/context/card_resolver.h"
#include "pkg/actor/agent/context/project_info.h"
#include "pkg/actor/agent/context/prompt_assembly.h"
#include "pkg/actor/agent/context/prompt_components.h"

namespace quillnest::agent::context {
namespace {

namespace cc = agentkit::cardcompiler;

domain::ContentBlock Text(std::string text) {
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

// ---- System prompt ----

TEST(AssembleSystemPrompt, OneCacheMarkOnTheLastPart) {
  domain::CompiledInstructions ins;
  ins.Base = {"role", "policy"};
  ins.Resolved = {"task"};
  auto [text, blocks] = AssembleSystemPrompt(&ins, {});
  EXPECT_EQ(text, "role\n\npolicy\n\ntask");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].CacheControl, "");
  EXPECT_EQ(blocks[1].CacheControl, "");
  EXPECT_EQ(blocks[2].CacheControl, "ephemeral");
  EXPECT_EQ(blocks[2].Type, "text");

  // A hot block with text takes the mark; one without text adds nothing.
  auto [hot_text, hot_blocks] = AssembleSystemPrompt(&ins, {Text("hot"), Text("")});
  EXPECT_EQ(hot_text, "role\n\npolicy\n\ntask\n\nhot");
  ASSERT_EQ(hot_blocks.size(), 4u);
  EXPECT_EQ(hot_blocks[2].CacheControl, "");
  EXPECT_EQ(hot_blocks[3].CacheControl, "ephemeral");
  EXPECT_EQ(hot_blocks[3].Text, "hot");

  auto [none_text, none_blocks] = AssembleSystemPrompt(nullptr, {Text("")});
  EXPECT_EQ(none_text, "");
  EXPECT_TRUE(none_blocks.empty());
}

TEST(FullHotContext, AForkedChildKeepsItsFrozenBlocks) {
  const std::vector<domain::ContentBlock> frozen{Text("parent hot")};
  const std::optional<domain::ContentBlock> memory = Text("## Active Memory (Session)\nx");
  std::vector<domain::ContentBlock> got = FullHotContext(frozen, {Text("live")}, memory);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "parent hot");
  got = FullHotContext({}, {Text("live")}, memory);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Text, memory->Text);
}

// ---- Prompt keys and card texts ----

TEST(PromptComponentID, KeysAndIDs) {
  struct Case {
    std::string kind, key, component, contribution_role, contribution;
  } cases[] = {
      {"profile", "project.coder", "prompt:profile:project.coder", "role",
       "prompt:profile:project.coder:role:project.coder"},
      {"profile", "a b/c\xC3\xA9", "prompt:profile:a-b-c-", "role", "prompt:profile:a-b-c-:role:a b/c\xC3\xA9"},
      {"fragment", "safety~1_x", "prompt:fragment:safety~1_x", "fragment",
       "prompt:fragment:safety~1_x:fragment:safety~1_x"},
      {"fragment", "prompt:profile:kept", "prompt:profile:kept", "fragment",
       "prompt:profile:kept:fragment:prompt:profile:kept"},
      {"", "bad\xFFkey", "prompt:profile:bad-key", "role", "prompt:profile:bad-key:role:bad\xFFkey"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PromptComponentID(c.kind, c.key), c.component) << c.key;
    EXPECT_EQ(PromptContributionID(c.kind, c.key, c.contribution_role), c.contribution) << c.key;
  }
}

TEST(CardText, BodyAndPriority) {
  struct Case {
    std::string raw, body;
    std::int32_t priority;
  } cases[] = {
      {"  plain body \n", "plain body", 0},
      {"---\ntitle: x\npriority: -25\n---\n\nBody text\n", "Body text", -25},
      {"---\npriority: +7\npriority: 9\n---\nB", "B", 7},
      {"---\npriority: high\n---\nB", "B", 0},
      {"---\npriority_level: 3\n---\nB", "B", 0},
      {"---\nnever closes\n", "---\nnever closes", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CardBody(c.raw), c.body) << c.raw;
    EXPECT_EQ(CardPriority(c.raw), c.priority) << c.raw;
  }
}

// ---- Environment ----

TEST(StaticEnvironment, SortedLinesUnderTheHeading) {
  EXPECT_EQ(EnvironmentPart({}, "2026-03-04"), "Environment:\nCurrent date: 2026-03-04");
  EXPECT_EQ(EnvironmentPart({{"OS", "linux"}, {"Arch", "x86"}}, "2026-03-04"),
            "Environment:\nArch: x86\nCurrent date: 2026-03-04\nOS: linux");
}

TEST(StaticEnvironment, RootsAndExecutionEnvironment) {
  const std::vector<domain::ProjectInfoRoot> roots{{"main", "/work/a/./src/"}, {"docs", "C:\\docs\\x"}};
  const std::string primary =
      "Project roots:\n"
      "  - main (primary, default): /work/a/src\n"
      "  - docs: C:/docs/x\n"
      "\n"
      "Execution environment:\n"
      "  - Agent shell/working directory: /work/a/src\n"
      "\n"
      "Path rules:\n"
      "  - Relative paths resolve against the primary root.\n"
      "  - Absolute paths can access any root.";
  EXPECT_EQ(RootsPart(roots, {}), primary);
  EXPECT_EQ(RootsPart(roots, {"tree", "none", "/wt/tree"}), primary);
  EXPECT_EQ(RootsPart(roots, {"tree", "active", "/wt//tree"}),
            "Project roots:\n"
            "  - main (primary, default): /work/a/src\n"
            "  - docs: C:/docs/x\n"
            "\n"
            "Execution environment:\n"
            "  - Agent shell/working directory: /wt/tree\n"
            "  - Bound to worktree \"tree\": the main-repo roots above are off-limits.\n"
            "\n"
            "Path rules:\n"
            "  - Relative paths resolve against your worktree root.\n"
            "  - Absolute paths outside your worktree and `..` escapes are rejected (worktree isolation).");
  EXPECT_EQ(RootsPart({}, {}), "");
  EXPECT_EQ(ComposeStaticEnvironment("Environment:", "", std::nullopt), "Environment:");
  EXPECT_EQ(ComposeStaticEnvironment("E", "R", std::make_pair(std::string("AGENTS.md"), std::string("guide"))),
            "E\n\nR\n\nProject Guide (AGENTS.md):\nguide");
}

TEST(StaticEnvironment, LongGuideCutOnAWholeCharacter) {
  // 32767 ASCII bytes, then two-byte characters: byte 32768 falls inside one.
  std::string guide(32767, 'a');
  while (guide.size() < 40000) guide += "\xC3\xA9";
  const std::string got = LimitGuide(guide);
  ASSERT_TRUE(got.ends_with("\n...(truncated)"));
  const std::string kept = got.substr(0, got.size() - std::string("\n...(truncated)").size());
  EXPECT_LE(kept.size(), 32768u);
  EXPECT_EQ(kept, std::string(32767, 'a'));
  EXPECT_EQ(LimitGuide("short"), "short");
}

// ---- Parent context ----

domain::Step StepOf(std::string role, std::vector<domain::ContentBlock> content) {
  domain::Step s;
  s.Role = std::move(role);
  s.Content = std::move(content);
  return s;
}

TEST(ParentContext, LeavesOutTheNewestToolCallAndToolResults) {
  domain::ContentBlock use;
  use.Type = "tool_use";
  use.ToolName = "read";
  std::vector<domain::Step> steps{
      StepOf("user", {Text("first")}),
      StepOf("assistant", {Text("older call"), use}),
      StepOf("user", {Text("second"), Text(""), Text("line two")}),
      StepOf("tool", {Text("tool output")}),
      StepOf("assistant", {Text("answer")}),
      StepOf("user", {Text("third")}),
      StepOf("assistant", {Text("calling"), use}),
      StepOf("tool", {Text("result")}),
  };
  EXPECT_EQ(
      BuildParentContext(steps),
      "\n\n<parent_context>\n[user]: second\nline two\n\n[assistant]: answer\n\n[user]: third\n</parent_context>");
  EXPECT_EQ(BuildParentContext({}), "");
  EXPECT_EQ(BuildParentContext({StepOf("tool", {Text("x")})}), "");
}

TEST(CardField, ReadsTheFirstMatchingLine) {
  const std::string text = "---\nstatusline: no\n  status: \"in progress\"\nstatus: later\nowner: 'ana'\n---";
  EXPECT_EQ(CardField(text, "status"), "in progress");
  EXPECT_EQ(CardField(text, "owner"), "ana");
  EXPECT_EQ(CardField(text, "missing"), "");
  EXPECT_EQ(CardField("statusline: x", "status"), "");
}

// ---- Conversable block ----

domain::CardRef Ref(std::string id, bool disabled = false) {
  domain::CardRef r;
  r.ID = std::move(id);
  r.Disabled = disabled;
  return r;
}

domain::AgentRef Agent(std::string id, std::string actor, std::string name, std::string load,
                       std::string kind = "coder") {
  domain::AgentRef a;
  a.ID = std::move(id);
  a.ActorID = std::move(actor);
  a.DisplayName = std::move(name);
  a.LoadState = std::move(load);
  a.AgentKind = std::move(kind);
  a.ProjectName = "proj";
  a.Status = "idle";
  return a;
}

constexpr std::string_view kChatHeading =
    "## Conversable Agents\n\nYou have direct conversational channels to the agents listed below ONLY.\n"
    "- Send messages with workspace.agent_send_message(ToAgentId=...).\n"
    "- Read their recent steps with workspace.agent_read_message.\n"
    "- Pause or resume them with workspace.agent_pause / workspace.agent_resume.\n"
    "- ToAgentId must be one of the listed ids.\n- Always read replies after sending.\n"
    "- Messages wake idle agents and queue on busy ones.\n";

TEST(ConversableBlock, PeersAndBrowserWindows) {
  const std::vector<domain::AgentRef> agents{Agent("a1", "act-1", "Writer", "loaded"),
                                             Agent("a2", "act-2", "", "loaded", ""),
                                             Agent("a3", "act-3", "Gone", "unloaded")};
  int calls = 0;
  auto listed = [&]() -> std::optional<std::vector<domain::AgentRef>> {
    ++calls;
    return agents;
  };
  auto unreachable = []() -> std::optional<std::vector<domain::AgentRef>> { return std::nullopt; };

  EXPECT_FALSE(BuildConversableBlock({Ref("agent-chat:a1", true)}, listed));
  EXPECT_FALSE(BuildConversableBlock({Ref("agent-chat:a3")}, listed));
  EXPECT_FALSE(BuildConversableBlock({Ref("browser-chat:"), Ref("other:x")}, listed));
  EXPECT_EQ(calls, 1);  // only the unloaded peer's block asked

  std::optional<domain::ContentBlock> by_actor =
      BuildConversableBlock({Ref("agent-chat:act-1"), Ref("agent-chat:a2")}, listed);
  ASSERT_TRUE(by_actor);
  EXPECT_EQ(by_actor->Type, "text");
  EXPECT_EQ(by_actor->Text, std::string(kChatHeading) +
                                "- Writer (id: a1, kind: coder, project: proj, status: idle)\n"
                                "- a2 (id: a2, kind: agent, project: proj, status: idle)\n");

  std::optional<domain::ContentBlock> down = BuildConversableBlock({Ref("agent-chat:ghost")}, unreachable);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->Text, std::string(kChatHeading) + "- ghost (id: ghost, status unavailable)\n");

  std::optional<domain::ContentBlock> both =
      BuildConversableBlock({Ref("browser-chat:win-1"), Ref("agent-chat:a1")}, listed);
  ASSERT_TRUE(both);
  const std::size_t chat = both->Text.find("## Conversable Agents");
  const std::size_t browser = both->Text.find("\n\n## Mounted Browser Windows\n");
  ASSERT_NE(chat, std::string::npos);
  ASSERT_NE(browser, std::string::npos);
  EXPECT_LT(chat, browser);
  EXPECT_TRUE(both->Text.ends_with("- win-1 (Config.InstanceID = \"win-1\")\n"));

  std::optional<domain::ContentBlock> only_browser = BuildConversableBlock({Ref("browser-chat:w")}, listed);
  ASSERT_TRUE(only_browser);
  EXPECT_TRUE(only_browser->Text.starts_with("## Mounted Browser Windows\n\nVisible, reusable browser windows"));
}

// ---- Card context ----

domain::ComponentPromptContribution Prompt(std::string card, std::string id, std::string text, std::string placement,
                                           std::int32_t priority = 0) {
  domain::ComponentPromptContribution p;
  p.CardID = std::move(card);
  p.ID = std::move(id);
  p.Text = std::move(text);
  p.Placement = std::move(placement);
  p.Priority = priority;
  return p;
}

domain::AgentComponentMount Mount(std::string card, bool enabled = true, std::int32_t order = 0) {
  domain::AgentComponentMount m;
  m.CardID = std::move(card);
  m.Enabled = enabled;
  m.Order = order;
  return m;
}

// A project store that counts its reads.
class CountingStore final : public cc::CardStore, public cc::BatchCardStore {
 public:
  std::map<std::string, domain::DadaVave> cards;
  mutable int batches = 0, singles = 0;
  mutable std::vector<std::string> asked;
  std::optional<domain::DadaVave> GetCard(std::string_view id) const override {
    ++singles;
    auto it = cards.find(std::string(id));
    if (it == cards.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, domain::DadaVave> GetCards(const std::vector<std::string>& ids) const override {
    ++batches;
    asked = ids;
    std::map<std::string, domain::DadaVave> out;
    for (const std::string& id : ids) {
      if (auto it = cards.find(id); it != cards.end()) out.emplace(id, it->second);
    }
    return out;
  }
};

domain::DadaVave ProjectCard(std::string id, std::string text, std::string type = "prompt", bool on_demand = false) {
  domain::DadaVave c;
  c.ID = id;
  c.Type = std::move(type);
  c.OnDemand = on_demand;
  domain::CardPromptContribution p;
  p.ID = id + ":body";
  p.Section = "policy";
  p.Text = std::move(text);
  c.PromptContributions.push_back(std::move(p));
  return c;
}

TEST(CardContext, PlacementsCompileIntoSections) {
  domain::AgentComponentSnapshot snap;
  snap.Prompts = {Prompt("c1", "p1", "system text", "system"), Prompt("c1", "p2", "resolved text", "resolved"),
                  Prompt("c2", "p3", "odd text", "component_status"), Prompt("c2", "p4", "role text", "role")};
  const cc::CompileResult r = CompileTurnCardContextWithStoreAndFilters(nullptr, {}, {}, nullptr, snap, {});
  std::map<std::string, std::string> section_of;
  ASSERT_EQ(r.SystemBlocks.size(), r.Trace.Sections.size());
  for (std::size_t i = 0; i < r.SystemBlocks.size(); ++i)
    section_of[r.SystemBlocks[i].Text] = r.Trace.Sections[i].Section;
  EXPECT_EQ(section_of["system text"], "policy");
  EXPECT_EQ(section_of["resolved text"], "task");
  EXPECT_EQ(section_of["odd text"], "policy");
  EXPECT_EQ(section_of["role text"], "role");

  const domain::CompiledInstructions ins = SplitInstructions(r);
  EXPECT_EQ(ins.Base, (std::vector<std::string>{"role text", "system text", "odd text"}));
  EXPECT_EQ(ins.Resolved, (std::vector<std::string>{"resolved text"}));
}

TEST(CardContext, ProjectCardsReplaceSnapshotCardsInOneBatch) {
  domain::AgentComponentSnapshot snap;
  snap.Prompts = {Prompt("proj:a", "a1", "snapshot a", "task"), Prompt("proj:b", "b1", "snapshot b", "task"),
                  Prompt("proj:k", "k1", "snapshot k", "task"), Prompt("c", "c1", "snapshot c", "task")};
  snap.Mounts = {Mount("proj:a"), Mount("proj:b", false), Mount("skill:s"), Mount("ext-skill:t"),
                 Mount("proj:k"), Mount("proj:a"),        Mount("c")};
  auto store = std::make_shared<CountingStore>();
  store->cards["proj:a"] = ProjectCard("proj:a", "project a");
  store->cards["proj:b"] = ProjectCard("proj:b", "project b");
  store->cards["proj:k"] = ProjectCard("proj:k", "knowledge k", "knowledge");
  store->cards["skill:s"] = ProjectCard("skill:s", "skill s");
  const cc::CompileResult r = CompileTurnCardContextWithStoreAndFilters(store, {}, {}, nullptr, snap, {});
  EXPECT_EQ(store->batches, 1);
  EXPECT_EQ(store->singles, 0);
  EXPECT_EQ(store->asked, (std::vector<std::string>{"proj:a", "proj:k", "c"}));
  // The project's "proj:a" replaced the snapshot's and moved behind the
  // other snapshot cards; the knowledge card left with the version it
  // replaced; the disabled mount's card stays as the snapshot has it.
  std::vector<std::string> order;
  for (const auto& c : r.Trace.Cards) order.push_back(c.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"proj:b", "c", "proj:a"}));
  std::vector<std::string> texts;
  for (const auto& b : r.SystemBlocks) texts.push_back(b.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"project a", "snapshot c", "snapshot b"}));
}

TEST(CardContext, OnDemandProjectCardsDropOut) {
  domain::AgentComponentSnapshot snap;
  snap.Prompts = {Prompt("proj:d", "d1", "snapshot d", "task"), Prompt("proj:e", "e1", "snapshot e", "task")};
  snap.Mounts = {Mount("proj:d"), Mount("proj:e")};
  auto store = std::make_shared<CountingStore>();
  store->cards["proj:d"] = ProjectCard("proj:d", "on demand", "prompt", true);
  store->cards["proj:e"] = ProjectCard("proj:e", "concept e", "concept");
  const cc::CompileResult r = CompileTurnCardContextWithStoreAndFilters(store, {}, {}, nullptr, snap, {});
  EXPECT_TRUE(r.SystemBlocks.empty());
}

TEST(CardContext, ToolsSynthesizedCardsAndFurtherLists) {
  domain::AgentComponentSnapshot snap;
  domain::ToolSpec read, nameless, by_name;
  read.Name = "read_file";
  read.CallableID = "project.read";
  by_name.Name = "local_tool";
  // Fixed texts, with or without a planner.
  struct Fixed final : SynthSources {
    Fixed(bool with_planner, std::string g, std::string sk, std::string st, std::string e)
        : guidance(std::move(g)), skills(std::move(sk)), status(std::move(st)), env(std::move(e)) {
      planner = with_planner;
    }
    std::string ToolGuidance() const override { return guidance; }
    std::string SkillManifest() const override { return skills; }
    std::string ComponentStatus() const override { return status; }
    std::string Environment() const override { return env; }
    std::string guidance, skills, status, env;
  };
  const std::vector<domain::DadaVave> synth =
      TurnSynthCards(Fixed(true, "guidance", "", "status", "Environment:\nCurrent date: 2026-01-01"));
  ASSERT_EQ(synth.size(), 3u);
  EXPECT_EQ(synth[0].ID, "agent:tool-guidance");
  EXPECT_EQ(synth[1].ID, "agent:component-status");
  EXPECT_EQ(synth[2].ID, "agent:environment");
  EXPECT_EQ(synth[2].PromptContributions[0].ID, "agent:environment");
  const std::vector<domain::DadaVave> no_planner = TurnSynthCards(Fixed(false, "guidance", "skills", "status", "env"));
  ASSERT_EQ(no_planner.size(), 1u);
  EXPECT_EQ(no_planner[0].ID, "agent:tool-guidance");

  const cc::CompileResult r = CompileTurnCardContextWithStoreAndFilters(
      nullptr, {read, nameless, by_name}, {}, nullptr, snap, synth, {{ProjectCard("extra", "extra text")}});
  std::vector<std::string> tools;
  for (const auto& t : r.Tools) tools.push_back(t.Name);
  EXPECT_EQ(tools, (std::vector<std::string>{"local_tool", "read_file"}));
  const domain::CompiledInstructions ins = SplitInstructions(r);
  EXPECT_EQ(ins.Base, (std::vector<std::string>{"extra text"}));
  EXPECT_EQ(ins.Resolved, (std::vector<std::string>{"status", "guidance", "Environment:\nCurrent date: 2026-01-01"}));
}

TEST(CardContext, SnapshotToolIDsInCompilerOrder) {
  domain::AgentComponentSnapshot snap;
  domain::ComponentToolContribution a, b, empty;
  a.CardID = "bundle:x";
  a.ID = "t1";
  a.CallableID = "zeta";
  b.CardID = "bundle:y";
  b.ID = "t2";
  b.CallableID = "alpha";
  empty.CardID = "bundle:y";
  empty.ID = "t3";
  snap.Tools = {a, b, empty};
  EXPECT_EQ(ComponentSnapshotToolIDs(snap), (std::vector<std::string>{"alpha", "zeta"}));
  const std::vector<domain::DadaVave> cards = ComponentSnapshotCards(snap);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Type, "capability_module");
}

// ---- Prompt views ----

domain::ChatMessage Message(std::string role, std::vector<domain::ContentBlock> content) {
  domain::ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

std::vector<std::string> Names(const domain::PromptArtifact& a) {
  std::vector<std::string> out;
  for (const auto& f : a.Fragments) out.push_back(f.Name);
  return out;
}

TEST(PromptViews, ArtifactLabelsAndCacheMark) {
  PromptViewInputs in;
  in.instructions.Base = {"base one"};
  in.instructions.Resolved = {"res one", "res two"};
  in.memory_ontology = "## Active Memory (Ontology)\nnodes";
  in.memory_experience = "## Active Memory (Experience Heads)\nheads";
  in.hot = {Text("env block")};
  in.unit = domain::ModelUnit{"m-1", "prov", ""};
  domain::ToolSpec spawn, plain;
  spawn.Name = "spawn";
  spawn.CallableID = "workspace.agent_spawn_by_type";
  plain.Name = "plain";
  plain.Description = "does it";
  plain.InputSchema = "{}";
  in.tools = {spawn, plain};
  in.child = true;
  in.budget = domain::TurnContextBudgetPayload{5, 1000, 800};
  in.summaries = {domain::SummarySegment{0, 1, 1, "sum", 0, 0, ""}};

  const domain::PromptArtifact a = BuildPromptArtifact(in);
  EXPECT_EQ(Names(a), (std::vector<std::string>{"Config", "Memory (Ontology)", "System Block #2", "Resolved #1",
                                                "Resolved #2", "Memory (Experience)", "Environment Context", "plain"}));
  EXPECT_EQ(a.Fragments[0].Content, "Model: m-1 (prov)");
  EXPECT_EQ(a.Fragments[1].Kind, "memory-ontology");
  EXPECT_EQ(a.Fragments[4].Content, "res two\n[cache_control: ephemeral]");
  EXPECT_EQ(a.ContextSegments[4].Chars, 7);  // counted before the mark
  EXPECT_EQ(a.Fragments[5].Content, in.memory_experience);
  EXPECT_EQ(a.Fragments[6].Kind, "hotcontext");
  EXPECT_EQ(a.Fragments[7].Content, "plain\ndoes it\nSchema:\n{}");
  for (std::size_t i = 0; i < a.Fragments.size(); ++i) {
    EXPECT_EQ(a.Fragments[i].ID, "frag-" + std::to_string(i));
    EXPECT_EQ(a.ContextSegments[i].ID, "seg-frag-" + std::to_string(i));
    EXPECT_EQ(a.ContextSegments[i].FragmentID, a.Fragments[i].ID);
  }
  EXPECT_EQ(a.ContextWindowSize, 1000);
  EXPECT_EQ(a.TokenBudget, 800);
  EXPECT_EQ(a.SummarySegments.size(), 1u);

  // Without resolved entries the mark falls on the last base one.
  PromptViewInputs base_only;
  base_only.instructions.Base = {"only"};
  const domain::PromptArtifact b = BuildPromptArtifact(base_only);
  ASSERT_EQ(b.Fragments.size(), 1u);
  EXPECT_EQ(b.Fragments[0].Name, "System Block");
  EXPECT_EQ(b.Fragments[0].Content, "only\n[cache_control: ephemeral]");

  const domain::PromptArtifact empty = BuildPromptArtifact({});
  EXPECT_TRUE(empty.Fragments.empty());
}

TEST(PromptViews, MessagesAndSummaries) {
  domain::ContentBlock use, result, image;
  use.Type = "tool_use";
  use.ToolUseID = "tu-1";
  use.ToolName = "read";
  use.Input = "{\"Path\":\"a\"}";
  result.Type = "tool_result";
  result.ToolUseID = "tu-1";
  result.IsError = true;
  result.Text = "no such file";
  image.Type = "image";
  PromptViewInputs in;
  in.instructions.Base = {"b1", "", "b2"};
  in.instructions.Resolved = {"r1"};
  in.memory_experience = "## Active Memory (Experience Heads)\nh";
  in.hot = {Text("h1"), Text(""), Text("## Active Memory (Session)\ns")};
  in.summaries = {domain::SummarySegment{0, 3, 2, "older steps", 0, 0, ""},
                  domain::SummarySegment{4, 4, 1, "", 0, 0, ""}};
  in.messages = {{Message("user", {Text("q")}), 2},
                 {Message("assistant", {Text("a"), use, image}), 5},
                 {Message("tool", {result}), 6}};
  in.messages_in_view = {in.messages[1], in.messages[2]};

  const domain::PromptArtifact a = BuildPromptArtifact(in);
  ASSERT_GE(a.Fragments.size(), 3u);
  const domain::PromptFragment& tool_msg = a.Fragments.back();
  EXPECT_EQ(tool_msg.Name, "tool #3");
  EXPECT_EQ(tool_msg.Content, "[tool]\n<tool_result id=\"tu-1\" [ERROR]>\nno such file\n</tool_result>");
  EXPECT_EQ(tool_msg.SourceRange, "6");
  EXPECT_EQ(a.Fragments[a.Fragments.size() - 2].Content,
            "[assistant]\na\n<tool_use id=\"tu-1\" name=\"read\">\n{\"Path\":\"a\"}\n</tool_use>");
  EXPECT_EQ(a.Fragments[a.Fragments.size() - 3].Name, "user #1");

  const domain::PromptArtifact c = BuildCompiledPrompt(in);
  EXPECT_EQ(Names(c), (std::vector<std::string>{"System instructions", "Memory (Experience)", "Resolved instructions",
                                                "Summary L2 [0-3]", "Hot context #1", "Memory (Session)",
                                                "assistant #1", "tool #2"}));
  EXPECT_EQ(c.Fragments[0].Content, "b1\n\nb2");
  EXPECT_EQ(c.Fragments[3].Kind, "summary");
  EXPECT_EQ(c.Fragments[3].SourceRange, "0-3");
  EXPECT_EQ(c.Fragments[4].Name, "Hot context #1");
  EXPECT_TRUE(c.SummarySegments.empty());
  EXPECT_EQ(c.ContextWindowSize, 0);
}

}  // namespace
}  // namespace quillnest::agent::context
