// The core's named operations on its guarded state: what each changes, and
// that the value it returns puts the state back when a save fails.
#include "pkg/actor/pluginhost/core/plugin_core.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::pluginhost {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

using Bundle = std::map<std::string, zs::Bytes>;

// Sets only the artifact path, because Seen compares a stored load by that path alone; a
// difference in another field of the request would go unnoticed by these tests.
domain::PluginArtifactLoadReq Load(const std::string& path) {
  domain::PluginArtifactLoadReq req;
  req.ArtifactPath = path;
  return req;
}

// The parts of the document the operations touch, for one plug-in.
struct Seen {
  // In all three fields nullopt means the document has no entry, which differs from an entry
  // holding an empty string or bundle. Seen{} is therefore a plug-in with nothing stored.
  std::optional<std::string> load;  // the stored load's artifact path
  std::optional<std::string> grant;
  std::optional<Bundle> assets;
  bool operator==(const Seen&) const = default;
};

Seen SeenOf(const PluginCore& core, const std::string& id) {
  // The lambda returns Seen by value, so everything is copied while the lock is held and no
  // reference into the document outlives the call.
  return core.Read([&](const PluginCore::View& v) {
    Seen s;
    if (auto it = v.doc.ArtifactLoads.find(id); it != v.doc.ArtifactLoads.end()) s.load = it->second.ArtifactPath;
    if (auto it = v.doc.AppDataGrants.find(id); it != v.doc.AppDataGrants.end()) s.grant = it->second;
    if (auto it = v.doc.AssetStores.find(id); it != v.doc.AssetStores.end()) s.assets = it->second;
    return s;
  });
}

class PluginCoreTest : public ::testing::Test {
 protected:
  // The document as given, for plug-in "p".
  void Start(const Seen& s) {
    // A grant gets in only along with a load, so a Seen with a grant but no load cannot be set up
    // and fails the assertion below. That assertion ends only this helper; the calling test
    // carries on.
    if (s.load) core.PutArtifactLoad("p", Load(*s.load), s.grant.value_or(""));
    if (s.assets) core.PutAssetStore("p", *s.assets);
    ASSERT_EQ(SeenOf(core, "p"), s);
  }

  // Built with a default store configuration and no opened store; the tests here change memory
  // only and never call Load or Save.
  PluginCore core{persist::PersistConfig{}, nullptr};
};

