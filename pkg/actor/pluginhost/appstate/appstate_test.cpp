// Tests of the app state store on the file backend: key rules, quotas,
// batches, listing, deletes, appends, and a store without listing or
// appends.
#include "pkg/actor/pluginhost/appstate/appstate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost::appstate {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace fs = std::filesystem;

// Runs AppState against real files in a temporary folder and pins down results, exact error texts
// and quota edges. The fixture's Over builds a state object whose opener makes a file store on
// that folder, and the request helpers keep the cases short. Two tests bring their own opener
// instead, one to take listing and appends away and one to make the first opening fail. Key rules
// and the data-folder helpers need no store and are tested without the fixture.
class AppStateTest : public ::testing::Test {
 protected:
  // AppState holds a mutex and cannot be moved, so it must be built directly in the return
  // statement; a named local would not compile. The path is captured by value, which leaves the
  // opener independent of the fixture.
  AppState Over(Limits limits = {}) {
    const std::string base = dir_.path();
    return AppState(
        [base]() -> zb::Result<std::shared_ptr<persist::Persist>> {
          return std::make_shared<persist::FSPersist>(base);
        },
        limits);
  }
  static domain::PluginStateSetReq SetReq(std::string plugin, std::string key, std::string value) {
    domain::PluginStateSetReq r;
    r.Plugin = std::move(plugin);
    r.Key = std::move(key);
    r.Value = zs::Bytes(std::move(value));
    return r;
  }
  static domain::PluginStateGetReq GetReq(std::string plugin, std::string key) {
    domain::PluginStateGetReq r;
    r.Plugin = std::move(plugin);
    r.Key = std::move(key);
    return r;
  }
  // Lists keys of the app "notes" only, sorted so that tests do not depend on the store's order. A
  // failed listing is recorded as a test failure here, so the empty vector it returns cannot pass
  // for an empty app.
  std::vector<std::string> Keys(AppState& s, std::string prefix = "") {
    domain::PluginStateListReq r;
    r.Plugin = "notes";
    r.Prefix = std::move(prefix);
    zb::Result<domain::PluginStateListResp> got = s.List(r);
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::string> keys = got ? got->Keys : std::vector<std::string>{};
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // googletest builds a new fixture for each test, so no documents carry over from one test to the
  // next.
  persist::testing::TempDir dir_;
};

TEST(AppStateNameTest, KeepsKeysInsideTheirAppsNamespace) {
  struct Case {
    std::string plugin;
    std::string key;
    std::string want;  // the name, or the error text
  };
  // The two helpers mirror the two refusals for keys. The second needs Quote because its cases
  // include a backslash, which the message shows escaped.
  auto esc = [](std::string k) { return "pluginhost: state key \"" + k + "\" escapes the app namespace"; };
  auto rel = [](std::string k) {
    return "pluginhost: state key " + zb::Quote(k) + " must be a relative key inside the app namespace";
  };
  // The first rows show that a key may repeat the app's id without being folded into it. The
  // middle rows are keys that cleaning would change, even harmless ones such as "a/", and then
  // those refused before cleaning. The last rows vary the id; the NUL case needs an explicit
  // length, or the string would end after "a".
  const std::vector<Case> cases = {
      {"notes", "notes", "notes/notes"},
      {"notes", "notes/2024/a", "notes/notes/2024/a"},
      {"notes", "x.json", "notes/x.json"},
      {"notes", "a//b", esc("a//b")},
      {"notes", "a/", esc("a/")},
      {"notes", "./a", esc("./a")},
      {"notes", "a/../b", esc("a/../b")},
      {"notes", "../x", esc("../x")},
      {"notes", "/a", rel("/a")},
      {"notes", "a\\b", rel("a\\b")},
      {"notes", "", "pluginhost: state requires Plugin and Key"},
      {"", "a", "pluginhost: state requires Plugin and Key"},
      {"..", "a", R"(pluginhost: state plugin id ".." is not a valid app id)"},
      {".", "a", R"(pluginhost: state plugin id "." is not a valid app id)"},
      {"a/b", "c", R"(pluginhost: state plugin id "a/b" is not a valid app id)"},
      {"a\\b", "c", R"(pluginhost: state plugin id "a\\b" is not a valid app id)"},
      {std::string("a\0b", 3), "c", R"(pluginhost: state plugin id "a\x00b" is not a valid app id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.key);
    zb::Result<std::string> got = AppStateName(c.plugin, c.key);
    // `want` holds either the name or the error text, so one comparison also catches a refusal
    // where a name was due, and the reverse.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

TEST_F(AppStateTest, GetOfAKeyNeverWrittenIsNotFoundWithoutAnError) {
  AppState s = Over();
  zb::Result<domain::PluginStateGetResp> got = s.Get(GetReq("notes", "missing"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->Found);
  EXPECT_TRUE(got->Value.str().empty());
  // Values are bytes, not text: the NUL and the 0xff must come back unchanged. The length 8 is
  // given because the string would otherwise end at the leading NUL and be empty.
  ASSERT_TRUE(s.Set(SetReq("notes", "k", std::string("\0\xff bytes", 8))));
  got = s.Get(GetReq("notes", "k"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Value.str(), std::string("\0\xff bytes", 8));
}

TEST_F(AppStateTest, HoldsValuesAndDocumentsToTheirQuotas) {
  // Small limits put each edge within reach: 8 bytes pass and 9 do not, and the fourth document is
  // one too many.
  AppState s = Over({.max_docs_per_app = 3, .max_value_bytes = 8, .max_append_bytes = 4});
  EXPECT_TRUE(s.Set(SetReq("notes", "a", std::string(8, 'x'))));
  zb::Result<domain::PluginStateSetResp> big = s.Set(SetReq("notes", "b", std::string(9, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "pluginhost: state.set value exceeds per-document quota (9 > 8 bytes)");
  // The refused write of "b" took up no room in the quota, so "b" and "c" still fit as the second
  // and third document.
  EXPECT_TRUE(s.Set(SetReq("notes", "b", "1")));
  EXPECT_TRUE(s.Set(SetReq("notes", "c", "1")));
  // Full: overwrites pass, a new key does not; another app is apart.
  EXPECT_TRUE(s.Set(SetReq("notes", "a", "2")));
  zb::Result<domain::PluginStateSetResp> more = s.Set(SetReq("notes", "d", "1"));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Text(),
            R"(pluginhost: state.set exceeds per-app document quota (3 + 1 > 3 docs for plugin "notes"))");
  // The count is kept per app, so "other" starts from zero although "notes" is full.
  EXPECT_TRUE(s.Set(SetReq("other", "d", "1")));
}

// No limits are passed, so the built-in values apply as long as the settings leave theirs at zero.
// They come to 1 << 20 = 1048576 bytes for a value and 4 << 20 = 4194304 for an append.
TEST_F(AppStateTest, DefaultQuotasAllowExactlyTheLimit) {
  AppState s = Over();
  EXPECT_TRUE(s.Set(SetReq("notes", "a", std::string(1048576, 'x'))));
  zb::Result<domain::PluginStateSetResp> over = s.Set(SetReq("notes", "a", std::string(1048577, 'x')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "pluginhost: state.set value exceeds per-document quota (1048577 > 1048576 bytes)");

  domain::PluginStateAppendReq app;
  app.Plugin = "notes";
  app.Key = "log";
  // One byte above the append limit. The refusal must come before anything is written, and the
  // short line sent afterwards shows that the same key still takes appends.
  app.Data = zs::Bytes(std::string(4194305, 'x'));
  zb::Result<domain::PluginStateAppendResp> refused = s.Append(app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "pluginhost: state.append payload exceeds per-call quota (4194305 > 4194304 bytes)");
  app.Data = zs::Bytes(std::string("line\n"));
  ASSERT_TRUE(s.Append(app));
  // Appends are kept apart from the documents.
  zb::Result<domain::PluginStateGetResp> got = s.Get(GetReq("notes", "log"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Found);
}

TEST_F(AppStateTest, SetManyWritesNothingWhenOneValueIsTooLarge) {
  AppState s = Over({.max_docs_per_app = 0, .max_value_bytes = 4, .max_append_bytes = 0});
  domain::PluginStateSetManyReq r;
  r.Plugin = "notes";
  r.Entries["a"] = zs::Bytes(std::string("1"));
  // Five bytes against a limit of four. "a" and "c" would fit by themselves, so the empty listing
  // below shows that sizes are checked for the whole batch before the first save.
  r.Entries["b"] = zs::Bytes(std::string("12345"));
  r.Entries["c"] = zs::Bytes(std::string("3"));
  EXPECT_FALSE(s.SetMany(r));
  EXPECT_TRUE(Keys(s).empty());
  r.Entries.erase("b");
  ASSERT_TRUE(s.SetMany(r));
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"a", "c"}));
  // The two entries still in the request and 257 new ones make 259. The batch limit is checked
  // ahead of the quotas, so the error speaks of entries and not of documents.
  for (int i = 0; i < 257; ++i) r.Entries["k" + std::to_string(i)] = zs::Bytes(std::string("1"));
  zb::Result<domain::PluginStateSetManyResp> many = s.SetMany(r);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "pluginhost: state.set_many accepts at most 256 entries (got 259)");
}

TEST_F(AppStateTest, GetManyTakesUpTo256KeysAndLeavesMissingOnesOut) {
  AppState s = Over();
  ASSERT_TRUE(s.Set(SetReq("notes", "a", "A")));
  domain::PluginStateGetManyReq r;
  r.Plugin = "notes";
  r.Keys = {"a", "missing"};
  // Two keys and 254 more make exactly 256, the largest batch accepted; the key added further down
  // makes 257. Only "a" was ever written, so one entry comes back and the other 255 are absent
  // without an error.
  for (int i = 0; i < 254; ++i) r.Keys.push_back("k" + std::to_string(i));
  zb::Result<domain::PluginStateGetManyResp> got = s.GetMany(r);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Entries.size(), 1u);
  EXPECT_EQ(got->Entries.at("a").str(), "A");
  r.Keys.push_back("one-too-many");
  got = s.GetMany(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "pluginhost: state.get_many accepts at most 256 keys (got 257)");
}

TEST_F(AppStateTest, ListsBelowAFolderLikeKeyAndDeletesCascade) {
  AppState s = Over();
  // "a" is both a document and the folder of "a/x", while "ab" merely begins with the same letter.
  // That tells a folder match from a plain text match, in the listing and in the delete alike.
  for (const char* k : {"a", "a/x", "ab"}) ASSERT_TRUE(s.Set(SetReq("notes", k, "v")));
  EXPECT_EQ(Keys(s, "a"), (std::vector<std::string>{"a/x"}));
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"a", "a/x", "ab"}));
  EXPECT_TRUE(Keys(s, "nothing").empty());

  domain::PluginStateDeleteReq del;
  del.Plugin = "notes";
  del.Key = "a";
  zb::Result<domain::PluginStateDeleteResp> removed = s.Delete(del);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Removed);
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"ab"}));
  // Deleting a key that was never written succeeds and reports Removed as well, so callers can
  // repeat a delete.
  del.Key = "never";
  removed = s.Delete(del);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Removed);
}

