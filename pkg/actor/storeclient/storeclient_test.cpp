// The store client against a loopback stand-in of the plug-in store that
// signs and encrypts its packages like the real one, with stand-ins of the
// app manager's local install and of the cloud account, and against the
// real app manager where what it decides is under test.
#include "pkg/actor/storeclient/storeclient.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/appmanager/packages/writer.h"
#include "pkg/actor/appmanager/testing/neighbour.h"
#include "pkg/actor/storeclient/package.h"
#include "pkg/archive/zip.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/appmanager_install.h"
#include "pkg/domain/gen/cloudaccount.h"
#include "pkg/util/testing/http_server.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/options.h"
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::storeclient {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace wt = wendrel::app::testing;
namespace ut = quillnest::util::testing;
namespace fs = std::filesystem;

// The id is fixed so that a second harness over the same folder finds the same settings document,
// and so that the unreadable-document test can name that file. Harness dereferences the parsed id
// unchecked, so the text must stay parseable.
constexpr std::string_view kID = "5704ec11e0000000000000000000000a";

// The loop variable is unsigned because a plain char may be signed: a byte such as 0xAB would then
// shift to a negative index. As written, 0xAB gives kHex[10] and kHex[11], so "ab", always lower
// case and two digits per byte.
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // Every started group of three bytes becomes four characters, padding included. The 32-byte
  // content key needs 4 * ((32 + 2) / 3) = 4 * 11 = 44.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a terminating zero after the text. It lands on the string's own
  // terminator, so the buffer needs no extra byte; the returned length leaves that zero out.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The store's signing side: a fresh Ed25519 key per test.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    // Keygen allocates the key itself because key_ starts out null, and the destructor releases
    // it.
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  // Returns the raw 32-byte public key as 64 hex digits, the form the ProductionPubKey setting
  // takes. Configure passes it on, so the client trusts exactly the key that SignHex signs with.
  std::string PublicHex() const {
    std::string pub(32, '\0');
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(pub.data()), &len);
    return Hex(pub);
  }
  // The signature does not cover the artifact's bytes directly: the message is kSigningContext
  // followed by the artifact's SHA-256 in hex. The client has to rebuild the same message, so a
  // change to the context or to the digest's spelling makes every download fail. The result is 64
  // bytes, or 128 hex digits.
  std::string SignHex(std::string_view artifact) const {
    const std::string msg = std::string(kSigningContext) + Sha256Hex(artifact);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest argument stays null, and the message has to be
    // signed in one EVP_DigestSign call rather than fed in by updates.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return Hex(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// nonce || AES-256-GCM(package) || tag.
std::string Encrypt(std::string_view key, std::string_view package) {
  // A fresh random nonce goes in front of the ciphertext, so encrypting the same package twice
  // gives different artifacts. The default 16-byte package becomes 12 + 16 + 16 = 44 bytes. The
  // key must hold 32 bytes, since OpenSSL reads that many from the pointer without knowing the
  // string's length.
  std::string nonce(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // GCM works as a stream cipher: the ciphertext is as long as the package and needs no room for
  // padding.
  std::string out(package.size(), '\0');
  int len = 0, tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(package.data()), static_cast<int>(package.size()));
  // Finalizing adds no bytes in GCM, but it completes the tag, which can be read only afterwards.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  std::string tag(16, '\0');
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return nonce + out + tag;
}

// The store stand-in: one plug-in "notes" with two versions, its package
// signed and encrypted as the test's switches say.
struct FakeStore {
  // Only a reference to the signer is kept, so the signer must outlive the store; the fixture
  // declares it first for that reason.
  explicit FakeStore(const Signer& s) : signer(s) {}
  const Signer& signer;
  std::mutex mu;
  std::string package = "PK-package-bytes";  // guarded by mu
  std::string key = std::string(32, 'k');    // guarded by mu
  bool flip_ciphertext = false;              // guarded by mu: after signing
  bool send_payload_digest = true;           // guarded by mu
  int index_status = 200;                    // guarded by mu
  std::string index_body;                    // guarded by mu: empty: the usual index

  // Call with mu held, as Answer does, because it reads the package. The digest is computed anew
  // for each request and so follows a changed package, while a client that still caches an older
  // index does not see it. Version 2.0.0 is newer but speaks protocol 1, and the community entry
  // asks for SDK 9.0.0: both are there to be judged incompatible.
  std::string Index() {
    const std::string digest = Sha256Hex(package);
    return R"({"generated_at":"g1","store":[{"id":"p1","slug":"notes","display_name":"Notes","channel":"production",)"
           R"("versions":[{"version":"1.0.0","sdk_version":"0.3.0","protocol_version":2,"created_at":"2026-01-01",)"
           R"("payload_sha256":")" +
           digest +
           R"("},)"
           R"({"version":"2.0.0","sdk_version":"0.3.0","protocol_version":1,"created_at":"2026-06-01"}]}],)"
           R"("community":[{"id":"c1","slug":"tool","sdk_version":"9.0.0","protocol_version":2,)"
           R"("manifest":{"id":"tool","name":"Tool","permissions":["net"]}}]})";
  }

  ut::Reply Answer(const ut::Received& r) {
    // One lock covers the whole answer, so a request sees the switches, the key and the package in
    // one consistent state while the test changes them from its own thread.
    std::lock_guard lk(mu);
    if (r.target == "/store/index") {
      // The error body is 500 characters long on purpose: it exceeds what the client quotes, so
      // the truncation shows in the error text.
      if (index_status != 200) return ut::Reply{.status = index_status, .body = std::string(500, 'e')};
      return ut::Reply{.status = 200, .body = index_body.empty() ? Index() : index_body};
    }
    // Only version 1.0.0 can be downloaded. A client that picked the incompatible 2.0.0 would get
    // the 404 at the end.
    if (r.target == "/store/plugins/notes/download?version=1.0.0") {
      std::string artifact = Encrypt(key, package);
      const std::string sig = signer.SignHex(flip_ciphertext ? std::string() : artifact);
      std::string signed_artifact = artifact;
      if (flip_ciphertext) {
        // Byte 20 lies behind the 12-byte nonce, so this flips one bit in the ninth ciphertext
        // byte. The signature and the ciphertext digest sent below are made over the flipped bytes
        // and therefore match; only the GCM tag can expose the change.
        signed_artifact[20] = static_cast<char>(signed_artifact[20] ^ 1);
      }
      ut::Reply reply{.status = 200, .body = signed_artifact};
      reply.headers = {{"X-Signature", flip_ciphertext ? signer.SignHex(signed_artifact) : sig},
                       {"X-Content-Key", Base64(key)},
                       {"X-Ciphertext-Sha256", Sha256Hex(signed_artifact)}};
      // With this header left out, the index still carries the payload digest, so a refusal shows
      // that the client insists on the download's own digest as well.
      if (send_payload_digest) reply.headers.emplace_back("X-Payload-Sha256", Sha256Hex(package));
      return reply;
    }
    return ut::Reply{.status = 404, .body = "not found"};
  }
};

