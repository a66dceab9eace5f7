// The etcd backend against a cluster with authentication on: a program of
// its own, because its etcd refuses every request without a token. Tokens
// live one second, so a store outlives its first token.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "pkg/persist/etcd/etcd_persist.h"
#include "pkg/persist/etcd/etcd_test_server.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::etcd {
namespace {

using persist::testing::Note;

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One request to the gateway with plain curl; the HTTP status.
long Post(const std::string& address, const std::string& path, const std::string& body) {
  CURL* h = curl_easy_init();
  std::string url = "http://" + address + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

// The cluster, with the user "root" (password "rootpw") and authentication on.
const persist::testing::ServerProcess& Server() {
  static std::unique_ptr<persist::testing::ServerProcess> server = [] {
    auto s = testing::StartEtcd({"--auth-token", "simple", "--auth-token-ttl", "1"});
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      std::abort();
    }
    const std::string a = (*s)->address();
    if (Post(a, "/v3/auth/user/add", R"({"name":"root","password":"rootpw"})") != 200 ||
        Post(a, "/v3/auth/user/grant", R"({"user":"root","role":"root"})") != 200 ||
        Post(a, "/v3/auth/enable", "{}") != 200) {
      ADD_FAILURE() << "cannot enable authentication";
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

class EtcdAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCredentialResolver([](std::string_view ref) -> Result<Credential> {
      return Credential{.Username = "root", .Password = ref == "good" ? "rootpw" : "wrong"};
    });
  }
  void TearDown() override { SetCredentialResolver(nullptr); }

  PersistConfig Config(std::string credential) {
    return {.Prefix = "auth", .Endpoint = Server().address(), .CredentialRef = std::move(credential)};
  }
};

TEST_F(EtcdAuth, AStoreWithTheCredentialWorksPastItsFirstToken) {
  auto store = NewEtcdPersist(Config("good"));
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->Save("doc", Note{"first", 1}));
  // The simple token lives one second; the next request fetches a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE((*store)->Save("doc", Note{"second", 2}));
  Note back;
  ASSERT_TRUE((*store)->Load("doc", back));
  EXPECT_EQ(back, (Note{"second", 2}));
  ASSERT_TRUE(As<Appender>(*store)->Append("log", "x"));
  EXPECT_TRUE(As<Closer>(*store)->Close());
}

TEST_F(EtcdAuth, AWrongPasswordFailsTheOpen) {
  auto store = NewEtcdPersist(Config("bad"));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "persist: etcd status " + Server().address() +
                                      ": etcdserver: authentication failed, invalid user ID or password");
}

TEST_F(EtcdAuth, WithoutACredentialEveryRequestIsRefused) {
  auto store = NewEtcdPersist({.Prefix = "auth", .Endpoint = Server().address()});
  // The status call needs no token; the first key request does.
  ASSERT_TRUE(store) << store.error().Text();
  auto st = (*store)->Save("doc", Note{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(persist: etcd put "doc": etcdserver: user name is empty)");
  EXPECT_TRUE(As<Closer>(*store)->Close());
}

}  // namespace
}  // namespace quillnest::persist::etcd
