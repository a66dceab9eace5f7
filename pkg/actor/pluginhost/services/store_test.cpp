// The data-store rows of the host-service dispatch against a real profile
// manager: the safe list, the dial-ready parameters with their TLS choice,
// tunnel address and credentials, and the texts of refused requests.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/actor/dbmanager/dbmanager.h"
#include "pkg/actor/pluginhost/services/services.h"
#include "pkg/domain/gen/dbmanager.h"
#include "pkg/persist/resolvers.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::pluginhost::services {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace zb = zarvo::base;

// A running profile manager on a plain-file store in a fresh folder, and
// the host-service dispatch that finds it by name.
class StoreRows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qn-pluginhost-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dbmanager::Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir_.string(), .Prefix = "dbmanager"};
    options.key_file = (dir_ / "dbmanager.key").string();
    auto root = wendrel::app::WithRootActor([options] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [options](const wa::ContextPtr& ctx) -> zb::Status {
        auto made =
            ctx->Spawn(wa::Props([options] { return std::make_shared<dbmanager::Actor>(options); }), "dbmanager");
        if (!made) return zb::Fail(made.error());
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    manager_ = booted_->app->LookupService(dbmanager::kServiceName);
    ASSERT_TRUE(manager_ != nullptr);
    DispatchDeps deps;
    deps.cache = std::make_shared<ServiceCache>(
        [app = booted_->app](std::string_view name) { return app->LookupService(name); });
    dispatch_ = BuildHostBridgeDispatch(deps);
  }
  void TearDown() override {
    persist::SetTunnelResolver(nullptr);
    if (booted_) (void)booted_->run->Stop();
    persist::SetCredentialResolver(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Saves a profile as an administrator; its id.
  std::string Save(const domain::DbProfileSaveReq& req) {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"},
                                                    {std::string(wendrel::message::kHeaderCallerSubject), "tester"}}};
    zb::Result<zarvo::schema::Any> v =
        booted_->app->InvokeAsCaller(nullptr, manager_, dbmanager::kCallProfileSave, req, headers)
            ->Final(wendrel::concurrency::Background());
    EXPECT_TRUE(v) << v.error().Text();
    if (!v) return {};
    const std::string json =
        v->Get<zarvo::schema::Bytes>() ? v->Get<zarvo::schema::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
    domain::DbProfileSaveResp out;
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
    return out.Profile.ID;
  }
  std::string Dial(const std::string& id) {
    zb::Result<std::string> r = dispatch_("db.profile_dial", R"({"id":")" + id + R"("})");
    return r ? *r : "error: " + r.error().Text();
  }

  fs::path dir_;
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr manager_;
  bridge::HostDispatchFunc dispatch_;
};

