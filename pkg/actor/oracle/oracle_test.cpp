/*
 * Checks the diagnostics service from outside, by booting the whole runtime and calling it through
 * the gateway as an administrator, then comparing the answers with the files it leaves on disk.
 * The fixture owns the fake clock, the sign-in token and the restart sequence. Its helpers turn
 * gateway answers into JSON, and those that look up the service need a running runtime. Reports
 * are one-way, so tests wait for an event or poll wherever a later step depends on a report having
 * been handled. The drop counting of the watchdog is tested apart, as a plain function without a
 * runtime.
 */
#include "pkg/actor/oracle/oracle.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/runtime/testing/booted_runtime.h"
#include "wendrel/app/app.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::oracle {
namespace {

namespace fs = std::filesystem;
namespace gwt = wendrel::gateway::testing;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;
using persist::testing::ReadFile;
using persist::testing::WriteFile;
using wendrel::concurrency::testing::FakeClock;

// The whole default actor set behind the real gateway, the diagnostics
// service on a fake clock; its logs folder and store in the test's data
// folder, kept across restarts.
class OracleTest : public runtime::testing::BootedRuntime {
 protected:
  // The "fs" backend is set before any boot because the tests open the stored document as a JSON
  // file. Only the factory of the diagnostics service is replaced; the other child specs stay as
  // they are.
  OracleTest() {
    config::Update([](config::Config& c) { c.Backend = "fs"; });
    adjust_children_ = [this](std::vector<actorset::ChildSpec>& children) {
      for (actorset::ChildSpec& spec : children) {
        if (spec.Name != kServiceName) continue;
        spec.Factory = [this]() -> wendrel::actor::ActorPtr {
          Options o = OptionsFromConfig();
          // The remaining options come from the configuration, so the store and logs folder are
          // those the installation would use. The clock is borrowed, so the actor must be gone
          // before the fixture's members are destroyed.
          o.clock = &clock_;
          return std::make_shared<Actor>(o);
        };
      }
    };
  }

  // The diagnostics service runs on clock_, which goes before the base
  // class stops the runtime: stop it here, while the clock is still there.
  ~OracleTest() override {
    // The handle is null when a test ended with StopRuntime, so there is nothing to wait for then.
    // EXPECT is used because a gtest ASSERT returns from the function and cannot stand in a
    // destructor.
    cancel_();
    if (handle_) {
      EXPECT_TRUE(handle_->Done().WaitFor(20s));
    }
  }

  // Signing in needs the gateway up, so it follows Boot. Each start replaces the token in admin_,
  // and calls made after a restart use the new one.
  void Start() {
    Boot();
    admin_ = SignIn("admin", runtime::testing::kAdminPassword);
  }
  // Cancels the context and waits for the runtime to end before dropping the handle, so the
  // service's save at stop has happened when this succeeds.
  void StopRuntime() {
    cancel_();
    ASSERT_TRUE(handle_->Done().WaitFor(20s));
    handle_.reset();
    // A cancelled context stays cancelled, so the next boot needs a fresh pair.
    ctx_pair_ = wc::WithCancel(wc::Background());
    ctx_ = ctx_pair_.first;
    cancel_ = ctx_pair_.second;
  }
  void Restart() {
    StopRuntime();
    Start();
  }

  fs::path LogsDir() const { return dir_ / "logs"; }
  // Looks the service up in the running app, so this and DocPath work only between Start and
  // StopRuntime. A test that needs the path while the runtime is down must take it beforehand.
  std::string OracleID() const { return handle_->App()->LookupService(kServiceName)->ID().String(); }
  fs::path DocPath() const { return dir_ / ".actors" / kStorePrefix / (OracleID() + ".json"); }

