// The etcd backend against a real single-member etcd on loopback, started
// once for the program, inspected through the gateway with plain curl.
#include "pkg/persist/etcd/etcd_persist.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/persist/etcd/etcd_test_server.h"
#include "pkg/persist/leveldb_persist.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/conformance.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/text.h"

namespace quillnest::persist::etcd {
namespace {

namespace json = boost::json;
using persist::testing::Note;
using zarvo::base::Base64Decode;
using zarvo::base::Base64Encode;
using Names = std::vector<std::string>;

// The static is filled on the first call, so etcd starts when a test first needs its address, and
// later calls return the same process. A failed start aborts the program, as the lambda then has
// no server to return.
const persist::testing::ServerProcess& Server() {
  static std::unique_ptr<persist::testing::ServerProcess> server = [] {
    auto s = testing::StartEtcd();
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

// All tests share one cluster, so each picks its own prefix to keep its keys apart. With a
// database the namespace is both parts: "shared" and "agent" give keys below "/shared/agent/".
PersistConfig Config(std::string prefix, std::string database = "") {
  return PersistConfig{.Backend = std::string(kBackend),
                       .Prefix = std::move(prefix),
                       .Endpoint = Server().address(),
                       .Database = std::move(database)};
}

// A failed open is recorded and comes back as nullptr, because gtest's ASSERT macros cannot be
// used in a function that returns a value; callers assert on the pointer. The cast to the concrete
// type gives tests Append, List, Close and SharesClientWith directly.
std::shared_ptr<EtcdPersist> Open(const PersistConfig& config) {
  auto store = NewEtcdPersist(config);
  EXPECT_TRUE(store) << store.error().Text();
  return store ? std::dynamic_pointer_cast<EtcdPersist>(*store) : nullptr;
}

// curl may deliver an answer in several pieces, so each is appended. Returning any other count
// than size * n would make curl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One gateway request with plain curl, for looking at and planting keys.
json::object Gateway(const std::string& path, const json::object& body) {
  CURL* h = curl_easy_init();
  std::string url = "http://" + Server().address() + path;
  // curl keeps only a pointer to the POST body, so this string must live until the request has
  // been performed.
  std::string request = json::serialize(body);
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  // An empty proxy string overrides proxy settings from the environment, which could otherwise
  // divert the loopback request.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  return json::parse(answer).as_object();
}

std::string B64(std::string_view s) { return Base64Encode(s); }

// Every key below the prefix with its value, in key order.
std::vector<std::pair<std::string, std::string>> Dump(const std::string& prefix) {
  // etcd leaves range_end itself out of the range, so it must be the first key past the prefix:
  // for "/layout/" that is "/layout0", as '0' follows '/' in byte order.
  json::object r = Gateway("/v3/kv/range", {{"key", B64(prefix)}, {"range_end", B64(*PrefixEnd(prefix))}});
  std::vector<std::pair<std::string, std::string>> out;
  // The gateway omits empty fields: without a match there is no "kvs" and the result is empty.
  if (auto* kvs = r.if_contains("kvs")) {
    for (const auto& kv : kvs->as_array()) {
      const auto& o = kv.as_object();
      // An empty value is likewise missing from the answer and reads as "".
      auto text = [&](const char* f) {
        auto* v = o.if_contains(f);
        return v ? *Base64Decode(v->as_string()) : std::string();
      };
      out.emplace_back(text("key"), text("value"));
    }
  }
  return out;
}

Names DumpKeys(const std::string& prefix) {
  Names out;
  for (auto& [k, v] : Dump(prefix)) out.push_back(k);
  return out;
}

TEST(EtcdPersist, AServerThatNeverAnswersFailsTheOpenAtItsDeadline) {
  persist::testing::SilentServer silent;
  // Read before the open, so that the measured time covers the whole deadline, which Dial sets
  // later.
  auto start = std::chrono::steady_clock::now();
  auto store = NewEtcdPersist({.Endpoint = silent.address()});
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Text().starts_with("persist: etcd status " + silent.address() + ": "))
      << store.error().Text();
  // At its deadline, allowing for a millisecond's rounding, and not long
  // after it however loaded the machine is.
  const auto took = std::chrono::steady_clock::now() - start;
  // The status call has kDialTimeout, 5 seconds, as its whole deadline. When curl gives up
  // slightly early, the client sleeps until the deadline, which is what makes this lower bound of
  // 4.999 seconds hold.
  EXPECT_GE(took, kDialTimeout - std::chrono::milliseconds(1));
  EXPECT_LT(took, kDialTimeout + std::chrono::seconds(20));
}

TEST(EtcdClientConfig, ChoosesTLSFromSchemeHostAndTunnel) {
  SetTunnelResolver([](std::string_view, std::string_view) -> Result<std::string> { return "127.0.0.1:40000"; });
  struct Case {
    const char* endpoint;
    const char* tunnel;
    const char* dialled;
    bool tls;
  };
  const Case cases[] = {
      {"https://127.0.0.1:2379", "", "127.0.0.1:2379", true}, {"http://10.1.2.3:2379", "", "10.1.2.3:2379", false},
      {" 10.1.2.3:2379 ", "", "10.1.2.3:2379", true},         {"127.0.0.1:2379", "", "127.0.0.1:2379", false},
      {"10.1.2.3:2379", "h1", "127.0.0.1:40000", false},      {"https://10.1.2.3:2379", "h1", "127.0.0.1:40000", true},
  };
  for (const Case& c : cases) {
    auto cfg = EtcdClientConfig({.Endpoint = c.endpoint, .TunnelRef = c.tunnel});
    ASSERT_TRUE(cfg) << c.endpoint << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->endpoints, Names{c.dialled}) << c.endpoint;
    EXPECT_EQ(cfg->tls.has_value(), c.tls) << c.endpoint << " tunnel " << c.tunnel;
    // TLS through a tunnel is checked against the cluster's own name.
    EXPECT_EQ(cfg->tls_target, c.tls && *c.tunnel ? "10.1.2.3:2379" : "") << c.endpoint;
    EXPECT_EQ(cfg->dial_timeout, std::chrono::seconds(5));
  }
  // The resolver is shared by the whole process, so it is removed before other tests run.
  SetTunnelResolver(nullptr);
}

TEST(EtcdClientConfig, RefusesMissingEndpointAndClearTextCredentials) {
  // The endpoint is trimmed before the check, so a single blank counts as missing.
  auto empty = EtcdClientConfig({.Endpoint = " "});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "persist: etcd requires Endpoint (host:port)");

