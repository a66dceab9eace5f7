/*
 * Drives the media service through its registered calls, with a real AI manager booted beside it
 * and both storing files in a temporary folder. Harness starts the pair, sends the requests as a
 * chosen role and hides the reply types behind short helpers. The tests then follow an account
 * from creation to deletion, the exchange between accounts and bindings, and the borrowing of a
 * key. Where replies are not enough, they look at the stored document itself. Each test builds its
 * own folder and services, so none depends on another.
 */
#include "pkg/actor/media/media.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/actor/aimanager/testing/stand_in_aggregator.h"
#include "pkg/domain/gen/media.h"
#include "pkg/domain/gen/media_providermodel.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/booted_services.h"
#include "zarvo/base/text.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::media {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

using persist::testing::TempDir;

// The ID the media actor is booted with. It is fixed because the document is named after it, and
// Document() must know that name.
constexpr std::string_view kID = "00112233445566778899aabbccddeef0";

// The media actor beside a real AI manager, both on files in `dir`.
class Harness {
 public:
  // Both services get their own store prefix and key file under the one folder, so neither reads
  // the other's document or key.
  explicit Harness(const fs::path& dir) : dir_(dir) {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "media"};
    options.key_file = (dir / "media.key").string();
    aimanager::Options ai;
    ai.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "aimanager"};
    ai.key_file = (dir / "aimanager.key").string();
    ai.aggregator_factory = [] {
      return std::make_shared<aimanager::testing::StandInAggregator>(std::make_shared<aimanager::testing::PushLog>());
    };
    wt::BootSetup setup;
    setup.services.push_back({"aimanager", [ai] { return std::make_shared<aimanager::Actor>(ai); }});
    setup.services.push_back({"media", [options] { return std::make_shared<Actor>(options); }, std::string(kID)});
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    service_ = booted_->Lookup(kServiceName);
    manager_ = booted_->Lookup(aimanager::kServiceName);
    EXPECT_TRUE(service_ != nullptr);
  }

  // The reply, or the error text without the handler's prefix.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin",
                     const std::shared_ptr<wendrel::actor::Ref>& to = nullptr) {
    // Without `to` the request goes to the media service; AddModelProvider passes the AI manager
    // instead. The role is the caller's claimed one, "admin" unless a test says otherwise.
    zb::Result<zs::Any> v = booted_->Call(to ? to : service_, call_id, payload, role, "tester");
    if (!v) return zb::Fail(v.error());
    return wt::As<T>(*v);
  }
  // Folds success into the text "ok", so that one comparison covers both a success and an exact
  // error.
  std::string Err(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    auto r = Call<zs::Any>(call_id, payload, role);
    return r ? "ok" : r.error().Text();
  }
  // Returns the new account's ID. On failure it records the error and returns an empty ID, and the
  // test goes on.
  std::string Create(std::string kind, std::string name, std::string provider, std::string key = "",
                     std::string base_url = "") {
    auto r = Call<domain::MediaAccountCreateResp>(
        kCallCreateAccount, domain::MediaAccountCreateReq{
                                .Kind = kind, .Name = name, .Provider = provider, .APIKey = key, .BaseURL = base_url});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Account.ID : std::string();
  }
  domain::MediaAccountListResp List(std::string kind) {
    auto r = Call<domain::MediaAccountListResp>(kCallListAccounts, domain::MediaAccountListReq{.Kind = kind});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::MediaAccountListResp{};
  }
  zb::Result<domain::MediaActiveAccountResp> Active(std::string kind) {
    return Call<domain::MediaActiveAccountResp>(kCallActiveAccount, domain::MediaActiveAccountReq{.Kind = kind});
  }
  void AddModelProvider(std::string name, std::string endpoint, std::string key) {
    domain::AIManagerProviderConfigureReq r{};
    r.Name = std::move(name);
    r.Kind = "openai";
    r.Endpoint = std::move(endpoint);
    r.AuthToken = std::move(key);
    // Goes to the AI manager, not the media service, so the provider is stored the way a real one
    // would be.
    auto done = Call<zs::Any>(aimanager::kCallProviderConfigure, r, "admin", manager_);
    ASSERT_TRUE(done) << done.error().Text();
  }
  fs::path Document() const { return dir_ / "media" / (std::string(kID) + ".json"); }

 private:
  fs::path dir_;
  std::unique_ptr<wt::BootedServices> booted_;
  std::shared_ptr<wendrel::actor::Ref> service_;
  std::shared_ptr<wendrel::actor::Ref> manager_;
};

