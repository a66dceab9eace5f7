/*
 * Checks the agent kind rules at two levels. The fixture tests start a workspace on a temporary
 * directory, often after writing the "rkinds" and "ragents" documents there, then drive it by
 * named calls and compare the answers with the kind list in memory and the document on disk. The
 * plain tests call the rule functions directly, with a seeded or failing random source in place of
 * the system's. Documents have to be in place before the workspace is constructed, because seeding
 * merges them with the base kinds during the start.
 */
#include "pkg/actor/workspace/kinds/kinds.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/util/shell.h"

namespace quillnest::workspace {
namespace {

// Passed as the last argument of the calls that create, save or delete kinds. The read calls here
// do without it, while a create without it is expected to fail.
constexpr std::string_view kAdmin = "admin";

// A reproducible stand-in for the random source.
RandomSource SeededRandom(std::uint64_t seed) {
  // The low bit is forced on because an xorshift state of zero would stay zero for good. Seeds 6
  // and 7 therefore give the same sequence. The state sits behind a shared pointer so that copies
  // of the source continue one sequence instead of each restarting it.
  auto state = std::make_shared<std::uint64_t>(seed | 1);
  return [state](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
      *state ^= *state << 13;
      *state ^= *state >> 7;
      *state ^= *state << 17;
      // Each output byte takes one full xorshift step and keeps the low eight bits of the state.
      b = static_cast<std::uint8_t>(*state);
    }
    return true;
  };
}

// Returns a copy of the first entry of that kind. A miss is recorded as a non-fatal failure, so
// the calling test runs on with a default record.
domain::AgentKindConfig KindOf(const std::vector<domain::AgentKindConfig>& list, std::string_view kind) {
  for (const auto& c : list) {
    if (c.Kind == kind) return c;
  }
  ADD_FAILURE() << "no kind " << kind;
  return {};
}

// Builds a full bundle id from its short name: "git-tools" becomes "builtin:bundle:git-tools".
std::string Bundle(std::string_view name) { return fmt::format("builtin:bundle:{}", name); }

using KindsTest = WorkspaceTest;

TEST_F(KindsTest, AFirstStartSeedsTheTenBaseKindsInOrder) {
  // The directory holds no stored kinds yet, so the whole list comes from the base configurations.
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  auto configs = w.Call<domain::WorkspaceListAgentKindConfigsResp>("workspace.list_agent_kind_configs", {});
  ASSERT_TRUE(configs) << configs.error().Text();
  std::vector<std::string> order;
  for (const auto& c : configs->Items) {
    order.push_back(c.Kind);
    // Fatal, because the next check dereferences the optional record.
    ASSERT_TRUE(c.RandomName) << c.Kind;
    EXPECT_TRUE(c.RandomName->Enabled) << c.Kind;
    // Scout is the one base kind with a turn limit of its own; the others come out at 200, which
    // is also what normalisation fills in for an unset limit.
    EXPECT_EQ(c.MaxTurns, c.Kind == "scout" ? 100 : 200) << c.Kind;
    EXPECT_FALSE(c.EnvironmentContext.empty()) << c.Kind;
    EXPECT_EQ(c.RolePromptRef.Kind, "profile") << c.Kind;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"coder", "reviewer", "plugin", "app-builder", "explorer", "general",
                                             "dreamer", "coordinator", "worker", "scout"}));
  auto kinds = w.Call<domain::WorkspaceListAgentKindsResp>("workspace.list_agent_kinds", {});
  ASSERT_TRUE(kinds) << kinds.error().Text();
  ASSERT_EQ(kinds->Items.size(), 10u);
  for (const auto& k : kinds->Items) {
    // Coder has 30 names, scout and worker 10 each, and the remaining seven kinds an empty pool.
    const std::size_t pool = k.Kind == "coder" ? 30 : (k.Kind == "scout" || k.Kind == "worker") ? 10 : 0;
    EXPECT_EQ(k.NamePool.size(), pool) << k.Kind;
    EXPECT_TRUE(k.Builtin) << k.Kind;
  }
  EXPECT_EQ(KindOf(configs->Items, "coder").RandomName->Prefixes.size(), 30u);
  EXPECT_EQ(KindOf(configs->Items, "dreamer").RolePromptRef.Key, "project.dreamer");
  // The seeded list was saved at start.
  EXPECT_EQ(Decode<std::vector<domain::AgentKindConfig>>(ReadFile(Doc("rkinds"))).size(), 10u);
}

