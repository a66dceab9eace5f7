#include "pkg/persist/oss/oss_persist.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/persist/oss/s3_client.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/conformance.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::oss {
namespace {

using persist::testing::Note;
using persist::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::string_view kBucket = "docs";
// s3rver's built-in account.
constexpr std::string_view kAccessKey = "S3RVER";
constexpr std::string_view kSecret = "S3RVER";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// s3rver where scripts/setup.sh installs it; QN_S3RVER names another copy.
std::string S3rverPath() {
  if (std::string p = Env("QN_S3RVER"); !p.empty()) return p;
  std::string dir = Env("QN_NPM_DIR");
  if (dir.empty()) {
    std::string cache = Env("XDG_CACHE_HOME");
    dir = (cache.empty() ? Env("HOME") + "/.cache" : cache) + "/quillnest/npm";
  }
  return dir + "/node_modules/.bin/s3rver";
}

// One s3rver for the whole test program, with the bucket made at start.
// It runs with testdata/s3rver_durable_put.js loaded, so that it answers a
// PUT only once the object's bytes are written: otherwise a read right
// after the answer may find the object empty.
ServerProcess& Server() {
  static std::unique_ptr<ServerProcess> server = [] {
    const std::string durable_put = std::filesystem::absolute("testdata/s3rver_durable_put.js").string();
    auto s = ServerProcess::Start(
        {.name = "s3rver",
         .argv = {"node", "--require", durable_put, S3rverPath(), "-d", "{dir}", "-a", "127.0.0.1", "-p", "{port}",
                  "--silent", "--no-vhost-buckets", "--configure-bucket", std::string(kBucket)}});
    if (!s) {
      ADD_FAILURE() << "cannot start s3rver from " << S3rverPath() << " (run scripts/setup.sh): " << s.error().Text();
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

void InstallResolvers() {
  SetCredentialResolver([](std::string_view ref) -> Result<Credential> {
    if (ref == "s3") return Credential{.AccessKey = std::string(kAccessKey), .Secret = std::string(kSecret)};
    if (ref == "wrong") return Credential{.AccessKey = "NOBODY", .Secret = "not-the-secret"};
    return zarvo::base::Fail(std::string("no such credential"));
  });
  // The tunnel "fwd" reaches any target through the local server.
  SetTunnelResolver([](std::string_view ref, std::string_view) -> Result<std::string> {
    if (ref == "fwd") return Server().address();
    return zarvo::base::Fail(std::string("no such tunnel"));
  });
}

PersistConfig ConfigFor(std::string prefix) {
  return PersistConfig{.Backend = std::string(kBackend),
                       .Prefix = std::move(prefix),
                       .Endpoint = "http://" + Server().address(),
                       .Database = std::string(kBucket),
                       .CredentialRef = "s3"};
}

std::shared_ptr<OSSPersist> Open(std::string prefix) {
  InstallResolvers();
  auto store = NewOSSPersist(ConfigFor(std::move(prefix)));
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  return std::dynamic_pointer_cast<OSSPersist>(*store);
}

// The bucket as the server holds it, read around the store.
S3Client& Raw() {
  static S3Client client(S3ClientConfig{.secure = false,
                                        .host_port = Server().address(),
                                        .access_key = std::string(kAccessKey),
                                        .secret = std::string(kSecret)});
  return client;
}

std::vector<std::string> KeysUnder(std::string_view prefix) {
  auto keys = Raw().ListKeys(kBucket, prefix);
  EXPECT_TRUE(keys.has_value()) << keys.error().Text();
  return keys.value_or(std::vector<std::string>{});
}

// The conformance suite, each case in stores of its own prefixes.
const bool kConformance = persist::testing::RegisterConformanceTests({
    .name = "OSS",
    .open = [](const std::string& ns) -> Result<std::shared_ptr<Persist>> {
      InstallResolvers();
      return NewOSSPersist(ConfigFor("conf/" + ns));
    },
    .appended = [](Persist& store, const std::string&, std::string_view name) -> Result<std::string> {
      auto& oss = dynamic_cast<OSSPersist&>(store);
      std::string all;
      for (const std::string& key : KeysUnder(oss.AppendPrefix(name))) {
        std::string_view rest = std::string_view(key).substr(oss.AppendPrefix(name).size());
        if (rest.size() != 20 || rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
        auto body = Raw().GetObject(kBucket, key);
        if (!body) return zarvo::base::Fail(body.error());
        all += *body;
      }
      return all;
    },
});

TEST(OSSEndpointTest, ParsesSettingsAsTheirAuthority) {
  struct Case {
    std::string setting;
    OSSEndpoint want;
    std::string dial;
  };
  const Case cases[] = {
      {"10.0.0.7:9000", {"10.0.0.7", "9000", true}, "10.0.0.7:9000"},
      {"http://10.0.0.7:9000", {"10.0.0.7", "9000", false}, "10.0.0.7:9000"},
      {"https://10.0.0.7/ignored/path", {"10.0.0.7", "", true}, "10.0.0.7:443"},
      {"http://[fd00::7]", {"fd00::7", "", false}, "[fd00::7]:80"},
      {"https://user:pw@store.example:9443/x?y", {"store.example", "9443", true}, "store.example:9443"},
      // Only lower-case prefixes count; the rest reads as an authority.
      {"HTTP://h:1", {"HTTP", "", true}, "HTTP:443"},
  };
  for (const Case& c : cases) {
    auto ep = ParseOSSEndpoint(c.setting);
    ASSERT_TRUE(ep.has_value()) << c.setting << ": " << ep.error().Text();
    EXPECT_EQ(*ep, c.want) << c.setting;
    EXPECT_EQ(ep->DialTarget(), c.dial) << c.setting;
  }
}

TEST(OSSEndpointTest, RefusesWhatIsNoAuthority) {
  struct Case {
    std::string setting;
    std::string want;
  };
  const Case cases[] = {
      {"", "persist: oss backend requires endpoint (config.Endpoint)"},
      {"10.0.0.7:abc",
       R"(persist: oss endpoint "10.0.0.7:abc": parse "http://10.0.0.7:abc": invalid port ":abc" after host)"},
      {"http://[fd00::7", R"(persist: oss endpoint "http://[fd00::7": parse "http://[fd00::7": missing ']' in host)"},
      {"https://:9000", R"(persist: oss endpoint "https://:9000": parse "http://:9000": missing host)"},
  };
  for (const Case& c : cases) {
    auto ep = ParseOSSEndpoint(c.setting);
    ASSERT_FALSE(ep.has_value()) << c.setting;
    EXPECT_EQ(ep.error().Text(), c.want);
  }
}

TEST(OSSOpenTest, RefusesBadSettingsInOrder) {
  InstallResolvers();
  struct Case {
    PersistConfig config;
    std::string want;
  };
  const Case cases[] = {
      // The bucket is looked at before the endpoint.
      {{.Endpoint = "", .Database = ""}, "persist: oss backend requires bucket (config.Database)"},
      {{.Endpoint = "", .Database = "b"}, "persist: oss backend requires endpoint (config.Endpoint)"},
      {{.Endpoint = "h:1", .Database = "b", .CredentialRef = "missing"},
       "persist: resolve credential \"missing\": no such credential"},
      {{.Endpoint = "http://10.0.0.7:9000", .Database = "b", .CredentialRef = "s3"},
       "persist: oss endpoint \"http://10.0.0.7:9000\": refusing to send credentials over plain http to a host that is "
       "not loopback (use https or a tunnel)"},
      {{.Endpoint = "h:1", .Database = "b", .TunnelRef = "nope"}, "persist: resolve tunnel \"nope\": no such tunnel"},
  };
  for (const Case& c : cases) {
    auto store = NewOSSPersist(c.config);
    ASSERT_FALSE(store.has_value()) << c.want;
    EXPECT_EQ(store.error().Text(), c.want);
  }
  // Without keys, or through a tunnel, plain http to another host is fine.
  EXPECT_TRUE(NewOSSPersist({.Endpoint = "http://10.0.0.7:9000", .Database = "b"}).has_value());
  EXPECT_TRUE(
      NewOSSPersist({.Endpoint = "http://10.0.0.7:9000", .Database = "b", .CredentialRef = "s3", .TunnelRef = "fwd"})
          .has_value());
}

TEST(OSSSignTest, MatchesThePublishedExample) {
  // The GET Object example of Signature Version 4's documentation.
  internal::http::Headers headers = {
      {"host", "examplebucket.s3.amazonaws.com"},
      {"range", "bytes=0-9"},
      {"x-amz-content-sha256", Sha256Hex("")},
      {"x-amz-date", "20130524T000000Z"},
  };
  EXPECT_EQ(SignV4("GET", "/test.txt", "", headers, Sha256Hex(""), "20130524T000000Z", "us-east-1",
                   "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(OSSPersistTest, KeepsDocumentsAtTheirKeys) {
  auto store = Open("/layout/");
  ASSERT_TRUE(store->Save("a/b", Note{"x", 1}).has_value());
  ASSERT_TRUE(store->Save("top", Note{"y", 2}).has_value());
  EXPECT_THAT(KeysUnder("layout/"), ::testing::ElementsAre("layout/a/b.json", "layout/top.json"));
  auto body = Raw().GetObject(kBucket, "layout/a/b.json");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"title":"x","count":1})");
  Note back;
  ASSERT_TRUE(store->Load("a/b", back).has_value());
  EXPECT_EQ(back, (Note{"x", 1}));
  auto names = store->List("");
  ASSERT_TRUE(names.has_value());
  EXPECT_THAT(*names, ::testing::ElementsAre("a/b", "top"));
}

TEST(OSSPersistTest, MissingDocumentIsTheSentinelAndDeletesCleanly) {
  auto store = Open("missing");
  Note n;
  auto st = store->Load("never", n);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(ErrStateNotExist));
  EXPECT_TRUE(store->Delete("never").has_value());
}

TEST(OSSPersistTest, CopiesACorruptDocumentAsideAndForgetsIt) {
  auto store = Open("corrupt");
  ASSERT_TRUE(Raw().PutObject(kBucket, "corrupt/c.json", "{not json", "application/json").has_value());
  Note n;
  auto st = store->Load("c", n);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), MatchesRegex(R"(persist: oss decode "c": .* \(corrupt object backed up to )"
                                              R"(corrupt/c\.json\.corrupt-[0-9]{8}T[0-9]{6}Z\))"));
  auto keys = KeysUnder("corrupt/");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_THAT(keys[0], MatchesRegex(R"(corrupt/c\.json\.corrupt-[0-9]{8}T[0-9]{6}Z)"));
  EXPECT_EQ(Raw().GetObject(kBucket, keys[0]).value_or(""), "{not json");
  EXPECT_TRUE(store->Load("c", n).error().SameAs(ErrStateNotExist));
  EXPECT_TRUE(store->List("").value().empty());
}

TEST(OSSPersistTest, StoresWithSimilarPrefixesStayApart) {
  auto agent = Open("agent");
  auto agentx = Open("agentx");
  ASSERT_TRUE(agent->Save("one", Note{}).has_value());
  ASSERT_TRUE(agentx->Save("two", Note{}).has_value());
  EXPECT_THAT(agent->List("").value(), ::testing::ElementsAre("one"));
  EXPECT_THAT(agentx->List("/").value(), ::testing::ElementsAre("two"));
}

TEST(OSSPersistTest, DeleteTakesTheSubtreeAndRecordsButNotNeighboursOrBackups) {
  auto store = Open("del");
  ASSERT_TRUE(store->Save("a", Note{}).has_value());
  ASSERT_TRUE(store->Save("a/x", Note{}).has_value());
  ASSERT_TRUE(store->Save("ab", Note{}).has_value());
  ASSERT_TRUE(store->Append("a", "r1").has_value());
  ASSERT_TRUE(Raw().PutObject(kBucket, "del/a.json.corrupt-20260101T000000Z", "old", "").has_value());
  auto del = store->Delete("a");
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  EXPECT_THAT(KeysUnder("del/"), ::testing::ElementsAre("del/a.json.corrupt-20260101T000000Z", "del/ab.json"));
}

TEST(OSSPersistTest, AppendNumbersContinueFromTheRecordsFound) {
  auto store = Open("app");
  ASSERT_TRUE(store->Append("fresh", "first").has_value());
  EXPECT_THAT(KeysUnder("app/fresh/"), ::testing::ElementsAre("app/fresh/00000000000000000001"));
  // Records 1 to 7 from an earlier run, and a document below the name.
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE(Raw().PutObject(kBucket, fmt::format("app/old/{:020d}", i), "r", "").has_value());
  }
  ASSERT_TRUE(Raw().PutObject(kBucket, "app/old/x.json", "{}", "").has_value());
  auto reopened = Open("app");
  ASSERT_TRUE(reopened->Append("old", "eighth").has_value());
  EXPECT_EQ(Raw().GetObject(kBucket, "app/old/00000000000000000008").value_or(""), "eighth");
}

TEST(OSSPersistTest, ReachesTheServerThroughATunnelUnderItsOwnName) {
  InstallResolvers();
  // The host name does not resolve: only the tunnel reaches the server, and
  // the request still names (and is signed for) the configured host.
  auto store = NewOSSPersist({.Prefix = "tun",
                              .Endpoint = "http://storage.invalid:9000",
                              .Database = std::string(kBucket),
                              .CredentialRef = "s3",
                              .TunnelRef = "fwd"});
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  auto saved = (*store)->Save("t", Note{"via", 1});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(Raw().GetObject(kBucket, "tun/t.json").value_or(""), R"({"title":"via","count":1})");
}

TEST(OSSPersistTest, AnUnknownKeyIsRefusedByTheServer) {
  InstallResolvers();
  PersistConfig config = ConfigFor("wrong");
  config.CredentialRef = "wrong";
  auto store = NewOSSPersist(config);
  ASSERT_TRUE(store.has_value());
  auto st = (*store)->Save("x", Note{});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), HasSubstr("persist: oss save \"x\": "));
  const auto* detail = st.error().As<S3ErrorDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, "InvalidAccessKeyId");
}

TEST(OSSClientTest, ASilentServerFailsTheRequestAtItsTimeLimit) {
  // A socket that listens but never answers: the connection is made (the
  // kernel queues it), the request waits for an answer that never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  S3Client client(
      {.secure = false,
       .host_port = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)),
       .http = {.connect_timeout = std::chrono::milliseconds(500), .request_timeout = std::chrono::milliseconds(300)}});
  auto body = client.GetObject("b", "k");
  ::close(fd);
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().Text(), HasSubstr("GET http://127.0.0.1:"));
}

}  // namespace
}  // namespace quillnest::persist::oss
