// The record a plug-in process report leaves, row by row of its table.
#include "pkg/actor/appmanager/lifecycle/process.h"

#include <gtest/gtest.h>

#include "pkg/actor/appmanager/state/redact.h"

namespace quillnest::appmanager::lifecycle {
namespace {

state::AppRecord Recorded() {
  state::AppRecord r;
  r.State = "running";
  r.Error = "old trouble";
  r.Generation = 4;
  r.BackendPort = zarvo::schema::Int(9000);
  r.BackendUrl = "http://127.0.0.1:9000";
  r.SessionSecret = "aa";
  return r;
}

TEST(ProcessReportTest, EachReportLeavesItsRow) {
  struct Case {
    std::string name, state, cause, addr, secret;
    bool reloading;
    std::string want_state, want_error, want_url, want_secret;
    std::int64_t want_generation;
    bool bad, detach, switched, deferred;
  };
  const Case cases[] = {
      {"same listener, no secret", "running", "", "127.0.0.1:9000", "", false, "running", "", "http://127.0.0.1:9000",
       "aa", 4, false, false, false, false},
      {"same listener, same secret", "running", "", "127.0.0.1:9000", "aa", false, "running", "",
       "http://127.0.0.1:9000", "aa", 4, false, false, false, false},
      {"only the secret changed", "running", "", "127.0.0.1:9000", "bb", false, "running", "", "http://127.0.0.1:9000",
       "bb", 5, false, false, true, false},
      {"new listener keeps the secret", "running", "", "127.0.0.1:9100", "", false, "running", "",
       "http://127.0.0.1:9100", "aa", 5, false, false, true, false},
      {"new listener while reloading", "running", "", "127.0.0.1:9100", "bb", true, "running", "",
       "http://127.0.0.1:9000", "aa", 4, false, false, false, true},
      {"running without a listener", "running", "", "", "bb", false, "running", "", "http://127.0.0.1:9000", "aa", 4,
       false, false, false, false},
      {"stopped", "stopped", "ignored", "", "", false, "stopped", "", "", "", 4, false, true, false, false},
      {"crashed", "crashed", "session read: EOF", "", "", false, "crashed", "session read: EOF", "", "", 4, true, true,
       false, false},
      {"failed", "failed", "restore: no artifact", "", "", false, "failed", "restore: no artifact", "", "", 4, true,
       true, false, false},
      {"another text", "paused", "x", "127.0.0.1:9100", "", false, "paused", "", "http://127.0.0.1:9000", "aa", 4,
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::AppRecord r = Recorded();
    domain::AppManagerReportProcessStateReq req;
    req.PluginID = "p";
    req.State = c.state;
    req.CrashCause = c.cause;
    req.HttpAddr = c.addr;
    req.SessionSecret = c.secret;
    const ProcessReportOutcome out = ApplyProcessReport(r, req, c.reloading);
    EXPECT_EQ(r.State, c.want_state);
    EXPECT_EQ(r.Error, c.want_error);
    EXPECT_EQ(r.BackendUrl, c.want_url);
    EXPECT_EQ(r.SessionSecret, c.want_secret);
    EXPECT_EQ(r.BackendPort == zarvo::schema::Int(0), c.want_url.empty());
    EXPECT_EQ(r.Generation, c.want_generation);
    EXPECT_EQ(out.bad, c.bad);
    EXPECT_EQ(out.detach, c.detach);
    EXPECT_EQ(out.switched, c.switched);
    EXPECT_EQ(out.deferred, c.deferred);
    EXPECT_EQ(out.cause, c.bad ? c.want_error : "");
  }
}

TEST(ProcessReportTest, ACrashCauseIsStoredWithoutItsPaths) {
  state::AppRecord r = Recorded();
  domain::AppManagerReportProcessStateReq req;
  req.PluginID = "p";
  req.State = "crashed";
  req.CrashCause = "exec C:\\Users\\ann\\plugins\\p.exe: exit status 2";
  const ProcessReportOutcome out = ApplyProcessReport(r, req, false);
  EXPECT_EQ(r.Error, state::RedactProcessCause(req.CrashCause));
  EXPECT_NE(r.Error.find("[path]"), std::string::npos) << r.Error;
  EXPECT_EQ(r.Error.find("ann"), std::string::npos) << r.Error;
  EXPECT_EQ(out.cause, r.Error);
}

}  // namespace
}  // namespace quillnest::appmanager::lifecycle