// What the start keeps, replaces and adds of a stored list.
TEST_F(KindsTest, SeedingMigratesTheStoredList) {
  // Detected with the function under which the facts are compared below, so that the stored
  // reviewer can carry the current shell and the stored coder an outdated one.
  const std::map<std::string, std::string> env = util::DetectEnvironment();
  const std::string exe = env.at("shell_executable");
  // The text passes through fmt::format, so literal JSON braces are doubled and each single pair
  // takes an argument in order: two default bundles, one removed bundle, then the current shell.
  // Each entry sets up one migration rule: an old role prompt key, a changed shell, an unchanged
  // shell, and two retired kinds that differ in SystemManaged.
  WriteFile(Doc("rkinds"), fmt::format(R"([
    {{"Kind":"coordinator","DisplayName":"Coordinator","UserCreatable":true,"SystemManaged":true,
      "RolePromptRef":{{"Kind":"profile","Key":"project.coordinator"}}}},
    {{"Kind":"coder","DisplayName":"","UserCreatable":true,"SystemManaged":true,
      "RolePromptRef":{{"Kind":"profile","Key":"mine.coder"}},
      "EnvironmentContext":{{"shell_executable":"/old/shell","os":"old","custom":"kept"}}}},
    {{"Kind":"reviewer","DisplayName":"","UserCreatable":false,"SystemManaged":true,"RolePromptRef":{{}},
      "DefaultBundleIDs":["{}","{}"],"RemovedBundleIDs":["{}"],
      "EnvironmentContext":{{"shell_executable":"{}","os":"stays"}}}},
    {{"Kind":"oracle","DisplayName":"Oracle","UserCreatable":false,"SystemManaged":true,"RolePromptRef":{{}}}},
    {{"Kind":"grapher","DisplayName":"Grapher","UserCreatable":false,"SystemManaged":false,"RolePromptRef":{{}}}}])",
                                       Bundle("project-wiki"), Bundle("git-tools"), Bundle("file-tools"), exe));
  // One agent for each retired kind. Both kinds are on the retired list, so the different outcome
  // below comes from the SystemManaged flag of the stored configuration.
  WriteFile(Doc("ragents"), R"([
    {"Id":"o#1","ActorId":"","ProjectId":"","DisplayName":"O","AgentKind":"oracle"},
    {"Id":"g#1","ActorId":"","ProjectId":"","DisplayName":"G","AgentKind":"grapher"}])");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const std::vector<domain::AgentKindConfig> kinds = ActorTestPeer::Kinds(w.actor());
  // Five entries are stored and oracle is dropped, which leaves four; seven of the ten base kinds
  // are missing from them and get appended, making 11. The check is fatal because fixed indexes
  // follow.
  ASSERT_EQ(kinds.size(), 11u);
  // Stored entries keep their places; the missing base kinds follow.
  EXPECT_EQ(kinds[0].Kind, "coordinator");
  EXPECT_EQ(kinds[1].Kind, "coder");
  EXPECT_EQ(kinds[2].Kind, "reviewer");
  EXPECT_EQ(kinds[3].Kind, "grapher");
  // In base order coder and reviewer come before plugin but are stored already, so plugin is the
  // first one appended.
  EXPECT_EQ(kinds[4].Kind, "plugin");

  // The old generic key gives way to the base's whole reference; a chosen
  // key stays.
  EXPECT_EQ(kinds[0].RolePromptRef.Key, "workspace.coordinator");
  EXPECT_EQ(kinds[1].RolePromptRef.Key, "mine.coder");
  EXPECT_EQ(kinds[1].DisplayName, "Coder");
  // The stored entry said true: for a built-in kind the flag comes from the base table, not from
  // the document.
  EXPECT_FALSE(kinds[1].SystemManaged);
  EXPECT_EQ(kinds[2].DisplayName, "Reviewer");
  // The stored coder names no skills, so this one was filled in from the base.
  EXPECT_EQ(kinds[1].SkillIDs, std::vector<std::string>{"plan-module"});

  // A changed shell replaces the five facts; other keys stay. An unchanged
  // shell keeps the stored facts.
  for (const auto& [k, v] : env) EXPECT_EQ(kinds[1].EnvironmentContext.at(k), v) << k;
  EXPECT_EQ(kinds[1].EnvironmentContext.at("custom"), "kept");
  EXPECT_EQ(kinds[2].EnvironmentContext.at("os"), "stays");
  // Still just the two stored facts: with an unchanged shell even absent facts are not filled in.
  EXPECT_EQ(kinds[2].EnvironmentContext.size(), 2u);

  // Base ids the stored list lacks are added, except those removed.
  EXPECT_EQ(kinds[2].DefaultBundleIDs,
            (std::vector<std::string>{Bundle("project-wiki"), Bundle("git-tools"), Bundle("workspace-tools")}));

  // A retired system kind goes with its agents; an unmanaged one stays.
  const auto agents = ActorTestPeer::Agents(w.actor());
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].ID, "g#1");
  // The migrated list is also written back, so the document no longer holds the five entries it
  // started with.
  EXPECT_EQ(Decode<std::vector<domain::AgentKindConfig>>(ReadFile(Doc("rkinds"))).size(), 11u);
}

