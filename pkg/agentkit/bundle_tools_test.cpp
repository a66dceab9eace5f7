// Tools derived from bundle cards and agent kinds.
#include "pkg/agentkit/bundle_tools.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "pkg/agentkit/kinds.h"

namespace quillnest::agentkit {
namespace {

using Strings = std::vector<std::string>;

Strings Names(const std::vector<domain::ToolSpec>& specs) {
  Strings out;
  for (const auto& s : specs) out.push_back(s.Name);
  return out;
}

Strings Required(const domain::ToolSpec& spec) {
  Strings out;
  const boost::json::object schema = boost::json::parse(spec.InputSchema).as_object();
  if (const auto* req = schema.if_contains("required")) {
    for (const auto& r : req->as_array()) out.emplace_back(r.as_string());
  }
  return out;
}

const domain::AgentKindConfig& KindConfig(std::string_view kind) {
  static const auto configs = BaseKindConfigs(true);
  for (const auto& c : configs) {
    if (c.Kind == kind) return c;
  }
  throw std::out_of_range(std::string(kind));
}

// Every fixed specification: a JSON Schema object whose required
// properties exist, a description, a callable and a service.
void ExpectWellFormed(const domain::ToolSpec& spec) {
  SCOPED_TRACE(spec.Name);
  EXPECT_FALSE(spec.Description.empty());
  EXPECT_FALSE(spec.CallableID.empty());
  EXPECT_FALSE(spec.ServiceName.empty());
  EXPECT_TRUE(spec.Type.empty());
  EXPECT_FALSE(spec.Stream);
  EXPECT_TRUE(spec.NativeConfig.empty());
  boost::system::error_code ec;
  const boost::json::value schema = boost::json::parse(spec.InputSchema, ec);
  ASSERT_FALSE(ec) << spec.InputSchema;
  ASSERT_TRUE(schema.is_object());
  EXPECT_EQ(schema.as_object().at("type"), "object");
  const boost::json::object& props = schema.as_object().at("properties").as_object();
  for (const std::string& r : Required(spec)) EXPECT_TRUE(props.contains(r)) << r;
}

TEST(BundleToolsTest, CoderForkToolsInOrder) {
  const auto& coder = KindConfig("coder");
  const auto forks = ForkToolSpecsFromBundles(coder.DefaultBundleIDs);
  ASSERT_EQ(Names(forks), (Strings{"fork_explore", "fork_review", "fork_general"}));
  for (const auto& f : forks) {
    ExpectWellFormed(f);
    EXPECT_EQ(f.CallableID, "workspace.agent_spawn_by_type");
    EXPECT_EQ(f.ServiceName, "workspace");
    EXPECT_EQ(f.EffectKind, "none");
  }
  EXPECT_EQ(Required(forks[0]), (Strings{"Description", "Prompt"}));
  EXPECT_EQ(Required(forks[1]), Strings{});
  EXPECT_EQ(Required(forks[2]), (Strings{"Description", "Prompt"}));
  EXPECT_NE(forks[1].InputSchema.find("\"ReviewText\""), std::string::npos);

  EXPECT_EQ(ForkKindMapFromBundles(coder.DefaultBundleIDs),
            (std::map<std::string, std::string>{
                {"fork_explore", "explorer"}, {"fork_review", "reviewer"}, {"fork_general", "general"}}));
}

TEST(BundleToolsTest, InternalForkToolIsMappedButNotOffered) {
  const Strings memory_requires = {"builtin:bundle:fork-dream"};
  EXPECT_TRUE(ForkToolSpecsFromBundles(memory_requires).empty());
  EXPECT_EQ(ForkKindMapFromBundles(memory_requires), (std::map<std::string, std::string>{{"fork_dream", "dreamer"}}));
  EXPECT_TRUE(IsInternalForkTool("fork_dream"));
  EXPECT_FALSE(IsInternalForkTool("fork_explore"));

  const Strings twice = {"builtin:bundle:fork-explore", "builtin:bundle:nothing", "builtin:bundle:fork-explore"};
  EXPECT_EQ(Names(ForkToolSpecsFromBundles(twice)), (Strings{"fork_explore", "fork_explore"}));
}

TEST(BundleToolsTest, CallableIDsOncePerIdInFirstOrder) {
  const Strings ids = {"builtin:bundle:workflow-tools", "builtin:bundle:missing", "builtin:bundle:workspace-tools"};
  const Strings callables = CallableIDsForBundles(ids);
  ASSERT_EQ(callables.size(), 16u + 2u);
  EXPECT_EQ(callables[0], "workspace.list_agents");
  EXPECT_EQ(std::count(callables.begin(), callables.end(), "workspace.list_agents"), 1);
  EXPECT_EQ(callables[16], "workspace.list_project");
  EXPECT_EQ(callables[17], "workspace.account");
}

TEST(BundleToolsTest, MediaTools) {
  struct Case {
    std::string bundle, name, effect, callable;
  };
  const std::vector<Case> cases = {
      {"builtin:bundle:image-gen", "generate_image", "reversible", "image_generate"},
      {"builtin:bundle:image-recognition", "recognize_image", "none", "image_recognize"},
      {"builtin:bundle:video-gen", "generate_video", "reversible", "video_generate"},
  };
  Strings ids = {"builtin:bundle:file-tools"};
  for (const Case& c : cases) {
    const auto specs = MediaToolSpecsFromBundles(Strings{c.bundle});
    ASSERT_EQ(specs.size(), 1u) << c.bundle;
    ExpectWellFormed(specs[0]);
    EXPECT_EQ(specs[0].Name, c.name);
    EXPECT_EQ(specs[0].EffectKind, c.effect);
    EXPECT_EQ(specs[0].CallableID, c.callable);
    EXPECT_EQ(specs[0].ServiceName, "agent");
    EXPECT_EQ(Required(specs[0]), Strings{c.name == "recognize_image" ? "Image" : "Prompt"});
    ids.push_back(c.bundle);
  }
  ids.push_back("builtin:bundle:image-gen");
  EXPECT_EQ(Names(MediaToolSpecsFromBundles(ids)),
            (Strings{"generate_image", "recognize_image", "generate_video", "generate_image"}));
}

TEST(BundleToolsTest, DebugToolsOnlyWithTheDebugBundle) {
  EXPECT_TRUE(DebugToolSpecsFromBundles(KindConfig("coder").DefaultBundleIDs).empty());
  const auto specs = DebugToolSpecsFromBundles(Strings{"builtin:bundle:file-tools", "builtin:bundle:debug"});
  ASSERT_EQ(Names(specs), (Strings{"get_problems", "get_system_logs", "search_services", "list_callables",
                                   "invoke_callable", "frontend_debug", "inspect_actor", "capture_profile"}));
  const Strings effects = {"none", "none", "none", "none", "reversible", "reversible", "none", "none"};
  const Strings callables = {"oracle.list_diagnostics", "workspace.logs_query", "oracle.search_services",
                             "list_callables",          "invoke_callable",      "frontend_debug",
                             "inspect_actor",           "capture_profile"};
  const Strings services = {"oracle", "workspace", "oracle", "agent", "agent", "agent", "agent", "agent"};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    ExpectWellFormed(specs[i]);
    EXPECT_EQ(specs[i].EffectKind, effects[i]) << specs[i].Name;
    EXPECT_EQ(specs[i].CallableID, callables[i]) << specs[i].Name;
    EXPECT_EQ(specs[i].ServiceName, services[i]) << specs[i].Name;
  }
  EXPECT_EQ(Required(specs[4]), (Strings{"Service", "CallID"}));
  EXPECT_EQ(Required(specs[6]), Strings{"ActorPath"});
  EXPECT_EQ(Required(specs[7]), Strings{"Profile"});
}

TEST(BundleToolsTest, KindTools) {
  struct Case {
    std::string kind;
    Strings tools;
  };
  const std::vector<Case> cases = {
      {"dreamer", {}},
      {"coder", {"open_global_browser", "show_page_thumbnail", "agent_skill_use"}},
      {"general", {"agent_skill_use"}},
      {"coordinator", {"agent_skill_use"}},
      {"someone-new", {"agent_skill_use"}},
  };
  for (const Case& c : cases) {
    domain::AgentKindConfig config;
    config.Kind = c.kind;
    const auto specs = AutonomousToolsForKind(config);
    EXPECT_EQ(Names(specs), c.tools) << c.kind;
    for (const auto& s : specs) {
      ExpectWellFormed(s);
      EXPECT_EQ(s.ServiceName, "agent");
      EXPECT_EQ(s.EffectKind, "none");
    }
  }
  EXPECT_EQ(SkillUseTool().CallableID, "skill_use");
  EXPECT_EQ(Required(SkillUseTool()), Strings{"SkillId"});
  EXPECT_EQ(Required(OpenGlobalBrowserTool()), Strings{});
  EXPECT_EQ(Required(ShowPageThumbnailTool()), Strings{"Url"});
}

}  // namespace
}  // namespace quillnest::agentkit