struct Seen {
  std::mutex mu;
  std::vector<std::string> packages;    // guarded by mu
  std::vector<std::string> registered;  // guarded by mu
};

// An app registry that notes each package installed and each app
// registered, and answers that the app runs.
wa::ActorPtr AppManagerStandIn(std::shared_ptr<Seen> seen) {
  auto apps = std::make_shared<wt::ScriptedActor>("appmanager", std::make_shared<wt::Journal>());
  // The calls are registered before the domain is exposed, so whoever finds the service can
  // already call them.
  apps->on_start = [seen](const wa::ContextPtr& c) -> zb::Status {
    wt::MustRegister(c, "appmanager.install_local",
                     [seen](const wa::PureContextPtr&, domain::AppManagerInstallLocalReq req) {
                       std::lock_guard lk(seen->mu);
                       seen->packages.push_back(req.PackageData.str());
                       domain::AppManagerInstallLocalResp resp;
                       // The id differs from the slug "notes" on purpose: a test that sees
                       // "notes-app" knows that the client passed on the app manager's answer
                       // instead of echoing the request.
                       resp.Status.ID = "notes-app";
                       resp.Status.State = "running";
                       return resp;
                     });
    wt::MustRegister(c, "appmanager.register", [seen](const wa::PureContextPtr&, domain::AppManagerRegisterReq req) {
      std::lock_guard lk(seen->mu);
      seen->registered.push_back(req.Manifest.ID + ":" + req.EntryModule + ":" + req.Origin);
      domain::AppStatus st;
      st.ID = req.Manifest.ID;
      st.State = "running";
      return st;
    });
    return c->RegisterDomain("appmanager").Expose();
  };
  return apps;
}

// A cloud account that hands out one session token.
wa::ActorPtr CloudAccountStandIn() {
  auto cloud = std::make_shared<wt::ScriptedActor>("cloudaccount", std::make_shared<wt::Journal>());
  cloud->on_start = [](const wa::ContextPtr& c) -> zb::Status {
    wt::MustRegister(c, "cloudaccount.session_token",
                     [](const wa::PureContextPtr&, domain::CloudAccountSessionTokenReq) {
                       // If the client lent this token to the store, the download would carry it
                       // in its Authorization header, which the token tests read back from the
                       // recorded requests.
                       return domain::CloudAccountSessionTokenResp{"cloud-token", ""};
                     });
    return c->RegisterDomain("cloudaccount").Expose();
  };
  return cloud;
}

// Makes the app manager the client installs through; empty: the stand-in.
using AppsMaker = std::function<wa::ActorPtr()>;

