#include "pkg/persist/mongo/mongo_persist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/persist/mongo/testing/fake_mongo_server.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/conformance.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::mongo {
namespace {

using persist::testing::Note;
using ::testing::ElementsAre;
using testing::FakeMongoServer;
using ::testing::HasSubstr;

// No MongoDB server is packaged for the test machines: the store talks to
// a stand-in that speaks the wire protocol, through the real driver.
FakeMongoServer& Server() {
  static std::unique_ptr<FakeMongoServer> server = [] {
    auto s = FakeMongoServer::Start();
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

void InstallResolvers() {
  SetCredentialResolver([](std::string_view ref) -> Result<Credential> {
    if (ref == "user") return Credential{.Username = "u", .Password = "p@ss:/word"};
    return zarvo::base::Fail(std::string("no such credential"));
  });
  SetTunnelResolver([](std::string_view ref, std::string_view) -> Result<std::string> {
    if (ref == "fwd") return Server().address();
    if (ref == "local") return std::string("127.0.0.1:27017");
    return zarvo::base::Fail(std::string("no such tunnel"));
  });
}

std::shared_ptr<Persist> Open(std::string prefix, std::string database = "") {
  InstallResolvers();
  auto store = NewMongoPersist({.Backend = std::string(kBackend),
                                .Prefix = std::move(prefix),
                                .Endpoint = Server().address(),
                                .Database = std::move(database)});
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  return store.value_or(nullptr);
}

const bool kConformance = persist::testing::RegisterConformanceTests({
    .name = "Mongo",
    .open = [](const std::string& ns) -> Result<std::shared_ptr<Persist>> {
      InstallResolvers();
      return NewMongoPersist({.Prefix = "conf_" + ns, .Endpoint = Server().address(), .Database = "conformance"});
    },
});

TEST(MongoRulesTest, CollectionNames) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"agent", ""},
      {"pluginhost/appstate", ""},
      {std::string(120, 'c'), ""},
      {"", "collection name must not be empty"},
      {std::string("a\0b", 3), "collection name must not contain a NUL byte"},
      {"a$b", "collection name must not contain '$'"},
      {"system.users", "collection name must not start with 'system.'"},
      {std::string(121, 'c'), "collection name too long (121 bytes)"},
  };
  for (const Case& c : cases) {
    auto st = ValidateCollectionName(c.name);
    EXPECT_EQ(st.has_value(), c.error.empty()) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(MongoRulesTest, SubtreePatternsEscapeEverythingSpecial) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "^"},
      {"a", "^a/"},
      {"a/", "^a/"},
      {"a.b", R"(^a\.b/)"},
      {R"(x\+*?()|[]{}^$)", R"(^x\\\+\*\?\(\)\|\[\]\{\}\^\$/)"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(SubtreeRegex(name), want) << name;
}

TEST(MongoOpenTest, RefusesBadSettingsInOrder) {
  InstallResolvers();
  struct Case {
    PersistConfig config;
    std::string want;
  };
  const Case cases[] = {
      {{.Prefix = "", .Endpoint = ""}, "persist: mongo backend requires a non-empty Prefix"},
      {{.Prefix = "p", .Endpoint = ""}, "persist: mongo backend requires an Endpoint (host:port)"},
      {{.Prefix = "system.users", .Endpoint = "h:1"},
       R"(persist: mongo Prefix "system.users": collection name must not start with 'system.')"},
      {{.Prefix = std::string(121, 'c'), .Endpoint = "h:1"},
       fmt::format(R"(persist: mongo Prefix "{}": collection name too long (121 bytes))", std::string(121, 'c'))},
      {{.Prefix = "p", .Endpoint = "mongodb://10.0.0.5:27017"},
       R"(persist: mongo Endpoint "mongodb://10.0.0.5:27017": not host:port (use host:port, not a URL): )"
       R"(address mongodb://10.0.0.5:27017: too many colons in address)"},
      {{.Prefix = "p", .Endpoint = "10.0.0.5"},
       R"(persist: mongo Endpoint "10.0.0.5": not host:port (use host:port, not a URL): )"
       R"(address 10.0.0.5: missing port in address)"},
      {{.Prefix = "p", .Endpoint = ":27017"}, R"(persist: mongo Endpoint ":27017": empty host)"},
      {{.Prefix = "p", .Endpoint = "h:1", .CredentialRef = "x"},
       R"(persist: resolve credential "x": no such credential)"},
      {{.Prefix = "p", .Endpoint = "h:1", .TunnelRef = "x"}, R"(persist: resolve tunnel "x": no such tunnel)"},
  };
  for (const Case& c : cases) {
    auto store = NewMongoPersist(c.config);
    ASSERT_FALSE(store.has_value()) << c.want;
    EXPECT_EQ(store.error().Text(), c.want);
  }
}

TEST(MongoOpenTest, UsesTLSExceptOnLoopbackOrThroughATunnel) {
  InstallResolvers();
  struct Case {
    std::string endpoint;
    std::string tunnel;
    std::string addr;
    bool tls;
  };
  const Case cases[] = {
      {"10.0.0.5:27017", "", "10.0.0.5:27017", true},    {"db.example:27017", "", "db.example:27017", true},
      {"localhost:27017", "", "localhost:27017", false}, {"127.0.0.1:27017", "", "127.0.0.1:27017", false},
      {"[::1]:27017", "", "[::1]:27017", false},         {"10.0.0.5:27017", "local", "127.0.0.1:27017", false},
  };
  for (const Case& c : cases) {
    auto plan = PlanDial({.Prefix = "p", .Endpoint = c.endpoint, .TunnelRef = c.tunnel});
    ASSERT_TRUE(plan.has_value()) << c.endpoint;
    EXPECT_EQ(JoinHostPort(plan->addr.host, plan->addr.port), c.addr) << c.endpoint;
    EXPECT_EQ(plan->tls, c.tls) << c.endpoint;
  }
}

TEST(MongoOpenTest, APingFailureNamesTheAddressDialled) {
  InstallResolvers();
  Server().FailCommand("ping", "not now");
  auto direct = NewMongoPersist({.Prefix = "p", .Endpoint = Server().address()});
  auto tunnelled = NewMongoPersist({.Prefix = "p", .Endpoint = "10.0.0.5:27017", .TunnelRef = "fwd"});
  Server().FailCommand("ping", "");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().Text(), fmt::format("persist: mongo ping {}: not now", Server().address()));
  ASSERT_FALSE(tunnelled.has_value());
  EXPECT_EQ(tunnelled.error().Text(), fmt::format("persist: mongo ping {}: not now", Server().address()));
}