TEST(MediaAccountsTest, KindsAreCheckedBeforeTheStore) {
  TempDir tmp;
  Harness h(tmp.path());
  // The empty kind must come back as "image" below, both in the stored account and when listing
  // with an empty kind.
  const std::string a = h.Create("", "Pictures", "qwen", "sk-1");
  // Three characters of prefix and eight hex digits make eleven.
  EXPECT_TRUE(a.starts_with("ma_") && a.size() == 11) << a;
  const auto images = h.List("");
  ASSERT_EQ(images.Items.size(), 1u);
  EXPECT_EQ(images.Items[0].Kind, "image");
  EXPECT_TRUE(images.Items[0].HasAPIKey);
  EXPECT_EQ(images.ActiveID, a);
  EXPECT_EQ(h.Err(kCallListAccounts, domain::MediaAccountListReq{.Kind = "Image"}),
            "media: unsupported account kind \"Image\"");
  const std::string no_accounts =
      "media: kind \"vision\" does not support accounts; configure a provider-model binding instead";
  EXPECT_EQ(h.Err(kCallCreateAccount, domain::MediaAccountCreateReq{.Kind = "vision", .Name = "n", .Provider = "p"}),
            no_accounts);
  // The ID belongs to a real account, yet the kind is refused first, before the store is searched
  // for it.
  EXPECT_EQ(h.Err(kCallActivateAccount, domain::MediaAccountActivateReq{.Kind = "vision", .ID = a}), no_accounts);
  // Two things are wrong with this request, the kind and the empty name. The answer shows that the
  // name is checked first.
  EXPECT_EQ(h.Err(kCallCreateAccount, domain::MediaAccountCreateReq{.Kind = "Bad", .Name = "", .Provider = "p"}),
            "media: name and provider are required");
  EXPECT_EQ(h.Err(kCallActivateAccount, domain::MediaAccountActivateReq{.Kind = "video", .ID = a}),
            "media: account " + zb::Quote(a) + " is not an video account");
}

TEST(MediaAccountsTest, KeysAreSealedAndNeverListed) {
  TempDir tmp;
  Harness h(tmp.path());
  const std::string a = h.Create("image", "P", "qwen", "sk-very-secret");
  // Looks at the file on disk, because no reply could show how the key is stored.
  std::stringstream doc;
  doc << std::ifstream(h.Document()).rdbuf();
  EXPECT_EQ(doc.str().find("sk-very-secret"), std::string::npos) << doc.str();
  // Shows that a sealed value is present. Without it, the check above would also pass if the key
  // had not been written at all.
  EXPECT_NE(doc.str().find("enc:v1:"), std::string::npos);
  // Names the account and nothing else, so every field of the request that could change it is
  // empty.
  auto updated = h.Call<domain::MediaAccountUpdateResp>(kCallUpdateAccount, domain::MediaAccountUpdateReq{.ID = a});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_TRUE(updated->Account.HasAPIKey);  // an empty key does not clear it
  // The internal call must still give the key in clear, which shows that sealing can be undone and
  // that the empty update kept the key.
  auto active = h.Active("image");
  ASSERT_TRUE(active) << active.error().Text();
  EXPECT_EQ(active->Account.APIKey, "sk-very-secret");
}

// Accounts that cannot be read keep the service up failed: its calls (a
// change included) answer the cause naming the file, and neither the change
// nor the stop writes over it.
TEST(MediaAccountsTest, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  TempDir tmp;
  const std::string file = (fs::path(tmp.path()) / "media" / (std::string(kID) + ".json")).string();
  // Runs the body for each way the document can be unreadable, with a new Harness every time,
  // since the document is first read when the service starts.
  persist::document::testing::ForEachUnreadable(kServiceName, file, [&](const std::string& cause) {
    Harness h(tmp.path());
    persist::document::testing::ExpectCause(
        h.Err(kCallCreateAccount, domain::MediaAccountCreateReq{.Kind = "image", .Name = "A", .Provider = "openai"}),
        cause, "create");
    persist::document::testing::ExpectCause(h.Err(kCallListAccounts, domain::MediaAccountListReq{.Kind = "image"}),
                                            cause, "list");
  });
}