// Boots an app manager, a cloud account and the store client under test, and calls the client as a
// service the way another program part would. Its files live under the given folder, so a later
// harness over the same folder starts from the settings the earlier one stored. Time moves only
// when the test advances the shared fake clock.
class Harness {
 public:
  Harness(const fs::path& dir, std::shared_ptr<wc::testing::FakeClock> clock, std::shared_ptr<Seen> seen,
          std::string cloud_api_url = "", std::string source_archive_base = "",
          std::shared_ptr<NativeBuilder> native_build = nullptr, AppsMaker apps = nullptr)
      : clock_(std::move(clock)) {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "storeclient"};
    options.key_file = (dir / "storeclient.key").string();
    options.host_version = "0.5.1";
    options.cloud_api_url = std::move(cloud_api_url);
    options.source_archive_base = std::move(source_archive_base);
    options.native_build = std::move(native_build);
    wt::BootSetup setup;
    if (apps) {
      setup.services.push_back({"appmanager", apps, std::string(appmanager::neighbour::kRegistryID), true});
    } else {
      setup.services.push_back({"appmanager", [seen] { return AppManagerStandIn(seen); }});
    }
    setup.services.push_back({"cloudaccount", [] { return CloudAccountStandIn(); }});
    // As the program starts it: a system service with a planner.
    setup.then = [options](const wa::ContextPtr& root) -> zb::Status {
      // The options are captured by value at both levels, so the factory does not depend on this
      // constructor's locals when it makes the actor. The fixed id decides the name of the
      // settings document.
      wa::Props props([options] { return std::make_shared<Actor>(options); });
      auto made = root->Spawn(props.WithID(*wendrel::id::Parse(kID)).WithPlanner().WithRole("system"), "storeclient");
      if (!made) return zb::Fail(made.error());
      return {};
    };
    setup.options.push_back(wendrel::app::WithClock(clock_));
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    // The client is spawned by setup.then during the boot, so the lookup has to come after it.
    // EXPECT is used because gtest's fatal assertions return from the function, which a
    // constructor does not allow.
    service_ = booted_->Lookup(kServiceName);
    EXPECT_TRUE(service_ != nullptr);
  }
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload) {
    // Calls run as the admin "alice" unless a test goes through InstallAs. A failure is handed
    // back unchanged, so tests can compare the client's exact error text.
    zb::Result<zs::Any> v = booted_->Call(service_, call_id, payload, "admin", "alice");
    if (!v) return zb::Fail(v.error());
    return wt::As<T>(*v);
  }
  zb::Result<domain::StoreClientConfigSetResp> Set(domain::StoreClientConfigSetReq req) {
    return Call<domain::StoreClientConfigSetResp>(kCallConfigSet, req);
  }
  zb::Result<domain::StoreIndexResp> Index() {
    return Call<domain::StoreIndexResp>(kCallIndex, domain::StoreIndexReq{});
  }
  zb::Result<domain::StoreInstallResp> Install(std::string kind, std::string slug, std::string version = "") {
    // An empty version leaves the choice to the client. The signer confirmations stay empty here;
    // a test that needs them builds the request itself and uses InstallAs.
    return Call<domain::StoreInstallResp>(kCallInstall, domain::StoreInstallReq{kind, slug, version});
  }
  zb::Result<domain::StoreInstallResp> InstallAs(std::string role, domain::StoreInstallReq req) {
    // Only the role varies and the caller stays "alice", so a different outcome can be put down to
    // the role alone.
    zb::Result<zs::Any> v = booted_->Call(service_, kCallInstall, req, role, "alice");
    if (!v) return zb::Fail(v.error());
    return wt::As<domain::StoreInstallResp>(*v);
  }
  // The app's status as the app manager reports it.
  domain::AppStatus App(const std::string& id) {
    zb::Result<zs::Any> v = booted_->Call(booted_->Lookup(appmanager::kServiceName), appmanager::kCallGet,
                                          domain::AppManagerGetReq{.ID = id}, "admin");
    // The streamed error text is evaluated only when the check fails, so a successful result is
    // never asked for its error. After a failure the test goes on with an empty status, and its
    // next comparisons fail as well.
    EXPECT_TRUE(v) << v.error().Text();
    return v ? wt::As<domain::AppManagerGetResp>(*v).Status : domain::AppStatus{};
  }

 private:
  std::shared_ptr<wc::testing::FakeClock> clock_;
  std::unique_ptr<wt::BootedServices> booted_;
  wa::RefPtr service_;
};

