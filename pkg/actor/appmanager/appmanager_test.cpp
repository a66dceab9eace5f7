// The registry in a booted container on a store in a temporary folder,
// started over seeded documents: what start-up does to the records, when
// the document is written, and how the restore contains its failures.
#include "pkg/actor/appmanager/appmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/actor/appmanager/state/records.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/leveldb_persist.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/actor/appmanager/lifecycle/builtin.h"
#include "pkg/actor/appmanager/testing/removal_reload.h"
#include "pkg/protocol/manager.h"
#include "pkg/protocol/publish.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/options.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager {
namespace {

using namespace harness;

// Four records go in and two come out: "wasm" and an empty runtime are both unsupported, while the
// state plays no part, since the dropped "b.legacy" was running and the kept "d.native" was
// stopped.
TEST(AppManagerStartTest, LegacyRecordsGoWithOneAuditRecordEachAndOneWrite) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("a.script", "zarvo", "running"), Record("b.legacy", "wasm", "running"), Record("c.blank", "", ""),
             Record("d.native", "native", "stopped")});
  Registry r(dir, Registry::Setup());
  // The ids are compared as a sequence, so this also pins the order of the list answer: "a.script"
  // before "d.native".
  std::vector<std::string> ids;
  for (const auto& s : r.List()) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a.script", "d.native"}));
  // Two drops still cost a single write, so the start has to finish sorting out the records before
  // it saves. A save inside the drop loop would give 2 here.
  EXPECT_EQ(r.Saves(), 1);

  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  EXPECT_FALSE(doc.Records.contains("b.legacy"));
  EXPECT_FALSE(doc.Apps.contains("c.blank"));
  // Both asserts guard what follows: the list is optional in the document and is dereferenced
  // next, and the checks after the loop index into it.
  ASSERT_TRUE(doc.AuditRecords);
  ASSERT_EQ(doc.AuditRecords->size(), 2u);
  for (const auto& a : *doc.AuditRecords) {
    EXPECT_EQ(a.Callable, "load_migration");
    EXPECT_TRUE(a.Allowed);
    EXPECT_EQ(a.Reason, "appmanager: dropped legacy record with unsupported runtime during restore");
    EXPECT_FALSE(a.Time.IsZero());
  }
  // Audit records follow the order of the drops, so "b.legacy" comes before "c.blank", and the
  // refused runtime is kept with the record although the app itself is gone from the document.
  EXPECT_EQ((*doc.AuditRecords)[0].AppID, "b.legacy");
  EXPECT_EQ((*doc.AuditRecords)[0].Runtime, "wasm");
  EXPECT_EQ(r.Logs("appmanager: dropped legacy app record with unsupported runtime").size(), 2u);
}

// The counterpart of the test above: with no record dropped, restoring a running app is no reason
// to write, so the save count stays at 0.
TEST(AppManagerStartTest, NothingToDropWritesNothing) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("a.script", "zarvo", "running")});
  Registry r(dir, Registry::Setup());
  EXPECT_EQ(r.List().size(), 1u);
  EXPECT_EQ(r.Saves(), 0);
}

// The reset has to come before the restore starts any runtime. The end state alone could not show
// that, so the replaced start notes the record as it receives it, and the test checks both
// moments.
TEST(AppManagerStartTest, UnloadPendingComesUpStoppedBeforeAnyRestoreStep) {
  persist::testing::TempDir dir;
  state::AppRecord pending = Record("n.plugin", "native", "unload_pending", "pluginhost");
  pending.Error = "still mapped";
  Seed(dir, {pending});
  auto seen = std::make_shared<std::vector<std::string>>();
  Registry r(dir, Registry::Starting([seen](const wa::ContextPtr&, const std::string& id, const state::AppRecord& rec) {
               // The error goes between brackets so that an empty one shows: a record reset in
               // time gives "n.plugin stopped []", one passed on too early would give "n.plugin
               // unload_pending [still mapped]".
               seen->push_back(id + " " + rec.State + " [" + rec.Error + "]");
               return zb::Status{};
             }));
  EXPECT_EQ(*seen, (std::vector<std::string>{"n.plugin stopped []"}));
  const domain::AppStatus s = r.Get("n.plugin");
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(r.Logs("appmanager: unload-pending cleared by host restart").size(), 1u);
}

