// A native app in the whole program: registered over an artifact the real
// plug-in host runs as a child process (a test plug-in on the SDK),
// unloaded and loaded again through the registry, and confirmed with the
// host when the program starts again.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "pkg/actor/appmanager/packages/hash.h"
#include "zarvo/base/text.h"
#include "pkg/runtime/testing/booted_runtime.h"

namespace quillnest::appmanager {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Drives the app registry and the real plug-in host through calls into a booted program. Start()
// boots it and signs in, keeping the token that Ask() sends with each call, so it has to run
// before any of them; State() reads one app's state through Ask(). The two native tests copy a
// plug-in binary, hash it, load it into the host and then register it, while the third registers a
// script app from source. Restart() ends the running program and goes through Start() again, which
// also renews the token.
class AppManagerHostTest : public runtime::testing::BootedRuntime {
 protected:
  // A reply that is not JSON comes back as a JSON string holding the raw body, so callers can
  // still print it. A wrong status is recorded as a failure but does not end the test, which is
  // why callers check the shape of the reply before they rely on it.
  json::value Ask(std::string_view call_id, const json::value& body, int want = 200) {
    runtime::testing::gwt::RawResponse r = Call(call_id, json::serialize(body), token_);
    EXPECT_EQ(r.status, want) << call_id << ": " << r.body;
    // Passing an error code makes parse report bad input through it instead of throwing.
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    return ec ? json::value(r.body) : v;
  }
  void Start() {
    Boot();
    token_ = SignIn("admin", runtime::testing::kAdminPassword);
  }
  void Restart() {
    cancel_();
    // The old program gets up to 20 seconds to finish before its handle is dropped, so that two
    // runs do not overlap.
    ASSERT_TRUE(handle_->Done().WaitFor(std::chrono::seconds(20)));
    handle_.reset();
    // A cancelled context stays cancelled, so the next boot needs a new one, along with the
    // matching cancel function for a later Restart().
    ctx_pair_ = wendrel::concurrency::WithCancel(wendrel::concurrency::Background());
    ctx_ = ctx_pair_.first;
    cancel_ = ctx_pair_.second;
    Start();
  }
  // Gives an empty string when the reply has no Status object or no State in it, so a missing app
  // fails the caller's comparison instead of throwing.
  std::string State(const std::string& id) {
    json::value v = Ask("appmanager.get", json::object{{"Id", id}});
    const json::value* s = v.is_object() ? v.as_object().if_contains("Status") : nullptr;
    return s && s->is_object() && s->as_object().contains("State") ? std::string(s->at("State").as_string()) : "";
  }
  std::string token_;
};

TEST_F(AppManagerHostTest, ANativeAppLoadsUnloadsAndComesBackThroughTheRealHost) {
  Start();
  const fs::path artifact = dir_ / "plugins" / "echo";
  fs::create_directories(artifact.parent_path());
  fs::copy_file(std::string(QN_TEST_PLUGIN_DIR) + "/echo", artifact, fs::copy_options::overwrite_existing);
  // Binary mode keeps the bytes exactly as they are on disk; a translated line end would change
  // the hash.
  std::ifstream in(artifact, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The same manifest object goes to the host and to the registry, so the two agree on the app's
  // id and its callable.
  json::object manifest{
      {"Id", "echo-app"},
      {"Name", "Echo"},
      {"Version", "1.0.0"},
      {"Runtime", "native"},
      {"ProtocolVersion", 2},
      {"Namespace", "echoapp"},
      {"Callables", json::array{json::object{{"Id", "echo"}, {"RequestSchema", "Req"}, {"ResponseSchema", "Resp"}}}}};
  json::object abi{{"Name", "abi"},
                   {"Version", 1},
                   {"Encoding", "binarycodec-v1"},
                   {"InvokeSymbol", "PluginInvoke"},
                   {"ContractVersion", "1"},
                   {"Isolation", "subprocess"},
                   {"TrustClass", "first_party"},
                   {"Signer", "quillnest"}};
  // Computed over the copied file, the one whose path is sent. The load and the registration both
  // carry this value.
  const std::string hash = packages::Sha256Hex(bytes);
  // As a local install does: the host loads the artifact first, then the
  // registry registers the app over it.
  Ask("pluginhost.artifact_load",
      json::object{{"Manifest", manifest}, {"Abi", abi}, {"ArtifactPath", artifact.string()}, {"ArtifactHash", hash}});
  // The registration repeats the artifact path, hash and ABI already given to the host. Its single
  // module is a stub whose name matches EntryModule; the code that runs is in the artifact.
  json::value reg = Ask("appmanager.register", json::object{{"Manifest", manifest},
                                                            {"EntryModule", "main.gen.go"},
                                                            {"Modules", json::object{{"main.gen.go", "package main"}}},
                                                            {"ArtifactPath", artifact.string()},
                                                            {"ArtifactHash", hash},
                                                            {"Abi", abi}});
  // at() throws on a value that is not an object, so a plain-text reply has to stop the test here,
  // where it is also printed.
  ASSERT_TRUE(reg.is_object()) << reg;
  EXPECT_EQ(reg.at("State"), "running") << reg;

  // Unload and load wrap the state in a "Status" object, while register returns it at the top
  // level; hence the two different lookups.
  json::value unloaded = Ask("appmanager.plugin_unload", json::object{{"Id", "echo-app"}});
  EXPECT_EQ(unloaded.at("Status").at("State"), "stopped") << unloaded;
  json::value loaded = Ask("appmanager.plugin_load", json::object{{"Id", "echo-app"}});
  EXPECT_EQ(loaded.at("Status").at("State"), "running") << loaded;

  // At the next start the registry confirms the artifact with the host.
  Restart();
  // No load is requested after the restart, so "running" has to come from the registry's own work
  // at startup.
  EXPECT_EQ(State("echo-app"), "running");
}

// A child-process plug-in that dies: the host's report turns the record
// "crashed" with the cause, and loading it again brings it back.
TEST_F(AppManagerHostTest, AKilledPluginProcessTurnsItsAppCrashedUntilItIsLoadedAgain) {
  // The setup follows the echo test, with a binary whose callable "die" ends its own process.
  Start();
  const fs::path artifact = dir_ / "plugins" / "crasher";
  fs::create_directories(artifact.parent_path());
  fs::copy_file(std::string(QN_TEST_PLUGIN_DIR) + "/crasher", artifact, fs::copy_options::overwrite_existing);
  std::ifstream in(artifact, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json::object manifest{
      {"Id", "crash-app"},
      {"Name", "Crash"},
      {"Version", "1.0.0"},
      {"Runtime", "native"},
      {"ProtocolVersion", 2},
      {"Namespace", "crashapp"},
      {"Callables", json::array{json::object{{"Id", "die"}, {"RequestSchema", "Req"}, {"ResponseSchema", "Resp"}}}}};
  json::object abi{{"Name", "abi"},
                   {"Version", 1},
                   {"Encoding", "binarycodec-v1"},
                   {"InvokeSymbol", "PluginInvoke"},
                   {"ContractVersion", "1"},
                   {"Isolation", "subprocess"},
                   {"TrustClass", "first_party"},
                   {"Signer", "quillnest"}};
  const std::string hash = packages::Sha256Hex(bytes);
  Ask("pluginhost.artifact_load",
      json::object{{"Manifest", manifest}, {"Abi", abi}, {"ArtifactPath", artifact.string()}, {"ArtifactHash", hash}});
  json::value reg = Ask("appmanager.register", json::object{{"Manifest", manifest},
                                                            {"EntryModule", "main.gen.go"},
                                                            {"Modules", json::object{{"main.gen.go", "package main"}}},
                                                            {"ArtifactPath", artifact.string()},
                                                            {"ArtifactHash", hash},
                                                            {"Abi", abi}});
  ASSERT_TRUE(reg.is_object()) << reg;
  // Fatal, because the rest of the test needs a live process that can die.
  ASSERT_EQ(reg.at("State"), "running") << reg;

  // The process exits in the middle of the call.
  runtime::testing::gwt::RawResponse died =
      Call("pluginhost.invoke",
           json::serialize(
               json::object{{"Id", "crash-app"}, {"Callable", "die"}, {"Payload", zarvo::base::Base64Encode("null")}}),
           token_);
  // This call bypasses Ask() because Ask() expects one exact status, and here any status but 200
  // will do.
  EXPECT_NE(died.status, 200) << died.body;
  // The report reaches the registry a moment later: wait for the state,
  // not for a time.
  std::string state;
  json::value status;
  // Polls up to 1000 times with a 10 ms pause, which gives the report at least ten seconds to
  // arrive but leaves the loop as soon as the state is "crashed".
  for (int i = 0; i < 1000; ++i) {
    status = Ask("appmanager.get", json::object{{"Id", "crash-app"}}).at("Status");
    state = std::string(status.at("State").as_string());
    if (state == "crashed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The status printed here and checked below is the last one polled, so the state and its error
  // text come from the same reply.
  ASSERT_EQ(state, "crashed") << status;
  // The key is looked for first because at() throws when it is missing.
  EXPECT_TRUE(status.as_object().contains("Error") && !status.at("Error").as_string().empty()) << status;

  // Only the id is sent: the registry loads the artifact it has on record, without a new
  // registration.
  json::value loaded = Ask("appmanager.plugin_load", json::object{{"Id", "crash-app"}});
  EXPECT_EQ(loaded.at("Status").at("State"), "running") << loaded;
  EXPECT_EQ(State("crash-app"), "running");
}

// An app's free-agent actions reach the real workspace: the agent it
// creates is there with the kind the policy checked, and a kind outside
// the policy is refused before the workspace hears of it.
TEST_F(AppManagerHostTest, AnAppCreatesAnAgentOfItsAllowedKindInTheRealWorkspace) {
  Start();
  // The policy allows creating agents but lists "coordinator" as the only kind, which is what the
  // refused request further down runs into.
  json::object manifest{
      {"Id", "agent-app"},
      {"Name", "Agents"},
      {"Version", "1.0.0"},
      {"Runtime", "zarvo"},
      {"ProtocolVersion", 1},
      {"Namespace", "agentapp"},
      {"Callables", json::array{json::object{{"Id", "ping"}}}},
      {"AgentBinding", json::object{{"FreeAgent", json::object{{"AllowCreate", true},
                                                               {"AllowSwitch", true},
                                                               {"AgentKinds", json::array{"coordinator"}}}}}}};
  // A script app brings its source in Modules, so it needs no artifact, no ABI and no load into
  // the host beforehand.
  json::value reg =
      Ask("appmanager.register",
          json::object{{"Manifest", manifest},
                       {"EntryModule", "main"},
                       {"Modules", json::object{{"main", "export fun ping(): string { return \"pong\" }\n"}}}});
  ASSERT_TRUE(reg.is_object()) << reg;
  ASSERT_EQ(reg.at("State"), "running") << reg;

  json::value made =
      Ask("appmanager.agent_action", json::object{{"Id", "agent-app"},
                                                  {"Action", "create"},
                                                  {"Kind", "coordinator"},
                                                  {"Payload", json::object{{"DisplayName", "From the app"}}}});
  EXPECT_EQ(made.at("Accepted"), true) << made;
  json::value listed = Ask("workspace.list_agents", json::object{});
  ASSERT_TRUE(listed.is_object() && listed.as_object().contains("Items")) << listed;
  // Stays empty if no agent has the expected display name, so the comparison after the loop
  // catches a missing agent as well as a wrong kind.
  std::string kind;
  for (const json::value& a : listed.at("Items").as_array()) {
    if (a.at("DisplayName") == "From the app") kind = std::string(a.at("AgentKind").as_string());
  }
  EXPECT_EQ(kind, "coordinator") << listed;

  // The outer Kind is allowed, but the payload asks for "coder". The call has to fail as a whole,
  // so a payload cannot bring in a kind that the policy does not list.
  Ask("appmanager.agent_action",
      json::object{{"Id", "agent-app"},
                   {"Action", "create"},
                   {"Kind", "coordinator"},
                   {"Payload", json::object{{"DisplayName", "Sneaky"}, {"AgentKind", "coder"}}}},
      500);
  listed = Ask("workspace.list_agents", json::object{});
  // The list is fetched again after the refusal; an agent created before the error was returned
  // would show up here.
  for (const json::value& a : listed.at("Items").as_array()) EXPECT_NE(a.at("DisplayName"), "Sneaky") << listed;
}

}  // namespace
}  // namespace quillnest::appmanager
