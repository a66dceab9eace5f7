// The file calls that only look, through the project actor's registered
// calls: path resolution and the worktree guard, listing, the reads, glob
// and grep, and the file watcher's events.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/testing/file_calls_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project {
namespace {

using namespace filetest;

TEST_F(FileCallsTest, ResolutionForAnUnboundCaller) {
  WriteFile(App() + "/x.txt", "app x\n");
  WriteFile(Lib() + "/x.txt", "lib x\n");
  WriteFile(dir_ / "other/f.txt", "other\n");
  WriteFile(dir_ / "secret/key", "s\n");
  WriteFile(Data() + "/token", "t\n");
  WriteFile(Data() + "/data/note.md", "meta\n");
  fs::create_directory_symlink(dir_ / "secret", App() + "/out");
  const std::string outside = dir_ / "other/f.txt";
  auto refused = [&](std::string_view path) {
    return fmt::format("project: path {} is outside the caller's roots: {}, {}", zb::Quote(path), zb::Quote(App()),
                       zb::Quote(Lib()));
  };
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"x.txt", "app x\n"},
      {"lib/x.txt", "lib x\n"},
      {"app/x.txt", "app x\n"},
      {Lib() + "/x.txt", "lib x\n"},
      // Outside the roots nothing is read unasked: an absolute path, a
      // climb out of the first root, a link inside a root that leads out.
      {outside, refused(outside)},
      {"../other/f.txt", refused("../other/f.txt")},
      {"out/key", refused("out/key")},
  };
  for (const Case& c : cases) EXPECT_EQ(Read("", c.path), c.want) << c.path;
  // A confirmed read reaches outside the roots, but never the data folder,
  // the system meta project's folder included: it holds cards.
  auto confirmed = [&](std::string path) {
    zb::Result<zs::Any> v = Invoke("", kCallRead, domain::FileSystemReadReq{.Path = path, .Confirm = true});
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    return Call<domain::FileSystemReadResp>("", kCallRead, domain::FileSystemReadReq{.Path = path, .Confirm = true})
        .Content;
  };
  EXPECT_EQ(confirmed(outside), "other\n");
  EXPECT_EQ(confirmed("out/key"), "s\n");
  for (const std::string& data : {Data() + "/token", Data() + "/data/note.md"}) {
    EXPECT_EQ(confirmed(data), fmt::format("project: path is outside all configured roots: {}", zb::Quote(data)));
  }
}

// Every call that looks refuses a path outside the caller's roots, whoever
// calls; an agent's call the user confirmed reaches it, an account's own
// "Confirm" does not widen its reach.
TEST_F(FileCallsTest, LookingCallsStayInsideTheCallersRoots) {
  WriteFile(App() + "/in/a.txt", "inside\n");
  WriteFile(dir_ / "other/a.txt", "outside\n");
  const std::string out_dir = dir_ / "other";
  const std::string out_file = out_dir + "/a.txt";
  const std::vector<wendrel::message::Headers> viewer = {
      {{"wendrel.caller_role", "viewer"}, {"wendrel.caller_subject", "v"}}};
  const std::vector<wendrel::message::Headers> agent = {
      {{"wendrel.caller_role", "agent"}, {"wendrel.caller_subject", "a"}}};
  struct Case {
    std::string_view call;
    std::function<zs::Any(const std::string& path, bool confirm)> req;
    bool folder;  // the call takes a folder
  } cases[] = {
      {kCallRead, [](auto& p, bool c) { return zs::Any(domain::FileSystemReadReq{.Path = p, .Confirm = c}); }, false},
      {kCallReadBase64,
       [](auto& p, bool c) { return zs::Any(domain::FileSystemReadBase64Req{.Path = p, .Confirm = c}); }, false},
      {kCallReadChunk,
       [](auto& p, bool c) { return zs::Any(domain::FileSystemReadChunkReq{.Path = p, .Length = 4, .Confirm = c}); },
       false},
      {kCallList, [](auto& p, bool c) { return zs::Any(domain::FileSystemListReq{.Path = p, .Confirm = c}); }, true},
      {kCallGlob,
       [](auto& p, bool c) { return zs::Any(domain::FileSystemGlobReq{.Pattern = "*", .Path = p, .Confirm = c}); },
       true},
      {kCallGrep,
       [](auto& p, bool c) { return zs::Any(domain::FileSystemGrepReq{.Pattern = "side", .Path = p, .Confirm = c}); },
       true},
      {kCallArchiveExport, [](auto& p, bool c) { return zs::Any(domain::ArchiveExportReq{.Path = p, .Confirm = c}); },
       false},
  };
  auto err = [&](std::string_view call, const zs::Any& req, const std::vector<wendrel::message::Headers>& as) {
    zb::Result<zs::Any> v = Invoke("", call, req, as);
    return v ? std::string("ok") : wt::WithoutHandlerErrorPrefix(v.error().Text());
  };
  for (const Case& c : cases) {
    const std::string in = c.folder ? App() + "/in" : App() + "/in/a.txt";
    const std::string out = c.folder ? out_dir : out_file;
    const std::string refused = fmt::format("project: path {} is outside the caller's roots: {}, {}", zb::Quote(out),
                                            zb::Quote(App()), zb::Quote(Lib()));
    EXPECT_EQ(err(c.call, c.req(in, false), viewer), "ok") << c.call;
    EXPECT_EQ(err(c.call, c.req(out, false), viewer), refused) << c.call;
    EXPECT_EQ(err(c.call, c.req(out, true), viewer), refused) << c.call << ": an account confirms nothing";
    EXPECT_EQ(err(c.call, c.req(out, false), agent), refused) << c.call;
    EXPECT_EQ(err(c.call, c.req(out, true), agent), "ok") << c.call;
    // A bound agent's roots are its worktree.
    EXPECT_EQ(Err(kBound, c.call, c.req(in, false)),
              fmt::format("project: path {} is outside the caller's roots: {}", zb::Quote(in), zb::Quote(Worktree())))
        << c.call;
  }
}