TEST(MediaAccountsTest, AccountChangesNeedAnAdministrator) {
  TempDir tmp;
  Harness h(tmp.path());
  const std::string refused =
      h.Err(kCallCreateAccount, domain::MediaAccountCreateReq{.Kind = "image", .Name = "n", .Provider = "p"}, "user");
  EXPECT_NE(refused, "ok");
  // Listed as an administrator, so an empty list means that nothing was stored, not that the
  // listing was refused.
  EXPECT_TRUE(h.List("image").Items.empty());
}

TEST(MediaAccountsTest, DeletingTheActiveAccountActivatesTheFirstRemaining) {
  TempDir tmp;
  Harness h(tmp.path());
  const std::string a = h.Create("image", "A", "qwen", "k");
  const std::string b = h.Create("image", "B", "qwen", "k");
  const std::string c = h.Create("image", "C", "qwen", "k");
  // Accounts B and C did not take over from A: only the first account of a kind becomes active by
  // itself.
  EXPECT_EQ(h.List("image").ActiveID, a);
  ASSERT_EQ(h.Err(kCallDeleteAccount, domain::MediaAccountDeleteReq{.ID = a}), "ok");
  EXPECT_EQ(h.List("image").ActiveID, b);
  ASSERT_EQ(h.Err(kCallDeleteAccount, domain::MediaAccountDeleteReq{.ID = b}), "ok");
  // The last account goes, leaving no successor, so the active ID below must be empty and not
  // still name C.
  ASSERT_EQ(h.Err(kCallDeleteAccount, domain::MediaAccountDeleteReq{.ID = c}), "ok");
  EXPECT_EQ(h.List("image").ActiveID, "");
  auto none = h.Active("image");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "media: no active image account configured");
  // Deleting the same account twice is an error, not a silent success.
  EXPECT_EQ(h.Err(kCallDeleteAccount, domain::MediaAccountDeleteReq{.ID = c}),
            "media: account " + zb::Quote(c) + " not found");
}

TEST(MediaBindingsTest, BindingAndActivationTakeTheKindFromEachOther) {
  TempDir tmp;
  Harness h(tmp.path());
  const std::string a = h.Create("image", "A", "qwen", "k");
  // A is active at this point, so the binding has something to displace.
  auto set = h.Call<domain::MediaProviderModelSetResp>(
      kCallProviderModelSet,
      domain::MediaProviderModelSetReq{.Kind = "image", .Provider = "openai", .Model = "gpt-image-2"});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->Kind, "image");
  EXPECT_EQ(set->Provider, "openai");
  auto list = h.List("image");
  EXPECT_EQ(list.ActiveID, "");
  EXPECT_EQ(list.BoundProvider, "openai");
  // The account has lost the kind but is still in the list, ready to be activated again further
  // down.
  EXPECT_EQ(list.Items.size(), 1u);
  auto bound = h.Active("image");
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->BoundModel, "gpt-image-2");
  // A binding is answered without an account, so the account part of the reply is empty.
  EXPECT_EQ(bound->Account.ID, "");
  ASSERT_EQ(h.Err(kCallActivateAccount, domain::MediaAccountActivateReq{.Kind = "image", .ID = a}), "ok");
  list = h.List("image");
  EXPECT_EQ(list.ActiveID, a);
  EXPECT_EQ(list.BoundProvider, "");
  // The first video account replaces a video binding; a second leaves it.
  ASSERT_EQ(
      h.Err(kCallProviderModelSet, domain::MediaProviderModelSetReq{.Kind = "video", .Provider = "p", .Model = "m"}),
      "ok");
  // V1 finds no active video account and takes the kind from the binding. V2 finds V1 active, so
  // V1 must still be the active one below.
  const std::string v1 = h.Create("video", "V1", "ark", "k");
  const std::string v2 = h.Create("video", "V2", "ark", "k");
  list = h.List("video");
  EXPECT_EQ(list.ActiveID, v1);
  EXPECT_EQ(list.BoundProvider, "");
  EXPECT_NE(v1, v2);
}