class StoreClientTest : public ::testing::Test {
 protected:
  StoreClientTest() : store_(signer_), server_([this](const ut::Received& r) { return store_.Answer(r); }) {}
  // Points the client at the stand-in, trusting the test key.
  void Configure(Harness& h, std::string token = "") {
    // The channel and the key go in together because the production channel is refused without a
    // key. An ASSERT here ends only this helper, not the calling test. The default empty token
    // leaves the client with none configured.
    auto set = h.Set({.BaseURL = server_.URL(),
                      .Channel = "production",
                      .ProductionPubKey = signer_.PublicHex(),
                      .AuthToken = std::move(token)});
    ASSERT_TRUE(set) << set.error().Text();
  }
  // The order matters: store_ refers to signer_, and the server's handler calls into store_.
  // Members are destroyed in reverse, so the server goes before the store it answers from, and the
  // store before its signer.
  Signer signer_;
  FakeStore store_;
  ut::HttpServer server_;
  persist::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Walks one cache through its life: fetched at 0 s, reused at 10 s, and refreshed without success
// at 70 s. An outage falls back to the old index, while an answer that cannot be decoded is an
// error even though that index is still held.
TEST_F(StoreClientTest, IndexIsCachedAndKeptThroughAnOutage) {
  Harness h(dir_, clock_, seen_);
  Configure(h);
  auto first = h.Index();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->FromCache);
  ASSERT_EQ(first->Store.size(), 1u);
  ASSERT_EQ(first->Store[0].Versions.size(), 2u);
  EXPECT_TRUE(first->Store[0].Versions[0].Compatible);
  EXPECT_EQ(first->Store[0].Versions[1].IncompatibleReason, "requires protocol_version 1 (host speaks 2 only)");
  ASSERT_EQ(first->Community.size(), 1u);
  EXPECT_EQ(first->Community[0].IncompatibleReason, "SdkVersion 9.0.0 requires host SDK major 9 (host has 0.3.1)");
  EXPECT_EQ(first->Community[0].Permissions, std::vector<std::string>{"net"});

  clock_->Advance(std::chrono::seconds(10));
  auto second = h.Index();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->FromCache);
  // An equal fetch time shows that this is the first copy and not a second fetch.
  EXPECT_EQ(second->FetchedAt, first->FetchedAt);

  {
    std::lock_guard lk(store_.mu);
    store_.index_status = 503;
  }
  // 10 s + 60 s puts the entry at 70 s, past the 60 s limit, so the client must ask the store
  // again and meets the 503.
  clock_->Advance(std::chrono::seconds(60));
  auto stale = h.Index();
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_TRUE(stale->FromCache);
  EXPECT_EQ(stale->FetchedAt, first->FetchedAt);

  {
    std::lock_guard lk(store_.mu);
    store_.index_status = 200;
    store_.index_body = "<html>";
  }
  // The clock has not moved since the stale answer, yet the store is asked again: serving the old
  // copy did not renew its age.
  auto bad = h.Index();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("storeclient: decode /store/index: ")) << bad.error().Text();
}

TEST_F(StoreClientTest, IndexErrorQuotesPathAndSnippet) {
  {
    std::lock_guard lk(store_.mu);
    // The failure is set before the first read, so there is no cached index to fall back on and
    // the error reaches the caller.
    store_.index_status = 404;
  }
  Harness h(dir_, clock_, seen_);
  Configure(h);
  auto r = h.Index();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "storeclient: fetch /store/index: GET /store/index: status 404: " +
                                  std::string(200, 'e') + "...(truncated)");
}

TEST_F(StoreClientTest, SettingsAreCheckedWholeAndNeverShowSecrets) {
  Harness h(dir_, clock_, seen_);
  // The address is acceptable text while the channel is not, so this checks two things: the
  // channel is compared with its case, and the address given beside it is not kept. The default
  // address read back below proves the second.
  auto capital = h.Set({.BaseURL = "http://elsewhere", .Channel = "Production"});
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().Text(), "storeclient: Channel must be dev|production, got \"Production\"");
  auto no_key = h.Set({.Channel = "production"});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Text(), "storeclient: production channel requires ProductionPubKey (hex Ed25519)");
  // 62 hex digits decode to 31 bytes, one short of an Ed25519 key. No channel is given, so the key
  // is checked even when the update does not ask for production.
  auto short_key = h.Set({.ProductionPubKey = std::string(62, 'a')});
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Text(), "storeclient: public key must be 32 bytes, got 31");
  auto got = h.Call<domain::StoreClientConfigGetResp>(kCallConfigGet, domain::StoreClientConfigGetReq{});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Config.BaseURL, kDefaultBaseURL);
  EXPECT_EQ(got->Config.Channel, "dev");
  Configure(h, "secret-token");
  got = h.Call<domain::StoreClientConfigGetResp>(kCallConfigGet, domain::StoreClientConfigGetReq{});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Config.HasAuthToken);
  EXPECT_TRUE(got->Config.HasProductionPubKey);
  // The whole answer is searched as JSON, so the token would be caught in whichever field it
  // turned up.
  EXPECT_EQ(zarvo::transport::MarshalJSON(*got)->find("secret-token"), std::string::npos);
}