TEST_F(AppStateTest, PurgeTakesEveryDocumentAndAppendOfTheAppOnly) {
  AppState s = Over();
  ASSERT_TRUE(s.Set(SetReq("notes", "a", "1")));
  // A nested key checks that the purge reaches below the app's first level.
  ASSERT_TRUE(s.Set(SetReq("notes", "b/c", "1")));
  ASSERT_TRUE(s.Set(SetReq("other", "a", "1")));
  ASSERT_TRUE(s.PurgeDocuments("notes"));
  EXPECT_TRUE(Keys(s).empty());
  EXPECT_TRUE(s.Get(GetReq("other", "a"))->Found);
  // An id of ".." would name the folder above the app's own, so it has to be refused before the
  // store's delete is called.
  EXPECT_EQ(s.PurgeDocuments("..").error().Text(), R"(pluginhost: state plugin id ".." is not a valid app id)");
  EXPECT_EQ(s.PurgeDocuments("").error().Text(), "pluginhost: state.purge requires PluginId");
}

TEST_F(AppStateTest, AStoreWithoutListingSkipsTheDocumentQuotaAndRefusesLists) {
  auto inner = std::make_shared<persist::FSPersist>(dir_.path());
  // Shared with the opener, since the store is made inside AppState on first use and the test has
  // no other handle on it. Setting it later makes saves fail with the text "full".
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  AppState s(
      [inner, refuse]() -> zb::Result<std::shared_ptr<persist::Persist>> {
        return std::make_shared<persist::testing::RefusingStore>(inner, refuse, "full");
      },
      {.max_docs_per_app = 1, .max_value_bytes = 0, .max_append_bytes = 0});
  // Two documents pass under a limit of one, because a store that cannot list gives nothing to
  // count.
  EXPECT_TRUE(s.Set(SetReq("notes", "a", "1")));
  EXPECT_TRUE(s.Set(SetReq("notes", "b", "1")));
  domain::PluginStateListReq list;
  list.Plugin = "notes";
  EXPECT_EQ(s.List(list).error().Text(),
            "pluginhost: state.list is not supported by the quillnest::persist::testing::RefusingStore appstate "
            "backend (no Lister capability)");
  domain::PluginStateAppendReq app;
  app.Plugin = "notes";
  app.Key = "log";
  EXPECT_EQ(s.Append(app).error().Text(),
            "pluginhost: state.append is not supported by the quillnest::persist::testing::RefusingStore appstate "
            "backend (no Appender capability)");
  // Turned on only now, so the writes above reach the inner store. The expected text shows the
  // store's own error behind the name of the operation.
  refuse->store(true);
  EXPECT_EQ(s.Set(SetReq("notes", "c", "1")).error().Text(), "pluginhost: state.set: full");
}