TEST(MongoPersistTest, KeepsDocumentsAndRecordsInTheirCollections) {
  auto store = Open("pluginhost/appstate");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Save("a/b", Note{"x", 1}).has_value());
  ASSERT_TRUE(store->Save("a/b", Note{"y", 2}).has_value());
  ASSERT_TRUE(As<Appender>(store)->Append("a/b", std::string("r\0\x01", 3)).has_value());
  EXPECT_THAT(Server().Documents("quillnest", "pluginhost/appstate"),
              ElementsAre(R"({ "_id" : "a/b", "value" : "{\"title\":\"y\",\"count\":2}" })"));
  auto records = Server().Documents("quillnest", "pluginhost/appstate_append");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0],
              HasSubstr(R"("name" : "a/b", "data" : { "$binary" : { "base64" : "cgAB", "subType" : "00" } })"));
  EXPECT_THAT(records[0], HasSubstr(R"("_id" : { "$oid" : )"));
  auto other = Open("agent", "elsewhere");
  ASSERT_TRUE(other->Save("z", Note{}).has_value());
  EXPECT_EQ(Server().Documents("elsewhere", "agent").size(), 1u);
  EXPECT_TRUE(As<Closer>(other)->Close().has_value());
}

TEST(MongoPersistTest, MissingAndUndecodableDocuments) {
  auto store = Open("edge");
  Note n;
  auto st = store->Load("never", n);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(ErrStateNotExist));
  EXPECT_TRUE(store->Delete("never").has_value());
  Server().Insert("quillnest", "edge", R"({"_id": "bad", "value": "{not json"})");
  auto bad = store->Load("bad", n);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr(R"(persist: decode "bad": )"));
  EXPECT_EQ(Server().Documents("quillnest", "edge").size(), 1u);  // left as it was
}

TEST(MongoPersistTest, SubtreesByNameNeverByPattern) {
  auto store = Open("tree");
  for (const char* name : {"a", "a/x", "a/y/z", "ab", "a.b/c", "axb/c"}) {
    ASSERT_TRUE(store->Save(name, Note{}).has_value()) << name;
  }
  ASSERT_TRUE(As<Appender>(store)->Append("a/x", "r").has_value());
  ASSERT_TRUE(As<Appender>(store)->Append("ab", "r").has_value());
  auto* lister = As<Lister>(store);
  EXPECT_THAT(lister->List("a").value(), ElementsAre("a/x", "a/y/z"));
  EXPECT_THAT(lister->List("a/").value(), ElementsAre("a/x", "a/y/z"));
  EXPECT_THAT(lister->List("a.b").value(), ElementsAre("a.b/c"));
  EXPECT_THAT(lister->List("").value(), ElementsAre("a", "a.b/c", "a/x", "a/y/z", "ab", "axb/c"));
  ASSERT_TRUE(store->Delete("a").has_value());
  EXPECT_THAT(lister->List("").value(), ElementsAre("a.b/c", "ab", "axb/c"));
  auto records = Server().Documents("quillnest", "tree_append");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], HasSubstr(R"("name" : "ab")"));
}

TEST(MongoPersistTest, ServerFailuresCarryTheOperation) {
  auto store = Open("failing");
  struct Case {
    std::string command;
    std::function<Status()> run;
    std::string want;
  };
  Note n;
  const Case cases[] = {
      {"update", [&] { return store->Save("d", Note{}); }, R"(persist: mongo upsert "d": boom)"},
      {"find", [&] { return store->Load("d", n); }, R"(persist: mongo load "d": boom)"},
      {"delete", [&] { return store->Delete("d"); }, R"(persist: mongo delete "d": boom)"},
      {"insert", [&] { return As<Appender>(store)->Append("d", "x"); }, R"(persist: mongo append "d": boom)"},
      {"find",
       [&]() -> Status {
         auto r = As<Lister>(store)->List("p");
         if (!r) return zarvo::base::Fail(r.error());
         return {};
       },
       R"(persist: mongo list "p": boom)"},
  };
  for (const Case& c : cases) {
    Server().FailCommand(c.command, "boom");
    auto st = c.run();
    Server().FailCommand(c.command, "");
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace quillnest::persist::mongo
