/*
 * Drives the profile manager from outside: a container is booted around it, requests go through
 * its registered calls under a chosen role, and the answers are checked together with the
 * process-wide credential resolver and the document on disk. The temporary folder belongs to the
 * test and outlives the fixture, so a second fixture on the same folder plays a restart. The
 * resolver is one per process, so two fixtures must not be alive at once: the first one destroyed
 * would clear it for both. The first tests cover edits, views and refusals on a readable document,
 * the later ones what a start makes of the stored file.
 */
#include "pkg/actor/dbmanager/dbmanager.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/domain/gen/dbmanager.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/schema/manifest.h"
#include "zarvo/transport/json.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::dbmanager {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;
namespace pdt = persist::document::testing;

// Reads in binary so that contents can be compared byte for byte. A file that cannot be opened
// reads as an empty string, not as an error, so a check that some text is absent proves nothing
// unless another check finds text that must be there.
std::string ReadFile(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

using persist::testing::TempDir;

// A container whose root spawns one profile manager on a plain-file store
// in the test's folder; it installs the process-wide credential resolver.
class Harness {
 public:
  // `install_resolver` keeps its default of true, which is what lets persist::ResolveCredential
  // reach this manager. The key file lies in the same folder as the store, so a later fixture on
  // that folder can open what this one sealed.
  explicit Harness(const fs::path& dir) : dir_(dir) {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "dbmanager"};
    options.key_file = (dir / "dbmanager.key").string();
    wt::BootSetup setup;
    // The factory holds its own copy of the options and does not depend on this constructor's
    // local.
    setup.services.push_back({"dbmanager", [options] { return std::make_shared<Actor>(options); }});
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    service_ = booted_->Lookup(kServiceName);
    // The fatal ASSERT form cannot be used in a constructor, so a failed lookup is recorded and
    // the test runs on.
    EXPECT_TRUE(service_ != nullptr);
  }
  // The manager stops while its resolver is still installed; clearing it afterwards keeps a
  // resolver bound to this manager from answering in the next test.
  ~Harness() {
    if (booted_) booted_->Stop();
    persist::SetCredentialResolver(nullptr);
  }

  // The reply, or the error text without the handler's prefix.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    // The role is what the administrator check reads. The two internal handlers, resolve and
    // lookup, do not look at it.
    zb::Result<zs::Any> v = booted_->Call(service_, call_id, payload, role, "tester");
    if (!v) return zb::Fail(v.error());
    return wt::As<T>(*v);
  }
  std::string Err(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    // Asking for the untyped value lets one helper serve every call. A success yields "ok", so an
    // unexpected one shows up as a plain text mismatch.
    auto r = Call<zs::Any>(call_id, payload, role);
    return r ? "ok" : r.error().Text();
  }
  domain::DbProfileView Save(const domain::DbProfileSaveReq& req) {
    auto r = Call<domain::DbProfileSaveResp>(kCallProfileSave, req);
    // The streamed text is evaluated only when the expectation fails, so error() is not read on a
    // success. A failure is recorded and an empty view returned, leaving the caller to run on with
    // an empty id.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Profile : domain::DbProfileView{};
  }
  std::vector<domain::DbProfileView> List() {
    auto r = Call<domain::DbProfileListResp>(kCallProfileList, domain::DbProfileListReq{});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Items : std::vector<domain::DbProfileView>{};
  }
  domain::DbProfileResolveResp Resolve(const std::string& id) {
    auto r = Call<domain::DbProfileResolveResp>(kCallProfileResolve, domain::DbProfileResolveReq{.ID = id}, "system");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::DbProfileResolveResp{};
  }
  fs::path Document() const { return dir_ / "dbmanager" / "dbmanager.json"; }
  // The effect class each call of the manager registered, by call id.
  std::map<std::string, std::string> Effects() {
    // The manifest describes the whole container, so callables are filtered by namespace and the
    // call id is put together again: "dbmanager" and "profile_save" give "dbmanager.profile_save".
    zb::Result<wendrel::schema::WendrelManifest> m = booted_->app()->ExportWendrelManifest();
    EXPECT_TRUE(m) << m.error().Text();
    std::map<std::string, std::string> out;
    if (!m) return out;
    for (const zs::ManifestCallable& c : m->Manifest.callables) {
      if (c.ns == "dbmanager") out[c.ns + "." + c.name] = c.effect;
    }
    return out;
  }

 private:
  fs::path dir_;
  std::unique_ptr<wt::BootedServices> booted_;
  // Declared after the container so that the reference is released before it.
  wa::RefPtr service_;
};

