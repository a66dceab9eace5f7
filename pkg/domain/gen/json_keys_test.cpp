/*
 * Checks the key rule alone, then the exception list against the catalogue's names, then the
 * lookup that puts a listed exception before the rule, and last the sentence that reports a wrong
 * key. The list's size, its three groups and the number of git requests are compared with exact
 * figures. Adding or removing an exception, or a WorkspaceGit request, therefore means changing
 * the figures here as well.
 */
#include "pkg/domain/gen/json_keys.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>

#include "pkg/domain/gen/catalogue.h"

namespace quillnest::domain {
namespace {

TEST(JsonKeysTest, RuleOnItsExamples) {
  // The pairs sit on the rule's edges: "APIBase" changes because a capital follows "API", while
  // "HostAPI" ends there and stays, though "PanelURL" changes at its end.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ID", "Id"},
      {"ProjectID", "ProjectId"},
      {"ToolUseID", "ToolUseId"},
      {"IDToken", "IdToken"},
      {"PanelURL", "PanelUrl"},
      {"URLPath", "UrlPath"},
      {"APIKey", "ApiKey"},
      {"HasAPIKey", "HasApiKey"},
      {"APIBase", "ApiBase"},
      {"ActiveElementHTML", "ActiveElementHtml"},
      {"LayoutJSON", "LayoutJson"},
      {"AIShell", "AiShell"},
      // Kept: the plural IDs and every other run of capitals.
      {"SkillIDs", "SkillIDs"},
      {"SDKPath", "SDKPath"},
      {"FreshSDK", "FreshSDK"},
      {"HostAPI", "HostAPI"},
      {"XPath", "XPath"},
      {"MaxFPS", "MaxFPS"},
      {"LocalIP", "LocalIP"},
      {"TTLAt", "TTLAt"},
      {"TargetOS", "TargetOS"},
      {"UVs", "UVs"},
      {"ZIndex", "ZIndex"},
      {"Text", "Text"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(JsonKeyFromName(name), key) << name;
}

TEST(JsonKeysTest, ListedExceptions) {
  const auto exceptions = ListedJsonKeyExceptions();
  EXPECT_EQ(exceptions.size(), 188u);

  // Holds views, not copies, so the table's names must outlive the walk; the git loop below reads
  // them again.
  std::set<std::string_view> catalogue_names;
  SchemaNameTable::Get().Walk([&](std::uint64_t, std::string_view name) { catalogue_names.insert(name); });
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::size_t kept = 0, lower = 0, snake = 0;
  for (const JsonKeyException& e : exceptions) {
    SCOPED_TRACE(std::string(e.record) + " " + std::string(e.key));
    EXPECT_TRUE(catalogue_names.contains(e.record));
    // Pairs are keyed by key rather than field, because entries with an empty field would
    // otherwise collide within one record.
    EXPECT_TRUE(seen.emplace(e.record, e.key).second) << "listed twice";
    // The field an entry stands for: its name, or its key read as a name.
    std::string field(e.field);
    // "Old_string" becomes "OldString": the first letter and the one after each underscore are
    // raised, and the underscore is dropped.
    if (field.empty()) {
      bool up = true;
      for (char c : e.key) {
        if (c == '_') {
          up = true;
        } else {
          field.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
          up = false;
        }
      }
    }
    // An entry whose key the rule would give anyway is refused, so the list holds true deviations
    // only.
    EXPECT_NE(JsonKeyFromName(field), e.key) << "not an exception to the rule";
    EXPECT_EQ(ExpectedJsonKey(e.record, field), e.key);
    // Each comparison adds 0 or 1. An entry with an empty field cannot count as kept, and 136 + 33
    // + 19 gives the 188 checked above.
    kept += e.key == e.field;
    lower += e.key.front() >= 'a' && e.key.front() <= 'z';
    snake += e.key.find('_') != std::string_view::npos;
  }
  EXPECT_EQ(kept, 136u);
  EXPECT_EQ(lower, 33u);
  EXPECT_EQ(snake, 19u);

  // "WorktreeID" is kept in every request of the workspace's git calls.
  std::size_t git_requests = 0;
  // "WorkspaceGitStatusReq" passes the filter and "WorkspaceGitStatusResp" does not. The count
  // afterwards keeps the loop from passing by matching nothing.
  for (std::string_view name : catalogue_names) {
    if (!name.starts_with("WorkspaceGit") || !name.ends_with("Req")) continue;
    ++git_requests;
    EXPECT_EQ(ExpectedJsonKey(name, "WorktreeID"), "WorktreeID") << name;
  }
  EXPECT_EQ(git_requests, 28u);
}

TEST(JsonKeysTest, ExpectedKeys) {
  struct Case {
    std::string_view record, field, key;
  };
  // The same field name recurs under different records to show that the record decides:
  // "AggregatorID" has three keys here, and only DispatchActivity's comes from the rule.
  const Case cases[] = {
      {"ModelRef", "AggregatorID", "AggregatorID"},
      {"ManualCallableUnit", "AggregatorID", "aggregatorID"},
      {"AICallableUnitView", "AggregatorID", "aggregatorID"},
      {"DispatchActivity", "AggregatorID", "AggregatorId"},
      {"ModelRef", "Kind", "kind"},
      {"ModelUnit", "ThinkLevel", "thinkLevel"},
      {"AgentSessionSummaryReq", "KnownStepEventSeqs", "knownStepEventSeqs"},
      {"AgentSessionSummaryReq", "MaxTurns", "MaxTurns"},
      {"AgentSessionSummaryReq", "KnownStepIDs", "KnownStepIDs"},
      {"CompactionFrameData", "ID", "id"},
      {"CompactionFrameData", "ContextWindowSize", "contextWindowSize"},
      {"CompactionRoundData", "CompactedMessageCount", "compactedMessageCount"},
      {"FileSystemEditReq", "OldString", "Old_string"},
      {"FileSystemGrepReq", "NoIgnore", "No_ignore"},
      {"FileSystemGrepResp", "OutputMode", "Output_mode"},
      {"FileSystemEditReq", "Path", "Path"},
      {"WorkspaceGitStatusReq", "WorktreeID", "WorktreeID"},
      {"WorkspaceGitStatusResp", "WorktreeID", "WorktreeId"},
      {"ProjectWorktree", "ID", "ID"},
      {"ProjectWorktreeGetReq", "ID", "Id"},
      {"CallableInterface", "ReqSchemaID", "ReqSchemaID"},
      {"StoreClientConfigView", "BaseURL", "BaseURL"},
      {"AgentRef", "ProjectID", "ProjectId"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpectedJsonKey(c.record, c.field), c.key) << c.record << "." << c.field;
  }
}

TEST(JsonKeysTest, DifferencesNameBothKeys) {
  EXPECT_EQ(JsonKeyDifference("AgentRef", "ProjectID", "ProjectId"), std::nullopt);
  // The wording tells which source decided the expected key, the rule here and a listed exception
  // in the next check.
  EXPECT_EQ(JsonKeyDifference("AgentRef", "ProjectID", "ProjectID"),
            R"(AgentRef.ProjectID: key "ProjectID", but the key rule gives "ProjectId")");
  EXPECT_EQ(JsonKeyDifference("ModelRef", "AggregatorID", "AggregatorId"),
            R"(ModelRef.AggregatorID: key "AggregatorId", but its listed exception gives "AggregatorID")");
}

}  // namespace
}  // namespace quillnest::domain