TEST_F(FileCallsTest, BoundCallerReadsInItsWorktreeAndIsToldOutside) {
  WriteFile(Worktree() + "/src/a.txt", "wt a\n");
  WriteFile(App() + "/src/a.txt", "main a\n");
  WriteFile(dir_ / "secret/key", "s\n");
  fs::create_directory_symlink(dir_ / "secret", Worktree() + "/out");
  EXPECT_EQ(Read(kBound, "src/a.txt"), "wt a\n");
  const std::string main_file = App() + "/src/a.txt";
  EXPECT_EQ(Read(kBound, main_file), fmt::format("project: path {} is outside the caller's roots: {}",
                                                 zb::Quote(main_file), zb::Quote(Worktree())));
  // Confirmed, the read reaches the main checkout, and says where it is.
  domain::FileSystemReadResp r = Call<domain::FileSystemReadResp>(
      kBound, kCallRead, domain::FileSystemReadReq{.Path = main_file, .Confirm = true});
  EXPECT_EQ(r.Content, "main a\n");
  EXPECT_EQ(r.Note, fmt::format("[worktree note] {} is outside your bound worktree, it does not belong to your "
                                "isolated branch and may differ from your checkout. Treat it as read-only "
                                "reference; your writes still land in the worktree.",
                                main_file));
  // Through a link of the worktree the read lands outside, and says so.
  r = Call<domain::FileSystemReadResp>(kBound, kCallRead,
                                       domain::FileSystemReadReq{.Path = "out/key", .Confirm = true});
  EXPECT_EQ(r.Content, "s\n");
  EXPECT_TRUE(r.Note.starts_with("[worktree note] ")) << r.Note;
  EXPECT_TRUE(List(kBound, {.Path = main_file + "/..", .Confirm = true})
                  .ends_with("\n\n" + fmt::format(msg::kWorktreeReadNote, App() + "/src")));
  const std::string inactive =
      "project: bound worktree is not active; call project.worktree.exit to release the binding";
  EXPECT_EQ(Read(kStale, "src/a.txt"), inactive);
  EXPECT_EQ(List(kStale, {.Path = "."}), inactive);
  EXPECT_EQ(Err(kStale, kCallReadBase64, domain::FileSystemReadBase64Req{.Path = "src/a.txt"}), inactive);
  EXPECT_EQ(Err(kStale, kCallReadChunk, domain::FileSystemReadChunkReq{.Path = "src/a.txt", .Length = 1}), inactive);
  // The length is checked before the path is resolved.
  EXPECT_EQ(Err(kStale, kCallReadChunk, domain::FileSystemReadChunkReq{.Path = "src/a.txt"}),
            "project.read_chunk: length must be positive, got 0");
}