TEST(DbManagerProfilesTest, EveryCallDeclaresWhatItDoes) {
  TempDir dir;
  Harness h(dir.path());
  // Whole maps are compared, so a call added or dropped fails here as well as a changed effect.
  EXPECT_EQ(h.Effects(), (std::map<std::string, std::string>{{std::string(kCallProfileSave), "mutating"},
                                                             {std::string(kCallProfileList), "none"},
                                                             {std::string(kCallProfileGet), "none"},
                                                             {std::string(kCallProfileRemove), "irreversible"},
                                                             {std::string(kCallProfileResolve), "none"},
                                                             {std::string(kCallProfileLookup), "none"}}));
}

TEST(DbManagerProfilesTest, SaveWithoutIdCreatesAndSaveWithItUpdatesInPlace) {
  TempDir tmp;
  Harness h(tmp.path());
  const domain::DbProfileView first =
      h.Save({.Name = "shop", .Backend = "postgres", .Endpoint = "127.0.0.1:5432", .Database = "shop"});
  const domain::DbProfileView second = h.Save({.Name = "cache", .Backend = "redis", .Endpoint = "127.0.0.1:6379"});
  // The text form is 32 hex digits and 4 hyphens, grouped 8-4-4-4-12. The third group starts at
  // index 8+1+4+1 = 14, and its first digit is the version.
  ASSERT_EQ(first.ID.size(), 36u) << first.ID;
  EXPECT_EQ(first.ID[14], '4') << "a version-4 UUID: " << first.ID;
  EXPECT_NE(first.ID, second.ID);

  // The update names no endpoint: it is cleared; the place in the list stays.
  const domain::DbProfileView updated = h.Save({.ID = first.ID, .Name = "shop2", .Backend = "postgres"});
  EXPECT_EQ(updated.ID, first.ID);
  EXPECT_EQ(updated.Endpoint, "");
  EXPECT_EQ(updated.Database, "");
  const std::vector<domain::DbProfileView> list = h.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, first.ID);
  EXPECT_EQ(list[0].Name, "shop2");
  EXPECT_EQ(list[1].ID, second.ID);

  // An id nobody has yet creates a profile under exactly that id.
  EXPECT_EQ(h.Save({.ID = "my-id", .Name = " ", .Backend = "MySQL"}).ID, "my-id");
  // Two profiles from above and this one. A name of one blank passes because only an empty name is
  // refused, and the backend is likewise checked only for being empty.
  EXPECT_EQ(h.List().size(), 3u);
}

TEST(DbManagerProfilesTest, SecretsAreWriteOnlyAndReplacedTogether) {
  TempDir tmp;
  Harness h(tmp.path());
  const std::string id =
      h.Save({.Name = "s3", .Backend = "oss", .Username = "u", .AccessKey = "AK", .Password = "pw", .Secret = "sk"}).ID;
  // No secret given: the stored ones and their flags stay.
  const domain::DbProfileView kept = h.Save({.ID = id, .Name = "s3", .Backend = "oss", .AccessKey = "AK2"});
  // The flags are computed from the stored credentials, not from the request, so they stay true
  // although this save carried no secret.
  EXPECT_TRUE(kept.HasPassword);
  EXPECT_TRUE(kept.HasSecret);
  EXPECT_FALSE(kept.HasToken);
  domain::DbProfileResolveResp r = h.Resolve(id);
  // The user name and access key live in the profile, not among the secrets, so each save
  // overwrites them, even with an empty value.
  EXPECT_EQ(r.Username, "");  // cleared: the update named none
  EXPECT_EQ(r.AccessKey, "AK2");
  EXPECT_EQ(r.Password, "pw");
  EXPECT_EQ(r.Secret, "sk");

  // Only a token given: the password and the secret are cleared with it.
  const domain::DbProfileView replaced = h.Save({.ID = id, .Name = "s3", .Backend = "oss", .Token = "tk"});
  // One non-empty secret is enough to replace the whole stored set, here with an empty password,
  // an empty secret and "tk".
  EXPECT_FALSE(replaced.HasPassword);
  EXPECT_FALSE(replaced.HasSecret);
  EXPECT_TRUE(replaced.HasToken);
  r = h.Resolve(id);
  EXPECT_EQ(r.Password, "");
  EXPECT_EQ(r.Secret, "");
  EXPECT_EQ(r.Token, "tk");

  // No view and no stored byte carries a secret in the clear.
  auto listed = h.Call<zs::Any>(kCallProfileList, domain::DbProfileListReq{});
  ASSERT_TRUE(listed);
  const std::string json = *zarvo::transport::MarshalJSON(*listed);
  // The generated id holds only hex digits and hyphens, so it cannot contain these letters by
  // chance.
  EXPECT_EQ(json.find("tk"), std::string::npos) << json;
  const std::string stored = ReadFile(h.Document());
  // The quotes are part of the search: sealed text might happen to contain the two letters, but
  // not as a whole JSON string.
  EXPECT_EQ(stored.find("\"tk\""), std::string::npos) << stored;
  // Also proves that the file was really read, since a missing one would have passed the check
  // above.
  EXPECT_NE(stored.find("enc:v1:"), std::string::npos) << stored;
}