TEST_F(KindsTest, ASaveRemembersTheBaseBundlesItLeftOutAndResolutionAddsOnlyNewOnes) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // reviewer's base: project-wiki, file-tools, git-tools, workspace-tools.
  domain::WorkspaceSaveAgentKindConfigReq req;
  req.Kind = "reviewer";
  req.DisplayName = "Reviewer";
  req.SystemManaged = false;  // a built-in kind keeps the table's value
  req.DefaultBundleIDs = {Bundle("project-wiki"), Bundle("git-tools"), Bundle("workspace-tools")};
  // Sent disabled and empty on purpose: normalisation replaces a disabled record by the kind's
  // default, so the answer has to come back enabled.
  req.RandomName = domain::RandomNameConfig{.Enabled = false, .Prefixes = {}, .Suffixes = {}};
  auto saved = w.Call<domain::AgentKindConfig>("workspace.save_agent_kind_config", req, kAdmin);
  ASSERT_TRUE(saved) << saved.error().Text();
  // The removed list is the base minus what was sent: of the four base bundles, file-tools is the
  // one absent from the request. Without this memory a later merge could not tell a deliberate
  // removal from a bundle new to the base.
  EXPECT_EQ(saved->RemovedBundleIDs, std::vector<std::string>{Bundle("file-tools")});
  EXPECT_TRUE(saved->SystemManaged);
  ASSERT_TRUE(saved->RandomName);
  EXPECT_TRUE(saved->RandomName->Enabled);
  auto got = w.Call<domain::AgentKindConfig>("workspace.get_agent_kind_config",
                                             domain::WorkspaceGetAgentKindConfigReq{"reviewer"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->DefaultBundleIDs, req.DefaultBundleIDs);
  ASSERT_TRUE(got->RandomName);
  EXPECT_TRUE(got->RandomName->Enabled);

  // As if the base had gained workspace-tools after the save: the
  // resolution adds it, never the removed file-tools; the plain listing
  // shows the list as stored.
  std::vector<domain::AgentKindConfig> kinds = ActorTestPeer::Kinds(w.actor());
  // Takes workspace-tools out of the stored defaults but leaves RemovedBundleIDs as the save wrote
  // it. The bundle is then in neither list, which is how a newly added base bundle looks.
  for (auto& c : kinds) {
    if (c.Kind == "reviewer") c.DefaultBundleIDs = {Bundle("project-wiki"), Bundle("git-tools")};
  }
  ActorTestPeer::SetKinds(w.actor(), kinds);
  got = w.Call<domain::AgentKindConfig>("workspace.get_agent_kind_config",
                                        domain::WorkspaceGetAgentKindConfigReq{"reviewer"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DefaultBundleIDs,
            (std::vector<std::string>{Bundle("project-wiki"), Bundle("git-tools"), Bundle("workspace-tools")}));
  auto listed = w.Call<domain::WorkspaceListAgentKindConfigsResp>("workspace.list_agent_kind_configs", {});
  ASSERT_TRUE(listed);
  // Still two after the get returned three, so resolution works on a copy and does not write its
  // additions back.
  EXPECT_EQ(KindOf(listed->Items, "reviewer").DefaultBundleIDs.size(), 2u);

  // The same at the next start, from the stored list.
  w.Stop();
  // Written after the first workspace has stopped and before the second starts, so the second
  // seeds from exactly this text.
  WriteFile(Doc("rkinds"), fmt::format(R"([{{"Kind":"reviewer","DisplayName":"Reviewer","UserCreatable":false,
      "SystemManaged":true,"RolePromptRef":{{}},"DefaultBundleIDs":["{}","{}"],"RemovedBundleIDs":["{}"]}}])",
                                       Bundle("project-wiki"), Bundle("git-tools"), Bundle("file-tools")));
  BootedWorkspace again(dir_.path());
  ASSERT_TRUE(again.Started()) << again.SpawnError();
  // Unlike the get above, seeding puts the merged bundles into the list itself, so they show up in
  // the actor's own kinds.
  EXPECT_EQ(KindOf(ActorTestPeer::Kinds(again.actor()), "reviewer").DefaultBundleIDs,
            (std::vector<std::string>{Bundle("project-wiki"), Bundle("git-tools"), Bundle("workspace-tools")}));
}

