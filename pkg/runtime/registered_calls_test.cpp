// Every call, component and event the running program registers, compared
// with the list recorded in testdata/registered_calls.txt. Every public call
// is offered to models as a tool, so a call that appears, vanishes or changes
// its description, visibility, effect or request shape is a visible change
// and must show in review as a change to that file. Reshaping code keeps the
// file as it is.
//
// QN_UPDATE_REGISTERED_CALLS=1 rewrites the file from the running program.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/agent/agent_calls.h"
#include "pkg/runtime/testing/booted_runtime.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/transport/json.h"
#include <fmt/format.h>

namespace quillnest::runtime {
namespace {

using testing::kAdminPassword;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

class RegisteredCallsTest : public testing::BootedRuntime {
 protected:
  // The ActorId of a created agent ("" on failure).
  std::string CreateAgent(const std::string& token, std::string_view kind, std::string_view project) {
    json::object req{{"AgentKind", kind}, {"DisplayName", std::string(kind) + " one"}};
    if (!project.empty()) req["ProjectId"] = project;
    wendrel::gateway::testing::RawResponse r = Call("workspace.create_agent", json::serialize(req), token);
    EXPECT_EQ(r.status, 200) << kind << ": " << r.body;
    if (r.status != 200) return {};
    return std::string(json::parse(r.body).at("ActorId").as_string());
  }

  void Load(const std::string& token, const std::string& agent) {
    wendrel::gateway::testing::RawResponse r =
        Call("workspace.load_agent", json::serialize(json::object{{"AgentId", agent}}), token);
    EXPECT_EQ(r.status, 200) << r.body;
  }
};

// One line per entry, the schema ids left out: they number types in the
// order cells happen to be visited, which says nothing about a call.
template <typename T>
std::string Line(std::string_view kind, T entry) {
  zb::Result<std::string> text = zarvo::transport::MarshalJSON(entry);
  EXPECT_TRUE(text) << text.error().Text();
  return std::string(kind) + " " + (text ? *text : std::string());
}

TEST_F(RegisteredCallsTest, TheProgramRegistersExactlyTheRecordedCalls) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string admin = SignIn("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo);
  const std::string project = Mount(repo, "repo", admin);
  ASSERT_FALSE(project.empty());
  // A coder in the project and the coordinator: between them they take
  // every row of the agent's call table.
  const std::string coder = CreateAgent(admin, "coder", project);
  const std::string coordinator = CreateAgent(admin, "coordinator", "");
  ASSERT_FALSE(coder.empty());
  ASSERT_FALSE(coordinator.empty());
  Load(admin, coder);
  Load(admin, coordinator);
  const std::shared_ptr<wendrel::app::App>& app = handle_->App();
  ASSERT_TRUE(app->WaitForAllCellsStart(seconds(30)));

  // The built-in app's script actor is spawned when the app registry
  // restores it, which can come after the cells above have started.
  zb::Result<wendrel::schema::WendrelManifest> manifest = zb::Fail(std::string("not exported"));
  ASSERT_TRUE(wc::testing::Eventually(
      [&] {
        manifest = app->ExportWendrelManifest();
        return manifest && std::any_of(manifest->Manifest.callables.begin(), manifest->Manifest.callables.end(),
                                       [](const zarvo::schema::ManifestCallable& c) { return c.ns == "zarvoapp"; });
      },
      seconds(30)))
      << (manifest ? "no script app's calls registered" : manifest.error().Text());
  std::set<std::string> lines;
  for (zarvo::schema::ManifestCallable c : manifest->Manifest.callables) {
    c.req_schema_id = c.chunk_schema_id = c.final_schema_id = 0;
    lines.insert(Line("call", std::move(c)));
  }
  for (wendrel::schema::ProjectionDecl p : manifest->Projections) {
    p.SchemaID = 0;
    lines.insert(Line("component", std::move(p)));
  }
  for (wendrel::schema::EventDecl e : manifest->Events) {
    e.SchemaID = 0;
    lines.insert(Line("event", std::move(e)));
  }
  // The agent registers its rows in its table's order, which decides what a
  // model sees first; the order is part of the record.
  for (const agent::CallRow& row : agent::CallTable()) {
    lines.insert(fmt::format("agent-row {:03} {} {}", row.row, row.call_id, agent::LaneName(row.lane)));
  }
  std::ostringstream got;
  for (const std::string& l : lines) got << l << '\n';

  const std::string path = fs::absolute("testdata/registered_calls.txt").string();
  if (std::getenv("QN_UPDATE_REGISTERED_CALLS") != nullptr) {
    std::ofstream(path) << got.str();
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path << "; run once with QN_UPDATE_REGISTERED_CALLS=1";
  std::stringstream want;
  want << in.rdbuf();
  // Compared line by line so that a failure names the entries that differ.
  std::set<std::string> recorded;
  std::string l;
  while (std::getline(want, l)) recorded.insert(l);
  for (const std::string& x : lines) EXPECT_TRUE(recorded.contains(x)) << "registered, not recorded: " << x;
  for (const std::string& x : recorded) EXPECT_TRUE(lines.contains(x)) << "recorded, no longer registered: " << x;
}

}  // namespace
}  // namespace quillnest::runtime
