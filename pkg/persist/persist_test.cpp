/*
 * Checks the backend registry, the helpers that work over a store, the JSON encoding and the
 * resolver hooks. The registry and the hooks are shared by the whole process, so what one test
 * registers or installs is seen by the tests after it. Registrations stay for good, while the
 * resolver test clears its hooks at both ends. The SaveAll and LoadOrZero tests use small
 * in-memory stores with scripted answers, which lets them observe the calls that reach a store.
 */
#include "pkg/persist/persist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/persist/encoding.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist {
namespace {

using testing::Note;
using testing::Plain;
using testing::TempDir;
using zarvo::base::Fail;

TEST(New, EmptyBackendOpensTheFileStore) {
  TempDir dir;
  auto store = New(PersistConfig{.DataDir = dir.path(), .Prefix = "user"});
  ASSERT_TRUE(store) << store.error().Text();
  auto* pather = As<BasePather>(*store);
  ASSERT_NE(pather, nullptr);
  EXPECT_EQ(pather->BasePath(), dir.path() + "/user");
  EXPECT_NE(As<Lister>(*store), nullptr);
  EXPECT_NE(As<Appender>(*store), nullptr);
  // Without a Saver, the free function SaveAll writes to this store one document at a time.
  EXPECT_EQ(As<Saver>(*store), nullptr);
}

TEST(New, RefusesAnUnknownBackendListingTheRegisteredOnes) {
  auto store = New(PersistConfig{.Backend = "fsx"});
  ASSERT_FALSE(store);
  // The exact list holds while just the built-ins are registered. This test must therefore run
  // before the one that adds "capture-test", since an entry cannot be taken out again.
  EXPECT_EQ(store.error().Text(), "persist: unknown or unimplemented backend \"fsx\" (registered: fs, leveldb)");
  EXPECT_THROW(MustNew(PersistConfig{.Backend = "fsx"}), OpenFault);
}

TEST(RegisterBackend, HandsTheFactoryTheConfigurationUnchanged) {
  PersistConfig seen;
  RegisterBackend("capture-test", [&](const PersistConfig& c) -> Result<std::shared_ptr<Persist>> {
    seen = c;
    // Refusing with a text of its own lets the test see that New hands back the factory's error
    // without a prefix.
    return Fail(std::string("capture-test: refused"));
  });
  EXPECT_TRUE(IsBackendRegistered("capture-test"));
  std::vector<std::string> names = SupportedBackends();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  auto store = New(PersistConfig{.Backend = "capture-test", .DataDir = "d", .Prefix = "p", .TunnelRef = "t"});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "capture-test: refused");
  EXPECT_EQ(seen.Backend, "capture-test");
  EXPECT_EQ(seen.DataDir, "d");
  EXPECT_EQ(seen.TunnelRef, "t");
}