TEST_F(KindsTest, CreatingAndDeletingKinds) {
  // The agent refers to a kind that does not exist yet. It outlasts the start, and once "used" is
  // created it is what blocks that kind's deletion, although it is unloaded.
  WriteFile(Doc("ragents"), R"([
    {"Id":"u#1","ActorId":"","ProjectId":"","DisplayName":"U","AgentKind":"used","LoadState":"unloaded"}])");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  using Create = domain::WorkspaceCreateAgentKindReq;
  using Delete = domain::WorkspaceDeleteAgentKindReq;

  // One character over the limit of 64.
  const std::string long_key(65, 'a');
  // The request fields are key, display name and base kind. Each case breaks one rule: "scout" is
  // a well-formed key but built in, and "fresh" is a free key whose base does not exist.
  const struct {
    Create req;
    std::string error;
  } refused[] = {
      {{"My_Kind", "", ""},
       R"(workspace.create_agent_kind: kind "My_Kind" may contain only lowercase letters, digits, and hyphens)"},
      {{long_key, "", ""},
       fmt::format(R"(workspace.create_agent_kind: kind "{}" is too long (max 64 characters))", long_key)},
      {{"scout", "", ""}, R"(workspace.create_agent_kind: "scout" is a built-in agent kind)"},
      {{"fresh", "", "nope"}, R"(workspace.create_agent_kind: base kind "nope" is unknown)"},
  };
  for (const auto& c : refused) {
    auto r = w.Call<domain::WorkspaceCreateAgentKindResp>("workspace.create_agent_kind", c.req, kAdmin);
    ASSERT_FALSE(r) << c.req.Kind;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A valid, unused key, so the refusal comes from the absent admin argument.
  EXPECT_FALSE(w.Call<domain::WorkspaceCreateAgentKindResp>("workspace.create_agent_kind", Create{"ok", "", ""}));

  // With its blanks the key is 67 characters long and still passes, so trimming happens before the
  // length check.
  auto made = w.Call<domain::WorkspaceCreateAgentKindResp>("workspace.create_agent_kind",
                                                           Create{"  " + std::string(64, 'b') + " ", "", ""}, kAdmin);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Kind, std::string(64, 'b'));
  // An empty display name falls back to the trimmed key.
  EXPECT_EQ(made->DisplayName, made->Kind);
  EXPECT_TRUE(made->UserCreatable);
  EXPECT_FALSE(made->SystemManaged);
  EXPECT_FALSE(made->Builtin);
  auto dup =
      w.Call<domain::WorkspaceCreateAgentKindResp>("workspace.create_agent_kind", Create{made->Kind, "", ""}, kAdmin);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(),
            fmt::format(R"(workspace.create_agent_kind: agent kind "{}" already exists)", made->Kind));

  // The copy of the effective coder: merged bundles, skills, role prompt.
  auto [coder, coder_found] = ActorTestPeer::FindKind(w.actor(), "coder");
  ASSERT_TRUE(coder_found);
  auto copy = w.Call<domain::AgentKindConfig>("workspace.get_agent_kind_config",
                                              domain::WorkspaceGetAgentKindConfigReq{made->Kind});
  ASSERT_TRUE(copy) << copy.error().Text();
  // The request named no base kind, and the new kind then starts from coder.
  EXPECT_EQ(copy->DefaultBundleIDs, coder.DefaultBundleIDs);
  EXPECT_EQ(copy->SkillIDs, std::vector<std::string>{"plan-module"});
  EXPECT_EQ(copy->RolePromptRef.Key, "project.coder");
  // DefaultNamePool has nothing for a custom kind, so these 30 names come from the coder it was
  // copied from.
  EXPECT_EQ(copy->NamePool.size(), 30u);

  // A custom kind from a system-managed base.
  auto used = w.Call<domain::WorkspaceCreateAgentKindResp>("workspace.create_agent_kind",
                                                           Create{"used", "Used Kind", "scout"}, kAdmin);
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_EQ(used->DisplayName, "Used Kind");
  EXPECT_FALSE(used->SystemManaged);

  // "used" is refused because of the agent stored at the beginning, and a key of blanks counts as
  // empty after trimming.
  const struct {
    std::string kind;
    std::string error;
  } undeletable[] = {
      {"coder", R"(workspace.delete_agent_kind: built-in agent kind "coder" cannot be deleted)"},
      {"used", R"(workspace.delete_agent_kind: 1 live agent(s) still use kind "used"; delete them first)"},
      {"absent", R"(workspace.delete_agent_kind: unknown agent kind "absent")"},
      {"  ", "workspace.delete_agent_kind: kind is required"},
  };
  for (const auto& c : undeletable) {
    auto r = w.Call<domain::WorkspaceDeleteAgentKindResp>("workspace.delete_agent_kind", Delete{c.kind}, kAdmin);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto gone =
      w.Call<domain::WorkspaceDeleteAgentKindResp>("workspace.delete_agent_kind", Delete{" " + made->Kind}, kAdmin);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->Kind, made->Kind);
  EXPECT_TRUE(gone->Removed);
  auto missing = w.Call<domain::AgentKindConfig>("workspace.get_agent_kind_config",
                                                 domain::WorkspaceGetAgentKindConfigReq{made->Kind});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            fmt::format(R"(workspace.get_agent_kind_config: unknown agent kind "{}")", made->Kind));
  const auto stored = Decode<std::vector<domain::AgentKindConfig>>(ReadFile(Doc("rkinds")));
  // Ten base kinds plus "used"; the deleted kind and the refused ones left nothing behind. A
  // created kind goes to the end of the list.
  ASSERT_EQ(stored.size(), 11u);
  EXPECT_EQ(stored.back().Kind, "used");
}