// The program's own services act for bound agents (a build, a
// registration) without being bound themselves: they reach the project's
// active worktrees as far as a bound agent reaches its own, and no
// further; an outside caller without a binding does not.
TEST_F(FileCallsTest, TheProgramsOwnServicesReachTheActiveWorktrees) {
  WriteFile(Worktree() + "/src/a.txt", "wt a\n");
  WriteFile(dir_ / "secret/key", "s\n");
  WriteFile(dir_ / "gone/a.txt", "merged a\n");
  fs::create_directory_symlink(dir_ / "secret", Worktree() + "/out");
  const std::vector<wendrel::message::Headers> system = {
      {{"wendrel.caller_role", "system"}, {"wendrel.caller_subject", "appmanager"}}};
  const std::vector<wendrel::message::Headers> admin = {
      {{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "u"}}};
  auto read = [&](const std::string& path, const std::vector<wendrel::message::Headers>& as) {
    zb::Result<zs::Any> v = Invoke("", kCallReadBase64, domain::FileSystemReadBase64Req{.Path = path}, as);
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    const auto* r = v->Get<domain::FileSystemReadBase64Resp>();
    return r ? r->Content : std::string("not a read");
  };
  const std::string in = Worktree() + "/src/a.txt";
  auto refused = [&](const std::string& path) {
    return fmt::format("project: path {} is outside the caller's roots: {}, {}", zb::Quote(path), zb::Quote(App()),
                       zb::Quote(Lib()));
  };
  EXPECT_EQ(read(in, system), "d3QgYQo=");  // "wt a\n"
  zb::Result<zs::Any> listed = Invoke("", kCallList, domain::FileSystemListReq{.Path = Worktree() + "/src"}, system);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_NE(listed->Get<std::string>(), nullptr);
  EXPECT_NE(listed->Get<std::string>()->find("a.txt"), std::string::npos);
  EXPECT_EQ(read(in, admin), refused(in));
  const std::string through_link = Worktree() + "/out/key";
  EXPECT_EQ(read(through_link, system), refused(through_link));
  const std::string merged = dir_ / "gone/a.txt";
  EXPECT_EQ(read(merged, system), refused(merged));
}

TEST_F(FileCallsTest, Listing) {
  WriteFile(App() + "/a.txt", "");
  WriteFile(App() + "/b/c.txt", "");
  WriteFile(App() + "/.env", "");
  struct Case {
    domain::FileSystemListReq req;
    std::string want;
  } cases[] = {
      {{.Path = ""}, "a.txt\nb/"},
      {{.Path = "", .All = true}, ".env\na.txt\nb/"},  // never the metadata folder
      {{.Path = "", .Depth = 1}, "a.txt\nb/\nb/c.txt"},
      {{.Path = "lib"}, "(empty directory)"},
      {{.Path = "nope", .Depth = 1}, "(empty directory)"},
  };
  for (const Case& c : cases) EXPECT_EQ(List("", c.req), c.want) << c.req.Path;
  EXPECT_TRUE(List("", {.Path = "nope"}).starts_with("project.list: open ")) << List("", {.Path = "nope"});
  // A walk over the data folder's parent neither shows nor enters it.
  EXPECT_EQ(List("", {.Path = dir_.path(), .Depth = -1}).find("qdata"), std::string::npos);
}

