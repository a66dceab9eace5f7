// The cloud account against a loopback stand-in of the cloud API: linking,
// renewal, the session token, the stored document and the content calls.
#include "pkg/actor/cloudaccount/cloudaccount.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/actor/cloudaccount/content.h"
#include "pkg/archive/zip.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/util/testing/http_server.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/app/testing/test_actors.h"
#include "zarvo/transport/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::cloudaccount {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace ut = quillnest::util::testing;
namespace fs = std::filesystem;

// Names the service instance and, with it, the stored document "<dir>/cloudaccount/<kID>.json". It
// stays the same across Harness objects, so a second one on the same directory finds what the
// first one saved.
constexpr std::string_view kID = "0c1a0d00000000000000000000000001";

// The cloud stand-in: token renewal answers with a counter, the content
// store with what the test put in `items` and `packages`.
struct FakeCloud {
  // Answer holds this for the whole request. A test sets the fields in a short scope of its own
  // and lets go before it makes a call, or the call would wait for an answer that waits for the
  // lock.
  std::mutex mu;
  // Anything but 200 refuses every renewal with that status.
  int refresh_status = 200;                     // guarded by mu
  // When false the reply drops "expires_at" but still carries "expires_in".
  // ZeroExpiryIsNeverRenewed then expects an empty expiry, so the lifetime in seconds does not
  // count on a renewal.
  bool send_expiry = true;                      // guarded by mu
  // Counts granted renewals only. The number goes into the tokens, so "access-1" is the first
  // renewed token while "access-0" is the one Link handed over.
  int refreshes = 0;                            // guarded by mu
  // Looked up by the text of the request target without decoding it, so the key for "team/tool" is
  // "team%2Ftool".
  std::map<std::string, std::string> items;     // escaped slug -> detail JSON; guarded by mu
  std::map<std::string, std::string> packages;  // escaped slug -> bytes; guarded by mu
  std::string search_body = R"({"items":[],"total":0,"page":1,"page_size":20})";  // guarded by mu

  // Routes one request by method and target. Whatever matches no route, or names a slug nobody
  // published, gets a 404.
  ut::Reply Answer(const ut::Received& r) {
    std::lock_guard lk(mu);
    if (r.method == "POST" && r.target == "/auth/token/refresh") {
      // Returns before the counter moves, so the first renewal granted after a refusal still hands
      // out "access-1".
      if (refresh_status != 200) return ut::Reply{.status = refresh_status, .body = R"({"error":"invalid_grant"})"};
      ++refreshes;
      std::string body = R"({"access_token":"access-)" + std::to_string(refreshes) + R"(","refresh_token":"refresh-)" +
                         std::to_string(refreshes) + R"(","token_type":"Bearer","expires_in":3600)";
      // A fixed date far ahead: a renewed token is well outside the refresh margin, and a test
      // recognises a renewal by this exact text.
      if (send_expiry) body += R"(,"expires_at":"2099-01-02T03:04:05Z")";
      body += "}";
      return ut::Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
    }
    if (r.method == "GET" && r.target.starts_with("/store/content")) {
      std::string rest = r.target.substr(std::string("/store/content").size());
      // A search has nothing or a query after the prefix: "/store/content?q=notes" leaves
      // "?q=notes". Anything else is "/<slug>" or "/<slug>/download".
      if (rest.empty() || rest.starts_with("?")) return ut::Reply{.status = 200, .body = search_body};
      rest = rest.substr(1);
      // Tried before the detail lookup, which would otherwise take "s/download" for a slug. A
      // slash inside a slug arrives as "%2F", so it cannot be mistaken for this separator.
      if (rest.ends_with("/download")) {
        auto it = packages.find(rest.substr(0, rest.size() - std::string("/download").size()));
        if (it == packages.end()) return ut::Reply{.status = 404, .body = "no package"};
        return ut::Reply{.status = 200, .headers = {{"Content-Type", "application/zip"}}, .body = it->second};
      }
      auto it = items.find(rest);
      if (it == items.end()) return ut::Reply{.status = 404, .body = "no such item"};
      return ut::Reply{.status = 200, .body = it->second};
    }
    return ut::Reply{.status = 404, .body = "not found"};
  }
};