TEST(KindRulesTest, SlugCheck) {
  // The cases fix the order of the checks as well as the rules. "a_--" has a bad character, a
  // doubled hyphen and a trailing hyphen, and the bad character is the one reported.
  const struct {
    std::string kind;
    std::string error;  // empty when accepted
  } cases[] = {
      {"a", ""},
      {"my-kind-2", ""},
      {std::string(64, 'x'), ""},
      {"", "kind is required"},
      {std::string(65, 'x'), fmt::format(R"(kind "{}" is too long (max 64 characters))", std::string(65, 'x'))},
      {"-a", R"(kind "-a" must be lowercase letters/digits separated by single hyphens)"},
      {"a--b", R"(kind "a--b" must be lowercase letters/digits separated by single hyphens)"},
      {"a-", R"(kind "a-" must not end with a hyphen)"},
      {"My_Kind", R"(kind "My_Kind" may contain only lowercase letters, digits, and hyphens)"},
      {"a_--", R"(kind "a_--" may contain only lowercase letters, digits, and hyphens)"},
  };
  for (const auto& c : cases) {
    Status st = ValidateAgentKindSlug(c.kind);
    // The error is read only when the status holds one; success maps to the empty string used in
    // the table.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.kind;
  }
}

TEST(KindRulesTest, NormalisationFillsOnlyWhatIsMissing) {
  domain::AgentKindConfig custom;
  custom.Kind = "mine";
  custom.RandomName = domain::RandomNameConfig{.Enabled = true, .Prefixes = {"A"}, .Suffixes = {}};
  const domain::AgentKindConfig n = NormalizeAgentKindConfig(custom);
  EXPECT_EQ(n.RolePromptRef.Kind, "profile");
  EXPECT_EQ(n.RolePromptRef.Key, "project.mine");
  // Only an unnamed coder is given a display name; other kinds stay unnamed.
  EXPECT_EQ(n.DisplayName, "");
  EXPECT_EQ(n.MaxTurns, 200);
  // Already enabled: left alone, also with an empty list.
  EXPECT_EQ(n.RandomName->Prefixes, std::vector<std::string>{"A"});
  EXPECT_TRUE(n.RandomName->Suffixes.empty());
  // An enabled record without suffixes cannot form a pair, so no name results, even with a working
  // source.
  EXPECT_EQ(GenerateDisplayName(n.RandomName, {}, "", SeededRandom(1)), "");

  domain::AgentKindConfig coder;
  coder.Kind = "coder";
  // The counterpart of the record above: because it is disabled, its own "A" is thrown away and
  // the full coder defaults take its place.
  coder.RandomName = domain::RandomNameConfig{.Enabled = false, .Prefixes = {"A"}, .Suffixes = {}};
  const domain::AgentKindConfig c = NormalizeAgentKindConfig(coder);
  EXPECT_EQ(c.DisplayName, "Coder");
  EXPECT_EQ(c.RolePromptRef.Key, "project.coder");
  EXPECT_TRUE(c.RandomName->Enabled);
  EXPECT_EQ(c.RandomName->Prefixes.size(), 30u);
  EXPECT_EQ(c.RandomName->Suffixes.size(), 30u);
}

