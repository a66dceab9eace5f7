// The page explains the program's own error texts by the table in
// web/src/ui/server_errors.json: each entry's sample must be exactly what the
// program's code produces (from the same constants, or through the real
// check where that is cheap), so that a changed text fails here before the
// page stops recognising it.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/agent/components/errors.h"
#include "pkg/actor/agent/run/steer.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/session/session_history.h"
#include "pkg/actor/agent/turn/execute_phase.h"
#include "pkg/actor/dbclient/backend/sql_text.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/actor/mcpinstance/api.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/user/user.h"
#include "pkg/actor/workspace/core/errors.h"
#include "pkg/git/gitcmd.h"
#include "pkg/policy/roles.h"
#include "zarvo/base/text.h"

#ifndef QN_SERVER_ERRORS_TABLE
#error "QN_SERVER_ERRORS_TABLE names the table's file"
#endif

namespace quillnest {
namespace {

namespace zb = zarvo::base;

// One row of the table's "texts" array; the row's id is not kept here because it becomes the key
// of the map that Table() returns.
struct Entry {
  // Compared with the program's constant, and only for entries that have one; the sample is
  // compared for every entry.
  std::string text;
  std::string sample;
};

// Reads the file named at build time and indexes its "texts" by id. A file that cannot be opened
// leaves the stream empty, and empty input is a parse error, so both cases record a failure and
// give back an empty map. The checks are EXPECT because a fatal ASSERT needs a function returning
// void.
std::map<std::string, Entry> Table() {
  std::ifstream in(QN_SERVER_ERRORS_TABLE);
  std::stringstream s;
  s << in.rdbuf();
  std::map<std::string, Entry> out;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(s.str(), ec);
  EXPECT_FALSE(ec) << QN_SERVER_ERRORS_TABLE << ": " << ec.message();
  // After a parse error the document is null, and reading "texts" from it would throw.
  if (ec) return out;
  for (const boost::json::value& e : doc.at("texts").as_array()) {
    const boost::json::object& o = e.as_object();
    const std::string id(o.at("id").as_string());
    // Must come before the assignment below, which overwrites: with two rows of one id the later
    // one wins, and this check is what reports the first.
    EXPECT_FALSE(out.contains(id)) << "two entries " << id;
    out[id] = Entry{std::string(o.at("text").as_string()), std::string(o.at("sample").as_string())};
  }
  return out;
}

// The format arrives as a runtime value, so fmt cannot check it at compile time. A format that
// asks for more arguments than it is given throws when the test runs.
template <class... Args>
std::string F(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

// A check that unexpectedly succeeds yields the marker "(no error)", which then shows up as a
// plain mismatch with the sample instead of an error being read from a success.
std::string ErrorOf(const zb::Status& st) { return st ? std::string("(no error)") : st.error().Text(); }

// What the program says, by the table's id: the constant the text is
// (empty where the program composes it) and the text produced for the
// sample's values.
struct Said {
  // A view, not a copy: it has to refer to storage that outlives the map Program() returns.
  std::string_view constant;
  std::string produced;
};

// Builds the program's side of the comparison under the same ids as the table. The arguments given
// here are the sample's values, so changing one of them means changing the table's sample too.
std::map<std::string, Said> Program() {
  namespace ssh = sshmanager::client;
  // An id listed twice here is dropped silently, the first one staying, since a map built from a
  // list ignores later duplicates.
  std::map<std::string, Said> out{
      {"rootGone", {project::msg::kRootGone, F(project::msg::kRootGone, zb::Quote("app"), "/home/u/app")}},
      {"gitMissing", {{}, git::kErrGitNotInstalled.Text()}},
      {"agentFileUnreadable",
       {agent::session::kErrStoredFileUnreadable,
        F(agent::session::kErrStoredFileUnreadable, "/home/u/.quillnest/agents/a1/turns/index.json", "invalid JSON")}},
      {"workspaceFileUnreadable",
       {workspace::msg::kDocUnreadable,
        F(workspace::msg::kDocUnreadable, "/home/u/.quillnest/workspace.json", "invalid JSON")}},
      {"signInRefused", {{}, user::kErrInvalidCredentials.Text()}},
      {"undoWhileRunning", {agent::session::kErrUndoWhileActive, std::string(agent::session::kErrUndoWhileActive)}},
      {"forbidden", {{}, ErrorOf(policy::RequireAdmin("viewer"))}},
      {"cardExists", {project::wfmsg::kExists, F(project::wfmsg::kExists, zb::Quote("tpl-release"))}},
      {"projectBinaryFile", {project::msg::kReadBinary, std::string(project::msg::kReadBinary)}},
      {"filesBinaryFile", {filesystem::msg::kReadBinary, std::string(filesystem::msg::kReadBinary)}},
      {"fileNotFound", {project::msg::kReadNotFound, F(project::msg::kReadNotFound, "src/a.ts")}},
      {"projectBadPattern", {project::msg::kGrepBadPattern, F(project::msg::kGrepBadPattern, "missing ): (a")}},
      {"filesBadPattern", {filesystem::msg::kGrepBadPattern, F(filesystem::msg::kGrepBadPattern, "missing ): (a")}},
      {"componentUnavailable",
       {agent::components::kErrMountUnavailable,
        F(agent::components::kErrMountUnavailable, zb::Quote("app-bundle:web.notes:notes"))}},
      {"componentProtected",
       {agent::components::kErrUnmountProtected, F(agent::components::kErrUnmountProtected, zb::Quote("skills"))}},
      {"readOnlyQuery", {{}, ErrorOf(dbclient::backend::CheckSQLAllowed("DELETE FROM t"))}},
      {"readOnlyMultiple", {{}, ErrorOf(dbclient::backend::CheckSQLAllowed("SELECT 1; SELECT 2"))}},
      {"readOnlyIntoFile", {{}, ErrorOf(dbclient::backend::CheckSQLAllowed("SELECT * FROM t INTO OUTFILE '/tmp/x'"))}},
      {"unknownTool", {agent::turn::kFmtUnknownTool, F(agent::turn::kFmtUnknownTool, zb::Quote("no_such_tool"))}},
      {"hostKeyUnknown", {{}, F(ssh::kErrDial, ssh::kErrKeyUnknown)}},
      {"hostKeyChanged", {{}, F(ssh::kErrDial, ssh::kErrKeyMismatch)}},
      {"hostKeyMoved",
       {ssh::kErrTrustKeyChanged,
        F(ssh::kErrTrustKeyChanged, "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8", "SHA256:other")}},
      {"hostKeyKnownOther", {ssh::kErrTrustKnownOther, F(ssh::kErrTrustKnownOther, "/home/u/.ssh/known_hosts")}},
      {"mcpRenewing", {mcpinstance::kErrRenewing, std::string(mcpinstance::kErrRenewing)}},
      {"mcpReconnectAttempt",
       {mcpinstance::kErrReconnectAttempt,
        F(mcpinstance::kErrReconnectAttempt, 3, 10, "initialize stdio server \"everything\": EOF")}},
      {"mcpReconnectGaveUp", {mcpinstance::kErrReconnectGaveUp, F(mcpinstance::kErrReconnectGaveUp, 10)}},
  };
  // A dial with no known-hosts file fails before it reaches the network.
  const char* before = std::getenv(std::string(ssh::kKnownHostsEnv).c_str());
  // Copied because the setenv below may invalidate the pointer getenv returned. Afterwards that
  // pointer serves only to tell an unset variable from an empty one.
  const std::string kept = before ? before : "";
  ::setenv(std::string(ssh::kKnownHostsEnv).c_str(), "/nonexistent/known_hosts", 1);
  domain::SshHost host;
  host.Host = "127.0.0.1";
  host.AuthMethod = "password";
  // Has to run between setting the variable and restoring it, or the dial would see the machine's
  // own setting.
  auto dial = ssh::Client::Dial(host);
  out["knownHostsMissing"] = {{}, dial ? std::string("(no error)") : dial.error().Text()};
  if (before) {
    ::setenv(std::string(ssh::kKnownHostsEnv).c_str(), kept.c_str(), 1);
  } else {
    ::unsetenv(std::string(ssh::kKnownHostsEnv).c_str());
  }
  return out;
}

// The notes the program writes into a session, by their stored text.
TEST(ServerErrorsTest, EveryStoredNoteInThePagesTableIsTheProgramsOwn) {
  std::ifstream in(QN_SERVER_ERRORS_TABLE);
  std::stringstream s;
  s << in.rdbuf();
  const boost::json::value doc = boost::json::parse(s.str());
  // Ids of the stored notes with the text the program writes for each; a new note in the table
  // needs its row here.
  const std::map<std::string, std::string_view> program{{"generationStopped", agent::kCancelStepText}};
  std::map<std::string, std::string> table;
  for (const boost::json::value& n : doc.at("notes").as_array()) {
    table[std::string(n.at("id").as_string())] = std::string(n.at("text").as_string());
  }
  // Equal sizes plus a match for every program id leave no room for an extra note in the table. If
  // the table held one note under another id, the sizes would agree at 1, but the lookup below
  // would insert an empty text and the comparison would fail.
  ASSERT_EQ(table.size(), program.size());
  for (const auto& [id, text] : program) EXPECT_EQ(table[id], text) << id;
}

TEST(ServerErrorsTest, EveryTextInThePagesTableIsTheProgramsOwn) {
  const std::map<std::string, Entry> table = Table();
  // With an empty table the first loop would check nothing, so the test stops here when loading
  // failed.
  ASSERT_FALSE(table.empty());
  const std::map<std::string, Said> program = Program();
  for (const auto& [id, entry] : table) {
    SCOPED_TRACE(id);
    auto it = program.find(id);
    // Fatal, because the lines below dereference the iterator.
    ASSERT_NE(it, program.end()) << "the table names a text the program is not checked for";
    EXPECT_EQ(entry.sample, it->second.produced);
    // Texts the program composes have no single constant to compare with, so for them the sample
    // alone is checked.
    if (!it->second.constant.empty()) {
      EXPECT_EQ(entry.text, it->second.constant);
    }
  }
  // The reverse direction: the loop above finds table ids the program lacks, this one finds
  // program ids the table lacks, so together they require the same set of ids.
  for (const auto& [id, _] : program) EXPECT_TRUE(table.contains(id)) << id << " is checked but not in the table";
}

}  // namespace
}  // namespace quillnest