// What the stand-in installers received.
struct Installs {
  std::mutex mu;
  std::vector<std::string> kinds;           // guarded by mu
  std::vector<std::string> artifact_paths;  // guarded by mu
  // One entry per path in artifact_paths, at the same index. It is noted during the call because a
  // file seen afterwards would not prove it was there when the host was asked to load it.
  std::vector<bool> artifact_existed;       // guarded by mu
  std::vector<std::string> roles;           // guarded by mu: role/subject of each kind saved
};

// A workspace that notes each agent kind saved and who saved it.
wa::ActorPtr WorkspaceStandIn(std::shared_ptr<Installs> in) {
  // The service name and the call id must match the ones the install dispatcher looks up and
  // invokes, or the install fails with "service not found" or a failed call.
  auto ws = std::make_shared<wt::ScriptedActor>("workspace", std::make_shared<wt::Journal>());
  // The handlers hold their own share of the record, so it outlives whichever of the actor and the
  // Harness goes first.
  ws->on_start = [in](const wa::ContextPtr& c) -> zb::Status {
    wt::MustRegister(c, "workspace.save_agent_kind_config",
                     [in](const wa::PureContextPtr& c, domain::WorkspaceSaveAgentKindConfigReq req) -> zb::Status {
                       std::lock_guard lk(in->mu);
                       in->kinds.push_back(req.Kind);
                       // The identity is the one the dispatcher put in the call's headers: the
                       // role "admin" and the subject of the user who confirmed the install.
                       in->roles.push_back(c->Identity().Role.Text() + "/" + c->Identity().Subject);
                       return {};
                     });
    return c->RegisterDomain("workspace").Expose();
  };
  return ws;
}

// A plug-in host that notes each artifact it is asked to load and whether
// the file was there.
wa::ActorPtr PluginHostStandIn(std::shared_ptr<Installs> in) {
  auto ph = std::make_shared<wt::ScriptedActor>("pluginhost", std::make_shared<wt::Journal>());
  ph->on_start = [in](const wa::ContextPtr& c) -> zb::Status {
    wt::MustRegister(c, "pluginhost.artifact_load",
                     [in](const wa::PureContextPtr&, domain::PluginArtifactLoadReq req) -> zb::Status {
                       std::lock_guard lk(in->mu);
                       in->artifact_paths.push_back(req.ArtifactPath);
                       // The dispatcher has to write the binary before it calls the host, so this
                       // is true only if that order is kept.
                       in->artifact_existed.push_back(fs::exists(req.ArtifactPath));
                       return {};
                     });
    return c->RegisterDomain("pluginhost").Expose();
  };
  return ph;
}