// Settings that cannot be read keep the client up failed: its calls (a
// change included) answer the cause naming the file, and neither the change
// nor the stop writes over it.
TEST_F(StoreClientTest, AnUnreadableDocumentFailsTheClientAndIsNeverWrittenOver) {
  // The path combines the data folder, the prefix set by Harness and the fixed actor id. If one of
  // them changes, this name has to follow, or the test would damage a file the client never opens.
  const fs::path doc = dir_ / "storeclient" / (std::string(kID) + ".json");
  persist::document::testing::ForEachUnreadable(kServiceName, doc.string(), [&](const std::string& cause) {
    // The harness lives inside the callback: it loads the damaged document on start and is stopped
    // before the callback returns, so a write on stop would have happened by then.
    Harness h(dir_, clock_, seen_);
    auto set = h.Set({.Channel = "dev"});
    ASSERT_FALSE(set);
    persist::document::testing::ExpectCause(set.error().Text(), cause, "config_set");
    auto got = h.Call<domain::StoreClientConfigGetResp>(kCallConfigGet, domain::StoreClientConfigGetReq{});
    ASSERT_FALSE(got);
    persist::document::testing::ExpectCause(got.error().Text(), cause, "config_get");
  });
}

TEST_F(StoreClientTest, StoreInstallProvesThePackageBeforeHandingItOver) {
  Harness h(dir_, clock_, seen_);
  Configure(h);
  auto capital = h.Install("Store", "notes");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().Text(), "storeclient.install: Kind must be \"store\" or \"community\", got \"Store\"");
  // No version is named. The newer 2.0.0 is incompatible, so 1.0.0 is the one to install.
  auto ok = h.Install("store", "notes");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->AppID, "notes-app");
  EXPECT_EQ(ok->Version, "1.0.0");
  EXPECT_EQ(ok->State, "running");
  EXPECT_EQ(ok->Origin, "store:production");
  {
    std::lock_guard lk(seen_->mu);
    // These are the plain package bytes, so the app manager received the decrypted payload and not
    // the artifact.
    EXPECT_EQ(seen_->packages, std::vector<std::string>{"PK-package-bytes"});
  }
  // Neither a configured token nor a lent one: the download goes bare.
  for (const ut::Received& r : server_.Requests()) EXPECT_EQ(r.Header("Authorization"), "") << r.target;
}

TEST_F(StoreClientTest, TamperedOrUndigestedPackagesAreRefused) {
  Harness h(dir_, clock_, seen_);
  Configure(h);
  {
    std::lock_guard lk(store_.mu);
    store_.flip_ciphertext = true;
  }
  auto flipped = h.Install("store", "notes");
  ASSERT_FALSE(flipped);
  // This is the decryption's own error: the signature and the ciphertext digest were made over the
  // flipped bytes, so the checks before it passed.
  EXPECT_TRUE(flipped.error().Text().starts_with("storeclient: decrypt payload (wrong key or tampered ciphertext): "))
      << flipped.error().Text();
  {
    std::lock_guard lk(store_.mu);
    store_.flip_ciphertext = false;
    store_.send_payload_digest = false;
  }
  auto undigested = h.Install("store", "notes");
  ASSERT_FALSE(undigested);
  EXPECT_EQ(undigested.error().Text(), "storeclient: payload sha256 mismatch after decrypt");
  std::lock_guard lk(seen_->mu);
  // Neither attempt reached the app manager, so a refusal comes before the handover and not after
  // it.
  EXPECT_TRUE(seen_->packages.empty());
}

TEST_F(StoreClientTest, TokensGoOnlyWhereTheyBelong) {
  {
    // The cloud's token is not lent to a plain-HTTP store, even one on the
    // cloud API's own host.
    Harness h(dir_, clock_, seen_, "http://127.0.0.1:1");
    Configure(h);
    ASSERT_TRUE(h.Install("store", "notes"));
  }
  {
    // The first harness is gone by now, so two clients never share the folder at once. Configure
    // then replaces the settings it left behind.
    Harness h(dir_, clock_, seen_);
    Configure(h, "configured-token");
    ASSERT_TRUE(h.Install("store", "notes"));
  }
  std::vector<std::string> auth;
  for (const ut::Received& r : server_.Requests()) {
    // The server's record spans both harnesses in order, and index reads are left out. One
    // download each remains: the first bare, the second with the configured token, which is sent
    // to this plain-HTTP store because the user set it for that store.
    if (r.target.find("/download") != std::string::npos) auth.push_back(r.Header("Authorization"));
  }
  EXPECT_EQ(auth, (std::vector<std::string>{"", "Bearer configured-token"}));
}