  SetCredentialResolver([](std::string_view) -> Result<Credential> { return Credential{"u", "p"}; });
  auto clear = EtcdClientConfig({.Endpoint = "http://10.1.2.3:2379", .CredentialRef = "c"});
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().Text(),
            R"(persist: etcd refuses to send credentials without TLS to non-loopback host "10.1.2.3:2379")");
  // The same host without a scheme gets TLS by default, and the credential is accepted.
  auto tls = EtcdClientConfig({.Endpoint = "10.1.2.3:2379", .CredentialRef = "c"});
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->username, "u");
  EXPECT_EQ(tls->password, "p");
  SetCredentialResolver(nullptr);
}

TEST(EtcdPersist, KeepsDocumentsCountersAndRecordsUnderTheExactKeys) {
  auto store = Open(Config("layout"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save("a1/state", Note{"hi", 2}));
  for (const char* r : {"one", "two", "three"}) ASSERT_TRUE(store->Append("log", r));
  using KVs = std::vector<std::pair<std::string, std::string>>;
  // The first append finds no counter and writes 1; the next two read 1 and 2, leaving "3". Keys
  // come back sorted, hence records (a), documents (d), then counters (s).
  EXPECT_EQ(Dump("/layout/"), (KVs{
                                  {"/layout/a/log/00000000000000000001", "one"},
                                  {"/layout/a/log/00000000000000000002", "two"},
                                  {"/layout/a/log/00000000000000000003", "three"},
                                  {"/layout/d/a1/state", R"({"title":"hi","count":2})"},
                                  {"/layout/s/log", "3"},
                              }));
  Note back;
  ASSERT_TRUE(store->Load("a1/state", back));
  EXPECT_EQ(back, (Note{"hi", 2}));
  auto missing = store->Load("never", back);
  ASSERT_FALSE(missing);
  // Load returns this error unwrapped, so a caller can tell a missing document from a failed
  // request.
  EXPECT_TRUE(missing.error().SameAs(ErrStateNotExist));
  EXPECT_TRUE(store->Close());
}

TEST(EtcdPersist, ConcurrentAppendsTakeConsecutiveNumbers) {
  auto a = Open(Config("race"));
  auto b = Open(Config("race"));
  ASSERT_TRUE(a && b);
  // Four threads make 40 appends. A lost race means that another thread's append was committed in
  // between, so one append can lose at most 30 times, well within kAppendAttempts (64).
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (EtcdPersist* s : {a.get(), b.get(), a.get(), b.get()}) {
    threads.emplace_back([s] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(s->Append("log", "x"));
    });
  }
  for (auto& t : threads) t.join();
  Names keys = DumpKeys("/race/a/log/");
  ASSERT_EQ(keys.size(), 4u * kPerThread);
  // Numbering starts at 1, and the zero-padded suffix makes key order number order, so this
  // comparison finds both gaps and duplicates.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], "/race/a/log/" + SeqSuffix(i + 1));
  EXPECT_EQ(Dump("/race/s/log"), (std::vector<std::pair<std::string, std::string>>{{"/race/s/log", "40"}}));
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(b->Close());
}