class Harness {
 public:
  // The renewal loop is off by default, so the requests a test counts come from its own calls and
  // not from a loop running beside them.
  Harness(const fs::path& dir, const std::string& url, std::optional<bool> background = false,
          std::shared_ptr<Installs> installs = std::make_shared<Installs>())
      : installs_(std::move(installs)) {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "cloudaccount"};
    // Kept in the test's directory so that a later Harness can open the tokens an earlier one
    // sealed.
    options.key_file = (dir / "cloudaccount.key").string();
    options.base_url = url;
    options.background_at_start = background;
    // Not created here: the folder appears only when a native plug-in is written, which the
    // refusal test relies on.
    options.apps_root = (dir / "apps").string();
    auto in = installs_;
    wt::BootSetup setup;
    setup.services.push_back({"workspace", [in] { return WorkspaceStandIn(in); }});
    setup.services.push_back({"pluginhost", [in] { return PluginHostStandIn(in); }});
    setup.services.push_back(
        {"cloudaccount", [options] { return std::make_shared<Actor>(options); }, std::string(kID), true});
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    service_ = booted_->Lookup(kServiceName);
    // A constructor cannot use ASSERT_TRUE, which returns from the function it stands in, so a
    // failed lookup is only recorded here.
    EXPECT_TRUE(service_ != nullptr);
  }
  ~Harness() { Stop(); }
  // May run twice: the reset leaves a null pointer, and the destructor then finds nothing to stop.
  // No Call may follow, since it goes through that pointer.
  void Stop() {
    if (booted_) booted_->Stop();
    booted_.reset();
  }
  // Sends the call as user "alice" in the given role and turns the answer into T. A refusal by the
  // service comes back as the error for the test to inspect.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    zb::Result<zs::Any> v = booted_->Call(service_, call_id, payload, role, "alice");
    if (!v) return zb::Fail(v.error());
    return wt::As<T>(*v);
  }
  // The lifetime in seconds picks the case: 0 leaves the expiry unknown and renews at once, 60
  // falls inside the two-minute margin, and 3600 lies well outside it.
  zb::Result<domain::CloudAccountStatus> Link(std::int64_t expires_in, std::string refresh = "refresh-0") {
    return Call<domain::CloudAccountStatus>(kCallLink, domain::CloudAccountLinkReq{.AccountID = "acct-1",
                                                                                   .AccessToken = "access-0",
                                                                                   .RefreshToken = std::move(refresh),
                                                                                   .ExpiresIn = expires_in,
                                                                                   .DisplayName = "Ada",
                                                                                   .AvatarURL = "https://a/ada.png"});
  }
  // An empty token is also the proper answer when nothing is linked, so a failed call is reported
  // here and not left to the caller's comparison.
  domain::CloudAccountSessionTokenResp Token() {
    auto r = Call<domain::CloudAccountSessionTokenResp>(kCallSessionToken, domain::CloudAccountSessionTokenReq{});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::CloudAccountSessionTokenResp{};
  }
  Installs& installs() { return *installs_; }

 private:
  std::shared_ptr<Installs> installs_;
  std::unique_ptr<wt::BootedServices> booted_;
  wa::RefPtr service_;
};

// A file that cannot be opened gives an empty string, not an error, so a caller that searches the
// text for something absent must first check that it is not empty.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CloudAccountTest : public ::testing::Test {
 protected:
  // The handler reaches cloud_ through `this`. Members are destroyed in reverse order, so cloud_
  // must stay declared before server_ to be there as long as requests may come in.
  CloudAccountTest() : server_([this](const ut::Received& r) { return cloud_.Answer(r); }) {}
  FakeCloud cloud_;
  ut::HttpServer server_;
  persist::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  const fs::path dir_ = tmp_.path();
};

TEST(ShouldRefreshToken, MarginIsStrict) {
  const zb::Time now = zb::Time::Unix(1'700'000'000);
  // A token is due when less than the margin is left: 119 seconds against 120 is due, exactly 120
  // is not. The zero time needs its own rule, since compared as a date it would look long expired.
  const struct {
    zb::Time expiry;
    bool want;
  } cases[] = {
      {zb::Time{}, false},                         // unknown expiry: never
      {now.Add(std::chrono::minutes(2)), false},   // exactly at the margin
      {now.Add(std::chrono::seconds(119)), true},  // one second inside it
      {now.Add(std::chrono::hours(1)), false},
      {now.Add(-std::chrono::seconds(1)), true},  // already expired
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldRefreshToken(c.expiry, now, kRefreshMargin), c.want) << c.expiry.FormatRFC3339();
  }
}

TEST_F(CloudAccountTest, StatusBeforeAnyLinkIsEmpty) {
  Harness h(dir_, server_.URL());
  auto st = h.Call<domain::CloudAccountStatus>(kCallStatus, zs::Any());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->Linked);
  EXPECT_EQ(st->AccountID, "");
  EXPECT_EQ(st->TokenExpiresAt, "");
  // Asking for a token without a link is no error: the call succeeds with empty fields. Sync
  // differs and fails, as SyncAfterUnlinkFails shows.
  auto tok = h.Token();
  EXPECT_EQ(tok.AccessToken, "");
  EXPECT_EQ(tok.ExpiresAt, "");
}