// A gzip tar of files under one top folder.
std::string SourceTarball(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // libarchive hands over the compressed bytes in pieces, with `out` as the user pointer.
        // Returning the full count reports the piece as written; a smaller one would mean a
        // partial write.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, body] : files) {
    struct archive_entry* e = archive_entry_new();
    // Each name is put under one top folder, as in a source host's archive: "main.zarvo" becomes
    // "repo-abc/main.zarvo". The client has to look for the manifest below that folder.
    archive_entry_set_pathname(e, ("repo-abc/" + name).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size belongs in the header, so it must be set before the header is written; data beyond
    // it would not be stored.
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  // Closing flushes the remaining compressed data and the gzip trailer into `out`, which is
  // incomplete until then.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST_F(StoreClientTest, CommunityInstallUsesTheSourceHostWhenTheMirrorLies) {
  const std::string commit(40, 'c');
  const std::string good = SourceTarball({{"app.manifest.json", R"({"Id":"tool","Name":"Tool","Version":"1.2.0",)"
                                                                R"("Runtime":"zarvo","ProtocolVersion":2})"},
                                          {"main.zarvo", "fn main() {}"}});
  // The index will keep saying protocol 2 for this archive while its manifest says 1, so the
  // refusal has to come from the manifest inside the archive.
  const std::string old_protocol = SourceTarball({{"app.manifest.json", R"({"Id":"tool","Name":"Tool","Version":"1",)"
                                                                        R"("Runtime":"zarvo","ProtocolVersion":1})"}});
  std::mutex mu;
  std::string served = good;  // guarded by mu
  ut::HttpServer source([&](const ut::Received& r) {
    std::lock_guard lk(mu);
    if (r.target == "/acme/tool/tar.gz/" + commit) return ut::Reply{.status = 200, .body = served};
    return ut::Reply{.status = 404, .body = "nope"};
  });
  auto index_with = [&](const std::string& digest) {
    return R"({"generated_at":"g","store":[],"community":[{"id":"c1","slug":"tool","repo_url":"https://github.com/acme/tool",)"
           R"("commit_sha":")" +
           commit + R"(","sdk_version":"0.3.0","protocol_version":2,"tarball_sha256":")" + digest +
           R"(","mirror_url":"/mirror/tool.tgz","manifest":{"id":"tool"}}]})";
  };
  {
    std::lock_guard lk(store_.mu);
    store_.index_body = index_with(Sha256Hex(good));  // the store's mirror path answers 404
  }
  Harness h(dir_, clock_, seen_, "", source.URL());
  Configure(h);
  auto versioned = h.Install("community", "tool", "1.0.0");
  ASSERT_FALSE(versioned);
  EXPECT_EQ(versioned.error().Text(),
            "storeclient.install: community installs are commit-pinned; Version is not selectable");
  EXPECT_TRUE(server_.Requests().empty());  // refused before the index was read

  auto ok = h.Install("community", "tool");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->AppID, "tool");
  EXPECT_EQ(ok->Version, "1.2.0");
  EXPECT_EQ(ok->Origin, "community");
  {
    std::lock_guard lk(seen_->mu);
    EXPECT_EQ(seen_->registered, std::vector<std::string>{"tool:main.zarvo:user"});
  }

  {
    std::lock_guard lk(store_.mu);
    // The digest is updated along with the served archive. With the old one the install would stop
    // at the digest mismatch and never reach the manifest check.
    store_.index_body = index_with(Sha256Hex(old_protocol));
  }
  {
    std::lock_guard lk(mu);
    served = old_protocol;
  }
  ASSERT_TRUE(h.Set({}));  // empties the cache
  auto refused = h.Install("community", "tool");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "storeclient: manifest protocol_version 1 != host 2");
}

TEST_F(StoreClientTest, NativeCommunityBuildIsPackagedAsUnsignedCommunityCode) {
  const std::string commit(40, 'd');
  const std::string tarball = SourceTarball({{"app.manifest.json", R"({"Id":"fast","Name":"Fast","Version":"0.1.0",)"
                                                                   R"("Runtime":"native","ProtocolVersion":2})"},
                                             {"main.go", "package main"}});
  ut::HttpServer source([&](const ut::Received& r) {
    if (r.target == "/acme/fast/tar.gz/" + commit) return ut::Reply{.status = 200, .body = tarball};
    return ut::Reply{.status = 404, .body = "nope"};
  });
  {
    std::lock_guard lk(store_.mu);
    // This entry names no SDK version, mirror or manifest, so the archive comes straight from the
    // source host and the app's identity from the manifest inside it.
    store_.index_body =
        R"({"store":[],"community":[{"slug":"fast","repo_url":"https://github.com/acme/fast","commit_sha":")" + commit +
        R"(","protocol_version":2,"tarball_sha256":")" + Sha256Hex(tarball) + R"("}]})";
  }
  // Writes a stand-in binary and notes where the sources were.
  struct Builder final : NativeBuilder {
    domain::NativeBuildResult Build(const std::string&, const std::string& root, const std::string& out_dir,
                                    const domain::AppManifest&) override {
      fs::create_directories(out_dir);
      const std::string artifact = (fs::path(out_dir) / "plugin-fast").string();
      // The temporary stream is closed at the end of the statement, so the binary is complete on
      // disk before the result names it.
      std::ofstream(artifact) << "ELF-binary";
      built_in = root;
      return domain::NativeBuildResult{true, artifact, "", ""};
    }
    std::string built_in;
  };
  auto builder = std::make_shared<Builder>();
  const std::string& built_in = builder->built_in;
  Harness h(dir_, clock_, seen_, "", source.URL(), builder);
  Configure(h);
  auto ok = h.Install("community", "fast");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Origin, "community");
  EXPECT_TRUE(fs::path(built_in).filename().string().starts_with("storecommunity-"));
  // The folder existed while Build ran, so its absence now shows that the client removed it before
  // answering.
  EXPECT_FALSE(fs::exists(built_in));  // the sources and the build went with the call
  std::lock_guard lk(seen_->mu);
  ASSERT_EQ(seen_->packages.size(), 1u);
  auto reader = archive::ZipReader::Open(seen_->packages[0]);
  ASSERT_TRUE(reader);
  std::map<std::string, std::string> entries;
  for (const archive::ZipEntry& e : reader->Entries()) entries[e.Name] = *reader->Read(e);
  // The builder called its artifact "plugin-fast"; inside the package it goes by a fixed name,
  // next to the sources.
  EXPECT_EQ(entries["plugin.exe"], "ELF-binary");
  EXPECT_TRUE(entries.contains("main.go"));
  EXPECT_FALSE(entries.contains("PACKAGE.sig"));
  domain::PluginAbi abi;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(entries["abi.json"], abi));
  EXPECT_EQ(abi.TrustClass, "community");
  EXPECT_EQ(abi.Signer, "");
}