TEST_F(AppStateTest, AFailedOpenIsReportedAndTriedAgain) {
  // Captured by reference, so it has to outlive `s`; declaring it first ensures that.
  int opens = 0;
  const std::string base = dir_.path();
  AppState s(
      [&opens, base]() -> zb::Result<std::shared_ptr<persist::Persist>> {
        if (++opens == 1) return zb::Fail(std::string("disk gone"));
        return std::make_shared<persist::FSPersist>(base);
      },
      {});
  // The first call meets the failing opening and the second opens anew. The third uses the kept
  // handle, which is why the count ends at 2 and not 3. Key "a" does not exist, but reading a
  // missing key is still a success.
  EXPECT_EQ(s.Get(GetReq("notes", "a")).error().Text(), "pluginhost: appstate store: disk gone");
  EXPECT_TRUE(s.Get(GetReq("notes", "a")));
  EXPECT_TRUE(s.Get(GetReq("notes", "a")));
  EXPECT_EQ(opens, 2);
}

TEST_F(AppStateTest, ReverseCallsDecodeTheirRequestAndEncodeTheReply) {
  AppState s = Over();
  bool found = false;
  // The member is spelled "plugin" here and "Plugin" in the next call; decoding accepts both. The
  // value must come back in the reply exactly as it was sent.
  zb::Result<std::string> set = s.DispatchReverse("state.set", R"({"plugin":"notes","Key":"a","Value":"aGk="})", found);
  ASSERT_TRUE(found);
  ASSERT_TRUE(set) << set.error().Text();
  zb::Result<std::string> got = s.DispatchReverse("state.get", R"({"Plugin":"notes","Key":"a"})", found);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, R"({"Value":"aGk=","Found":true})");
  zb::Result<std::string> list = s.DispatchReverse("state.list", R"({"Plugin":"notes","Prefix":"zzz"})", found);
  ASSERT_TRUE(list);
  // An empty listing has to be encoded as [] and not as null, so that a plug-in can loop over it
  // without a check.
  EXPECT_EQ(*list, R"({"Keys":[]})");
  (void)s.DispatchReverse("state.purge", R"({"PluginId":"notes"})", found);
  // Purging is not among the reverse calls, so a plug-in asking for it by name is told that the id
  // is unknown and nothing is deleted.
  EXPECT_FALSE(found);
}