TEST_F(CloudAccountTest, LinkWithoutLifetimeRenewsAtOnce) {
  Harness h(dir_, server_.URL());
  auto st = h.Link(0);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Linked);
  EXPECT_EQ(st->AccountID, "acct-1");
  EXPECT_EQ(st->DisplayName, "Ada");
  // The answer to the link already holds the cloud's expiry, so the renewal ran before the call
  // returned.
  EXPECT_EQ(st->TokenExpiresAt, "2099-01-02T03:04:05Z");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"refresh_token":"refresh-0"})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The refresh token in the body is the only credential of a renewal; no bearer token goes with
  // it.
  EXPECT_EQ(requests[0].Header("Authorization"), "");
  EXPECT_EQ(h.Token().AccessToken, "access-1");
}

TEST_F(CloudAccountTest, LinkMissingRefreshTokenKeepsEarlierLink) {
  Harness h(dir_, server_.URL());
  ASSERT_TRUE(h.Link(3600));
  auto bad = h.Link(3600, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "cloudaccount.link: account_id, access_token and refresh_token are required");
  // The refused link must leave the stored one whole, so the first link's token is still handed
  // out.
  EXPECT_EQ(h.Token().AccessToken, "access-0");
  EXPECT_TRUE(server_.Requests().empty());  // an hour left: nothing renewed
}

TEST_F(CloudAccountTest, LinkAndUnlinkNeedAnAdministrator) {
  Harness h(dir_, server_.URL());
  auto linked = h.Call<domain::CloudAccountStatus>(
      kCallLink, domain::CloudAccountLinkReq{.AccountID = "a", .AccessToken = "b", .RefreshToken = "c"}, "viewer");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Text().find("requires admin role"), std::string::npos) << linked.error().Text();
  ASSERT_FALSE(h.Call<domain::CloudAccountUnlinkResp>(kCallUnlink, zs::Any(), "viewer"));
}

TEST_F(CloudAccountTest, ZeroExpiryIsNeverRenewed) {
  {
    std::lock_guard lk(cloud_.mu);
    cloud_.send_expiry = false;
  }
  Harness h(dir_, server_.URL());
  auto st = h.Link(0);  // renewed once: the cloud names no expiry
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->TokenExpiresAt, "");
  auto tok = h.Token();
  EXPECT_EQ(tok.AccessToken, "access-1");
  EXPECT_EQ(tok.ExpiresAt, "");
  ASSERT_TRUE(h.Call<domain::CloudAccountStatus>(kCallSync, zs::Any()));
  // Neither the token call nor the sync added a request to the one made by the link.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(CloudAccountTest, RefusedRenewalKeepsOldTokens) {
  {
    std::lock_guard lk(cloud_.mu);
    cloud_.refresh_status = 401;
  }
  Harness h(dir_, server_.URL());
  auto st = h.Link(0);
  // A refused renewal does not fail the link, nor the sync below: the account stays linked with
  // the tokens it was given.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Linked);
  auto synced = h.Call<domain::CloudAccountStatus>(kCallSync, zs::Any());
  ASSERT_TRUE(synced) << synced.error().Text();
  EXPECT_EQ(h.Token().AccessToken, "access-0");
}

TEST_F(CloudAccountTest, SyncAfterUnlinkFails) {
  Harness h(dir_, server_.URL());
  ASSERT_TRUE(h.Link(3600));
  ASSERT_TRUE(h.Call<domain::CloudAccountUnlinkResp>(kCallUnlink, zs::Any()));
  auto synced = h.Call<domain::CloudAccountStatus>(kCallSync, zs::Any());
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().Text(), "cloudaccount.sync: no cloud account linked");
  EXPECT_EQ(h.Token().AccessToken, "");
}