TEST_F(FileCallsTest, ReadsAreBounded) {
  std::string binary(600, 'a');
  binary[511] = '\0';
  WriteFile(App() + "/bin", binary);
  binary[511] = 'a';
  binary[512] = '\0';
  WriteFile(App() + "/late", binary);
  EXPECT_EQ(Read("", "bin"), "project.read: binary file, cannot display as text");
  EXPECT_EQ(Read("", "late").size(), 601u);
  EXPECT_EQ(Read("", "nope.txt"), "[warning] file not found: nope.txt");
  EXPECT_EQ(Err("", kCallRead, domain::FileSystemReadReq{.Path = "late", .Filter = "("}).substr(0, 37),
            "project.read: invalid filter regex: m");

  std::string big;
  big.reserve(12u << 20);
  while (big.size() < (12u << 20)) big += fmt::format("{:063}\n", big.size() / 64);
  WriteFile(App() + "/big.log", big);
  EXPECT_EQ(Read("", "big.log"),
            "project.read: file size 12 MB exceeds 10 MB limit; use offset+limit or tail (estimated 196608 lines)");
  domain::FileSystemReadResp r =
      Call<domain::FileSystemReadResp>("", kCallRead, domain::FileSystemReadReq{.Path = "big.log", .Limit = 100});
  EXPECT_EQ(r.NumLines, 100);
  EXPECT_EQ(r.TotalLines, 196608);
  EXPECT_TRUE(r.Truncated);
  r = Call<domain::FileSystemReadResp>("", kCallRead, domain::FileSystemReadReq{.Path = "big.log", .Tail = 1});
  EXPECT_EQ(r.StartLine, 196608);
  EXPECT_EQ(r.Content, fmt::format("{:063}\n", 196607));

  WriteFile(App() + "/cap", std::string(16u << 20, 'x'));
  WriteFile(App() + "/over", std::string((16u << 20) + 1, 'x'));
  EXPECT_EQ(Call<domain::FileSystemReadBase64Resp>("", kCallReadBase64, domain::FileSystemReadBase64Req{"cap"})
                .Content.size(),
            ((16u << 20) + 2) / 3 * 4);
  EXPECT_EQ(Err("", kCallReadBase64, domain::FileSystemReadBase64Req{"over"}),
            "project.read_base64: file size 16777217 exceeds 16777216 byte cap; use project.read_chunk");

  domain::FileSystemReadChunkResp c = Call<domain::FileSystemReadChunkResp>(
      "", kCallReadChunk, domain::FileSystemReadChunkReq{.Path = "cap", .Offset = 10, .Length = 1000000});
  EXPECT_EQ(c.Length, 524288);
  EXPECT_EQ(c.Total, 16 << 20);
  EXPECT_EQ(zb::Base64Decode(c.Data)->size(), 524288u);
  c = Call<domain::FileSystemReadChunkResp>(
      "", kCallReadChunk, domain::FileSystemReadChunkReq{.Path = "late", .Offset = 600, .Length = 10});
  EXPECT_EQ(c.Length, 0);
  EXPECT_EQ(c.Total, 600);
  EXPECT_EQ(c.Data, "");
  EXPECT_EQ(Err("", kCallReadChunk, domain::FileSystemReadChunkReq{.Path = "late", .Offset = -1, .Length = 1}),
            "project.read_chunk: offset must be non-negative, got -1");
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(FileCallsTest, Glob) {
  WriteFile(App() + "/a.txt", "alpha\n");
  WriteFile(App() + "/b.txt", "none\n");
  WriteFile(App() + "/notes.txt/x.md", "beta\n");
  WriteFile(App() + "/pkg/x.txt", "");
  WriteFile(App() + "/pkg/gen/y.txt", "");
  WriteFile(App() + "/pkg/deep/er/z.txt", "");
  WriteFile(App() + "/build/out.txt", "");
  WriteFile(App() + "/src/dist", "");  // a file named like a skipped folder
  WriteFile(App() + "/main_test.go", "");
  WriteFile(App() + "/bin.dat", std::string("alpha\0", 6));
  auto glob = [&](domain::FileSystemGlobReq r) { return Call<domain::FileSystemGlobResp>("", kCallGlob, r); };
  struct Case {
    domain::FileSystemGlobReq req;
    std::vector<std::string> want;
  } cases[] = {
      {{.Pattern = "*.txt"}, {"a.txt", "b.txt", "notes.txt", "pkg/deep/er/z.txt", "pkg/gen/y.txt", "pkg/x.txt"}},
      {{.Pattern = "**/*.txt", .Maxdepth = 1}, {"a.txt", "b.txt", "notes.txt", "pkg/x.txt"}},
      {{.Pattern = "pkg/**/*.txt,!pkg/gen/**"}, {"pkg/deep/er/z.txt", "pkg/x.txt"}},
      {{.Pattern = "*.txt", .Path = "pkg", .Maxdepth = 1}, {"gen/y.txt", "x.txt"}},
      {{.Pattern = "alpha|beta"}, {"a.txt", "notes.txt/x.md"}},  // contents, text files only
      {{.Pattern = "main"}, {"main_test.go"}},                   // a name fragment
      {{.Pattern = "dist"}, {"src/dist"}},
      {{.Pattern = "../x"}, {}},
      {{.Pattern = "{a,b}.txt"}, {"a.txt", "b.txt"}},
  };
  for (const Case& c : cases) {
    domain::FileSystemGlobResp r = glob(c.req);
    EXPECT_EQ(Sorted(r.Files), c.want) << c.req.Pattern;
    EXPECT_EQ(r.NumFiles, static_cast<std::int32_t>(c.want.size())) << c.req.Pattern;
  }
  // Newest first, or name order.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(App() + "/a.txt", now - std::chrono::hours(2));
  fs::last_write_time(App() + "/b.txt", now - std::chrono::hours(1));
  EXPECT_EQ(glob({.Pattern = "{a,b}.txt", .OrderBy = "-modified"}).Files, (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_EQ(glob({.Pattern = "{a,b}.txt", .OrderBy = "modified"}).Files, (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(FileCallsTest, GlobStopsOnePatternAt5000) {
  for (int i = 0; i < 5100; ++i) WriteFile(App() + fmt::format("/many/f{:04}.txt", i), "");
  domain::FileSystemGlobResp r =
      Call<domain::FileSystemGlobResp>("", kCallGlob, domain::FileSystemGlobReq{.Pattern = "many/*.txt"});
  EXPECT_EQ(r.NumFiles, 5000);
  EXPECT_TRUE(r.Truncated);
}

TEST_F(FileCallsTest, Grep) {
  WriteFile(App() + "/a.txt", "hello\nworld\nHELLO\n");
  WriteFile(App() + "/d1/b.txt", "hello there\n");
  WriteFile(App() + "/d1/d2/c.txt", "hello deep\n");
  WriteFile(App() + "/d1/d2/c.md", "hello md\n");
  WriteFile(App() + "/src/x/y.txt", "a\nb\n");
  WriteFile(App() + "/big.txt", std::string(3u << 20, 'h') + "hello\n");
  auto grep = [&](domain::FileSystemGrepReq r) { return Call<domain::FileSystemGrepResp>("", kCallGrep, r); };
  EXPECT_EQ(Sorted(grep({.Pattern = "hello", .Depth = 1, .Glob = "*.txt"}).Files),
            (std::vector<std::string>{"a.txt", "d1/b.txt", "d1/d2/c.txt"}));  // 3 MiB file skipped silently
  EXPECT_EQ(Sorted(grep({.Pattern = "hello", .Depth = 1}).Files), (std::vector<std::string>{"a.txt", "d1/b.txt"}));
  domain::FileSystemGrepResp r =
      grep({.Pattern = "a.b", .OutputMode = "content", .Glob = "src/**/*.txt", .Multiline = true});
  ASSERT_EQ(r.Matches.size(), 1u);
  EXPECT_EQ(r.Matches[0].File, "x/y.txt");
  EXPECT_EQ(r.Matches[0].Line, 1);
  EXPECT_EQ(r.Matches[0].Content, "a\nb");
  r = grep({.Pattern = "hello", .Path = "a.txt", .IgnoreCase = true, .OutputMode = "count"});
  ASSERT_EQ(r.Counts.size(), 1u);
  EXPECT_EQ(r.Counts[0].File, "a.txt");  // a single file reports its base name
  EXPECT_EQ(r.Counts[0].Count, 2);
  r = grep({.Pattern = "[[:^space:]]+", .Path = "a.txt", .OutputMode = "content", .InvertMatch = true});
  EXPECT_TRUE(r.Matches.empty());
  r = grep({.Pattern = "world", .Path = "a.txt", .OutputMode = "content", .Context = 1});
  ASSERT_EQ(r.Matches.size(), 3u);
  EXPECT_EQ(r.Matches[0].Line, 1);
  EXPECT_EQ(r.NumMatches, 1);
  EXPECT_EQ(Err("", kCallGrep, domain::FileSystemGrepReq{.Pattern = "("}).substr(0, 30),
            "project.grep: invalid pattern:");
}

// A pattern standing for a million globs is refused by both searches
// instead of being expanded.
TEST_F(FileCallsTest, GlobAndGrepRefuseAPatternThatStandsForTooMany) {
  std::string braces;
  for (int i = 0; i < 20; ++i) braces += "{a,b}";
  EXPECT_NE(Err("", kCallGlob, domain::FileSystemGlobReq{.Pattern = braces}).find("stands for too many patterns"),
            std::string::npos);
  EXPECT_NE(Err("", kCallGrep, domain::FileSystemGrepReq{.Pattern = "x", .Glob = braces})
                .find("stands for too many patterns"),
            std::string::npos);
}

TEST_F(FileCallsTest, WatcherDebouncesAndFilters) {
  using namespace std::chrono_literals;
  WriteFile(App() + "/w.txt", "1");
  ASSERT_TRUE(events_->Await("create w.txt"));
  clock_->Advance(200ms);
  WriteFile(App() + "/w.txt", "2");
  ASSERT_TRUE(events_->Await("write w.txt"));
  clock_->Advance(50ms);
  WriteFile(App() + "/w.txt", "3");
  Mark();
  EXPECT_EQ(events_->Count("write w.txt"), 1);
  clock_->Advance(100ms);  // 150 ms after the first
  WriteFile(App() + "/w.txt", "4");
  Mark();
  EXPECT_EQ(events_->Count("write w.txt"), 2);
  clock_->Advance(200ms);
  fs::rename(App() + "/w.txt", App() + "/v.txt");
  EXPECT_TRUE(events_->Await("rename w.txt"));
  EXPECT_TRUE(events_->Await("rename v.txt"));
  clock_->Advance(200ms);
  fs::remove(App() + "/v.txt");
  EXPECT_TRUE(events_->Await("remove v.txt"));

  // A folder made in the meta folder tells nothing, its files do.
  fs::create_directories(App() + "/.vadaduvaz/sub");
  Mark();
  WriteFile(App() + "/.vadaduvaz/sub/f.md", "x");
  EXPECT_TRUE(events_->Await("create .vadaduvaz/sub/f.md"));
  // Ignored names never report, in any letter case.
  WriteFile(App() + "/Node_Modules", "x");
  EXPECT_EQ(Err("", kCallWatchFile, domain::ProjectWatchFileReq{.Path = "Node_Modules/x.js"}), "ok");
  Mark();
  for (const std::string& line : events_->Lines()) {
    EXPECT_EQ(line.find("Node_Modules"), std::string::npos) << line;
    EXPECT_NE(line, "create .vadaduvaz/sub") << line;
  }
}

// A burst of changes in one folder is told one by one up to the limit and
// then as one event of the folder at the window's end; the next window
// tells its changes one by one again.
TEST_F(FileCallsTest, ABurstInOneFolderIsToldAsTheFolder) {
  using namespace std::chrono_literals;
  fs::create_directories(App() + "/d");
  ASSERT_EQ(Err("", kCallWatchFile, domain::ProjectWatchFileReq{.Path = "d"}), "ok");
  constexpr int kBurst = 50;
  for (int i = 0; i < kBurst; ++i) WriteFile(fmt::format("{}/d/f{:02}.txt", App(), i), "x");
  Mark();
  auto told = [&] {
    int n = 0;
    for (const std::string& line : events_->Lines()) n += line.starts_with("create d/f") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(told(), 20);
  EXPECT_EQ(events_->Count("folder d"), 0);
  clock_->Advance(100ms);
  EXPECT_TRUE(events_->Await("folder d"));
  EXPECT_EQ(told(), 20);
  WriteFile(App() + "/d/later.txt", "x");
  EXPECT_TRUE(events_->Await("create d/later.txt"));
  // The root folder's burst names the root as "". Each path's change is
  // told after its own settling time, so the changes of two folders may be
  // told in any order: the twentieth is awaited, then a later change of
  // another folder shows that no more of the root's were told.
  for (int i = 0; i < kBurst; ++i) WriteFile(fmt::format("{}/r{:02}.txt", App(), i), "x");
  ASSERT_TRUE(events_->Await("create r19.txt"));
  WriteFile(App() + "/d/mark.txt", "x");
  ASSERT_TRUE(events_->Await("create d/mark.txt"));
  EXPECT_EQ(events_->Count("create r19.txt"), 1);
  EXPECT_EQ(events_->Count("create r20.txt"), 0);
  clock_->Advance(100ms);
  EXPECT_TRUE(events_->Await("folder "));
}

TEST_F(FileCallsTest, OnDemandWatchesAreCounted) {
  fs::create_directories(App() + "/d");
  Mark();
  EXPECT_EQ(Err("", kCallWatchFile, domain::ProjectWatchFileReq{}), "project.watch_file: path is required");
  const domain::ProjectWatchFileReq add{.Path = "d/a.txt"};
  const domain::ProjectWatchFileReq drop{.Path = "d/a.txt", .Remove = true};
  ASSERT_EQ(Err("", kCallWatchFile, add), "ok");
  ASSERT_EQ(Err("", kCallWatchFile, add), "ok");
  ASSERT_EQ(Err("", kCallWatchFile, drop), "ok");
  WriteFile(App() + "/d/a.txt", "x");
  EXPECT_TRUE(events_->Await("create d/a.txt"));
  ASSERT_EQ(Err("", kCallWatchFile, drop), "ok");
  WriteFile(App() + "/d/b.txt", "x");
  Mark();
  EXPECT_EQ(events_->Count("create d/b.txt"), 0);
  // A stale binding fails here too.
  EXPECT_EQ(Err(kStale, kCallWatchFile, add),
            "project: bound worktree is not active; call project.worktree.exit to release the binding");
}

// A folder's path watches the folder's own entries, as a file tree that
// shows it needs; its parent is not watched for it.
TEST_F(FileCallsTest, AFolderIsWatchedForItsOwnEntries) {
  fs::create_directories(App() + "/d/e");
  Mark();
  const domain::ProjectWatchFileReq add{.Path = "d/e"};
  ASSERT_EQ(Err("", kCallWatchFile, add), "ok");
  WriteFile(App() + "/d/e/a.txt", "x");
  EXPECT_TRUE(events_->Await("create d/e/a.txt"));
  WriteFile(App() + "/d/b.txt", "x");
  Mark();
  EXPECT_EQ(events_->Count("create d/b.txt"), 0);
  ASSERT_EQ(Err("", kCallWatchFile, domain::ProjectWatchFileReq{.Path = "d/e", .Remove = true}), "ok");
  WriteFile(App() + "/d/e/c.txt", "x");
  Mark();
  EXPECT_EQ(events_->Count("create d/e/c.txt"), 0);
}

// Only names inside the project are ignored: a root that lies below a
// folder of an ignored name (a checkout under "build/") reports its changes,
// its own folders' included.
TEST_F(FileCallsTest, ARootBelowAnIgnoredNameReportsItsChanges) {
  const std::string root = dir_ / "build/app";
  fs::create_directories(root + "/d");
  ASSERT_EQ(Err("", kCallSyncRoots, domain::ProjectSyncRootsReq{{{"app", root}}}), "ok");
  Boot();
  WriteFile(root + "/a.txt", "x");
  EXPECT_TRUE(events_->Await("create a.txt"));
  ASSERT_EQ(Err("", kCallWatchFile, domain::ProjectWatchFileReq{.Path = "d"}), "ok");
  WriteFile(root + "/d/b.txt", "x");
  EXPECT_TRUE(events_->Await("create d/b.txt"));
}

TEST_F(FileCallsTest, WithoutAWatcherAddsFail) {
  // A root that cannot be watched fails the watcher's start; the project
  // starts all the same.
  ASSERT_EQ(Err("", kCallSyncRoots, domain::ProjectSyncRootsReq{{{"app", App()}, {"gone", dir_ / "gone"}}}), "ok");
  Boot();
  EXPECT_EQ(Err("", kCallWatchFile, domain::ProjectWatchFileReq{.Path = "d/a.txt"}),
            "project.watch_file: file watcher not running");
  EXPECT_EQ(Err("", kCallWatchFile, domain::ProjectWatchFileReq{.Path = "d/a.txt", .Remove = true}), "ok");
}

}  // namespace
}  // namespace quillnest::project
