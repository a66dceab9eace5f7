/*
 * Checks the registry's handling of ids and stored secrets on small in-memory configs. The id test
 * feeds loaded server ids and a stored counter to NextIDAfterLoad. The remaining tests follow one
 * env map through its uses: merged with stored values on an update, shown as sorted keys without
 * values, then sealed, written as JSON and opened again.
 */
#include "pkg/actor/mcpmanager/registry/registry.h"

#include <gtest/gtest.h>

#include "pkg/vault/vault.h"
#include "zarvo/transport/json.h"

namespace quillnest::mcpmanager::registry {
namespace {

// Everything but the env map is fixed, so two configs built here differ in Env alone and a failed
// comparison points at the merge.
domain::McpServerConfig WithEnv(std::map<std::string, std::string> env) {
  domain::McpServerConfig c;
  c.ID = "srv-3";
  c.Name = "s";
  c.Transport = "stdio";
  c.Stdio = domain::McpStdioTransport{.Command = "node", .Args = {}, .Env = std::move(env)};
  return c;
}

TEST(RegistryTest, NextIDAfterLoad) {
  struct Case {
    std::vector<std::string> ids;
    std::int64_t stored, want;
  };
  // The result is the larger of the stored counter and one past the highest number found. Ids 0
  // and 4 with counter 2 give 5, while id 1 with counter 7 stays at 7. "srv-2b" counts as 2 and
  // gives 3; "srv-x" and "other" add nothing.
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{"srv-0", "srv-4"}, 2, 5},
      {{"srv-1"}, 7, 7},
      {{"srv-x", "other", "srv-2b"}, 0, 3},
  };
  for (const Case& c : cases) {
    std::vector<domain::McpServerConfig> servers;
    for (const auto& id : c.ids) {
      domain::McpServerConfig s;
      s.ID = id;
      servers.push_back(s);
    }
    EXPECT_EQ(NextIDAfterLoad(servers, c.stored), c.want) << c.ids.size();
  }
}

TEST(RegistryTest, UpdateKeepsStoredSecrets) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> next, stored, want;
  };
  const std::vector<Case> cases = {
      {"nothing stored", {{"A", ""}}, {}, {{"A", ""}}},
      {"empty keeps the stored value", {{"A", ""}}, {{"A", "a1"}}, {{"A", "a1"}}},
      {"a value replaces", {{"A", "a2"}}, {{"A", "a1"}}, {{"A", "a2"}}},
      {"left out stays", {{"B", "b"}}, {{"A", "a1"}}, {{"A", "a1"}, {"B", "b"}}},
      {"new empty key is kept empty", {{"C", ""}}, {{"A", "a1"}}, {{"A", "a1"}, {"C", ""}}},
  };
  for (const Case& c : cases) {
    domain::McpServerConfig next = WithEnv(c.next);
    // The merge edits `next` in place, and the stored config is only read.
    PreserveSecrets(next, WithEnv(c.stored));
    EXPECT_EQ(next.Stdio->Env, c.want) << c.label;
  }
}

TEST(RegistryTest, ViewListsKeysOnlySorted) {
  const domain::McpServerView v = ViewOf(WithEnv({{"Z_VAR", "z"}, {"A_VAR", "a"}, {"B_VAR", "b"}}));
  ASSERT_TRUE(v.Stdio);
  ASSERT_EQ(v.Stdio->Env.size(), 3u);
  EXPECT_EQ(v.Stdio->Env[0].Key, "A_VAR");
  EXPECT_EQ(v.Stdio->Env[2].Key, "Z_VAR");
  EXPECT_TRUE(v.Stdio->Env[1].Configured);
  const std::string json = *zarvo::transport::MarshalJSON(v);
  // The values are looked for with their quotes, because bare letters such as "a" also turn up
  // inside the JSON's field names.
  for (const char* value : {"\"z\"", "\"a\"", "\"b\""}) EXPECT_EQ(json.find(value), std::string::npos) << json;
}

TEST(RegistryTest, DocumentSealsValuesAndReadsClearOnes) {
  const vault::KeyVault vault(std::string(32, 'k'));
  Document doc{.servers = {WithEnv({{"TOKEN", "t-secret"}})}, .next_id = 4};
  auto sealed = SealDocument(doc, vault);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  const std::string json = *zarvo::transport::MarshalJSON(*sealed);
  EXPECT_EQ(json.find("t-secret"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("nextId":4)"), std::string::npos) << json;
  auto opened = OpenDocument(*sealed, vault);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->servers[0].Stdio->Env.at("TOKEN"), "t-secret");
  // A document from before sealing reads as it stands.
  auto clear = OpenDocument(StoredDocument{.Servers = doc.servers, .NextID = 4}, vault);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->servers[0].Stdio->Env.at("TOKEN"), "t-secret");
}

}  // namespace
}  // namespace quillnest::mcpmanager::registry
