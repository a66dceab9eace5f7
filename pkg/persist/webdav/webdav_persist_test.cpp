/*
 * Runs the WebDAV store against two real servers: rclone over a folder on disk, and a small Python
 * server whose answer to MOVE can be chosen. The tests act through the store and check the effect
 * from the other side, by reading rclone's folder directly or by comparing the Python server's
 * request log. Both servers start on first use and then stay shared, so tests keep apart by using
 * different prefixes. The MOVE status and the position in the request log are shared as well,
 * which is why the move tests set the status and drain the log before they act.
 */
#include "pkg/persist/webdav/webdav_persist.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/persist/internal/http/http_client.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/conformance.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::webdav {
namespace {

namespace fs = std::filesystem;
using persist::testing::Exists;
using persist::testing::Note;
using persist::testing::ReadFile;
using persist::testing::ServerProcess;
using persist::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// rclone's WebDAV server over a folder, asking for a user name and password.
ServerProcess& Rclone() {
  // A function-local static, so the first caller starts the process and later callers get the same
  // one. The user name and password must match what InstallResolvers hands out for "dav", and
  // "{dir}/data" must match DataDir().
  static std::unique_ptr<ServerProcess> server = [] {
    auto s = ServerProcess::Start({.name = "rclone",
                                   .argv = {"rclone", "serve", "webdav", "{dir}/data", "--config", "{dir}/rclone.conf",
                                            "--addr", "127.0.0.1:{port}", "--user", "dav", "--pass", "secret",
                                            // Files the tests write on disk show at once.
                                            "--dir-cache-time", "0s"}},
                                  {{"mkdir", "-p", "{dir}/data"}});
    if (!s) {
      // ADD_FAILURE records the failure but lets execution continue. There is no server to return
      // a reference to, so the whole test program stops here.
      ADD_FAILURE() << "cannot start rclone (run scripts/setup.sh): " << s.error().Text();
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

// A small server that refuses or fails MOVE (testdata/move_refusing_dav.py).
ServerProcess& MoveRefusing() {
  static std::unique_ptr<ServerProcess> server = [] {
    // fs::absolute resolves against the current directory at the first call, so the tests must run
    // from the directory that holds testdata.
    auto s =
        ServerProcess::Start({.name = "move-refusing-dav",
                              .argv = {"python3", fs::absolute("testdata/move_refusing_dav.py").string(), "{port}"}});
    if (!s) {
      ADD_FAILURE() << "cannot start the MOVE-refusing server: " << s.error().Text();
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

// The folder served as the endpoint collection. A store path maps straight onto it: document "a/b"
// under root "/dav/agent" is the file DataDir() + "/dav/agent/a/b.json".
std::string DataDir() { return Rclone().dir() + "/data"; }

// Installs the lookups for the names the configurations refer to. "dav" is the pair rclone
// accepts, while "token" carries just a token, which rclone rejects. Other names fail, and the
// tunnel's failure text is matched word for word in the open test.
void InstallResolvers() {
  SetCredentialResolver([](std::string_view ref) -> Result<Credential> {
    if (ref == "dav") return Credential{.Username = "dav", .Password = "secret"};
    if (ref == "token") return Credential{.Token = "not-accepted"};
    return zarvo::base::Fail(std::string("no such credential"));
  });
  SetTunnelResolver([](std::string_view ref, std::string_view) -> Result<std::string> {
    // The target address is ignored: whatever endpoint is configured, "fwd" leads to the rclone
    // server.
    if (ref == "fwd") return Rclone().address();
    return zarvo::base::Fail(std::string("no such tunnel"));
  });
}

PersistConfig ConfigFor(std::string database, std::string prefix) {
  return PersistConfig{.Backend = std::string(kBackend),
                       .Prefix = std::move(prefix),
                       .Endpoint = "http://" + Rclone().address() + "/",
                       .Database = std::move(database),
                       .CredentialRef = "dav"};
}

// The factory returns the Persist interface; the cast gives the tests the concrete class, with
// List, Append and WritesInPlace.
std::shared_ptr<WebDAVPersist> Open(std::string database, std::string prefix) {
  InstallResolvers();
  auto store = NewWebDAVPersist(ConfigFor(std::move(database), std::move(prefix)));
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  return std::dynamic_pointer_cast<WebDAVPersist>(*store);
}

// Every file below a folder of the server's disk, relative, sorted.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  // With an error code, a missing folder ends the loop at once instead of throwing, so it reads as
  // empty. The delete test relies on this when the whole collection is gone.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory iteration has no defined order, and callers compare exact lists or join records in
  // sequence.
  std::sort(out.begin(), out.end());
  return out;
}

// The constant exists for its initializer, which registers the shared conformance tests during
// static initialization, before the test run starts. Its value is not used.
const bool kConformance = persist::testing::RegisterConformanceTests({
    .name = "WebDAV",
    .open = [](const std::string& ns) -> Result<std::shared_ptr<Persist>> {
      InstallResolvers();
      return NewWebDAVPersist(ConfigFor("conf", ns));
    },
    .appended = [](Persist& store, const std::string&, std::string_view name) -> Result<std::string> {
      auto& dav = dynamic_cast<WebDAVPersist&>(store);
      auto c = CleanDocName(name);
      if (!c) return zarvo::base::Fail(c.error());
      std::string all;
      // Record names are padded to eight digits, so sorting by name gives append order:
      // 00000002.part comes before 00000010.part. A name with a slash lies in a collection further
      // down and belongs to another document, so it is left out.
      for (const std::string& f : FilesUnder(DataDir() + dav.Abs(*c))) {
        if (f.find('/') == std::string::npos && ParseSeq(f)) all += ReadFile(DataDir() + dav.Abs(*c) + "/" + f);
      }
      return all;
    },
});

TEST(WebDAVPathsTest, RootsNamesAndRecordNumbers) {
  struct RootCase {
    std::string database, prefix, root;
  };
  for (const RootCase& c : {RootCase{"/dav/", "agent", "/dav/agent"}, RootCase{"", "", "/"},
                            RootCase{"", "/p/q/", "/p/q"}, RootCase{"db", "", "/db"}}) {
    EXPECT_EQ(WebDAVRoot({.Prefix = c.prefix, .Database = c.database}), c.root);
  }
  for (const auto& [name, clean] : std::vector<std::pair<std::string, std::string>>{
           {"a//b/", "a/b"}, {"a/./b", "a/b"}, {"a/b/", "a/b"}, {"plain", "plain"}}) {
    // A failed cleaning turns into "?", which matches no expected name, so it shows up as an
    // ordinary mismatch.
    EXPECT_EQ(CleanDocName(name).value_or("?"), clean) << name;
  }
  // The name passed in has one backslash. The message quotes it in escaped form, hence the two in
  // the raw string.
  EXPECT_EQ(CleanDocName("a\\b").error().Text(), R"(persist: name must use forward slashes: "a\\b")");
  EXPECT_EQ(CleanDocName("").error().Text(), "persist: name must not be empty");
  struct SeqCase {
    std::string file;
    std::optional<std::uint64_t> seq;
  };
  // The digits may run past eight, as 123456789 shows. The last case is 2^64, one more than a
  // uint64 can hold, and must give no number rather than wrap round to 0.
  for (const SeqCase& c :
       {SeqCase{"00000001.part", 1}, SeqCase{"123456789.part", 123456789}, SeqCase{".part", {}}, SeqCase{"x.part", {}},
        SeqCase{"-1.part", {}}, SeqCase{"00000001.json", {}}, SeqCase{"18446744073709551616.part", {}}}) {
    EXPECT_EQ(ParseSeq(c.file), c.seq) << c.file;
  }
}

TEST(WebDAVOpenTest, RefusesBadEndpointsAndClearTextCredentials) {
  InstallResolvers();
  struct Case {
    PersistConfig config;
    std::string want;
  };
  // These cases fail while opening, which makes no request, so the hosts need not exist. The
  // tunnel case has no credential, so the failed tunnel lookup is the error that surfaces.
  const Case cases[] = {
      {{.Endpoint = ""}, "persist: webdav requires an Endpoint (the DAV collection URL)"},
      {{.Endpoint = "ftp://host/dav"}, R"(persist: webdav endpoint scheme must be http or https, got "ftp")"},
      {{.Endpoint = "http:///dav"}, "persist: webdav endpoint must include a host"},
      {{.Endpoint = "http://10.0.0.7/dav", .CredentialRef = "dav"},
       "persist: webdav endpoint \"http://10.0.0.7/dav\": refusing to send credentials over plain http to a host "
       "that is not loopback (use https or a tunnel)"},
      {{.Endpoint = "http://h/dav", .TunnelRef = "nope"}, R"(persist: resolve tunnel "nope": no such tunnel)"},
  };
  for (const Case& c : cases) {
    auto store = NewWebDAVPersist(c.config);
    ASSERT_FALSE(store.has_value()) << c.want;
    EXPECT_EQ(store.error().Text(), c.want);
  }
  auto bad = NewWebDAVPersist({.Endpoint = "http://[::1"});
  ASSERT_FALSE(bad.has_value());
  // The text after the quoted endpoint comes from the URL parser, so just the part in front of it
  // is fixed here.
  EXPECT_THAT(bad.error().Text(), HasSubstr(R"(persist: webdav parse endpoint "http://[::1": )"));
  // The host refused above is accepted once the credential travels over https or through a tunnel.
  EXPECT_TRUE(NewWebDAVPersist({.Endpoint = "https://10.0.0.7/dav", .CredentialRef = "dav"}).has_value());
  EXPECT_TRUE(
      NewWebDAVPersist({.Endpoint = "http://10.0.0.7/dav", .CredentialRef = "dav", .TunnelRef = "fwd"}).has_value());
}

TEST(WebDAVPersistTest, KeepsDocumentsAtTheirPaths) {
  auto store = Open("/dav/", "agent");
  ASSERT_TRUE(store->Save("a/b", Note{"x", 1}).has_value());
  // Compares exact bytes: compact JSON, with the fields in this order. A change in the encoder's
  // spacing or field order fails here.
  EXPECT_EQ(ReadFile(DataDir() + "/dav/agent/a/b.json"), R"({"title":"x","count":1})");
  EXPECT_THAT(FilesUnder(DataDir() + "/dav/agent"), ElementsAre("a/b.json"));  // no temporary file left
  // Both empty: straight in the endpoint collection.
  auto bare = Open("", "");
  ASSERT_TRUE(bare->Save("x", Note{"y", 2}).has_value());
  EXPECT_TRUE(Exists(DataDir() + "/x.json"));
  ASSERT_TRUE(bare->Delete("x").has_value());
  EXPECT_FALSE(Exists(DataDir() + "/x.json"));
  // Spellings of one name reach one document.
  Note back;
  ASSERT_TRUE(store->Load("a//b", back).has_value());
  EXPECT_EQ(back, (Note{"x", 1}));
  ASSERT_TRUE(store->Load("a/./b", back).has_value());
  // rclone accepted the MOVE, so the store must still be saving through temporary files.
  EXPECT_FALSE(store->WritesInPlace());
}

TEST(WebDAVPersistTest, MissingDocumentIsTheSentinelAndDeletesCleanly) {
  auto store = Open("dav", "missing");
  Note n;
  auto st = store->Load("never", n);
  ASSERT_FALSE(st.has_value());
  // Callers tell "no such document" from other failures by this sentinel, not by text. Deleting a
  // missing document counts as success, so a delete can be repeated.
  EXPECT_TRUE(st.error().SameAs(ErrStateNotExist));
  EXPECT_TRUE(store->Delete("never").has_value());
}

TEST(WebDAVPersistTest, MovesACorruptDocumentAsideAndForgetsIt) {
  auto store = Open("dav", "corrupt");
  // Written on the server's disk behind the store's back, since Save encodes a value and would not
  // produce broken JSON.
  WriteFile(DataDir() + "/dav/corrupt/c.json", "{not json");
  Note n;
  auto st = store->Load("c", n);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), MatchesRegex(R"(persist: decode: .* \(corrupt document backed up to )"
                                              R"(/dav/corrupt/c\.json\.corrupt-[0-9]{8}T[0-9]{6}Z\))"));
  auto files = FilesUnder(DataDir() + "/dav/corrupt");
  // Exactly one file proves that the document was moved and not copied. The assertion also guards
  // the files[0] below.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], MatchesRegex(R"(c\.json\.corrupt-[0-9]{8}T[0-9]{6}Z)"));
  // After the move the name is free again: a second Load reports a missing document instead of the
  // same decode error, and List does not show the backup.
  EXPECT_TRUE(store->Load("c", n).error().SameAs(ErrStateNotExist));
  EXPECT_TRUE(store->List("").value().empty());
}

TEST(WebDAVPersistTest, ListsOnlyDocumentsSorted) {
  auto store = Open("dav", "list");
  ASSERT_TRUE(store->Save("b", Note{}).has_value());
  ASSERT_TRUE(store->Save("a/x", Note{}).has_value());
  // Puts 00000001.part into the collection "a", next to x.json, so List has to pick documents out
  // from among records. The leftovers and the empty collection below must stay out of the result
  // too.
  ASSERT_TRUE(store->Append("a", "rec").has_value());
  WriteFile(DataDir() + "/dav/list/c.json.tmp", "{}");
  WriteFile(DataDir() + "/dav/list/d.json.corrupt-20260101T000000Z", "{");
  fs::create_directories(DataDir() + "/dav/list/emptydir");
  EXPECT_THAT(store->List("").value(), ElementsAre("a/x", "b"));
  // Names come back in full from the store root, so "a/x" keeps its "a/" even when that was the
  // prefix asked for.
  EXPECT_THAT(store->List("a/").value(), ElementsAre("a/x"));
  EXPECT_TRUE(store->List("nothing/here").value().empty());
}

TEST(WebDAVPersistTest, AppendNumbersFollowTheRecordsOnTheServer) {
  auto store = Open("dav", "app");
  ASSERT_TRUE(store->Append("fresh", "first").has_value());
  EXPECT_EQ(ReadFile(DataDir() + "/dav/app/fresh/00000001.part"), "first");
  // With records 1 to 7 in place, the next append must become 8. The numbers come from a scan of
  // the server, since this store did not write these records itself.
  for (int i = 1; i <= 7; ++i) WriteFile(fmt::format("{}/dav/app/old/{:08d}.part", DataDir(), i), "r");
  WriteFile(DataDir() + "/dav/app/old/x.json", "{}");
  // A collection whose name merely begins like a record. If it were counted, the next number would
  // be 100 instead of 8.
  fs::create_directories(DataDir() + "/dav/app/old/00000099.partdir");
  ASSERT_TRUE(store->Append("old", "eighth").has_value());
  EXPECT_EQ(ReadFile(DataDir() + "/dav/app/old/00000008.part"), "eighth");
  // Delete takes the document, its subtree and its records.
  ASSERT_TRUE(store->Save("old", Note{}).has_value());
  ASSERT_TRUE(store->Delete("old").has_value());
  EXPECT_TRUE(FilesUnder(DataDir() + "/dav/app/old").empty());
  EXPECT_FALSE(Exists(DataDir() + "/dav/app/old.json"));
}

TEST(WebDAVPersistTest, ARejectedTokenFailsEveryRequestWithoutRetry) {
  InstallResolvers();
  PersistConfig config = ConfigFor("dav", "token");
  // Replaces the working user name and password with the token that rclone does not accept.
  // Opening still succeeds, and the rejection appears with the first request.
  config.CredentialRef = "token";
  auto store = NewWebDAVPersist(config);
  ASSERT_TRUE(store.has_value());
  auto saved = (*store)->Save("x", Note{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Text(), HasSubstr("webdav: bearer token rejected (401)"));
  Note n;
  EXPECT_THAT((*store)->Load("x", n).error().Text(), HasSubstr("webdav: bearer token rejected (401)"));
  auto deleted = (*store)->Delete("x");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_THAT(deleted.error().Text(), HasSubstr("persist: webdav delete /dav/token/x.json: "));
  // The status carried by this error is 400, although the bearer message above speaks of 401. Code
  // that branches on the status has to expect that.
  EXPECT_EQ(WebDAVStatus(deleted.error()), 400);
}

TEST(WebDAVPersistTest, ReachesTheServerThroughATunnel) {
  InstallResolvers();
  // The .invalid domain is reserved and does not resolve, so a successful save proves that the
  // connection went through the tunnel. The tunnel is also what permits a credential over plain
  // http here.
  auto store = NewWebDAVPersist(
      {.Prefix = "tun", .Endpoint = "http://dav.invalid:8080/", .CredentialRef = "dav", .TunnelRef = "fwd"});
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  auto saved = (*store)->Save("t", Note{"via", 1});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(ReadFile(DataDir() + "/tun/t.json"), R"({"title":"via","count":1})");
}

// A plain client for the MOVE-refusing server's own control paths.
internal::http::Response Control(const std::string& method, const std::string& path, const std::string& body) {
  static internal::http::Client client({});
  auto r = client.Do({method, "http://" + MoveRefusing().address() + path, {}, body});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  // When the request fails, the failure is already recorded and an empty response lets the test go
  // on.
  return r.value_or(internal::http::Response{});
}

// Every request the MOVE-refusing server was asked since the last call.
std::string RequestLog() {
  // The server returns its whole log, and this remembers how much was handed out before. With 100
  // bytes seen and a log of 130, the last 30 are returned. The std::min keeps substr from throwing
  // if the log is ever shorter than before.
  static std::size_t seen = 0;
  std::string log = Control("GET", "/.log", "").body;
  std::string fresh = log.substr(std::min(seen, log.size()));
  seen = log.size();
  return fresh;
}

// The status stays in force on the shared server until it is set again, so a test must choose its
// own before saving.
void SetMoveStatus(int status) { EXPECT_EQ(Control("PUT", "/.move-status", std::to_string(status)).status, 204); }

TEST(WebDAVMoveTest, ARefusedMoveSwitchesTheStoreToWritingInPlace) {
  SetMoveStatus(405);
  auto opened = NewWebDAVPersist({.Prefix = "inplace", .Endpoint = "http://" + MoveRefusing().address()});
  ASSERT_TRUE(opened.has_value());
  auto store = std::dynamic_pointer_cast<WebDAVPersist>(*opened);
  RequestLog();  // start afresh
  ASSERT_TRUE(store->Save("d", Note{"one", 1}).has_value());
  EXPECT_TRUE(store->WritesInPlace());
  ASSERT_TRUE(store->Save("d", Note{"two", 2}).has_value());
  Note back;
  ASSERT_TRUE(store->Load("d", back).has_value());
  EXPECT_EQ(back, (Note{"two", 2}));
  // The exact order is the point. The first save tries the temporary file, has its MOVE refused,
  // removes the temporary file and then writes the document directly. The second goes straight to
  // the document, with no MOVE. MKCOL appears in both, as the second save asks for the collection
  // again.
  EXPECT_EQ(RequestLog(),
            "MKCOL /inplace\n"
            "PUT /inplace/d.json.tmp\n"
            "MOVE /inplace/d.json.tmp\n"
            "DELETE /inplace/d.json.tmp\n"
            "PUT /inplace/d.json\n"
            "MKCOL /inplace\n"
            "PUT /inplace/d.json\n"
            "GET /inplace/d.json\n");
}

TEST(WebDAVMoveTest, AFailedMoveFailsTheSaveAndRemovesTheTemporaryFile) {
  // 207 is in the success range, but as the answer to a MOVE it reports that parts of it failed,
  // so the save must fail. 500 is a server error and not a refusal. Neither may switch the store
  // to writing in place.
  for (int status : {207, 500}) {
    SetMoveStatus(status);
    auto store = NewWebDAVPersist({.Prefix = "failing", .Endpoint = "http://" + MoveRefusing().address()});
    ASSERT_TRUE(store.has_value());
    RequestLog();
    auto st = (*store)->Save("d", Note{});
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), HasSubstr("persist: webdav rename /failing/d.json: "));
    EXPECT_EQ(WebDAVStatus(st.error()), status);
    // The DELETE must directly follow the MOVE, so that a failed save leaves no temporary file
    // behind.
    EXPECT_THAT(RequestLog(), HasSubstr("MOVE /failing/d.json.tmp\nDELETE /failing/d.json.tmp\n"));
    EXPECT_FALSE(dynamic_cast<WebDAVPersist&>(**store).WritesInPlace());
  }
}

}  // namespace
}  // namespace quillnest::persist::webdav