TEST_F(CloudAccountTest, BackgroundLoopRenewsAfterStart) {
  {
    std::lock_guard lk(cloud_.mu);
    cloud_.refresh_status = 503;
  }
  {
    // The scope ends this run before the second one opens the same directory. What is left on disk
    // is a link with about a minute to live.
    Harness h(dir_, server_.URL());
    auto st = h.Link(60);  // inside the margin, but the cloud is down
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_NE(st->TokenExpiresAt, "2099-01-02T03:04:05Z");
  }
  {
    std::lock_guard lk(cloud_.mu);
    cloud_.refresh_status = 200;
  }
  // A loop that runs from the start renews the stored link on its own.
  Harness h(dir_, server_.URL(), true);
  std::string expiry;
  // Waits up to about five seconds (500 turns of 10 ms), since the loop renews at a moment of its
  // own. It ends as soon as the renewed expiry shows.
  for (int i = 0; i < 500 && expiry != "2099-01-02T03:04:05Z"; ++i) {
    auto st = h.Call<domain::CloudAccountStatus>(kCallStatus, zs::Any());
    ASSERT_TRUE(st);
    expiry = st->TokenExpiresAt;
    if (expiry != "2099-01-02T03:04:05Z") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(expiry, "2099-01-02T03:04:05Z");
}

TEST_F(CloudAccountTest, TokensAreSealedAndSurviveARestart) {
  {
    Harness h(dir_, server_.URL());
    ASSERT_TRUE(h.Link(3600));
  }
  const std::string doc = ReadFile(dir_ / "cloudaccount" / (std::string(kID) + ".json"));
  // Without this check a missing file would pass the next two, because no token is found in an
  // empty text.
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.find("access-0"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("refresh-0"), std::string::npos) << doc;
  // Only the tokens are sealed; the account id stays readable in the document.
  EXPECT_NE(doc.find("\"account_id\":\"acct-1\""), std::string::npos) << doc;
  Harness h(dir_, server_.URL());
  auto st = h.Call<domain::CloudAccountStatus>(kCallStatus, zs::Any());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Linked);
  EXPECT_EQ(h.Token().AccessToken, "access-0");
}

// An account that cannot be read keeps the service up failed: its calls (a
// change included) answer the cause naming the file, and neither the change
// nor the stop writes over it.
TEST_F(CloudAccountTest, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  const fs::path doc = dir_ / "cloudaccount" / (std::string(kID) + ".json");
  persist::document::testing::ForEachUnreadable(kServiceName, doc.string(), [&](const std::string& cause) {
    Harness h(dir_, server_.URL());
    // One call that reads and one that changes the account: both must be turned down with the
    // cause.
    for (std::string_view call_id : {kCallStatus, kCallUnlink}) {
      auto answer = h.Call<zs::Any>(call_id, zs::Any());
      // Inside the lambda a failed ASSERT leaves only this turn, not the whole test.
      ASSERT_FALSE(answer) << call_id;
      persist::document::testing::ExpectCause(answer.error().Text(), cause, call_id);
    }
  });
}

// ---- Content store ----------------------------------------------------------

std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
  archive::ZipWriter w;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(w.Add(name, bytes));
  return *w.Finish();
}

// Puts a package under `slug` with its detail, the digest in upper case.
void Publish(FakeCloud& cloud, const std::string& escaped_slug, const std::string& package, std::string digest = "") {
  // An explicit digest is published as it stands, which is how a test plants a mismatch. The
  // default one is in upper case, so an install passes only if the comparison ignores case.
  if (digest.empty()) {
    digest = Sha256Hex(package);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::lock_guard lk(cloud.mu);
  // Detail and download are separate requests that carry the same escaped slug, so both maps use
  // the same key.
  cloud.packages[escaped_slug] = package;
  cloud.items[escaped_slug] = R"({"id":"i1","content_type":"x","name":"N","slug":"s","version":"1.0",)"
                              R"("author_id":"u1","status":"published","download_count":7,"sha256":")" +
                              digest + R"(","manifest":{"a":1}})";
}