// A document that cannot be read (it does not decode, or the store cannot
// read it) keeps the registry up failed: its calls and a save answer the
// cause naming the file, nothing is restored, and neither the save nor the
// stop writes over it.
TEST(AppManagerStartTest, AnUnreadableDocumentFailsTheRegistryAndIsNeverWrittenOver) {
  const struct {
    std::string_view what;
    std::optional<std::string> raw;  // none: a stored record the store cannot read
  } cases[] = {
      {"the wrong kind of value", R"({"apps": "not an object"})"},
      {"a list", "[1, 2]"},
      {"a failing read", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    persist::testing::TempDir dir;
    Seed(dir, {Record("kept.app", "zarvo", "running")}, c.raw);
    // The bytes are taken before the registry exists, so the comparison at the end covers the
    // start, the explicit save and the stop together.
    const std::string original = persist::testing::ReadFile(Registry::DocPath(dir));
    Registry::Setup setup;
    // The rows with raw text fail in decoding. The row without it keeps the valid seeded document
    // and makes the store's read fail instead, so both kinds of failure have to end in the same
    // answers.
    setup.fail_loads = !c.raw;
    {
      // The registry lives in this inner scope so that it is gone before the file is compared;
      // otherwise a write made at the stop would go unnoticed.
      Registry r(dir, setup);
      const std::string cause = persist::document::testing::CauseStart(kServiceName, Registry::DocPath(dir));
      persist::document::testing::ExpectCause(
          r.Call<domain::AppManagerListResp>(kCallList, domain::AppManagerListReq{}).second, cause, "list");
      ASSERT_EQ(r.Logs("appmanager: load state failed").size(), 1u);
      const zb::Status saved = r.actor()->Save();
      ASSERT_FALSE(saved);
      persist::document::testing::ExpectCause(saved.error().Text(), cause, "save");
      EXPECT_EQ(r.Saves(), 0);
    }
    EXPECT_EQ(persist::testing::ReadFile(Registry::DocPath(dir)), original);
    // One entry in the folder means nothing was put beside the document either, neither a renamed
    // copy nor a leftover temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "appmanager"), fs::directory_iterator()), 1);
  }
}

TEST(AppManagerStartTest, SessionSecretsAreSealedOnDiskAndReadBackAfterARestart) {
  persist::testing::TempDir dir;
  state::AppRecord native = Record("n.plugin", "native", "stopped");
  native.SessionSecret = "clear-instance-secret";
  native.Assets = {{"index.html", zs::Bytes("<h1>hi</h1>")}};
  Seed(dir, {native});
  {
    Registry r(dir, Registry::Setup());
    // The save is explicit because a start that drops nothing writes nothing; without it the
    // document read below would still be the seeded one, with the secret in clear.
    ASSERT_TRUE(r.actor()->Save());
    const std::string doc = r.Document();
    EXPECT_EQ(doc.find("clear-instance-secret"), std::string::npos) << doc;
    // The quotes belong to the search: it looks for the whole JSON key, so the word turning up
    // inside another string does not count. The assets must have left the document, with
    // references in their place.
    EXPECT_EQ(doc.find("\"assets\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"assetRefs\""), std::string::npos) << doc;
  }
  // Loaded again: the secret opens and the asset comes back from its blob.
  Registry again(dir, Registry::Setup());
  ASSERT_TRUE(again.actor()->Load());
  ASSERT_TRUE(again.actor()->Save());
  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(again.Document(), doc));
  // After a load and another save the stored secret still carries the sealed form's prefix, so the
  // round trip neither writes it in clear nor loses it. The single reference matches the one
  // seeded asset.
  EXPECT_TRUE(doc.Records.at("n.plugin").SessionSecret.starts_with("enc:v1:"));
  EXPECT_EQ(doc.Records.at("n.plugin").AssetRefs.size(), 1u);
}