TEST(EtcdPersist, ACorruptCounterStopsAppendsAndWritesNothing) {
  auto store = Open(Config("corrupt"));
  ASSERT_TRUE(store);
  // The counter is planted behind the store's back, since Append itself writes only decimal
  // numbers.
  Gateway("/v3/kv/put", {{"key", B64("/corrupt/s/log")}, {"value", B64("seven")}});
  // The second round shows that a failed append leaves the counter as it was. Parsing fails before
  // the transaction is sent, so no record is written either.
  for (int i = 0; i < 2; ++i) {
    auto st = store->Append("log", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().Text(),
        R"(persist: etcd append seq "log": corrupt counter "seven": strconv.ParseUint: parsing "seven": invalid syntax)");
  }
  EXPECT_EQ(DumpKeys("/corrupt/"), Names{"/corrupt/s/log"});
  EXPECT_TRUE(store->Close());
}

TEST(EtcdPersist, DeleteTakesTheSubtreeButNotSiblings) {
  auto store = Open(Config("del"));
  ASSERT_TRUE(store);
  // "xy" begins with the same letter as "x" but is not below it. Delete matches the name exactly
  // or with a trailing slash, so "xy" and "xy/c" must survive.
  for (const char* name : {"x", "x/c", "xy", "xy/c"}) {
    ASSERT_TRUE(store->Save(name, Note{name, 0}));
    ASSERT_TRUE(store->Append(name, "r"));
  }
  ASSERT_TRUE(store->Delete("x"));
  // The counter of a name below x stays, so its numbering goes on.
  EXPECT_EQ(DumpKeys("/del/"), (Names{"/del/a/xy/00000000000000000001", "/del/a/xy/c/00000000000000000001", "/del/d/xy",
                                      "/del/d/xy/c", "/del/s/x/c", "/del/s/xy", "/del/s/xy/c"}));
  // The counter of "x/c" still holds 1 although record 1 is gone, so this append becomes number 2
  // and no sequence number is reused.
  ASSERT_TRUE(store->Append("x/c", "again"));
  EXPECT_EQ(DumpKeys("/del/a/x/"), Names{"/del/a/x/c/00000000000000000002"});
  // Deleting a name without keys succeeds, because a delete that matches nothing is no error in
  // etcd.
  EXPECT_TRUE(store->Delete("never/saved"));
  EXPECT_TRUE(store->Close());
}