TEST(MediaBindingsTest, BindingRequestsAreChecked) {
  TempDir tmp;
  Harness h(tmp.path());
  struct Case {
    domain::MediaProviderModelSetReq req;
    std::string want;
  };
  // Each request breaks one rule and is otherwise acceptable, so the text shows which check
  // refused it.
  const Case cases[] = {
      {{.Kind = "image", .Provider = "p"}, "media: provider and model must be set together"},
      {{.Kind = "image", .Aggregator = "pool"}, "media: aggregator binding is only supported for kind \"vision\""},
      {{.Kind = "vision", .Provider = "p", .Model = "m", .Aggregator = "pool"},
       "media: aggregator and provider-model bindings are mutually exclusive"},
      {{.Kind = "sound"}, "media: unsupported account kind \"sound\""},
  };
  for (const Case& c : cases) EXPECT_EQ(h.Err(kCallProviderModelSet, c.req), c.want);
}

TEST(MediaBindingsTest, VisionAnswersBindingOrAggregatorShape) {
  TempDir tmp;
  Harness h(tmp.path());
  auto none = h.Active("vision");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "media: no active vision account configured");
  ASSERT_EQ(h.Err(kCallProviderModelSet, domain::MediaProviderModelSetReq{.Kind = "vision", .Aggregator = "pool-1"}),
            "ok");
  // The aggregator's ID comes back by itself, with no provider or model, and the listing shows the
  // same.
  auto pooled = h.Active("vision");
  ASSERT_TRUE(pooled) << pooled.error().Text();
  EXPECT_EQ(pooled->BoundAggregator, "pool-1");
  EXPECT_EQ(pooled->BoundProvider, "");
  EXPECT_EQ(h.List("vision").BoundAggregator, "pool-1");
  // Setting a binding must drop the aggregator, without a separate request to clear it.
  ASSERT_EQ(h.Err(kCallProviderModelSet,
                  domain::MediaProviderModelSetReq{.Kind = "vision", .Provider = "glm", .Model = "glm-4v"}),
            "ok");
  auto bound = h.Active("vision");
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->BoundProvider, "glm");
  EXPECT_EQ(bound->BoundAggregator, "");
  // Neither provider, model nor aggregator is named, which clears the kind; vision then has
  // nothing to serve it.
  ASSERT_EQ(h.Err(kCallProviderModelSet, domain::MediaProviderModelSetReq{.Kind = "vision"}), "ok");
  EXPECT_FALSE(h.Active("vision"));
}

TEST(MediaBorrowedKeyTest, AnAccountWithoutKeyBorrowsFromTheMatchingProvider) {
  TempDir tmp;
  Harness h(tmp.path());
  // Three providers test the search. "other" has a different host, "keyless" has the right host
  // but no key to lend, and "lender" has both.
  h.AddModelProvider("other", "https://api.example.org/v1", "sk-other");
  h.AddModelProvider("keyless", "https://media.example.com:9443/v1", "");
  h.AddModelProvider("lender", "https://media.example.com/v1", "sk-lent");
  // The base URL has no scheme and a port that no provider uses. Both must be dealt with before
  // "media.example.com" can match. The provider name alone would point to "api.openai.com", which
  // none of the three has.
  h.Create("image", "Mine", "openai_custom", "", "media.example.com:8443/v1");
  auto active = h.Active("image");
  ASSERT_TRUE(active) << active.error().Text();
  EXPECT_EQ(active->Account.APIKey, "sk-lent");
  // The borrowed key is not stored.
  auto list = h.List("image");
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_FALSE(list.Items[0].HasAPIKey);
}

TEST(MediaBorrowedKeyTest, ProviderWithoutMappingFails) {
  TempDir tmp;
  Harness h(tmp.path());
  // Made without a key or a base URL, so only the provider name is left to find a domain, and
  // "qwen" has none in the table.
  h.Create("image", "Qwen", "qwen");
  auto active = h.Active("image");
  ASSERT_FALSE(active);
  // The full text is compared to show that the outer message names the account and still ends with
  // the inner cause.
  EXPECT_EQ(active.error().Text(),
            "media: active image account \"Qwen\" has no API key and aimanager fallback failed: no LLM provider "
            "mapping for media provider \"qwen\"");
}

}  // namespace
}  // namespace quillnest::media