TEST(AppManagerStartTest, AStoreWithoutFolderKeepsAssetsInline) {
  persist::testing::TempDir dir;
  persist::PersistConfig cfg;
  cfg.Backend = std::string(persist::kLevelDBBackend);
  cfg.DataDir = dir.path();
  cfg.Prefix = "appmanager";
  auto kv = persist::New(cfg);
  ASSERT_TRUE(kv) << kv.error().Text();
  // The registry is given the same opened store that the test uses, so a document the test saves
  // below is what the registry's next load reads.
  Registry r(dir, Registry::OnStore(*kv));
  ASSERT_TRUE(r.actor()->Save());
  state::Document doc;
  state::AppRecord rec = Record("s.app", "zarvo", "stopped");
  rec.Assets = {{"a.txt", zs::Bytes("inline")}};
  doc.Apps["s.app"] = rec.Manifest;
  doc.Records["s.app"] = rec;
  // The document is put into the store behind the registry's back. The load has to follow before
  // the save, since a save from tables that do not know "s.app" would write the document without
  // it.
  ASSERT_TRUE((*kv)->Save(kManagerID, doc));
  ASSERT_TRUE(r.actor()->Load());
  ASSERT_TRUE(r.actor()->Save());
  state::Document back;
  ASSERT_TRUE((*kv)->Load(kManagerID, back));
  ASSERT_TRUE(back.Records.contains("s.app")) << *zarvo::transport::MarshalJSON(back);
  // The asset's bytes come back from the record itself and the reference table stays empty: a
  // store with no folder has no place beside the document for blobs, so nothing may be moved out.
  EXPECT_EQ(back.Records.at("s.app").Assets.at("a.txt").str(), "inline");
  EXPECT_TRUE(back.Records.at("s.app").AssetRefs.empty());
}

TEST(AppManagerRestoreTest, AFaultInOneAppsStartFailsOnlyThatApp) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("boom", "zarvo", "running", std::string(kChildA)), Record("fine", "native", "running")});
  auto started = std::make_shared<std::vector<std::string>>();
  Registry r(dir, Registry::Starting([started](const wa::ContextPtr&, const std::string& id, const state::AppRecord&) {
               // The throw comes before the push, so "boom" leaves no entry in the list. The
               // exception has to be caught per app for "fine" to be started at all.
               if (id == "boom") throw std::runtime_error("exploded");
               started->push_back(id);
               return zb::Status{};
             }));
  EXPECT_EQ(*started, (std::vector<std::string>{"fine"}));
  const domain::AppStatus boom = r.Get("boom");
  EXPECT_EQ(boom.State, "failed");
  // The thrown text is kept behind a prefix that tells a fault from an ordinary failure. A start
  // that returns an error leaves that error as it is, as the next test shows with "entry module
  // missing".
  EXPECT_EQ(boom.Error, "appmanager: restore panicked: exploded");
  EXPECT_EQ(r.Get("fine").State, "running");
  // Events are polled for because they may arrive after the start has returned, whereas the states
  // above can be read at once.
  EXPECT_TRUE(wt::Eventually([&] {
    auto ev = r.Events();
    return std::find(ev.begin(), ev.end(), "failed boom failed") != ev.end();
  }));
  EXPECT_EQ(r.Logs("appmanager: restore child failed").size(), 1u);
}