TEST(DbManagerProfilesTest, RefusalsCarryTheirFixedTexts) {
  TempDir tmp;
  Harness h(tmp.path());
  // A real profile, so that the get and remove cases refused for their role name an existing id
  // and cannot fail as "not found" instead.
  const std::string id = h.Save({.Name = "a", .Backend = "mysql"}).ID;
  struct Case {
    std::string_view call;
    zs::Any payload;
    std::string_view role;
    std::string want;
  };
  const Case cases[] = {
      {kCallProfileSave, domain::DbProfileSaveReq{.Backend = "mysql"}, "admin",
       "dbmanager.profile_save: name is required"},
      {kCallProfileSave, domain::DbProfileSaveReq{.Name = "a"}, "admin", "dbmanager.profile_save: backend is required"},
      {kCallProfileGet, domain::DbProfileGetReq{.ID = "nope"}, "admin",
       R"(dbmanager.profile_get: connection profile "nope" not found)"},
      {kCallProfileGet, domain::DbProfileGetReq{}, "admin",
       R"(dbmanager.profile_get: connection profile "" not found)"},
      {kCallProfileRemove, domain::DbProfileRemoveReq{.ID = "nope"}, "admin",
       R"(dbmanager.profile_remove: connection profile "nope" not found)"},
      {kCallProfileResolve, domain::DbProfileResolveReq{.ID = "nope"}, "system",
       R"(dbmanager.profile_resolve: connection profile "nope" not found)"},
      {kCallProfileLookup, domain::DbProfileLookupReq{.ID = "nope"}, "system",
       R"(dbmanager.profile_lookup: connection profile "nope" not found)"},
      // Only the exact role passes, before anything is read.
      {kCallProfileSave, domain::DbProfileSaveReq{}, "admin.deputy",
       R"(forbidden: requires admin role, got "admin.deputy")"},
      {kCallProfileList, domain::DbProfileListReq{}, "agent", R"(forbidden: requires admin role, got "agent")"},
      {kCallProfileGet, domain::DbProfileGetReq{.ID = id}, "viewer", R"(forbidden: requires admin role, got "viewer")"},
      {kCallProfileRemove, domain::DbProfileRemoveReq{.ID = id}, "system",
       R"(forbidden: requires admin role, got "system")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.Err(c.call, c.payload, c.role), c.want) << c.call << " as " << c.role;
  }
  // The last case names the existing profile, so a removal let through by mistake would leave
  // none.
  EXPECT_EQ(h.List().size(), 1u);  // nothing refused was changed
}

TEST(DbManagerProfilesTest, LookupAndResolverFollowSavesAndRemovals) {
  TempDir tmp;
  Harness h(tmp.path());
  const std::string id = h.Save({.Name = "pg",
                                 .Backend = "postgres",
                                 .Endpoint = "db:5432",
                                 .Database = "shop",
                                 .TunnelRef = "host-1",
                                 .Username = "ann",
                                 .Password = "pw"})
                             .ID;
  auto looked = h.Call<domain::DbProfileLookupResp>(kCallProfileLookup, domain::DbProfileLookupReq{.ID = id}, "system");
  ASSERT_TRUE(looked) << looked.error().Text();
  EXPECT_EQ(looked->Profile.TunnelRef, "host-1");
  EXPECT_EQ(looked->Profile.Username, "ann");

  // Goes through the storage layer's hook rather than a call, the way a data-store dial obtains
  // its secrets.
  zb::Result<persist::Credential> cred = persist::ResolveCredential(id);
  ASSERT_TRUE(cred) << cred.error().Text();
  EXPECT_EQ(*cred, (persist::Credential{.Username = "ann", .Password = "pw"}));

  ASSERT_EQ(h.Err(kCallProfileRemove, domain::DbProfileRemoveReq{.ID = id}), "ok");
  cred = persist::ResolveCredential(id);
  ASSERT_FALSE(cred);
  // The resolver puts "dbmanager" where a call would put its id. The text is searched for rather
  // than compared whole, which leaves room for words around it.
  EXPECT_NE(cred.error().Text().find("dbmanager: connection profile \"" + id + "\" not found"), std::string::npos)
      << cred.error().Text();
  EXPECT_TRUE(h.List().empty());
}

TEST(DbManagerStateTest, ProfilesAndSecretsComeBackAfterARestart) {
  TempDir tmp;
  std::string id;
  {
    // The inner scope ends the first manager before the second starts; otherwise this destructor
    // would clear the resolver the second had installed.
    Harness h(tmp.path());
    id = h.Save({.Name = "dav", .Backend = "webdav", .Endpoint = "http://127.0.0.1:1", .Token = "tok"}).ID;
  }
  Harness h(tmp.path());
  const std::vector<domain::DbProfileView> list = h.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, id);
  EXPECT_TRUE(list[0].HasToken);
  // The flag above would be true for any non-empty token; only the value shows that the sealed
  // text was opened again with the key kept in the folder.
  EXPECT_EQ(h.Resolve(id).Token, "tok");
}

