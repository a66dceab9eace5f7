// The developer reference calls in the whole program: the host call surface
// comes from the live program's own schema manifest.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pkg/runtime/testing/booted_runtime.h"

namespace quillnest::appmanager {
namespace {

namespace json = boost::json;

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
      for (const json::value& c : cap.at("Calls").as_array()) out[std::string(c.at("CallId").as_string())] = c.as_object();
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

}  // namespace
}  // namespace quillnest::appmanager