// A registration killed after it wrote its record as starting and before
// its app ran: the next start finishes it (the app is started and comes up
// running, for good) or, when the app cannot start, fails it with the
// cause; it is never left starting.
TEST(AppManagerRestoreTest, ARegistrationCutBeforeItsAppStartedIsFinishedAtTheNextStart) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("cut.app", "zarvo", "starting"), Record("cut.broken", "zarvo", "starting")});
  auto started = std::make_shared<std::vector<std::string>>();
  // A function rather than one setup value, because the registry is started twice over the same
  // folder and both starts need the same replaced runtime start.
  auto setup = [started] {
    return Registry::Starting([started](const wa::ContextPtr&, const std::string& id, const state::AppRecord&) {
      // This failure is returned, not thrown, and its text must reach the app's status unchanged.
      // It also shows that one unfinished registration failing does not keep "cut.app" from being
      // finished.
      if (id == "cut.broken") return zb::Status(zb::Fail(zb::Error("entry module missing")));
      started->push_back(id);
      return zb::Status{};
    });
  };
  {
    Registry r(dir, setup());
    EXPECT_EQ(*started, (std::vector<std::string>{"cut.app"}));
    EXPECT_EQ(r.Get("cut.app").State, "running");
    const domain::AppStatus broken = r.Get("cut.broken");
    EXPECT_EQ(broken.State, "failed");
    EXPECT_EQ(broken.Error, "entry module missing");
    EXPECT_TRUE(wt::Eventually([&] {
      auto ev = r.Events();
      return std::find(ev.begin(), ev.end(), "running cut.app running") != ev.end();
    }));
  }
  // The finished state was written: the start after sees it so.
  started->clear();
  Registry again(dir, setup());
  EXPECT_EQ(again.Get("cut.app").State, "running");
  EXPECT_EQ(again.Get("cut.broken").State, "failed");
}

// The record names a child actor, yet the app still comes up running on the plain setup: having no
// protocol manager to register with again must not count as a failure of the app.
TEST(AppManagerRestoreTest, StartsWithoutAProtocolManager) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("s.app", "zarvo", "running", std::string(kChildA))});
  Registry r(dir, Registry::Setup());
  EXPECT_EQ(r.Get("s.app").State, "running");
}

// A stand-in for a script app's child: it only has to be alive.
class Idle final : public wa::Host {
 public:
  std::string Type() const override { return "zarvoapp"; }
};

TEST(AppManagerRestoreTest, AFailedProtocolReRegistrationFailsTheAppAndStopsWhatTheRestoreStarted) {
  persist::testing::TempDir dir;
  state::AppRecord bad = Record("bad.app", "zarvo", "running", std::string(kChildA));
  bad.SchemaDescriptors["Orphan"] = domain::AppObjectDescriptor{};  // no schema reference declares it
  state::AppRecord good = Record("good.app", "zarvo", "running", "000000000000000000000000000000c2");
  // This record has the same orphan descriptor that fails "bad.app". If the re-registration step
  // ever reached it, it would fail too, so its absence from the list and from the failed events
  // proves the order of the steps.
  state::AppRecord cleaning = Record("clean.app", "zarvo", "cleanup_pending", "000000000000000000000000000000c3");
  cleaning.SchemaDescriptors["Orphan"] = domain::AppObjectDescriptor{};
  Seed(dir, {bad, good, cleaning});
  Registry r(dir, Registry::Starting(
                      [](const wa::ContextPtr& ctx, const std::string& id, const state::AppRecord& rec) -> zb::Status {
                        // The child is spawned under the actor id from the record, which is how
                        // the checks below can ask for it by that id. The seeded ids must
                        // therefore be ones that parse.
                        auto made = ctx->Spawn(
                            wa::Props([] { return std::make_shared<Idle>(); }).WithID(*wendrel::id::Parse(rec.ActorID)),
                            id);
                        if (!made) return zb::Fail(made.error());
                        return {};
                      },
                      true));
  const domain::AppStatus s = r.Get("bad.app");
  EXPECT_EQ(s.State, "failed");
  // Just the start of the error is compared, since what follows is the cause reported by the
  // registration itself.
  EXPECT_TRUE(s.Error.starts_with("appmanager: re-register protocol descriptor: ")) << s.Error;
  EXPECT_EQ(r.Get("good.app").State, "running");
  // A record left in clean-up is finished by the recovery before the
  // re-registration step: never re-registered, never failed, gone.
  const std::vector<domain::AppStatus> listed = r.List();
  EXPECT_TRUE(
      std::none_of(listed.begin(), listed.end(), [](const domain::AppStatus& a) { return a.ID == "clean.app"; }));
  EXPECT_TRUE(wt::Eventually([&] {
    auto ev = r.Events();
    return std::find(ev.begin(), ev.end(), "failed bad.app failed") != ev.end();
  }));
  // The failed app's child is gone; the healthy one still runs.
  EXPECT_TRUE(wt::Eventually([&] { return !r.Alive(kChildA); }));
  EXPECT_TRUE(r.Alive("000000000000000000000000000000c2"));
  const std::vector<std::string> events = r.Events();
  EXPECT_EQ(std::find(events.begin(), events.end(), "failed clean.app failed"), events.end());
}