// ---- The signer rule on the store roads, against the real app manager ----

namespace nb = appmanager::neighbour;

// A store package of a script app, signed when a key is given.
std::string StoreAppZip(const domain::AppManifest& m, const std::string& key = "") {
  const std::map<std::string, std::string> modules{{"main.zarvo", std::string(nb::kPingModule)}};
  // Without a key the signature and public key stay empty, and the package is built unsigned. The
  // content struct holds only pointers to the manifest and the modules, both of which live until
  // the zip is built.
  nb::Signed sig;
  if (!key.empty()) sig = nb::SignScriptPackage(m, "main.zarvo", modules, key);
  appmanager::packages::ExportContent c;
  c.Manifest = &m;
  c.Modules = &modules;
  c.Signature = sig.sig;
  c.PublicKey = sig.pub;
  return *appmanager::packages::BuildExportZip(c);
}

// Turns a private signing key into the fingerprint of its public half, the form in which the app
// manager reports a signer and a confirmation names one. The key must be valid, since both steps
// are dereferenced unchecked.
std::string Fingerprint(const std::string& key) {
  return appmanager::packages::KeyFingerprint(*appmanager::packages::SigningPublicKey(key));
}

class StoreSignerTest : public StoreClientTest {
 protected:
  std::unique_ptr<Harness> Boot(std::string source_archive_base = "") {
    auto h = std::make_unique<Harness>(dir_, clock_, seen_, "", std::move(source_archive_base), nullptr,
                                       nb::RegistryMaker(dir_ / "apps"));
    Configure(*h);
    return h;
  }
  // What the store serves for "notes"; the next install reads a fresh index.
  void Serve(Harness& h, std::string package) {
    {
      std::lock_guard lk(store_.mu);
      store_.package = std::move(package);
    }
    // The lock is released first because the store needs it to answer. An empty update drops the
    // cached index but must leave the address and the key in place, or the next install would not
    // reach this store or trust its signature.
    ASSERT_TRUE(h.Set({}));
  }
  const std::string key_ = *appmanager::packages::NewSigningKey();
  const std::string stranger_key_ = *appmanager::packages::NewSigningKey();
  // Derived from the keys above, so they must stay declared after them.
  const std::string owner_ = Fingerprint(key_), stranger_ = Fingerprint(stranger_key_);
};

// A store package replaces an app signed by another only on the
// administrator's confirmation naming both signers; its own signer's
// upgrade keeps the signer.
TEST_F(StoreSignerTest, AStorePackageOfAnotherSignerNeedsTheAdministratorsNamedConfirmation) {
  auto h = Boot();
  Serve(*h, StoreAppZip(nb::ScriptManifest("notes", "1.0.0"), key_));
  auto first = h->Install("store", "notes");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(h->App("notes").SignedBy, owner_);

  // The index goes on offering this package as 1.0.0; the 6.6.6 is only in the package's manifest.
  // The version App() reports therefore tells which package was really installed.
  Serve(*h, StoreAppZip(nb::ScriptManifest("notes", "6.6.6"), stranger_key_));
  auto foreign = h->Install("store", "notes");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Text().ends_with("appmanager: app \"notes\" was installed signed by " + owner_ +
                                               "; this package is signed by " + stranger_ +
                                               ": unregister the app to install it"))
      << foreign.error().Text();
  EXPECT_EQ(h->App("notes").Version, "1.0.0");

  Serve(*h, StoreAppZip(nb::ScriptManifest("notes", "2.0.0"), key_));
  ASSERT_TRUE(h->Install("store", "notes"));
  EXPECT_EQ(h->App("notes").Version, "2.0.0");
  EXPECT_EQ(h->App("notes").SignedBy, owner_);

  Serve(*h, StoreAppZip(nb::ScriptManifest("notes", "3.0.0"), stranger_key_));
  // The confirmation names both the signer being replaced and the new one. Once it is accepted,
  // the stranger is the app's recorded signer.
  auto confirmed = h->InstallAs(
      "admin", {.Kind = "store", .Slug = "notes", .ConfirmSignerFrom = owner_, .ConfirmSignerTo = stranger_});
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_EQ(h->App("notes").Version, "3.0.0");
  EXPECT_EQ(h->App("notes").SignedBy, stranger_);
}

