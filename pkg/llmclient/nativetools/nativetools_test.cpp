// Native web-search tools: which model gets which tool, and which tools a
// protocol keeps.
#include "pkg/llmclient/nativetools/nativetools.h"

#include <gtest/gtest.h>

#include "pkg/llmclient/openai.h"
#include "zarvo/transport/json.h"

namespace quillnest::nativetools {
namespace {

// Type stays empty, which is what makes this a function tool that Reconcile must keep.
ToolSpec Function(std::string name) {
  ToolSpec t;
  t.Name = std::move(name);
  t.InputSchema = R"({"type":"object"})";
  return t;
}

// Leaves NativeConfig empty, which is enough for Reconcile because it looks only at Type.
ToolSpec Native(std::string name, std::string type) {
  ToolSpec t;
  t.Name = std::move(name);
  t.Type = std::move(type);
  return t;
}

// A failed encoding marks the test as failed but does not stop it; the empty string lets the
// remaining comparisons run.
std::string JSON(const std::vector<ToolSpec>& tools) {
  auto out = zarvo::transport::MarshalJSON(tools);
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : std::string();
}

TEST(AppendWebSearch, TheFirstMatchingProviderDecides) {
  const Registry r = NewDefaultRegistry();
  const std::string anthropic = R"({"Name":"web_search","InputSchema":"","Type":"web_search_20250305"})";
  const std::string bigmodel =
      R"({"Name":"web_search","InputSchema":"","Type":"web_search","NativeConfig":{"web_search":{"enable":true}}})";
  struct Case {
    std::string model;
    std::string appended;  // the JSON of the tool appended, or "" for none
  } cases[] = {
      {"claude-sonnet-4-5", anthropic},
      {"Claude-Opus", anthropic},
      {"us.anthropic.claude-3", anthropic},  // "claude" anywhere
      {"glm-4.6", bigmodel},
      {"GLM-4.5-air", bigmodel},
      {"zai-glm-4.6", ""},  // "glm-" not at the start
      {"gpt-4o", ""},
      {"o3-mini", ""},
      {"o1", ""},
      {"my-gpt-4o", ""},  // "gpt-" elsewhere
      {"", ""},
      {"  \t", ""},
  };
  // The list starts with one tool so that each case also shows that tool staying first and
  // unchanged.
  const std::vector<ToolSpec> start = {Function("read")};
  const std::string start_json = JSON(start);
  for (const auto& c : cases) {
    // Builds the expected array by text: "[{read}]" loses its closing bracket, then gets a comma,
    // the appended tool and a new bracket, giving "[{read},{web_search}]".
    const std::string want =
        c.appended.empty() ? start_json : start_json.substr(0, start_json.size() - 1) + "," + c.appended + "]";
    EXPECT_EQ(JSON(r.AppendWebSearch(start, c.model)), want) << c.model;
  }
  // Not searched for an existing tool: a second call appends a second one.
  EXPECT_EQ(r.AppendWebSearch(r.AppendWebSearch({}, "claude-x"), "claude-x").size(), 2u);
}

// Remembers whether it was asked.
class Spy final : public Provider {
 public:
  bool Match(std::string_view) const override {
    asked = true;
    return true;
  }
  std::string_view Name() const override { return "spy"; }
  std::string_view Protocol() const override { return "spy"; }
  // Gives a real tool, so that reaching the spy would also show in the returned list.
  std::optional<ToolSpec> WebSearch() const override { return Native("spy", "spy_search"); }
  // Mutable because Match is const and the registry holds its providers as pointers to const.
  mutable bool asked = false;
};

TEST(AppendWebSearch, AMatchWithoutAToolEndsTheSearch) {
  Registry r = NewDefaultRegistry();
  auto spy = std::make_shared<Spy>();
  // Registered fourth, behind the OpenAI provider. The test keeps its own pointer so it can read
  // the flag after the calls.
  r.Register(spy);
  EXPECT_TRUE(r.AppendWebSearch({}, "gpt-4o").empty());
  EXPECT_TRUE(r.AppendWebSearch({}, "o3-mini").empty());
  // Has to come before the "llama-3" call, which sets the flag; nothing resets it.
  EXPECT_FALSE(spy->asked);
  ASSERT_EQ(r.AppendWebSearch({}, "llama-3").size(), 1u);  // no earlier match: the spy answers
  EXPECT_TRUE(spy->asked);
}

TEST(Reconcile, KeepsOnlyNativeToolsTheProtocolCarries) {
  const Registry r = NewDefaultRegistry();
  // Two entries for three providers: the OpenAI one gives no web-search tool and so adds no type.
  EXPECT_EQ(r.NativeTypesByProtocol(),
            (std::map<std::string, std::string>{{"web_search_20250305", "anthropic"}, {"web_search", "bigmodel"}}));
  // The function tools stand between native ones so that a change of order would show. The last
  // tool's type comes from no registered provider, so every case below drops it.
  const std::vector<ToolSpec> tools = {Function("read"), Native("web_search", "web_search_20250305"),
                                       Native("web_search", "web_search"), Function("write"),
                                       Native("code", "code_execution_2025")};
  struct Case {
    std::string protocol;
    std::vector<std::string> kept;  // "name/type"
  } cases[] = {
      {"anthropic", {"read/", "web_search/web_search_20250305", "write/"}},
      {"openai", {"read/", "write/"}},
      {"endpoint", {"read/", "write/"}},
      {"responses", {"read/", "write/"}},
      {"bigmodel", {"read/", "web_search/web_search", "write/"}},
      {"", {"read/", "write/"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    // A function tool has an empty type, so its label ends in the slash, as in "read/".
    for (const auto& t : r.Reconcile(tools, c.protocol)) kept.push_back(t.Name + "/" + t.Type);
    EXPECT_EQ(kept, c.kept) << c.protocol;
  }
  EXPECT_TRUE(r.Reconcile({}, "anthropic").empty());
  const std::vector<ToolSpec> functions = {Function("a"), Function("b")};
  // Compares the whole encoded tools, not just name and type, so a changed InputSchema would fail
  // here too.
  EXPECT_EQ(JSON(r.Reconcile(functions, "openai")), JSON(functions));
}

// A reconciled native tool is written on the chat-completions wire as a free
// object of its type, name and native settings.
TEST(Reconcile, TheBigModelToolOnTheChatCompletionsWire) {
  const auto tools = NewDefaultRegistry().AppendWebSearch({}, "glm-4.6");
  ASSERT_EQ(tools.size(), 1u);
  // The client has its own ToolSpec, whose native settings are JSON text by key, so the catalogue
  // tool is converted by hand and each setting is encoded first.
  llmclient::ToolSpec wire{.name = tools[0].Name, .type = tools[0].Type};
  for (const auto& [key, value] : tools[0].NativeConfig) {
    auto json = zarvo::transport::MarshalJSON(value);
    ASSERT_TRUE(json);
    wire.native_config[key] = *json;
  }
  // No messages are given, so the body's single message is built from user_text.
  auto body = llmclient::LowerOpenAIChat({.model = "glm-4.6", .user_text = "x", .tools = {wire}});
  ASSERT_TRUE(body);
  // Looks for the tools member alone, so the rest of the body may change freely. The keys are
  // expected as name, type, web_search, although AppendTool sets type before name.
  EXPECT_NE(body->find(R"("tools":[{"name":"web_search","type":"web_search","web_search":{"enable":true}}])"),
            std::string::npos)
      << *body;
}

}  // namespace
}  // namespace quillnest::nativetools