TEST_F(PluginCoreTest, AStoredLoadRecordsItsGrantAndIsPutBackWhole) {
  const Bundle files{{"index.html", zs::Bytes("x")}};
  struct Case {
    const char* name;
    Seen before;
    std::string data_dir;
    Seen after;
  };
  // Each row gives the state before, the folder passed in and the state after. In the third,
  // "/old" with grant "/g" is replaced by "/new" with an empty folder, so the path changes and
  // "/g" stays.
  const std::vector<Case> cases = {
      {"first load with a folder", {}, "/d", {"/new", "/d", {}}},
      {"first load without one", {}, "", {"/new", {}, {}}},
      {"an earlier grant stands when the load names none", {"/old", "/g", files}, "", {"/new", "/g", files}},
      {"a new folder replaces the grant", {"/old", "/g", {}}, "/d", {"/new", "/d", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new core for each row keeps one row's entries from showing up in the next.
    PluginCore fresh{persist::PersistConfig{}, nullptr};
    if (c.before.load) fresh.PutArtifactLoad("p", Load(*c.before.load), c.before.grant.value_or(""));
    if (c.before.assets) fresh.PutAssetStore("p", *c.before.assets);
    ASSERT_EQ(SeenOf(fresh, "p"), c.before);
    const PluginCore::SavedLoad saved = fresh.PutArtifactLoad("p", Load("/new"), c.data_dir);
    EXPECT_EQ(SeenOf(fresh, "p"), c.after);
    // Restoring has to erase what was absent before: in the first row both the load "/new" and the
    // grant "/d" must go, not become empty values.
    fresh.RestoreArtifactLoad("p", saved);
    EXPECT_EQ(SeenOf(fresh, "p"), c.before);
  }
}

TEST_F(PluginCoreTest, AReloadCandidateKeepsDropsOrReplacesTheBundleAndIsPutBack) {
  const Bundle old_files{{"a.js", zs::Bytes("1")}};
  const Bundle new_files{{"b.js", zs::Bytes("2")}};
  struct Case {
    const char* name;
    // Three distinct requests: nullopt leaves the stored bundle, an empty map removes it, and a
    // filled map takes its place.
    std::optional<Bundle> named;
    std::optional<Bundle> after;
  };
  const std::vector<Case> cases = {
      {"no bundle named keeps the panel's", std::nullopt, old_files},
      {"an empty one drops it", Bundle{}, std::nullopt},
      {"files replace it", new_files, new_files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginCore fresh{persist::PersistConfig{}, nullptr};
    fresh.PutArtifactLoad("p", Load("/old"), "");
    fresh.PutAssetStore("p", old_files);
    const Seen before = SeenOf(fresh, "p");
    const PluginCore::SavedReload saved = fresh.PutReloadCandidate("p", Load("/new"), c.named);
    // No grant is expected, since "/old" was stored with an empty folder and a reload candidate
    // carries none.
    EXPECT_EQ(SeenOf(fresh, "p"), (Seen{"/new", {}, c.after}));
    fresh.RestoreReloadCandidate("p", saved);
    EXPECT_EQ(SeenOf(fresh, "p"), before);
  }
}

TEST_F(PluginCoreTest, ForgettingAnArtifactTakesItsLoadAndBundleAndLeavesItsGrant) {
  Start({"/a", "/g", Bundle{{"i", zs::Bytes("x")}}});
  const std::optional<domain::PluginArtifactLoadReq> taken = core.ForgetArtifact("p");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->ArtifactPath, "/a");
  // The grant outlives the load and bundle, and needs its own EraseAppDataGrant to go.
  EXPECT_EQ(SeenOf(core, "p"), (Seen{{}, "/g", {}}));
  EXPECT_FALSE(core.ForgetArtifact("p").has_value());
  EXPECT_TRUE(core.EraseAppDataGrant("p"));
  EXPECT_FALSE(core.EraseAppDataGrant("p"));
}

TEST_F(PluginCoreTest, AnAssetBundleIsPutBackAsItWas) {
  const Bundle files{{"i", zs::Bytes("x")}};
  std::optional<Bundle> previous = core.PutAssetStore("p", files);
  EXPECT_FALSE(previous.has_value());
  // The previous value is nullopt, so this removes the entry instead of leaving an empty bundle
  // behind.
  core.RestoreAssetStore("p", previous);
  EXPECT_EQ(SeenOf(core, "p"), Seen{});
  core.PutAssetStore("p", files);
  // Putting an empty bundle must still hand back the files it displaced, or they could not be
  // restored.
  previous = core.PutAssetStore("p", Bundle{});
  ASSERT_TRUE(previous.has_value());
  core.RestoreAssetStore("p", previous);
  EXPECT_EQ(SeenOf(core, "p").assets, files);
  EXPECT_TRUE(core.EraseAssetStore("p"));
  EXPECT_FALSE(core.EraseAssetStore("p"));
}

TEST_F(PluginCoreTest, WithdrawingAPluginTakesOnlyItsOwnHandlers) {
  const HandlerFunc unary = [](const wendrel::concurrency::ContextPtr&, std::string_view) -> zb::Result<std::string> {
    return std::string("ok");
  };
  const HandlerStreamFunc stream = [](const wendrel::concurrency::ContextPtr&, std::string_view,
                                      const EmitFunc&) -> zb::Result<std::string> { return std::string("ok"); };
  // One id is a prefix of the other, so matching handlers by the bare text "a" would also take
  // those of "ab".
  for (const std::string id : {"a", "ab"}) {
    PluginDescriptorData d;
    d.ID = id;
    d.Status = "loaded";
    core.RegisterDescriptor(d);
    core.RegisterHandler(PluginCallID(id, "run"), unary);
    core.RegisterHandler(PluginCallID(id, "stop"), unary);
    core.RegisterHandlerStream(PluginCallID(id, "run"), stream);
  }
  bool closed = false;
  core.RegisterCloser("a", [&closed] {
    closed = true;
    return zb::Status{};
  });
  // Read inside ReadComponents, as PublishedChanges requires, and after all registrations, so a
  // later rise comes from the withdrawal alone.
  std::uint64_t changes = 0;
  core.ReadComponents([&] { changes = core.PublishedChanges(); });

  PluginCore::Withdrawn w = core.WithdrawPlugin("a");
  // Only unary handlers count: "run" and "stop" make 2, although the stream handler is removed
  // too.
  EXPECT_EQ(w.handlers, 2);
  ASSERT_TRUE(w.closer);
  EXPECT_TRUE(w.closer().has_value());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(core.UnaryHandler(PluginCallID("a", "run")));
  EXPECT_FALSE(core.StreamHandler(PluginCallID("a", "run")));
  EXPECT_TRUE(core.UnaryHandler(PluginCallID("ab", "run")));
  EXPECT_TRUE(core.StreamHandler(PluginCallID("ab", "run")));
  std::map<std::string, std::string> status;
  for (const PluginDescriptor& d : core.Plugins()) status[d.ID] = d.Status;
  // Withdrawing keeps the descriptor in the list and changes only its status.
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"a", std::string(kPluginUnloaded)}, {"ab", "loaded"}}));
  core.ReadComponents([&] { EXPECT_GT(core.PublishedChanges(), changes); });
  EXPECT_EQ(core.WithdrawPlugin("a").handlers, 0);
}

}  // namespace
}  // namespace quillnest::pluginhost