TEST_F(StoreRows, DialAnswersTheAddressTLSAndResolvedCredentials) {
  persist::SetTunnelResolver([](std::string_view ref, std::string_view target) -> zb::Result<std::string> {
    if (ref != "jump" || target != "127.0.0.1:5432") return zb::Fail(zb::Error("no such tunnel"));
    return std::string("127.0.0.1:40001");
  });
  struct Case {
    std::string name;
    domain::DbProfileSaveReq profile;
    std::string want;
  };
  const Case cases[] = {
      {"loopback without tunnel: no TLS, no server name",
       {.Name = "local",
        .Backend = "postgres",
        .Endpoint = "127.0.0.1:5432",
        .Database = "shop",
        .Username = "ann",
        .Password = "pw1"},
       R"({"backend":"postgres","endpoint":"127.0.0.1:5432","database":"shop","dial_addr":"127.0.0.1:5432","tls":false,"username":"ann","password":"pw1"})"},
      {"loopback through a tunnel: its local end, no TLS",
       {.Name = "tunnelled", .Backend = "postgres", .Endpoint = "127.0.0.1:5432", .TunnelRef = "jump"},
       R"({"backend":"postgres","endpoint":"127.0.0.1:5432","dial_addr":"127.0.0.1:40001","tls":false})"},
      {"remote: TLS with the bare host as server name",
       {.Name = "remote",
        .Backend = "mongo",
        .Endpoint = "mongodb://ann@db.example.com:27017",
        .Username = "ann",
        .Password = "pw2"},
       R"({"backend":"mongo","endpoint":"mongodb://ann@db.example.com:27017","dial_addr":"mongodb://ann@db.example.com:27017","tls":true,"tls_server_name":"db.example.com","auth_source":"admin","username":"ann","password":"pw2"})"},
      {"mongo without a user: no auth source",
       {.Name = "anon", .Backend = "mongo", .Endpoint = "localhost:27017"},
       R"({"backend":"mongo","endpoint":"localhost:27017","dial_addr":"localhost:27017","tls":false})"},
      {"object store keys",
       {.Name = "bucket",
        .Backend = "s3",
        .Endpoint = "s3.example.org",
        .AccessKey = "AK",
        .Secret = "SK",
        .Token = "TK"},
       R"({"backend":"s3","endpoint":"s3.example.org","dial_addr":"s3.example.org","tls":true,"tls_server_name":"s3.example.org","access_key":"AK","secret":"SK","token":"TK"})"},
  };
  for (const Case& c : cases) {
    const std::string id = Save(c.profile);
    EXPECT_EQ(Dial(id), c.want) << c.name;
  }
}

TEST_F(StoreRows, RefusedDialsNameTheirCause) {
  persist::SetTunnelResolver([](std::string_view, std::string_view) -> zb::Result<std::string> {
    return zb::Fail(zb::Error("forward refused"));
  });
  const std::string broken =
      Save({.Name = "broken", .Backend = "redis", .Endpoint = "10.0.0.9:6379", .TunnelRef = "t"});
  struct Case {
    std::string req, want;
  };
  const Case cases[] = {
      {R"({"id":""})", "pluginhost: db.profile_dial: id is required"},
      {R"({})", "pluginhost: db.profile_dial: id is required"},
      {R"({"id":5})", "pluginhost: db.profile_dial decode: json: cannot unmarshal into field id of type string"},
      {R"({"id":"  "})", R"(pluginhost: db.profile_dial: dbmanager.profile_lookup: connection profile "  " not found)"},
      {R"({"id":")" + broken + R"("})",
       R"(pluginhost: db.profile_dial: tunnel: persist: resolve tunnel "t": forward refused)"},
  };
  for (const Case& c : cases) {
    zb::Result<std::string> r = dispatch_("db.profile_dial", c.req);
    ASSERT_FALSE(r) << c.req << " -> " << *r;
    EXPECT_EQ(r.error().Text(), c.want) << c.req;
  }
}

TEST_F(StoreRows, ListAnswersTheSafeViewsWithoutSecrets) {
  Save({.Name = "local",
        .Backend = "postgres",
        .Endpoint = "127.0.0.1:5432",
        .Username = "ann",
        .Password = "hunter2",
        .Secret = "s3cr3t",
        .Token = "t0ken"});
  zb::Result<std::string> r = dispatch_("db.profile_list", "null");
  ASSERT_TRUE(r) << r.error().Text();
  domain::DbProfileListResp list;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*r, list)) << *r;
  ASSERT_EQ(list.Items.size(), 1u) << *r;
  EXPECT_EQ(list.Items[0].Username, "ann");
  EXPECT_TRUE(list.Items[0].HasPassword && list.Items[0].HasSecret && list.Items[0].HasToken) << *r;
  for (const char* secret : {"hunter2", "s3cr3t", "t0ken"}) EXPECT_EQ(r->find(secret), std::string::npos) << *r;
}

TEST(StoreRowsWithoutManager, FailWithTheNotAvailableTexts) {
  DispatchDeps deps;
  deps.cache = std::make_shared<ServiceCache>([](std::string_view) { return wa::RefPtr(); });
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(deps);
  zb::Result<std::string> list = dispatch("db.profile_list", "{}");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "pluginhost: dbmanager service not available for db.profile_list");
  zb::Result<std::string> dial = dispatch("db.profile_dial", R"({"id":"x"})");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Text(), "pluginhost: dbmanager service not available for db.profile_dial");
}

TEST(EndpointHost, KeepsTheBareHost) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"postgres://ann:pw@db.example.com:5432", "db.example.com"},
      {"db.example.com", "db.example.com"},
      {" db.example.com:6379 ", "db.example.com"},
      {"[::1]:5432", "[::1]"},
      {"mongodb://a@b@host:1", "host"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EndpointHost(in), want) << in;
}

}  // namespace
}  // namespace quillnest::pluginhost::services