TEST(AppDataTest, CountsRegularFilesOnlyAndReadsTheDataDir) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "a/b");
  std::ofstream(dir / "a/one") << "12345";
  std::ofstream(dir / "a/b/two") << "123";
  // The link points at the file of 5 bytes. Were links followed, the result would be 3 files and
  // 13 bytes instead of 2 files and 5 + 3 = 8 bytes.
  fs::create_symlink(dir / "a/one", dir / "a/link");
  Footprint f = DirFootprint(dir / "a");
  EXPECT_EQ(f.files, 2);
  EXPECT_EQ(f.bytes, 8);
  Footprint none = DirFootprint(dir / "missing");
  EXPECT_EQ(none.files, 0);
  EXPECT_EQ(none.bytes, 0);

  // Covers the letter case and the trimming in one go; the neighbouring member must not be picked
  // up. The three cases after it all give "", so a caller cannot tell a broken configuration from
  // one without the member.
  EXPECT_EQ(ParseOnLoadDataDir(R"({"DATADIR":"  /d  ","staticDir":"/s"})"), "/d");
  EXPECT_EQ(ParseOnLoadDataDir("not json"), "");
  EXPECT_EQ(ParseOnLoadDataDir(""), "");
  EXPECT_EQ(ParseOnLoadDataDir(R"({"staticDir":"/s"})"), "");
}

}  // namespace
}  // namespace quillnest::pluginhost::appstate