  // A call through the gateway as the administrator: the answer's JSON, or
  // its error text.
  json::value Ask(std::string_view call_id, const json::object& body, int want_status = 200) {
    // A wrong status is recorded as a failure but does not end the test; the body is still
    // returned so that later checks can show it.
    gwt::RawResponse r = Call(call_id, json::serialize(body), admin_);
    EXPECT_EQ(r.status, want_status) << call_id << ": " << r.body;
    // An answer without a body, such as the 204 of the cache refresh, becomes JSON null instead of
    // a parse error.
    if (r.body.empty()) return nullptr;
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    // Text that is not JSON comes back as a JSON string. Callers can therefore serialize any
    // answer and search it, with quotes in the text appearing escaped.
    return ec ? json::value(r.body) : v;
  }
  // A one-way call: answered at once, without a value.
  void Report(const json::object& body) {
    gwt::RawResponse r = Call(kCallReportDiagnostic, json::serialize(body), admin_);
    // Any status below 300 will do, as the answer says only that the report was taken, not that it
    // is already in the list.
    EXPECT_LT(r.status, 300) << r.body;
  }
  std::vector<std::string> Messages(const json::object& filter) {
    std::vector<std::string> out;
    json::value v = Ask(kCallListDiagnostics, filter);
    // An answer without an Items array counts as an empty list, so a filter that matches nothing
    // compares equal to {}.
    if (!v.is_object() || !v.as_object().contains("Items") || !v.at("Items").is_array()) return out;
    for (const json::value& item : v.at("Items").as_array()) out.emplace_back(item.at("Message").as_string());
    return out;
  }

  // A subscription to the service's "diagnostic" events, once the bus
  // holds it: the call is taken up on a task of its own, so a report made
  // at once could be published before anyone listens.
  wendrel::actor::CallPtr Subscribe() {
    // The subscription carries the admin role in its headers; the same role appears in the
    // statistics entry searched for below.
    const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    wendrel::actor::CallPtr call = handle_->App()->InvokeAsCaller(
        nullptr, handle_->App()->Self(), wendrel::app::kCallEventsSubscribeService,
        zs::Any(wendrel::app::EventSubscribeServiceReq{std::string(kServiceName), std::string(kEventDiagnostic)}),
        admin);
    // Polls the bus statistics until they show this very subscription. The search is on raw text,
    // so it depends on the order of the members match, kind, subject and role.
    EXPECT_TRUE(wc::testing::Eventually([&] {
      const std::string ours =
          fmt::format(R"("match":"{}","kind":"{}","subject":"","role":"admin")", kServiceName, kEventDiagnostic);
      return Call(wendrel::app::kCallEventsStats, "{}", admin_).body.find(ours) != std::string::npos;
    }));
    return call;
  }
  // Waits at most 30 s for one event. A failure is returned as text beginning "error: ", so the
  // caller's search fails and prints the cause.
  std::string NextEvent(const wendrel::actor::CallPtr& call) {
    auto [limit, release] = wc::WithTimeout(wc::Background(), 30s);
    zarvo::base::Result<zs::Any> v = call->Next(limit);
    release();
    if (!v) return "error: " + v.error().Text();
    // A payload that arrives as bytes is used as it is; any other value is marshalled to JSON, so
    // callers search JSON text either way.
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) return b->str();
    return zarvo::transport::MarshalJSON(*v).value_or("undecodable");
  }

  // Time stands still unless a test advances it, which makes time stamps exact and keeps cached
  // answers from ageing.
  FakeClock clock_{zarvo::base::Time::ParseRFC3339("2027-05-01T10:00:00Z").value()};
  std::string admin_;
};

TEST_F(OracleTest, ReportsArePublishedListedNewestFirstAndSurviveARestart) {
  Start();
  wendrel::actor::CallPtr events = Subscribe();
  Report({{"Severity", "error"}, {"Source", "compaction"}, {"Message", "first"}, {"AgentId", "a1"}});
  const std::string event = NextEvent(events);
  EXPECT_NE(event.find(R"("Message":"first")"), std::string::npos) << event;
  // The clock moves only after the first event has arrived. The report is stamped before it is
  // published, so its stamp is certain to be 10:00:00; advancing earlier could give 10:00:01.
  clock_.Advance(1s);
  // Two equal reports must give two entries: the list does not merge duplicates.
  Report({{"Severity", "warning"}, {"Source", "aiaggregator"}, {"Message", "twice"}});
  Report({{"Severity", "warning"}, {"Source", "aiaggregator"}, {"Message", "twice"}});
  events->Cancel();

  const std::vector<std::string> newest_first{"twice", "twice", "first"};
  EXPECT_EQ(Messages({}), newest_first);
  // The second listing comes from the document loaded at start, so it shows that both content and
  // order survive.
  Restart();
  EXPECT_EQ(Messages({}), newest_first);
  // The document holds them oldest first under "diagnostics".
  json::value doc = json::parse(ReadFile(DocPath().string()));
  ASSERT_EQ(doc.at("diagnostics").as_array().size(), newest_first.size());
  EXPECT_EQ(doc.at("diagnostics").as_array()[0].at("Message").as_string(), "first");
  EXPECT_EQ(doc.at("diagnostics").as_array()[0].at("Timestamp").as_string(), "2027-05-01T10:00:00Z");
  EXPECT_EQ(doc.at("diagnostics").as_array()[0].at("Id").as_string().size(), 32U);
}