// With every pair taken in the project the name gets four hex digits; names
// in other projects do not count.
TEST(KindRulesTest, RandomNamesAvoidTheProjectsNames) {
  const domain::RandomNameConfig scout = DefaultRandomNameConfig("scout");
  ASSERT_EQ(scout.Prefixes.size(), 10u);
  std::vector<domain::AgentRef> agents;
  std::set<std::string> pairs;
  // Takes every prefix with every suffix, not just the ten listed names, since the generator draws
  // the two halves independently.
  for (const auto& p : scout.Prefixes) {
    for (const auto& s : scout.Suffixes) {
      domain::AgentRef a;
      a.ProjectID = "p1";
      a.DisplayName = p + " " + s;
      pairs.insert(a.DisplayName);
      agents.push_back(a);
    }
  }
  ASSERT_EQ(agents.size(), 100u);
  // All 10 x 10 pairs are taken in "p1", so each try collides and the hexadecimal fallback is
  // reached whatever the seed.
  const std::string full = GenerateDisplayName(scout, agents, "p1", SeededRandom(7));
  // Fatal, since a shorter name would make the unsigned subtraction below wrap around.
  ASSERT_GT(full.size(), 5u);
  // The last five characters are the blank and four digits; what remains has to be one of the
  // taken pairs.
  const std::string head = full.substr(0, full.size() - 5);
  const std::string digits = full.substr(full.size() - 4);
  EXPECT_TRUE(pairs.contains(head)) << full;
  EXPECT_EQ(full[full.size() - 5], ' ');
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << full;

  // No agent belongs to "p2", so the first pair drawn is free and comes back without digits.
  const std::string other = GenerateDisplayName(scout, agents, "p2", SeededRandom(7));
  EXPECT_TRUE(pairs.contains(other)) << other;
  // An empty project id is compared like any other. It is no wildcard, and since each agent here
  // has "p1", nothing counts as taken.
  EXPECT_TRUE(pairs.contains(GenerateDisplayName(scout, agents, "", SeededRandom(7))))
      << "no agent is outside a project";

  // A failing source still names the agent, with "0000".
  const RandomSource broken = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(RandomHexSuffix(broken), "0000");
  // With failing draws the choice falls on the first prefix and the first suffix. That pair is
  // taken in "p1", so the fallback appends its fixed "0000".
  EXPECT_EQ(GenerateDisplayName(scout, agents, "p1", broken), scout.Prefixes[0] + " " + scout.Suffixes[0] + " 0000");
  EXPECT_EQ(GenerateDisplayName(std::nullopt, agents, "p1", broken), "");
}

}  // namespace
}  // namespace quillnest::workspace