// Profiles that cannot be read keep the manager up failed: its calls (a
// change included) and the credential resolver answer the cause naming the
// file, and neither the change nor the stop writes over it.
TEST(DbManagerStateTest, AnUnreadableDocumentFailsTheManagerAndIsNeverWrittenOver) {
  TempDir tmp;
  const std::string file = (fs::path(tmp.path()) / "dbmanager" / "dbmanager.json").string();
  pdt::ForEachUnreadable(kServiceName, file, [&](const std::string& cause) {
    // Built inside the callback, so each unreadable form gets its own start, and the manager has
    // stopped by the time the callback returns.
    Harness h(tmp.path());
    // The request has both a name and a backend, so the refusal cannot come from the field checks.
    pdt::ExpectCause(h.Err(kCallProfileSave, domain::DbProfileSaveReq{.Name = "b", .Backend = "redis"}), cause, "save");
    pdt::ExpectCause(h.Err(kCallProfileList, domain::DbProfileListReq{}), cause, "list");
    // The id need not exist: the resolver looks at the load failure before it searches the
    // profiles.
    zb::Result<persist::Credential> cred = persist::ResolveCredential("p1");
    ASSERT_FALSE(cred);
    pdt::ExpectCause(cred.error().Text(), cause, "resolver");
  });
}

// A secret sealed under another key cannot be opened: the document counts
// as unreadable, and the manager fails the same way.
TEST(DbManagerStateTest, ASecretSealedUnderAnotherKeyFailsTheManager) {
  TempDir tmp;
  // Opening a file for writing does not create its folder, and no manager has run here yet to make
  // it.
  fs::create_directories(fs::path(tmp.path()) / "dbmanager");
  const std::string sealed_elsewhere =
      R"({"profiles":[{"Id":"p1","Name":"a","Backend":"mysql"}],"credentials":{"p1":{"password":"enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}})";
  // The temporary stream closes at the end of this statement, so the document is complete before
  // the manager loads it.
  std::ofstream(fs::path(tmp.path()) / "dbmanager" / "dbmanager.json") << sealed_elsewhere;
  {
    // The scope makes the comparison below run after the stop, so it covers both the refused save
    // and the shutdown.
    Harness h(tmp.path());
    pdt::ExpectCause(h.Err(kCallProfileSave, domain::DbProfileSaveReq{.Name = "b", .Backend = "redis"}),
                     pdt::CauseStart(kServiceName, h.Document().string()));
  }
  // Compared byte for byte: even writing the same profiles back in another layout would fail.
  EXPECT_EQ(ReadFile(fs::path(tmp.path()) / "dbmanager" / "dbmanager.json"), sealed_elsewhere);
}

}  // namespace
}  // namespace quillnest::dbmanager