TEST_F(OracleTest, ListFiltersAndPages) {
  Start();
  Report({{"Severity", "error"}, {"Source", "aiaggregator"}, {"Message", "provider"}, {"AgentId", "Agent-1"}});
  // One entry is in the list, so each case either returns it or returns nothing. Severity ignores
  // case while the agent id does not; "agg" matches inside "aiaggregator"; a Since that cannot be
  // parsed is ignored; a Since one day after the clock excludes the entry. Offset -3 acts as 0,
  // and offsets 1 and 50 are past the end and give an empty page, not an error.
  const struct {
    std::string name;
    json::object filter;
    std::vector<std::string> want;
  } cases[] = {
      {"severity ignores case", {{"Severity", "ERROR"}}, {"provider"}},
      {"source is contained", {{"Source", "agg"}, {"Severity", "error"}}, {"provider"}},
      {"agent id is exact", {{"AgentId", "agent-1"}}, {}},
      {"agent id", {{"AgentId", "Agent-1"}}, {"provider"}},
      {"unreadable since", {{"Since", "yesterday"}, {"Severity", "error"}}, {"provider"}},
      {"later since", {{"Since", "2027-05-02T00:00:00Z"}}, {}},
      {"offset at the end", {{"Severity", "error"}, {"Offset", 1}}, {}},
      {"offset beyond", {{"Offset", 50}}, {}},
      {"negative offset", {{"Severity", "error"}, {"Offset", -3}}, {"provider"}},
      {"limit", {{"Limit", 1}}, {"provider"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Messages(c.filter), c.want) << c.name;

  // The same list is read over a plain HTTP route, which takes its filter from the query string
  // and needs the bearer token.
  gwt::RawResponse problems =
      gwt::Request(port_, "GET", "/debug/problems?severity=warning", "Authorization: Bearer " + admin_ + "\r\n", "");
  EXPECT_EQ(problems.status, 200) << problems.body;
  // The only entry is an error, so the warning filter leaves nothing; the answer must then be an
  // empty array, not null.
  EXPECT_EQ(json::parse(problems.body).at("items"), json::array{}) << problems.body;
  Report({{"Severity", "warning"}, {"Source", "filesystem"}, {"Message", "grep \"x\" in /p: no matches"}});
  problems =
      gwt::Request(port_, "GET", "/debug/problems?severity=warning", "Authorization: Bearer " + admin_ + "\r\n", "");
  const json::value answer = json::parse(problems.body);
  const json::array& items = answer.at("items").as_array();
  ASSERT_EQ(items.size(), 1U) << problems.body;
  EXPECT_EQ(items[0].at("Source").as_string(), "filesystem");

  // A report is never refused; an unknown id is.
  json::value got = Ask(kCallGetDiagnostic, {{"Id", "nope"}}, 500);
  // Ask's result is serialized before the search, which is why the quotes around nope are expected
  // with backslashes.
  EXPECT_NE(json::serialize(got).find(R"(oracle.get_diagnostic: diagnostic \"nope\" not found)"), std::string::npos)
      << got;
}

// An actor that cannot load its state and stays up failed, as the runtime
// keeps it.
class Unreadable final : public wendrel::actor::Base {
 public:
  explicit Unreadable(std::string cause) : cause_(std::move(cause)) {}
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override {
    // Returning the result of MarkFailed keeps the actor up with this cause, so the spawn in the
    // test below succeeds and the runtime can list the actor as failed.
    return ctx->MarkFailed(zarvo::base::Error(cause_));
  }
  std::string Type() const override { return "notes"; }

 private:
  const std::string cause_;
};

// The actors the runtime keeps up in a failed state head the list as
// errors while they are so, filtered as every entry is, and are never
// stored: once such an actor is gone, so is its entry.
TEST_F(OracleTest, AnActorKeptUpFailedHeadsTheListWhileItIs) {
  Start();
  Report({{"Severity", "warning"}, {"Source", "compaction"}, {"Message", "stored"}});
  // The stored entry must be in place first, so that the later listings show the failed actor
  // placed before it.
  ASSERT_TRUE(wc::testing::Eventually([&] { return Messages({}) == std::vector<std::string>{"stored"}; }));
  const std::string cause = "notes: cannot start: /data/notes.json cannot be read (Permission denied)";
  auto notes = handle_->App()->Spawn(
      wendrel::actor::Props([cause]() -> wendrel::actor::ActorPtr { return std::make_shared<Unreadable>(cause); }),
      "notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(Messages({}), (std::vector<std::string>{cause, "stored"}));
  // The filters apply to failed actors too: "note" is contained in the source "notes", and the
  // severity is error.
  EXPECT_EQ(Messages({{"Severity", "error"}, {"Source", "note"}}), std::vector<std::string>{cause});
  EXPECT_EQ(Messages({{"Source", "compaction"}}), std::vector<std::string>{"stored"});
  // The failed actor counts when paging, so an offset of 1 skips it and begins with the stored
  // entry.
  EXPECT_EQ(Messages({{"Offset", 1}}), std::vector<std::string>{"stored"});
  // The id is the fixed prefix followed by the actor's id. No such entry is in the stored list, so
  // the single lookup has to consult the failed actors as well.
  const std::string id = std::string(kFailedActorIDPrefix) + (*notes)->ID().String();
  json::value got = Ask(kCallGetDiagnostic, {{"Id", id}});
  EXPECT_EQ(got.at("Message").as_string(), cause) << got;
  EXPECT_EQ(got.at("Severity").as_string(), "error") << got;
  EXPECT_EQ(got.at("Source").as_string(), "notes") << got;

  // Nothing is reported when the actor goes; its entry vanishes because the runtime's list is read
  // afresh for the next answer.
  ASSERT_TRUE(handle_->App()->Tree()->Destroy(*notes));
  EXPECT_EQ(Messages({}), std::vector<std::string>{"stored"});
  EXPECT_EQ(ReadFile(DocPath().string()).find(cause), std::string::npos) << "never stored";
}

TEST_F(OracleTest, SecretsAreMaskedBeforeAnythingKeepsThem) {
  Start();
  // The JSON stands inside plain text, as in a panic report, so masking has to find it there and
  // leave the lines around it unchanged.
  const std::string raw =
      "panic source: project.shell_exec\n\n--- panic ---\nboom\n\n--- request ---\n"
      R"({"Env":{"OPENAI_API_KEY":"sk-live-1","PATH":"/bin"},"PairingToken":"pt-2"})"
      "\n";
  Report({{"Severity", "error"},
          {"Source", "project.shell_exec"},
          {"Message", "handler panicked"},
          {"RawData", raw},
          {"Input", R"({"password":"hunter2","user":"ann"})"},
          {"Output", R"({"Headers":{"Authorization":"Bearer x"},"QUILLNEST_PEER_SECRET":"p"})"}});
  json::value v = Ask(kCallListDiagnostics, {{"Source", "shell_exec"}});
  const json::value& d = v.at("Items").as_array().at(0);
  // Only the values of the sensitive members are replaced, also in the nested Env object; PATH,
  // the member order and the surrounding text stay the same.
  EXPECT_EQ(d.at("RawData").as_string(),
            "panic source: project.shell_exec\n\n--- panic ---\nboom\n\n--- request ---\n"
            R"({"Env":{"OPENAI_API_KEY":"[redacted]","PATH":"/bin"},"PairingToken":"[redacted]"})"
            "\n");
  EXPECT_EQ(d.at("Input").as_string(), R"({"password":"[redacted]","user":"ann"})");
  EXPECT_EQ(d.at("Output").as_string(),
            R"({"Headers":{"Authorization":"Bearer x"},"QUILLNEST_PEER_SECRET":"[redacted]"})");
  // Written a moment after the report, on a task of its own.
  std::string stored;
  // Waits until the document holds this entry. Without that, the search for secrets below could
  // pass on a document the report had not reached yet.
  EXPECT_TRUE(wc::testing::Eventually([&] {
    stored = ReadFile(DocPath().string());
    return stored.find("shell_exec") != std::string::npos;
  }));
  // The values searched for are long enough to be telling; a single letter such as p would turn up
  // in ordinary text.
  for (const char* secret : {"sk-live-1", "pt-2", "hunter2"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
}

// Diagnostics that cannot be read keep the service up failed: its calls (a
// report included) answer the cause naming the file, a crash log waits on
// disk, and neither the report nor the stop writes over the document.
TEST_F(OracleTest, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  Start();
  Report({{"Source", "test"}, {"Severity", "warning"}, {"Message", "kept"}});
  // Taken while the runtime is up, because the path contains the service's id.
  const std::string doc = DocPath().string();
  StopRuntime();
  // Written while the service is down, so each start in the loop below would find it and replay it
  // if the service were not failed.
  WriteFile((LogsDir() / "crash-5.log").string(), "fatal: waits");
  // The callback runs with the cause expected in the answers. Each round is a full start and stop,
  // so the save at stop is also exercised against the unreadable document.
  persist::document::testing::ForEachUnreadable(kServiceName, doc, [&](const std::string& cause) {
    Start();
    // A report is normally answered without a value, but from a failed service it too has to carry
    // the cause in its body.
    for (std::string_view call_id : {kCallListDiagnostics, kCallReportDiagnostic}) {
      gwt::RawResponse r = Call(call_id, R"({"Source":"test","Message":"new"})", admin_);
      EXPECT_NE(r.status, 200) << call_id;
      persist::document::testing::ExpectCause(r.body, cause, call_id);
    }
    StopRuntime();
  });
  EXPECT_TRUE(fs::exists(LogsDir() / "crash-5.log"));
}

TEST_F(OracleTest, CrashLogsAreReplayedSavedAndMovedAside) {
  const fs::path logs = LogsDir();
  const fs::path replayed = logs / "crash-replayed";
  // The files cover the cases of a replay: a first line with spaces around it, an empty file, a
  // name that does not begin with crash-, a file in a subfolder, and a name already taken in the
  // target folder. They are written before Start because crash logs are looked for only then.
  WriteFile((logs / "crash-2.log").string(), "   fatal: out of memory  \n#0 main\n");
  WriteFile((logs / "crash-3.log").string(), "");
  WriteFile((logs / "notes.log").string(), "not a crash");
  WriteFile((logs / "crash-sub" / "crash-9.log").string(), "in a subfolder");
  WriteFile((replayed / "crash-2.log").string(), "an older crash");
  Start();

  json::value v = Ask(kCallListDiagnostics, {{"Source", "process.crash"}});
  const json::array& items = v.at("Items").as_array();
  // Two of the files count as crashes. The list is newest first, so items[1] is crash-2.log,
  // replayed first, and items[0] is the empty crash-3.log.
  ASSERT_EQ(items.size(), 2U) << v;
  EXPECT_EQ(items[1].at("Severity").as_string(), "error");
  EXPECT_EQ(items[1].at("CallableId").as_string(), "process.crash");
  // The message is the first line with its outer spaces removed, while the raw data keeps the
  // file's text as it was.
  EXPECT_EQ(items[1].at("Message").as_string(), "fatal: out of memory");
  EXPECT_EQ(items[1].at("RawData").as_string(), "   fatal: out of memory  \n#0 main\n");
  // An empty crash file still gives a diagnostic, with an empty message and no RawData member at
  // all.
  EXPECT_EQ(items[0].at("Message").as_string(), "");
  EXPECT_FALSE(items[0].as_object().contains("RawData"));

  // Saved before the files moved: the document holds both while the
  // service still runs.
  const std::string stored = ReadFile(DocPath().string());
  // Read once without polling, since a replay writes the document before it moves a file rather
  // than leaving it to the paced save.
  EXPECT_NE(stored.find("fatal: out of memory"), std::string::npos) << stored;
  EXPECT_EQ(ReadFile((replayed / "crash-2.log").string()), "an older crash");
  // With crash-2.log already taken, the moved file gets -1 before its extension, and the older
  // file keeps its content.
  EXPECT_EQ(ReadFile((replayed / "crash-2-1.log").string()), "   fatal: out of memory  \n#0 main\n");
  EXPECT_TRUE(fs::exists(replayed / "crash-3.log"));
  EXPECT_FALSE(fs::exists(logs / "crash-2.log"));
  EXPECT_FALSE(fs::exists(logs / "crash-3.log"));
  EXPECT_TRUE(fs::exists(logs / "notes.log"));
  EXPECT_TRUE(fs::exists(logs / "crash-sub" / "crash-9.log"));

  // Replayed once: a restart finds nothing new.
  Restart();
  // The count stays at 2: both entries are loaded from the document, and the moved files are not
  // replayed again.
  EXPECT_EQ(Ask(kCallListDiagnostics, {{"Source", "process.crash"}}).at("Items").as_array().size(), 2U);
}

TEST_F(OracleTest, CapabilitiesAndServices) {
  Start();
  json::value err = Ask(kCallCapabilityDiscover, {}, 500);
  EXPECT_NE(json::serialize(err).find("oracle.capability_discover: agentKind is required"), std::string::npos) << err;
  err = Ask(kCallCapabilityExplain, {}, 500);
  EXPECT_NE(json::serialize(err).find("oracle.capability_explain: id is required"), std::string::npos) << err;
  // The summary is the id followed by "capability", and project.rm is given the mode that asks for
  // confirmation.
  json::value explained = Ask(kCallCapabilityExplain, {{"Id", "project.rm"}});
  EXPECT_EQ(explained.at("Summary").as_string(), "project.rm capability");
  EXPECT_EQ(explained.at("ExpandMode").as_string(), "confirm");
  EXPECT_EQ(explained.at("WhenToUse").as_string(), kWhenToUse);

  // Saves the kind "probe" with the given bundles; a second call replaces the first configuration.
  // The bundles decide which tools the kind may use.
  auto save_kind = [&](json::array bundles) {
    Ask("workspace.save_agent_kind_config",
        {{"Kind", "probe"}, {"DisplayName", "Probe"}, {"UserCreatable", true}, {"DefaultBundleIDs", bundles}});
  };
  save_kind({"builtin:bundle:file-tools"});
  // The request names one tool outside the bundle, shell.exec, and names project.write twice.
  const json::object ask{
      {"AgentKind", "probe"},
      {"AvailableToolNames", json::array{"project.write", "shell.exec", "project.read", "project.write"}}};
  // The result keeps the order asked for, lists project.write once and leaves out shell.exec. Name
  // is the part of the id after the dot.
  const json::value want = json::parse(
      R"({"Items":[{"Kind":"tool","Id":"project.write","Name":"write","RelevanceScore":1,"Rationale":"Allowed for probe"},)"
      R"({"Kind":"tool","Id":"project.read","Name":"read","RelevanceScore":1,"Rationale":"Allowed for probe"}]})");
  EXPECT_EQ(Ask(kCallCapabilityDiscover, ask), want);
  // A kind that is not configured gets an empty list, not an error.
  EXPECT_EQ(
      Ask(kCallCapabilityDiscover, {{"AgentKind", "nobody"}, {"AvailableToolNames", json::array{"project.read"}}}),
      json::parse(R"({"Items":[]})"));
  // The kind's answer is kept until the cache is emptied.
  save_kind({});
  // The kind no longer has any bundle, yet the old answer stands. The fake clock has not moved, so
  // the cached entry cannot have expired.
  EXPECT_EQ(Ask(kCallCapabilityDiscover, ask), want);
  Ask(kCallRefreshCapabilityCache, {}, 204);
  // With the cache emptied the configuration is fetched again, and a kind without bundles is
  // allowed nothing.
  EXPECT_EQ(Ask(kCallCapabilityDiscover, ask), json::parse(R"({"Items":[]})"));

  json::value found = Ask(kCallSearchServices, {{"Query", "AI"}});
  std::vector<std::string> names;
  for (const json::value& s : found.at("Items").as_array()) names.emplace_back(s.at("Name").as_string());
  // In the runtime's order.
  EXPECT_EQ(names, (std::vector<std::string>{"aiaggregator", "aimanager", "aistats"})) << found;
  // The query ignores case, so "ai" must give exactly the same answer as "AI".
  EXPECT_EQ(Ask(kCallSearchServices, {{"Query", "ai"}}), found);
}

TEST_F(OracleTest, TheWatchdogTickIsInternal) {
  Start();
  // Even an administrator is refused. A tick from outside that carried the current generation
  // would schedule a next one beside the running chain.
  gwt::RawResponse r = Call(kCallEventsStatsTick, R"({"Generation":1})", admin_);
  EXPECT_EQ(r.status, 403) << r.body;
}

// Each reading is compared with the baseline the one before it returned. From nothing, 5 gives +5;
// 5 again gives no warning; 8 gives +3; 2 is a fall, so it only becomes the baseline; 4 then gives
// +2, counted from 2 and not from 8.
TEST(ReadDropsTest, ReportsIncreasesOverTheLastReading) {
  const struct {
    std::uint64_t dropped;
    std::string want;  // empty: no warning
  } readings[] = {
      {5, "subscriber fan-out dropped frames: actor=a1 kinds=[state log] +5 (total 5, bufferCap 64)"}, {5, ""},
      {8, "subscriber fan-out dropped frames: actor=a1 kinds=[state log] +3 (total 8, bufferCap 64)"}, {2, ""},
      {4, "subscriber fan-out dropped frames: actor=a1 kinds=[state log] +2 (total 4, bufferCap 64)"},
  };
  // The actor "gone" is in no reading, so the first result must already have dropped it; the exact
  // comparison of the baseline below checks that.
  std::map<std::string, std::uint64_t> baseline{{"gone", 7}};
  for (const auto& r : readings) {
    DropReading got = ReadDrops(baseline, {StoreSubStat{"a1", {"state", "log"}, r.dropped, 64}});
    EXPECT_EQ(got.warnings, r.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.want})
        << r.dropped;
    EXPECT_EQ(got.baseline, (std::map<std::string, std::uint64_t>{{"a1", r.dropped}}));
    baseline = got.baseline;
  }
}

// A burst of reports from one sender, far more than a named loop usually
// queues, is recorded whole: none is refused for a full lane, and the list
// ends with the burst's newest 200.
TEST_F(OracleTest, ABurstOfReportsFromOneSenderIsRecordedWhole) {
  // 500 is more than the 200 entries kept, so old ones must fall out, and less than the queue
  // bound of 1024, so the burst fits even if no report is handled while it is sent.
  constexpr int kBurst = 500;
  Start();
  const wendrel::actor::RefPtr oracle = handle_->App()->LookupService(kServiceName);
  ASSERT_TRUE(oracle);
  // Raw data in the shape of a panic's request, which the service masks.
  const std::string raw = R"({"request":{"password":"p","text":")" + std::string(8000, 'x') + R"("}})";
  // The calls are collected and waited for only after the last is sent, so that many can be queued
  // at the same time.
  std::vector<wendrel::actor::CallPtr> calls;
  for (int i = 0; i < kBurst; ++i) {
    domain::OracleReportDiagnosticReq req;
    req.Severity = "error";
    req.Source = "burst";
    req.Message = fmt::format("burst {}", i);
    req.RawData = raw;
    calls.push_back(handle_->App()->InvokeAsCaller(nullptr, oracle, kCallReportDiagnostic, zs::Any(req)));
  }
  int refused = 0;
  std::string first_refusal;
  for (const wendrel::actor::CallPtr& call : calls) {
    auto [limit, release] = wc::WithTimeout(wc::Background(), 30s);
    zarvo::base::Result<zs::Any> r = call->Final(limit);
    release();
    // A one-way call ends without a value, which shows as end of stream; that counts as accepted,
    // and any other error as a refusal.
    if (r || r.error().Is(zarvo::base::kEOF)) continue;
    if (refused++ == 0) first_refusal = r.error().Text();
  }
  EXPECT_EQ(refused, 0) << first_refusal;
  // The limit is given because a listing without one returns 50 entries.
  const std::vector<std::string> listed = Messages({{"Limit", 200}});
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front(), fmt::format("burst {}", kBurst - 1));
  // Of burst 0 to burst 499 the newest 200 remain, so the last one listed is burst 300.
  EXPECT_EQ(listed.back(), fmt::format("burst {}", kBurst - 200));
}

}  // namespace
}  // namespace quillnest::oracle
