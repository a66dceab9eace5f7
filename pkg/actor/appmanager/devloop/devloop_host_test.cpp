// The developer reference calls in the whole program: the host call surface
// comes from the live program's own schema manifest.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "pkg/persist/testing/test_support.h"
#include "pkg/runtime/testing/booted_runtime.h"

namespace quillnest::appmanager {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class DevLoopProgramTest : public runtime::testing::BootedRuntime {
 protected:
  json::value Ask(std::string_view call_id, const json::value& body) {
    runtime::testing::gwt::RawResponse r = Call(call_id, json::serialize(body), token_);
    EXPECT_EQ(r.status, 200) << call_id << ": " << r.body;
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    return ec ? json::value(r.body) : v;
  }
  void SetUp() override {
    Boot();
    token_ = SignIn("admin", runtime::testing::kAdminPassword);
  }
  // The call records of one capability, by call id.
  std::map<std::string, json::object> CallsOf(const json::value& resp, std::string_view capability) {
    std::map<std::string, json::object> out;
    for (const json::value& cap : resp.at("Capabilities").as_array()) {
      if (cap.at("Capability").as_string() != capability) continue;
      for (const json::value& c : cap.at("Calls").as_array())
        out[std::string(c.at("CallId").as_string())] = c.as_object();
    }
    return out;
  }
  std::string token_;
};

TEST_F(DevLoopProgramTest, TheHostSurfaceIsThatOfTheRunningProgram) {
  const json::value llm = Ask("appmanager.host_protocol", json::object{{"Capability", " llm.invoke "}});
  ASSERT_TRUE(llm.is_object()) << llm;
  ASSERT_EQ(llm.at("Capabilities").as_array().size(), 1u) << llm;
  std::map<std::string, json::object> calls = CallsOf(llm, "llm.invoke");
  for (const char* id : {"llm.complete", "llm.chat"}) {
    ASSERT_TRUE(calls.contains(id)) << llm;
    EXPECT_EQ(calls[id].at("TargetCallId").as_string(), "aiaggregator.dispatch");
    EXPECT_TRUE(calls[id].at("Streaming").as_bool());
    EXPECT_EQ(calls[id].at("RequestType").as_string(), "LLMReq");
    EXPECT_EQ(calls[id].at("ResponseType").as_string(), "LLMResp");
    EXPECT_EQ(calls[id].at("RequestSchemaId").to_number<std::uint64_t>(), 0u);
  }

  // A query naming one call finds its capability; asked twice, the answer
  // is the same (the surface is kept after the first resolution).
  const json::value first = Ask("appmanager.host_protocol", json::object{{"Query", "workspace.list_projects"}});
  const json::value again = Ask("appmanager.host_protocol", json::object{{"Query", "workspace.list_projects"}});
  EXPECT_EQ(first, again);
  const json::object* list = nullptr;
  for (const json::value& cap : first.at("Capabilities").as_array()) {
    for (const json::value& c : cap.at("Calls").as_array()) {
      if (c.at("CallId").as_string() == "workspace.list_projects") list = &c.as_object();
    }
  }
  ASSERT_NE(list, nullptr) << first;
  EXPECT_EQ(list->at("TargetCallId").as_string(), "workspace.list_project");
  EXPECT_FALSE(list->contains("RequestType"));
  EXPECT_EQ(list->at("ResponseType").as_string(), "ProjectRefListResp");
  EXPECT_EQ(list->at("ResponseSchemaId").to_number<std::uint64_t>(), 1837u);
}

TEST_F(DevLoopProgramTest, TheReferenceAndGuideAnswer) {
  const json::value ref = Ask("appmanager.callable_info", json::object{});
  ASSERT_TRUE(ref.is_object()) << ref;
  EXPECT_EQ(ref.at("Items").as_array().size(), 19u);
  const json::value guide = Ask("appmanager.dev_guide", json::object{{"Topic", "errors"}});
  ASSERT_TRUE(guide.is_object()) << guide;
  EXPECT_EQ(guide.at("CommonErrors").as_array().size(), 26u);
}

// The road: the template generated into a mounted project, gated and
// registered through the real plug-in host, which builds it with Go.
TEST_F(DevLoopProgramTest, TheTemplateIsGeneratedGatedAndRegistered) {
  // Outside the program's data folder, whose files the project refuses.
  persist::testing::TempDir outside;
  const fs::path project = fs::path(std::string(outside / "road"));
  fs::create_directories(project / "apps/road");
  const std::string project_id = Mount(project, "road", token_);
  ASSERT_FALSE(project_id.empty());

  const json::value gen = Ask("appmanager.dev_generate",
                              json::object{{"ProjectId", project_id}, {"AppDir", "apps/road"}, {"Template", true}});
  ASSERT_TRUE(gen.is_object()) << gen;
  ASSERT_FALSE(gen.as_object().contains("Error")) << gen;

  const json::value gate = Ask("appmanager.dev_gate", json::object{{"ProjectId", project_id}, {"AppDir", "apps/road"}});
  ASSERT_TRUE(gate.is_object()) << gate;
  ASSERT_FALSE(gate.as_object().contains("Error")) << gate;
  EXPECT_EQ(gate.at("Results").as_array().size(), 7u);
  EXPECT_TRUE(gate.at("Passed").as_bool()) << gate;

  const json::value reg =
      Ask("appmanager.register_project", json::object{{"ProjectId", project_id}, {"AppDir", "apps/road"}});
  ASSERT_TRUE(reg.is_object()) << reg;
  EXPECT_EQ(reg.at("Status").at("Id").as_string(), "app.default") << reg;
  EXPECT_EQ(reg.at("Status").at("State").as_string(), "running") << reg;

  // The registered plug-in answers its callable.
  const json::value got =
      Ask("appmanager.invoke",
          json::object{{"Id", "app.default"}, {"Callable", "ping"}, {"Payload", "eyJtZXNzYWdlIjoiaGkifQ=="}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_TRUE(got.as_object().contains("Payload")) << got;

  // Reloaded in place from the same folder.
  const json::value reloaded =
      Ask("appmanager.reload_project",
          json::object{{"ProjectId", project_id}, {"AppId", "app.default"}, {"AppDir", "apps/road"}});
  ASSERT_TRUE(reloaded.is_object()) << reloaded;
  EXPECT_EQ(reloaded.at("Status").at("Id").as_string(), "app.default") << reloaded;
}

}  // namespace
}  // namespace quillnest::appmanager
