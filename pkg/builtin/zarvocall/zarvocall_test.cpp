/*
 * Runs the package's script in a real runtime whose two host functions are replaced by recorders.
 * Loaded() binds the recorders, loads what Modules() returns and hands the runtime back. Each test
 * then calls script functions by name and compares what came back with what the recorders wrote
 * into its Seen. This covers both directions: arguments on their way to the host, and results or
 * errors on their way back.
 */
#include "pkg/builtin/zarvocall/zarvocall.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/schema/native_type.h"
#include "zarvo/script/runtime.h"

namespace quillnest::builtin::zarvocall {
namespace {

namespace zs = zarvo::schema;
using Map = std::map<std::string, zs::Any>;

// What the host functions were handed, as the module passed them on.
struct Seen {
  // One line per host call in call order, such as "invoke svc.do", so back() is the latest call.
  std::vector<std::string> calls;
  // Written by `invoke` alone; after a `call_app` it still holds the payload of the `invoke`
  // before it.
  Map last_payload;
};

// The bound functions keep a reference to `seen`, so it must outlive the returned runtime. The
// tests ensure this by declaring it first, as locals are destroyed in reverse order.
std::unique_ptr<zarvo::script::Runtime> Loaded(Seen& seen) {
  auto rt = zarvo::script::Runtime::NewRuntime();
  EXPECT_TRUE(rt->BindFunc("host", "invoke", [&seen](std::string call_id, Map payload) -> zarvo::base::Result<Map> {
    seen.calls.push_back("invoke " + call_id);
    seen.last_payload = payload;
    // The call is recorded before this check, so a failing call shows up in `seen` as well.
    if (call_id == "fail.me") return zarvo::base::Fail(std::string("no such service"));
    return Map{{"ok", zs::Any(true)}};
  }));
  EXPECT_TRUE(rt->BindFunc(
      "host", "invoke_app",
      [&seen](std::string app, std::string callable, zs::Any payload, std::string agent) -> zarvo::base::Result<Map> {
        seen.calls.push_back("invoke_app " + app + " " + callable + " " + agent);
        (void)payload;
        return Map{{"app", zs::Any(app)}};
      }));
  zarvo::script::Package pkg;
  pkg.app_id = std::string(kAppID);
  pkg.version = "1";
  pkg.entry_module = std::string(kEntryModule);
  pkg.modules = Modules();
  auto st = rt->LoadPackage(pkg);
  EXPECT_TRUE(st) << st.error().Text();
  return rt;
}

TEST(ZarvoCallTest, ModuleExportsTheFourCallables) {
  ASSERT_EQ(Modules().size(), 1U);
  EXPECT_TRUE(Modules().contains("main"));
  Seen seen;
  auto rt = Loaded(seen);
  auto exports = rt->Exports("main");
  ASSERT_TRUE(exports) << exports.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *exports) names.push_back(e.name);
  // Vectors compare element by element, so the order of kCallables matters here as much as the
  // names.
  EXPECT_EQ(names, (std::vector<std::string>{std::begin(kCallables), std::end(kCallables)}));
}

TEST(ZarvoCallTest, CallablesPassTheirArgumentsToTheHost) {
  Seen seen;
  auto rt = Loaded(seen);
  auto ping = rt->Call("ping", {});
  ASSERT_FALSE(ping.second) << ping.second->Text();
  EXPECT_EQ(ping.first.AsString().value_or("?"), "pong");
  EXPECT_TRUE(seen.calls.empty()) << "ping touches no host function";

  auto call = rt->Call("call", {zs::Any(std::string("svc.do")), zs::Any(Map{{"x", zs::Any(std::int64_t{1})}})});
  ASSERT_FALSE(call.second) << call.second->Text();
  ASSERT_TRUE(call.first.Ok()) << call.first.error->Text();
  EXPECT_EQ(seen.calls.back(), "invoke svc.do");
  EXPECT_TRUE(seen.last_payload.contains("x"));

  auto mcp = rt->Call("call_mcp", {zs::Any(std::string("files")), zs::Any(std::string("read")),
                                   zs::Any(Map{{"path", zs::Any(std::string("/a"))}})});
  ASSERT_FALSE(mcp.second) << mcp.second->Text();
  ASSERT_TRUE(mcp.first.Ok()) << mcp.first.error->Text();
  EXPECT_EQ(seen.calls.back(), "invoke mcp.call_tool");
  // The size is checked before operator[] is used below, since that operator inserts a missing key
  // and would change the count.
  ASSERT_EQ(seen.last_payload.size(), 3U);
  EXPECT_EQ(*seen.last_payload["Id"].Get<std::string>(), "files");
  EXPECT_EQ(*seen.last_payload["Tool"].Get<std::string>(), "read");
  EXPECT_TRUE(seen.last_payload["Arguments"].Get<Map>() != nullptr) << seen.last_payload["Arguments"].TypeName();

  auto app = rt->Call("call_app", {zs::Any(std::string("other")), zs::Any(std::string("run")), zs::Any(Map{}),
                                   zs::Any(std::string("agent-1"))});
  ASSERT_FALSE(app.second) << app.second->Text();
  ASSERT_TRUE(app.first.Ok()) << app.first.error->Text();
  EXPECT_EQ(seen.calls.back(), "invoke_app other run agent-1");

  // A host function's error is the call's.
  auto failed = rt->Call("call", {zs::Any(std::string("fail.me")), zs::Any(Map{})});
  // An error may arrive beside the result or inside it; whichever is set is taken, the outer one
  // first.
  const std::optional<zarvo::base::Error> err = failed.second ? failed.second : failed.first.error;
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("no such service"), std::string::npos) << err->Text();
}

}  // namespace
}  // namespace quillnest::builtin::zarvocall