// Community sources register through the app manager: an author's
// signature at the app root names the signer, unsigned sources do not
// replace a signed app, and the administrator's named confirmation does.
// Whoever calls the store is who the app manager judges.
TEST_F(StoreSignerTest, CommunitySourcesAreHeldToTheSignerOfTheInstalledApp) {
  const std::string commit(40, 'c');
  std::mutex mu;
  std::string served;  // guarded by mu
  ut::HttpServer source([&](const ut::Received& r) {
    std::lock_guard lk(mu);
    if (r.target == "/acme/tool/tar.gz/" + commit) return ut::Reply{.status = 200, .body = served};
    return ut::Reply{.status = 404, .body = "nope"};
  });
  auto h = Boot(source.URL());
  // Serves the app's sources at `version`, signed when a key is given.
  auto publish = [&](const std::string& version, const std::string& key) {
    domain::AppManifest m = nb::ScriptManifest("tool", version);
    // The client refuses sources whose manifest does not speak protocol 2, and that check must not
    // hide the signer rule tested here.
    m.ProtocolVersion = 2;
    std::vector<std::pair<std::string, std::string>> files{{"app.manifest.json", *zarvo::transport::MarshalJSON(m)},
                                                           {"main.zarvo", std::string(nb::kPingModule)}};
    if (!key.empty()) {
      // Signed over the manifest as the client reads it back.
      domain::AppManifest read;
      EXPECT_TRUE(zarvo::transport::UnmarshalJSON(files[0].second, read));
      const nb::Signed sig =
          nb::SignScriptPackage(read, "main.zarvo", {{"main.zarvo", std::string(nb::kPingModule)}}, key);
      files.emplace_back("PACKAGE.sig", sig.SigText());
      files.emplace_back("PACKAGE.pub", sig.PubText());
    }
    // The archive's digest goes into the index below, so both are replaced before the next
    // install; otherwise the client would refuse the new sources for a wrong digest.
    const std::string tarball = SourceTarball(files);
    {
      std::lock_guard lk(mu);
      served = tarball;
    }
    {
      std::lock_guard lk(store_.mu);
      store_.index_body = R"({"store":[],"community":[{"slug":"tool","repo_url":"https://github.com/acme/tool",)"
                          R"("commit_sha":")" +
                          commit + R"(","protocol_version":2,"tarball_sha256":")" + Sha256Hex(tarball) +
                          R"(","manifest":{"id":"tool"}}]})";
    }
    ASSERT_TRUE(h->Set({}));
  };
  const domain::StoreInstallReq plain{.Kind = "community", .Slug = "tool"};

  publish("1.0.0", key_);
  auto first = h->Install("community", "tool");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(h->App("tool").SignedBy, owner_);

  publish("6.6.6", "");
  auto unsigned_over = h->Install("community", "tool");
  ASSERT_FALSE(unsigned_over);
  EXPECT_TRUE(unsigned_over.error().Text().ends_with("appmanager: app \"tool\" was installed signed by " + owner_ +
                                                     "; this package is unsigned: unregister the app to install it"))
      << unsigned_over.error().Text();
  EXPECT_EQ(h->App("tool").Version, "1.0.0");

  publish("2.0.0", key_);
  ASSERT_TRUE(h->Install("community", "tool"));
  EXPECT_EQ(h->App("tool").Version, "2.0.0");
  EXPECT_EQ(h->App("tool").SignedBy, owner_);

  publish("3.0.0", "");
  domain::StoreInstallReq confirmed = plain;
  // ConfirmSignerTo stays empty because the new sources are unsigned: the confirmation covers the
  // step from the owner to no signer at all.
  confirmed.ConfirmSignerFrom = owner_;
  // The store's own admission lets a developer through; the app manager
  // then judges the developer, not the store.
  auto developer = h->InstallAs("developer", confirmed);
  ASSERT_FALSE(developer);
  EXPECT_TRUE(developer.error().Text().ends_with("forbidden: requires admin role, got \"developer\""))
      << developer.error().Text();
  // The same request as the developer's, so the role alone decides. Afterwards the app has no
  // recorded signer.
  auto admin = h->InstallAs("admin", confirmed);
  ASSERT_TRUE(admin) << admin.error().Text();
  EXPECT_EQ(h->App("tool").Version, "3.0.0");
  EXPECT_EQ(h->App("tool").SignedBy, "");
}

}  // namespace
}  // namespace quillnest::storeclient