TEST_F(CloudAccountTest, SearchSendsOnlyWhatIsSet) {
  {
    std::lock_guard lk(cloud_.mu);
    cloud_.search_body = R"({"items":[{"id":"i1","content_type":"zarvo_app","name":"N","slug":"s","version":"1",)"
                         R"("author_id":"u9","status":"published","sha256":"ab","download_count":3}],)"
                         R"("total":1,"page":1,"page_size":20})";
  }
  Harness h(dir_, server_.URL());
  auto all = h.Call<domain::ContentSearchResp>(kCallContentSearch, domain::ContentSearchReq{});
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->Items.size(), 1u);
  // The cloud's "author_id" is what comes out as Author.
  EXPECT_EQ(all->Items[0].Author, "u9");
  EXPECT_EQ(all->Items[0].DownloadCount, 3);
  EXPECT_EQ(all->Total, 1);
  ASSERT_TRUE(h.Call<domain::ContentSearchResp>(kCallContentSearch,
                                                domain::ContentSearchReq{.Query = "notes", .Page = 0, .PageSize = 0}));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/store/content");
  // A page and a page size of 0 mean "not set" and are left out of the query.
  EXPECT_EQ(requests[1].target, "/store/content?q=notes");
  EXPECT_EQ(requests[1].Header("Authorization"), "");
}

TEST_F(CloudAccountTest, DetailEscapesTheSlugAsOneSegment) {
  Publish(cloud_, "team%2Ftool", "bytes");
  Harness h(dir_, server_.URL());
  auto d = h.Call<domain::ContentDetailResp>(kCallContentDetail, domain::ContentDetailReq{"team/tool"});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Item.ID, "i1");
  // The manifest is passed on as JSON text, not as parsed fields.
  EXPECT_EQ(d->Manifest, R"({"a":1})");
  EXPECT_EQ(server_.Requests().at(0).target, "/store/content/team%2Ftool");
  auto missing = h.Call<domain::ContentDetailResp>(kCallContentDetail, domain::ContentDetailReq{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "cloudaccount.content_detail: slug is required");
}