TEST(EtcdPersist, ListsInAscendingByteOrderWithinItsNamespace) {
  auto user = Open(Config("user", "shared"));
  auto agent = Open(Config("agent", "shared"));
  ASSERT_TRUE(user && agent);
  for (const char* name : {"b", "a/2", "a/1", "C"}) ASSERT_TRUE(user->Save(name, Note{}));
  // The same name in the sibling namespace must neither replace the user's document nor appear in
  // its list.
  ASSERT_TRUE(agent->Save("a/1", Note{"agent", 1}));
  auto all = user->List("");
  ASSERT_TRUE(all);
  // Byte order puts the capital "C" (0x43) before "a" (0x61).
  EXPECT_EQ(*all, (Names{"C", "a/1", "a/2", "b"}));
  auto below = user->List("a/");
  ASSERT_TRUE(below);
  EXPECT_EQ(*below, (Names{"a/1", "a/2"}));
  EXPECT_EQ(DumpKeys("/shared/agent/"), Names{"/shared/agent/d/a/1"});
  EXPECT_TRUE(user->Close());
  EXPECT_TRUE(agent->Close());
}

TEST(EtcdPersist, StoresOfOneConnectionIdentityShareOneClient) {
  // The table of clients belongs to the process, so the test compares against a starting count
  // instead of assuming zero.
  const std::size_t before = OpenClientCount();
  auto a = Open(Config("share"));
  auto b = Open(Config("share2"));
  PersistConfig via_url = Config("share");
  via_url.Endpoint = "http://" + Server().address();  // another endpoint text: another client
  auto c = Open(via_url);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->SharesClientWith(*b));
  EXPECT_FALSE(a->SharesClientWith(*c));
  // Stores a and b differ only in prefix, which is not part of the client's identity, so they
  // count once; c adds the second.
  EXPECT_EQ(OpenClientCount(), before + 2);
  ASSERT_TRUE(a->Close());
  // Closing a gave up only its own reference, so b's requests still go through the shared client.
  EXPECT_TRUE(b->Save("still", Note{"ok", 1}));
  auto closed = a->Save("after-close", Note{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), R"(persist: etcd put "after-close": etcdclient: client is closed)");
  ASSERT_TRUE(b->Close());
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(OpenClientCount(), before);
}

TEST(EtcdPersist, OpenFailsWithTheStatusTextAndLeavesNoClient) {
  const std::size_t before = OpenClientCount();
  auto port = persist::testing::FreePort();
  ASSERT_TRUE(port);
  const std::string nobody = "127.0.0.1:" + std::to_string(*port);
  auto refused = NewEtcdPersist({.Endpoint = nobody});
  ASSERT_FALSE(refused);
  // Only the start is compared, as the text after the URL comes from curl.
  EXPECT_TRUE(refused.error().Text().starts_with("persist: etcd status " + nobody + ": http://" + nobody +
                                                 "/v3/maintenance/status: "))
      << refused.error().Text();
  EXPECT_EQ(OpenClientCount(), before);
}

TEST(SeqSuffix, IsTwentyDigitsWithLeadingZeros) {
  EXPECT_EQ(SeqSuffix(1), "00000000000000000001");
  // The largest 64-bit value has exactly 20 digits, so no suffix is ever wider and key order holds
  // over the full range.
  EXPECT_EQ(SeqSuffix(18446744073709551615u), "18446744073709551615");
}

// Initialising this constant runs the registration before main, early enough for gtest to include
// the conformance tests in its run.
const bool kConformance = persist::testing::RegisterConformanceTests({
    .name = "Etcd",
    .open = [](const std::string& ns) { return NewEtcdPersist(Config(ns)); },
    .appended = [](Persist& store, const std::string&, std::string_view name) -> Result<std::string> {
      // The records of the name itself, not of the names below it.
      const std::string prefix = "/" + dynamic_cast<EtcdPersist&>(store).ns() + "/a/" + std::string(name) + "/";
      std::string out;
      for (auto& [k, v] : Dump(prefix)) {
        // For the name "log", ".../a/log/" is followed by digits alone in its own records, while a
        // record of "log/sub" has a further slash and is skipped. The data is joined in append
        // order.
        if (k.find('/', prefix.size()) == std::string::npos) out += v;
      }
      return out;
    },
});

}  // namespace
}  // namespace quillnest::persist::etcd