TEST(AppManagerRestoreTest, AFailedNativeRestoreUnloadsItsArtifactAndTheHostHearsOfIt) {
  persist::testing::TempDir dir;
  state::AppRecord bad = Record("n.bad", "native", "running", "pluginhost");
  bad.SchemaDescriptors["Orphan"] = domain::AppObjectDescriptor{};
  Seed(dir, {bad});
  auto seen = std::make_shared<FakePluginHost::Seen>();
  // The replaced start reports success, so the app counts as started and the failure can come only
  // from the orphan descriptor. That is the case in which something has to be undone at the host.
  Registry::Setup setup = Registry::Starting(
      [](const wa::ContextPtr&, const std::string&, const state::AppRecord&) { return zb::Status{}; }, true);
  // The host serves before the registry starts (it starts the registry
  // itself), as it must for the registry to reach it during the restore.
  setup.host = [seen](std::function<zb::Status(const wa::ContextPtr&)> start_registry) {
    return std::make_shared<FakePluginHost>(seen, std::move(start_registry));
  };
  Registry r(dir, setup);
  EXPECT_EQ(r.Get("n.bad").State, "failed");
  EXPECT_TRUE(wt::Eventually([&] {
    auto lines = seen->Get();
    return std::find(lines.begin(), lines.end(), "unload n.bad") != lines.end();
  }));
  // Kind and id must appear in the same event line; found in two different lines they could belong
  // to two apps. They are searched for separately, so the order of the JSON fields does not
  // matter.
  EXPECT_TRUE(wt::Eventually([&] {
    for (const std::string& l : seen->Get()) {
      if (l.starts_with("event app_lifecycle ") && l.find(R"("Kind":"failed")") != std::string::npos &&
          l.find(R"("Id":"n.bad")") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

// The built-in relay app ------------------------------------------------------

namespace builtin_start {

constexpr std::string_view kRelay = "builtin.zarvocall";

Registry::Setup WithBuiltins(const persist::testing::TempDir& dir) {
  Registry::Setup s;
  // The registry's own runtime start is used here, together with real script apps, so these tests
  // run the relay through the full path instead of a replaced start.
  s.own_runtime_start = true;
  s.script_apps = RealScriptApps(dir);
  s.builtin_apps = true;
  return s;
}

state::AppRecord StoredRelay(Registry& r) {
  state::Document doc;
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  // The record is read from the written document, not from the registry's answers. If the relay is
  // missing, the index yields a default record, so the callers' comparisons fail instead of an
  // exception ending the test.
  return doc.Records[std::string(kRelay)];
}

}  // namespace builtin_start

TEST(AppManagerBuiltinAppsTest, TheFirstStartRegistersTheRelayAndTheNextLeavesItAlone) {
  using namespace builtin_start;
  persist::testing::TempDir dir;
  {
    Registry r(dir, WithBuiltins(dir));
    const domain::AppStatus s = r.Get(std::string(kRelay));
    EXPECT_EQ(s.State, "running");
    EXPECT_EQ(s.Generation, 1);
    EXPECT_EQ(s.Origin, "builtin") << "the page badges it by its origin";
    const state::AppRecord rec = StoredRelay(r);
    EXPECT_EQ(rec.Origin, "builtin");
    const domain::AppManifest& m = rec.Manifest;
    EXPECT_EQ(m.Name, "ZarvoCall");
    EXPECT_EQ(m.Version, "1.0.0");
    EXPECT_EQ(m.Namespace, "zarvoapp.builtin.zarvocall");
    EXPECT_EQ(m.Permissions, (std::vector<std::string>{"zarvo.invoke"}));
    ASSERT_EQ(m.Entrypoints.size(), 1u);
    EXPECT_EQ(m.Entrypoints[0].Kind + " " + m.Entrypoints[0].ID + " " + m.Entrypoints[0].Title, "view home ZarvoCall");
    ASSERT_EQ(m.Bundles.size(), 1u);
    EXPECT_EQ(m.Bundles[0].Icon + " " + m.Bundles[0].Color, "zap #9333ea");
    ASSERT_TRUE(m.Security);
    EXPECT_EQ(m.Security->MaxInstructions, 1000000);
    EXPECT_EQ(m.Security->MaxDurationMs, 15000);
    EXPECT_EQ(m.Security->MaxHostCalls, 64);
    EXPECT_EQ(m.Security->MaxOutputBytes, 65536);
    std::vector<std::string> effects;
    for (const auto& c : m.Callables) effects.push_back(c.ID + "=" + c.Effect);
    // A relay can reach anything: a model's tool call through it asks first.
    EXPECT_EQ(effects, (std::vector<std::string>{"ping=", "call=irreversible", "call_mcp=irreversible",
                                                 "call_app=irreversible"}));
  }
  Registry again(dir, WithBuiltins(dir));
  EXPECT_EQ(again.Get(std::string(kRelay)).State, "running");
  EXPECT_EQ(again.Get(std::string(kRelay)).Generation, 1);
  const std::vector<std::string> events = again.Events();
  // A generation of 1 does not prove that the relay was left alone, because a replacement also
  // ends at 1. The missing unloaded and running events are what show that the second start did not
  // touch it.
  EXPECT_EQ(std::count(events.begin(), events.end(), "unloaded builtin.zarvocall unloaded"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "running builtin.zarvocall running"), 0);
}

TEST(AppManagerBuiltinAppsTest, AnOutdatedOrBrokenBuiltInRegistrationIsReplacedAndOthersAreNot) {
  using namespace builtin_start;
  const std::string current = *lifecycle::BuiltinPackageHash(lifecycle::BuiltinZarvoRegisterReqs().at(0));
  std::string upper = current;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The result spells the same hash in other letters, which the registry must treat as a
  // different one.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    std::string name, hash, origin, state;
    bool replaced;
  };
  // The origin decides first: a record that is not "builtin" stays, even with another hash or a
  // failed state. For a built-in one, either a hash that differs or a failed state is enough to
  // replace it.
  const Case cases[] = {
      {"another package", std::string(64, '0'), "builtin", "running", true},
      {"the hash in upper case", upper, "builtin", "running", true},
      {"the same package, failed", current, "builtin", "failed", true},
      {"a user app under the id", std::string(64, '0'), "user", "running", false},
      {"a project app under the id", current, "project", "failed", false},
  };
  for (const Case& c : cases) {
    persist::testing::TempDir dir;
    state::AppRecord old = Record(std::string(kRelay), "zarvo", c.state);
    old.Manifest.Version = "0.9.0";
    old.PackageHash = c.hash;
    old.Origin = c.origin;
    // Any number other than 1 tells the outcomes apart: a kept record still has 5, while a
    // replaced one starts again at 1 instead of counting on to 6.
    old.Generation = 5;
    Seed(dir, {old});
    Registry r(dir, WithBuiltins(dir));
    const state::AppRecord now = StoredRelay(r);
    EXPECT_EQ(now.Generation, c.replaced ? 1 : 5) << c.name;
    EXPECT_EQ(now.Manifest.Version, c.replaced ? "1.0.0" : "0.9.0") << c.name;
    // A kept record also keeps its state, so the project app that was stored as failed is still
    // failed after the start.
    EXPECT_EQ(now.State, c.replaced ? "running" : c.state) << c.name;
    auto unloaded = [&] {
      const std::vector<std::string> events = r.Events();
      return std::count(events.begin(), events.end(), "unloaded builtin.zarvocall unloaded");
    };
    if (c.replaced) {
      // A replacement unloads the old registration once, and that event may arrive late, so it is
      // waited for. For the kept records the count must be 0.
      EXPECT_TRUE(wt::Eventually([&] { return unloaded() == 1; })) << c.name;
    } else {
      EXPECT_EQ(unloaded(), 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillnest::appmanager
