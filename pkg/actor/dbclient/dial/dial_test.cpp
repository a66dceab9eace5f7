#include "pkg/actor/dbclient/dial/dial.h"

#include <gtest/gtest.h>

#include "pkg/persist/resolvers.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::dbclient::dial {
namespace {

namespace zb = zarvo::base;

// Credentials for every profile but "unknown"; tunnels for none.
struct Resolvers {
  Resolvers() {
    persist::SetCredentialResolver([](std::string_view ref) -> zb::Result<persist::Credential> {
      if (ref == "unknown") return zb::Fail("dbmanager: connection profile \"unknown\" not found");
      return persist::Credential{.Username = "u", .Password = "p", .Token = ref == "tok" ? "t" : ""};
    });
  }
  ~Resolvers() { persist::SetCredentialResolver(nullptr); }
};

TEST(DialBackendConnTest, RefusesBeforeDialingWhatCannotBeDialled) {
  Resolvers r;
  struct Case {
    backend::ProfileSummary profile;
    std::string db_key;
    std::string want;  // the error's beginning
  };
  const Case cases[] = {
      // The credential is resolved first, whatever the kind.
      {{.ID = "unknown", .Backend = "MySQL"},
       "",
       "persist: resolve credential \"unknown\": dbmanager: connection profile"},
      {{.ID = "a", .Backend = "MySQL"}, "", "dbclient: unsupported backend \"MySQL\""},
      {{.ID = "a", .Backend = "redis", .Endpoint = "   "}, "0", "dbclient: redis profile \"a\" requires Endpoint"},
      {{.ID = "a", .Backend = "redis", .Endpoint = "127.0.0.1:1"}, "x1", "dbclient: redis db index \"x1\": "},
      {{.ID = "a", .Backend = "redis", .Endpoint = "ftp://127.0.0.1:1"},
       "0",
       "dbclient: redis endpoint \"ftp://127.0.0.1:1\": invalid URL scheme: ftp"},
      {{.ID = "a", .Backend = "mongo", .Endpoint = "mongodb://127.0.0.1:27017"},
       "",
       "dbclient: mongo Endpoint \"mongodb://127.0.0.1:27017\" must be host:port: "},
      {{.ID = "a", .Backend = "postgres", .Endpoint = "postgres://h/db"},
       "db",
       "dbclient: sql Endpoint \"postgres://h/db\" must be host:port: "},
      {{.ID = "a", .Backend = "etcd", .Endpoint = " "}, "", "dbclient: etcd profile \"a\" requires Endpoint"},
      {{.ID = "a", .Backend = "etcd", .Endpoint = "http://etcd.example.net:2379"},
       "",
       "dbclient: etcd etcd.example.net:2379: a password is sent only over https"},
      {{.ID = "a", .Backend = "webdav", .Endpoint = "ftp://host/dav"},
       "",
       "dbclient: webdav endpoint scheme must be http or https, got \"ftp\""},
      {{.ID = "a", .Backend = "webdav", .Endpoint = "https:///dav"},
       "",
       "dbclient: webdav endpoint must include a host"},
      {{.ID = "tok", .Backend = "webdav", .Endpoint = "http://dav.example.net/x"},
       "",
       "dbclient: webdav dav.example.net: credentials are sent only over https"},
  };
  for (const Case& c : cases) {
    zb::Result<std::shared_ptr<backend::Conn>> conn = DialBackendConn(nullptr, c.profile, c.db_key);
    ASSERT_FALSE(conn) << c.profile.Backend << " " << c.profile.Endpoint;
    EXPECT_TRUE(conn.error().Text().starts_with(c.want)) << conn.error().Text() << "\nwant: " << c.want;
  }
}

}  // namespace
}  // namespace quillnest::dbclient::dial