TEST(RegisterBackend, RefusesProgrammingErrors) {
  // A null store inside a successful result is enough here, because registration does not run the
  // factory.
  auto ok = [](const PersistConfig&) -> Result<std::shared_ptr<Persist>> { return nullptr; };
  struct Case {
    std::string name;
    BackendFactory factory;
    std::string text;
  };
  // Each case reaches a different check in Add: the name, then the factory, then the duplicate.
  // The last one relies on "fs" being present before any explicit registration.
  const Case cases[] = {
      {"", ok, "persist: RegisterBackend with empty backend type"},
      {"nil-test", nullptr, "persist: RegisterBackend(\"nil-test\") with nil factory"},
      {"fs", ok, "persist: backend \"fs\" registered twice"},
  };
  for (const auto& c : cases) {
    try {
      RegisterBackend(c.name, c.factory);
      ADD_FAILURE() << "no fault for " << c.name;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // The factory check comes before the insertion, so the refused name leaves no entry behind.
  EXPECT_FALSE(IsBackendRegistered("nil-test"));
}

// A store that records its calls and fails where told; it offers no Saver.
class ScriptedStore : public Persist {
 public:
  std::vector<std::string> saved;
  std::string fail_on;
  Status Delete(std::string_view) override { return {}; }
  Status Load(std::string_view, ValueRef) override { return Fail(ErrStateNotExist); }
  Status Save(std::string_view name, ConstValueRef) override {
    // The refused name is not recorded, so saved holds the successful saves alone. While fail_on
    // is empty, no save under a non-empty name fails.
    if (name == fail_on) return Fail(std::string("scripted: disk on fire"));
    saved.emplace_back(name);
    return {};
  }
};

// Adds the Saver interface that As<Saver> looks for, and counts batches without saving anything.
// The inherited Save still records names, so a fallback to single saves would show up in saved.
class BatchStore : public ScriptedStore, public Saver {
 public:
  std::size_t batches = 0;
  Status SaveAll(const std::vector<Doc>&) override {
    ++batches;
    return {};
  }
};

TEST(SaveAll, FallsBackToSavesInOrderAndStopsAtTheFirstFailure) {
  Note n{"x", 1};
  ScriptedStore store;
  EXPECT_TRUE(SaveAll(store, {}));
  store.fail_on = "b";
  auto st = SaveAll(store, {Doc::Of("a", n), Doc::Of("b", n), Doc::Of("c", n)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "scripted: disk on fire");
  // The save of "b" failed: "a" is kept and "c" was not attempted.
  EXPECT_EQ(store.saved, std::vector<std::string>{"a"});

  BatchStore batch;
  EXPECT_TRUE(SaveAll(batch, {}));
  // The empty list succeeded without a call to the store's own SaveAll.
  EXPECT_EQ(batch.batches, 0u);
  EXPECT_TRUE(SaveAll(batch, {Doc::Of("a", n), Doc::Of("b", n)}));
  EXPECT_EQ(batch.batches, 1u);
  EXPECT_TRUE(batch.saved.empty());
}

TEST(LoadOrZero, LeavesTheTargetAloneWhenTheDocumentIsMissing) {
  ScriptedStore store;
  Note n{"kept", 7};
  // ScriptedStore answers each Load with ErrStateNotExist, which has to come back as success here.
  EXPECT_TRUE(LoadOrZero(store, "missing", n));
  EXPECT_EQ(n, (Note{"kept", 7}));
}

TEST(Encoding, WritesGoCompatibleBytes) {
  auto plain = Encode(ConstValueRef::Of(Plain{"<&>"}));
  ASSERT_TRUE(plain);
  // Go's encoder escapes <, > and & inside strings by default, so the same bytes are expected
  // here.
  EXPECT_EQ(*plain, R"({"V":"\u003c\u0026\u003e"})");
  auto note = Encode(ConstValueRef::Of(Note{"a\"b", 3}));
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, R"({"title":"a\"b","count":3})");
}

TEST(Encoding, ReadsKeysIgnoringCaseAndKeepsWhatIsMissing) {
  Note n{"old", 9};
  // "TITLE" fills title, the unknown "extra" is skipped, and the absent count keeps its 9.
  ASSERT_TRUE(Decode(R"({"TITLE":"new","extra":[1,2]})", ValueRef::Of(n)));
  EXPECT_EQ(n, (Note{"new", 9}));
  // A string does not convert to the integer field, and the empty text below is an error rather
  // than an empty document.
  EXPECT_FALSE(Decode(R"({"count":"many"})", ValueRef::Of(n)));
  EXPECT_FALSE(Decode("", ValueRef::Of(n)));
}

TEST(Resolvers, ResolveThroughTheInstalledHooks) {
  // Starts from no hooks, whatever ran earlier in this process.
  SetCredentialResolver(nullptr);
  SetTunnelResolver(nullptr);
  // An empty reference means no credential is wanted, so it succeeds with an empty Credential even
  // though no resolver is installed.
  auto empty = ResolveCredential("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Credential{});
  auto none = ResolveCredential("p1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "persist: CredentialRef \"p1\" set but no credential resolver installed (dbmanager not started?)");
  auto no_tunnel = ResolveTunnel("h1", "db:5432");
  ASSERT_FALSE(no_tunnel);
  EXPECT_EQ(no_tunnel.error().Text(),
            "persist: TunnelRef \"h1\" set but no tunnel resolver installed (B7 wiring not started?)");

  // The hook below captures this by reference, so it must be cleared before the test returns.
  const Error not_found("dbmanager: connection profile \"p1\" not found");
  SetCredentialResolver([&](std::string_view ref) -> Result<Credential> {
    if (ref == "p2") return Credential{.Username = "u", .Password = "pw"};
    return Fail(not_found);
  });
  auto failed = ResolveCredential("p1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "persist: resolve credential \"p1\": dbmanager: connection profile \"p1\" not found");
  // The added prefix wraps the resolver's error instead of replacing it, so callers can still test
  // for the cause.
  EXPECT_TRUE(failed.error().Is(not_found));
  EXPECT_EQ(ResolveCredential("p2")->Password, "pw");

  SetTunnelResolver([](std::string_view ref, std::string_view) -> Result<std::string> {
    if (ref == "h2") return std::string("127.0.0.1:40001");
    // A successful but empty address stands for a resolver that found nothing; ResolveTunnel has
    // to turn it into an error.
    return std::string();
  });
  EXPECT_EQ(*ResolveTunnel("h2", "db:5432"), "127.0.0.1:40001");
  auto blank = ResolveTunnel("h1", "db:5432");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(),
            "persist: resolve tunnel \"h1\": resolver returned empty local address for target \"db:5432\"");
  // The installed hook would answer this with an empty address, which is an error for "h1".
  // Success shows that an empty reference is settled without that check.
  EXPECT_EQ(*ResolveTunnel("", "db:5432"), "");
  SetCredentialResolver(nullptr);
  SetTunnelResolver(nullptr);
}

}  // namespace
}  // namespace quillnest::persist