TEST_F(CloudAccountTest, InstallWithoutLinkFailsAfterTheDetail) {
  Publish(cloud_, "s", Zip({{"manifest.json", R"({"content_type":"workflow_template"})"}}));
  Harness h(dir_, server_.URL());
  auto r = h.Call<domain::ContentInstallResp>(kCallContentInstall, domain::ContentInstallReq{"s", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cloudaccount.content_install: no cloud account linked");
  auto requests = server_.Requests();
  // One request means the missing link was noticed after the detail was fetched and before any
  // download was tried.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/store/content/s");
}

TEST_F(CloudAccountTest, InstallChecksThenDispatchesByType) {
  const std::string kind_pkg = Zip({{"manifest.json", R"({"content_type":"workflow_template","name":"K"})"},
                                    {"kind.json", R"({"Kind":"reviewer"})"}});
  Publish(cloud_, "kind", kind_pkg);
  // Its kind.json is valid JSON, so parsing succeeds and the check for an empty Kind is what
  // refuses it.
  Publish(cloud_, "nokind", Zip({{"manifest.json", R"({"content_type":"workflow_template"})"}, {"kind.json", "{}"}}));
  Publish(cloud_, "odd", Zip({{"manifest.json", R"({"content_type":"mystery"})"}}));
  // Same bytes as "kind", but with a digest of the right length that does not match, so the
  // comparison of the digits has to catch it and not the length check.
  Publish(cloud_, "bad", kind_pkg, std::string(64, '0'));
  // The folder "bin.v2" has a dot too. The extension must come from the last path element, giving
  // ".dll" and not ".v2/win/plugin.dll".
  Publish(cloud_, "native",
          Zip({{"manifest.json", R"({"content_type":"native_plugin","entry_point":"bin.v2/win/plugin.dll"})"},
               {"plugin.json", R"({"manifest":{"Id":"p1","Name":"P"},"abi":{}})"},
               {"bin.v2/win/plugin.dll", "MZ-binary"}}));
  Harness h(dir_, server_.URL());
  ASSERT_TRUE(h.Link(3600));
  // Each row expects either a status or an error. Without confirmation even the unknown type "odd"
  // answers "risk_pending", because the type is only looked at when the package is dispatched.
  const struct {
    std::string slug;
    bool confirm;
    std::string status, error;
  } cases[] = {
      {"kind", false, "risk_pending", ""},
      {"kind", true, "installed", ""},
      {"nokind", true, "", "cloudaccount: workflow_template kind.json missing Kind"},
      {"odd", false, "risk_pending", ""},
      {"odd", true, "", "cloudaccount: unknown content_type \"mystery\""},
      {"bad", true, "", "cloudaccount.content_install: sha256 mismatch for \"bad\""},
      {"native", true, "installed", ""},
  };
  for (const auto& c : cases) {
    auto r = h.Call<domain::ContentInstallResp>(kCallContentInstall, domain::ContentInstallReq{c.slug, c.confirm});
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.slug;
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.slug << ": " << r.error().Text();
    EXPECT_EQ(r->Status, c.status) << c.slug;
    EXPECT_EQ(r->Slug, c.slug);
    EXPECT_TRUE(r->Risk.Sha256Verified);
  }
  auto viewer =
      h.Call<domain::ContentInstallResp>(kCallContentInstall, domain::ContentInstallReq{"kind", true}, "viewer");
  ASSERT_FALSE(viewer);
  EXPECT_NE(viewer.error().Text().find("cloudaccount.content_install: "), std::string::npos) << viewer.error().Text();
  auto downloads = server_.Requests();
  for (const auto& req : downloads) {
    if (req.target.ends_with("/download")) {
      EXPECT_EQ(req.Header("Authorization"), "Bearer access-0");
    }
  }
  std::lock_guard lk(h.installs().mu);
  // A single entry for three requests on "kind": the unconfirmed one and the viewer's saved
  // nothing.
  EXPECT_EQ(h.installs().kinds, std::vector<std::string>{"reviewer"});
  // Saved as the administrator who confirmed it.
  EXPECT_EQ(h.installs().roles, std::vector<std::string>{"admin/alice"});
  // The binary is kept in the plug-in's app folder, named by its bytes,
  // since the host loads it from there again at its next start.
  ASSERT_EQ(h.installs().artifact_paths.size(), 1u);
  const fs::path artifact = h.installs().artifact_paths[0];
  // Traced for this package: the id "p1" gives the folder and the name's prefix, the digest of
  // "MZ-binary" the middle, and the entry point the ".dll".
  EXPECT_EQ(artifact, dir_ / "apps" / "p1" / ".vadaduvaz" / "build" / ("p1-" + Sha256Hex("MZ-binary") + ".dll"));
  EXPECT_TRUE(h.installs().artifact_existed[0]);
  EXPECT_EQ(ReadFile(artifact), "MZ-binary");
}

// A plug-in id that would name a folder outside the plug-ins' folder is
// refused before anything is written or loaded.
TEST_F(CloudAccountTest, ANativePluginWhoseIdLeavesItsFolderIsRefused) {
  // ".." is refused by name, "../escape" and "a/b" for their separator, and "" for being empty.
  // Each turn publishes over the same slug.
  for (const std::string id : {"..", "../escape", "a/b", ""}) {
    Publish(cloud_, "native",
            Zip({{"manifest.json", R"({"content_type":"native_plugin","entry_point":"p.so"})"},
                 {"plugin.json", R"({"manifest":{"Id":")" + id + R"(","Name":"P"},"abi":{}})"},
                 {"p.so", "binary"}}));
    Harness h(dir_, server_.URL());
    ASSERT_TRUE(h.Link(3600));
    auto r = h.Call<domain::ContentInstallResp>(kCallContentInstall, domain::ContentInstallReq{"native", true});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Text(), "cloudaccount: native_plugin id \"" + id + "\" cannot name a folder");
    // Declared after `h`, so it is released before the Harness stops at the end of the turn.
    std::lock_guard lk(h.installs().mu);
    EXPECT_TRUE(h.installs().artifact_paths.empty()) << id;
  }
  // The id is checked before any folder is created, so not even the plug-ins' root exists.
  EXPECT_FALSE(fs::exists(dir_ / "apps"));
  // Where "../escape" would have led, seen from "apps".
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

}  // namespace
}  // namespace quillnest::cloudaccount
