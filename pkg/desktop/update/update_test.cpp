// Updates against a stand-in update server on loopback: the check and its
// failures, the verified download and its refusals, the installer's start,
// and the loop on a fake clock.
#include "pkg/desktop/update/update.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/desktop/testing/virtual_display.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::update {
namespace {

namespace zb = zarvo::base;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace dt = quillnest::desktop::testing;
namespace wct = wendrel::concurrency::testing;
using persist::testing::TempDir;

// Blanks around a version and a leading "v" are ignored, and missing parts count as zero, so "1.3"
// equals "1.3.0" and neither is newer. Numeric pre-release parts compare as numbers: rc.10 beats
// rc.9, though as text "10" sorts first. Build data after "+" does not count. "01.2.3" has a
// leading zero, so it is no version and loses even to 1.0.0.
TEST(IsNewerVersion, FollowsSemanticVersionPrecedence) {
  struct Case {
    const char* remote;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.2.4", "1.2.3", true},
      {"v1.2.3", "1.2.3", false},
      {"1.2.2", "1.2.3", false},
      {"", "1.2.3", false},
      {"dev", "1.2.3", false},
      {"banana", "1.2.3", false},
      {"2.0.0", "dev", false},
      {"2.0.0", "not-a-version", false},
      {"1.3", "1.2.9", true},
      {"1.3", "1.3.0", false},
      {"1.3.0-rc.1", "1.3.0", false},
      {"1.3.0-rc.1", "1.2.9", true},
      {"1.3.0-rc.2", "1.3.0-rc.1", true},
      {"1.3.0-rc.10", "1.3.0-rc.9", true},
      {"1.3.0+build.7", "1.3.0", false},
      {" v2 ", "1.9.9", true},
      {"01.2.3", "1.0.0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsNewerVersion(c.remote, c.current), c.newer) << c.remote << " vs " << c.current;
}

TEST(IsTrustedURL, TakesHttpsAndPlainHttpFromLoopbackOnly) {
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://updates.example/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://updates.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTrustedURL(c.url), c.trusted) << c.url;
}

TEST(DecodeManifest, MatchesKeysInAnyCaseAndRefusesTwoThatFoldTogether) {
  // Keys are folded but values are not: "AB" keeps its capitals. The unknown key "extra" is
  // ignored, and absent keys are no error.
  auto m = DecodeManifest(R"({"Public_Version":"1.2.0","SHA256":"AB","size":12,"extra":[1]})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->PublicVersion, "1.2.0");
  EXPECT_EQ(m->Sha256, "AB");
  EXPECT_EQ(m->Size, 12);
  // "url" and "URL" fold to one key with two different values, so the whole manifest is refused
  // instead of one value being picked.
  EXPECT_FALSE(DecodeManifest(R"({"url":"https://a","URL":"https://b"})"));
  EXPECT_FALSE(DecodeManifest(R"({"size":"12"})"));
  EXPECT_FALSE(DecodeManifest("not json"));
}

TEST(BaseURL, TrimsAndDropsTrailingSlashes) {
  // Blanks must go before slashes: until they are trimmed the slashes are not at the end. Both
  // slashes are dropped, so a path can be appended with a single one.
  EXPECT_EQ(BaseURL("  http://127.0.0.1:9//  "), "http://127.0.0.1:9");
  EXPECT_EQ(BaseURL("   "), kBuiltinBaseURL);
}

// Works out the expected digest from the data in memory, independently of the updater's own
// FileSha256.
std::string Sha256Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  std::ostringstream s;
  // The width holds for one output only, so it is set again for every byte; with the fill, byte 10
  // gives "0a". Without the cast to int the byte would print as a character.
  for (unsigned i = 0; i < len; ++i) s << std::hex << std::setw(2) << std::setfill('0') << int(out[i]);
  return s.str();
}

// Gives each test its own server process, server folder and home folder, and records what the
// updater's callbacks deliver. Members are destroyed in reverse order, so the server's handle goes
// before the folder it serves from. The installer is 3145728 + 10 bytes, which makes one percent
// of progress about 31 KB.
struct UpdateTest : ::testing::Test {
  TempDir server_dir, home;
  std::unique_ptr<dt::ChildProcess> server;
  std::string origin;
  std::mutex mu;
  std::vector<json::value> events;  // guarded by mu
  std::vector<std::string> logs;    // guarded by mu
  // Atomic because a test polls it while the quit callback may count on another thread.
  std::atomic<int> quits{0};
  // Big enough for many progress steps.
  const std::string installer = std::string(3 << 20, 'q') + "#!/bin/sh\n";

  void SetUp() override {
    // Resolved against the current folder, so the test must be run from the folder that holds
    // testdata.
    const std::string script = fs::absolute("testdata/update_server.py").string();
    auto started =
        dt::ChildProcess::Start({"python3", script}, {}, server_dir.path(), server_dir.path() + "/server.log");
    ASSERT_TRUE(started) << started.error().Text();
    server = std::move(*started);
    std::string port;
    // The port is known only once the server has written it. A file that is absent or still empty
    // fails the read and is tried again. A fatal failure here also keeps the test's body from
    // running.
    ASSERT_TRUE(wct::Eventually([&] {
      std::ifstream in(server_dir.path() + "/port");
      return static_cast<bool>(in >> port);
    }));
    origin = "http://127.0.0.1:" + port;
    // Made up front because DownloadsFolder would throw on a missing folder, also in tests where
    // nothing is downloaded.
    fs::create_directories(home.path() + "/Downloads");
    Write("qn-setup.bin", installer);
  }

  void Write(const std::string& name, const std::string& data) {
    // Names may contain folders, as "releases/stable/latest.json" does, and a file stream creates
    // none. The temporary stream closes at the end of its statement, so the data is complete
    // before a check asks for it.
    fs::create_directories(fs::path(server_dir.path() + "/" + name).parent_path());
    std::ofstream(server_dir.path() + "/" + name, std::ios::binary) << data;
  }
  // The manifest of the stable channel; `fields` replaces or adds keys.
  void Manifest(json::object fields = {}) {
    // The defaults describe the real installer, so a plain Manifest() leads to a download that
    // succeeds, and a test changes just the field it is about. The installer's URL carries its own
    // mode, separate from the base URL's, so a check can succeed while the download stalls or is
    // missing.
    json::object m{{"public_version", "1.5.0"},
                   {"channel", "stable"},
                   {"platform", "linux-amd64"},
                   {"file", "qn-setup.bin"},
                   {"url", origin + "/ok/qn-setup.bin"},
                   {"sha256", Sha256Hex(installer)},
                   {"size", static_cast<std::int64_t>(installer.size())},
                   {"notes", "faster"}};
    for (auto& kv : fields) m[kv.key()] = kv.value();
    Write("releases/stable/latest.json", json::serialize(m));
  }

  std::shared_ptr<Updater> NewUpdater(const std::string& mode = "ok", wendrel::concurrency::Clock* clock = nullptr,
                                      std::string version = "1.4.2") {
    UpdaterOptions o;
    o.base_url = origin + "/" + mode;
    o.public_version = std::move(version);
    o.build_channel = "release";
    o.checks_allowed = true;
    o.home_dir = home.path();
    o.clock = clock;
    // Replaces the 30 second default so that the stall test ends quickly; its expected text "no
    // data for 1 s" depends on this value.
    o.stall_timeout = std::chrono::seconds(1);
    // May run on a thread other than the test's, hence the lock. Parsing here also proves that
    // each published status is valid JSON.
    o.publish = [this](std::string j) {
      std::lock_guard lk(mu);
      events.push_back(json::parse(j));
    };
    o.log = [this](std::string_view, std::string_view message, const LogFields&) {
      std::lock_guard lk(mu);
      logs.emplace_back(message);
    };
    o.quit = [this] { ++quits; };
    return Updater::New(std::move(o));
  }
  std::vector<json::value> Events() {
    std::lock_guard lk(mu);
    // Returns a copy, so a test can walk the events without holding mu while more arrive.
    return events;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu);
    return logs;
  }
  std::vector<std::string> DownloadsFolder() {
    std::vector<std::string> names;
    // A leftover ".partial" file would be listed too, which is how the tests notice one. The
    // iterator gives no fixed order, hence the sort.
    for (auto& e : fs::directory_iterator(home.path() + "/Downloads")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UpdateTest, ACheckFindsANewerReleaseOrNone) {
  struct Case {
    const char* remote;
    const char* phase;
    bool available;
  } cases[] = {{"1.5.0", "available", true},
               {"1.4.2", "idle", false},
               {"1.4.1", "idle", false},
               {"dev", "idle", false},
               {"", "idle", false}};
  for (const Case& c : cases) {
    Manifest({{"public_version", c.remote}});
    auto u = NewUpdater();
    UpdateStatus s = u->CheckUpdate();
    EXPECT_EQ(s.Phase, c.phase) << c.remote;
    EXPECT_EQ(s.UpdateAvailable, c.available) << c.remote;
    EXPECT_EQ(s.Channel, "stable");
    EXPECT_EQ(s.CurrentVersion, "1.4.2");
    // The manifest is kept in the status even when it offers nothing newer. A remote version that
    // is no version, such as "dev", ends in idle and not in an error.
    ASSERT_TRUE(s.Remote) << c.remote;
    EXPECT_EQ(s.Remote->Notes, "faster");
  }
  // Every change is published whole: checking, then the result.
  auto ev = Events();
  ASSERT_GE(ev.size(), 2u);
  // The events of all cases gather in one list in order, so the first two belong to the first
  // case, 1.5.0.
  EXPECT_EQ(ev[0].at("phase"), "checking");
  EXPECT_EQ(ev[1].at("phase"), "available");
  EXPECT_EQ(ev[1].at("remote").at("public_version"), "1.5.0");
}

TEST_F(UpdateTest, AFailedCheckEndsInTheErrorPhaseWithoutAnError) {
  auto missing = NewUpdater("missing")->CheckUpdate();
  EXPECT_EQ(missing.Phase, "error");
  EXPECT_EQ(missing.Error, "update check: 404 Not Found: no such release");
  Write("releases/stable/latest.json", "{not json");
  auto garbage = NewUpdater()->CheckUpdate();
  EXPECT_EQ(garbage.Phase, "error");
  EXPECT_TRUE(garbage.Error.starts_with("update check: decode latest.json: ")) << garbage.Error;
  // The body is 12 bytes over the limit and would be a valid manifest if read whole, so the decode
  // error can only come from the limit.
  Write("releases/stable/latest.json", "{\"notes\":\"" + std::string(kManifestLimit, 'n') + "\"}");
  auto huge = NewUpdater()->CheckUpdate();
  EXPECT_TRUE(huge.Error.starts_with("update check: decode latest.json: ")) << huge.Error.substr(0, 80);
}

TEST_F(UpdateTest, AnInsecureBaseURLIsNeverAsked) {
  // Built by hand because NewUpdater's loopback origin would be accepted. The publish and log
  // callbacks stay empty, which must work as well.
  UpdaterOptions o;
  o.base_url = "http://updates.example";
  o.public_version = "1.0.0";
  o.checks_allowed = true;
  auto s = Updater::New(o)->CheckUpdate();
  EXPECT_EQ(s.Phase, "error");
  EXPECT_NE(s.Error.find("neither https nor loopback"), std::string::npos) << s.Error;
}

TEST_F(UpdateTest, ChecksAreOffInBuildsThatDoNotUpdate) {
  UpdaterOptions o;
  o.base_url = origin + "/ok";
  o.public_version = "1.0.0";
  o.checks_allowed = false;
  // The manifest offers 1.5.0 against 1.0.0, so only the flag can explain the idle result. The
  // absent hits.log shows that no request reached the server.
  Manifest();
  auto s = Updater::New(o)->CheckUpdate();
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_FALSE(s.Remote);
  EXPECT_FALSE(fs::exists(server_dir.path() + "/hits.log"));
}

TEST_F(UpdateTest, ASecondCheckWhileOneRunsReturnsAtOnce) {
  Manifest();
  auto u = NewUpdater("late");
  std::thread first([&] { u->CheckUpdate(); });
  // Without this wait the second call could overtake the thread and become the first check itself.
  ASSERT_TRUE(wct::Eventually([&] { return u->GetUpdateStatus().Phase == "checking"; }));
  EXPECT_EQ(u->CheckUpdate().Phase, "checking");
  first.join();
  EXPECT_EQ(u->GetUpdateStatus().Phase, "available");
}

TEST_F(UpdateTest, ADownloadIsVerifiedAndOnlyThenReady) {
  Manifest();
  auto u = NewUpdater();
  u->CheckUpdate();
  auto done = u->DownloadUpdate();
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Phase, "ready");
  EXPECT_EQ(done->Progress, 100);
  const std::string want = home.path() + "/Downloads/qn-setup.bin";
  EXPECT_EQ(done->Path, want);
  EXPECT_EQ(DownloadsFolder(), std::vector<std::string>{"qn-setup.bin"});
  std::ifstream in(want, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer);
  // The finished installer is executable by its owner alone (0700), while the partial file has no
  // execute right yet.
  EXPECT_EQ(fs::status(want).permissions() & fs::perms::all, fs::perms::owner_all);
  // Progress climbs in whole percents and reaches 100 only when verified.
  int last = -1;
  bool saw_middle = false;
  for (const json::value& e : Events()) {
    if (e.at("phase") != "downloading") continue;
    const int p = static_cast<int>(e.at("progress").as_int64());
    // Equal values are allowed, since only a step backwards would be wrong; starting from -1 lets
    // the first 0 pass.
    EXPECT_GE(p, last);
    EXPECT_LE(p, 99);
    saw_middle = saw_middle || (p > 0 && p < 100);
    last = p;
  }
  EXPECT_TRUE(saw_middle);
  EXPECT_EQ(Events().back().at("phase"), "ready");
}

TEST_F(UpdateTest, WithoutASizeNoProgressIsSentBetweenZeroAndAHundred) {
  // With size 0 there is no total to take a percentage of, so progress stays 0 until the verified
  // file sets it to 100.
  Manifest({{"size", 0}});
  auto u = NewUpdater();
  u->CheckUpdate();
  ASSERT_TRUE(u->DownloadUpdate());
  for (const json::value& e : Events()) {
    const auto p = e.at("progress").as_int64();
    EXPECT_TRUE(p == 0 || p == 100) << p;
  }
}

TEST_F(UpdateTest, AWrongDigestLeavesNothingAndTheUpdateStillOffered) {
  Manifest({{"sha256", std::string(64, '0')}});
  auto u = NewUpdater();
  u->CheckUpdate();
  auto done = u->DownloadUpdate();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(),
            "update download: sha256 mismatch: got " + Sha256Hex(installer) + " want " + std::string(64, '0'));
  UpdateStatus s = u->GetUpdateStatus();
  EXPECT_EQ(s.Phase, "error");
  EXPECT_EQ(s.Error, done.error().Text());
  // The error phase does not withdraw the offer.
  EXPECT_TRUE(s.UpdateAvailable);
  EXPECT_TRUE(DownloadsFolder().empty());
  // With the right digest it can be started again.
  Manifest();
  u->CheckUpdate();
  EXPECT_TRUE(u->DownloadUpdate());
}

TEST_F(UpdateTest, AStalledDownloadFailsAndLeavesNothing) {
  Manifest({{"url", origin + "/slow/qn-setup.bin"}});
  auto u = NewUpdater();
  u->CheckUpdate();
  // Only a placeholder; its text would show up in the comparison below if the thread had not
  // stored a result.
  zb::Result<UpdateStatus> done = zb::Fail(std::string("not run"));
  std::thread download([&] { done = u->DownloadUpdate(); });
  // While it waits, the partial file is the user's alone.
  const std::string partial = home.path() + "/Downloads/qn-setup.bin.partial";
  // Kept in a variable and asserted after the join: a fatal assertion here would leave the
  // function with the thread still joinable, which ends the whole program.
  const bool seen = wct::Eventually([&] { return fs::exists(partial); });
  const fs::perms mode = fs::status(partial).permissions() & fs::perms::all;
  download.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "update download: no data for 1 s");
  EXPECT_TRUE(DownloadsFolder().empty());
}

TEST_F(UpdateTest, AMissingInstallerFailsWithItsStatus) {
  Manifest({{"url", origin + "/missing/qn-setup.bin"}});
  auto u = NewUpdater();
  u->CheckUpdate();
  auto done = u->DownloadUpdate();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "update download: 404 Not Found: no such release");
  EXPECT_TRUE(DownloadsFolder().empty());
}

TEST_F(UpdateTest, WhatCannotBeVerifiedOrStoredUnderAPlainNameIsNotDownloaded) {
  struct Case {
    json::object fields;
  } cases[] = {
      {{{"sha256", ""}}},          {{{"file", ""}}},
      {{{"file", ".."}}},          {{{"file", "."}}},
      {{{"file", "dir/.bashrc"}}}, {{{"url", "http://updates.example/qn-setup.bin"}}},
  };
  for (Case& c : cases) {
    const std::string what = json::serialize(c.fields);
    Manifest(c.fields);
    auto u = NewUpdater();
    // The check itself succeeds, since the manifest is served and decoded normally; the refusal
    // comes from DownloadUpdate, before any request for the installer.
    u->CheckUpdate();
    EXPECT_FALSE(u->DownloadUpdate()) << what;
    EXPECT_EQ(u->GetUpdateStatus().Phase, "error") << what;
  }
  std::ifstream hits(server_dir.path() + "/hits.log");
  std::string line;
  while (std::getline(hits, line)) EXPECT_EQ(line.find("qn-setup.bin"), std::string::npos) << line;
  EXPECT_TRUE(DownloadsFolder().empty());
}

TEST_F(UpdateTest, AnotherFileOfTheSameNameIsKeptButAnEarlierDownloadReplaced) {
  std::ofstream(home.path() + "/Downloads/qn-setup.bin") << "the user's own file";
  Manifest();
  auto u = NewUpdater();
  u->CheckUpdate();
  auto first = u->DownloadUpdate();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Path, home.path() + "/Downloads/qn-setup (1).bin");
  std::ifstream own(home.path() + "/Downloads/qn-setup.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), "the user's own file");
  // A fresh updater knows nothing of the first download and can recognise it only on disk.
  // "qn-setup.bin" differs and is kept, "qn-setup (1).bin" is identical and is reused, so no "(2)"
  // appears.
  auto again = NewUpdater();
  again->CheckUpdate();
  auto second = again->DownloadUpdate();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_EQ(DownloadsFolder(), (std::vector<std::string>{"qn-setup (1).bin", "qn-setup.bin"}));
}

TEST_F(UpdateTest, InstallStartsTheVerifiedInstallerAndQuits) {
  // The installer leaves a mark in its working folder.
  const std::string script = "#!/bin/sh\necho ran > installed.mark\n";
  Write("qn-setup.bin", script);
  // The script replaces the large installer, so digest and size must be replaced with it, or
  // verification would fail.
  Manifest({{"sha256", Sha256Hex(script)}, {"size", static_cast<std::int64_t>(script.size())}});
  wct::FakeClock clock;
  auto u = NewUpdater("ok", &clock);
  zb::Status early = u->InstallUpdate();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), kErrNotReady);
  u->CheckUpdate();
  ASSERT_TRUE(u->DownloadUpdate());
  // Dismissing a ready update keeps it installable, and offers no new download.
  u->DismissUpdate();
  EXPECT_EQ(u->GetUpdateStatus().Phase, "ready");
  auto again = u->DownloadUpdate();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kErrNoUpdate);
  ASSERT_TRUE(u->InstallUpdate());
  // The script writes to a relative path, so finding the mark here shows that it ran with the
  // Downloads folder as its working folder. It is a separate process, hence the polling.
  EXPECT_TRUE(wct::Eventually([&] { return fs::exists(home.path() + "/Downloads/installed.mark"); }));
  // 299 ms is just short of kQuitDelay; the next millisecond completes the 300.
  clock.Advance(std::chrono::milliseconds(299));
  EXPECT_EQ(quits.load(), 0);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(wct::Eventually([&] { return quits.load() == 1; }));
}

TEST_F(UpdateTest, RevealNeedsADownloadAndAFileManager) {
  auto u = NewUpdater();
  zb::Status none = u->RevealUpdateInFolder();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kErrNoDownload);
  Manifest();
  u->CheckUpdate();
  ASSERT_TRUE(u->DownloadUpdate());
  // A path now exists, so the next requirement fails: NewUpdater sets no reveal callback.
  zb::Status unsupported = u->RevealUpdateInFolder();
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Text(), kErrRevealUnsupported);
}

TEST_F(UpdateTest, AnIdleStatusIsLoggedAtMostOnceADayButAlwaysSent) {
  Manifest({{"public_version", "1.0.0"}});
  wct::FakeClock clock;
  auto u = NewUpdater("ok", &clock);
  auto idle_lines = [&] {
    auto l = Logs();
    return std::count(l.begin(), l.end(), "update status idle");
  };
  u->CheckUpdate();
  u->CheckUpdate();
  EXPECT_EQ(idle_lines(), 1);
  const auto l = Logs();
  EXPECT_EQ(std::count(l.begin(), l.end(), "update status checking"), 2);
  // The idle log goes by wall time, so only that is moved. Exactly 24 hours is already enough for
  // a second line.
  clock.JumpWall(std::chrono::hours(24));
  u->CheckUpdate();
  EXPECT_EQ(idle_lines(), 2);
  int idle_events = 0;
  for (const json::value& e : Events()) idle_events += e.at("phase") == "idle";
  // Three checks give three idle events but only two log lines: the limit applies to the log, not
  // to publishing.
  EXPECT_EQ(idle_events, 3);
}

TEST_F(UpdateTest, TheLoopChecksFifteenSecondsAfterStartThenEveryFourHours) {
  Manifest();
  wct::FakeClock clock;
  auto u = NewUpdater("ok", &clock);
  auto checks = [&] {
    int n = 0;
    for (const json::value& e : Events()) n += e.at("phase") == "checking";
    return n;
  };
  u->StartLoop();
  clock.Advance(std::chrono::seconds(14));
  EXPECT_EQ(checks(), 0);
  clock.Advance(std::chrono::seconds(1));
  // Waits for the check to end, because a tick that met a running check would return at once and
  // publish no second "checking".
  ASSERT_TRUE(wct::Eventually([&] { return u->GetUpdateStatus().Phase == "available"; }));
  EXPECT_EQ(checks(), 1);
  clock.Advance(std::chrono::hours(4));
  ASSERT_TRUE(wct::Eventually([&] { return checks() == 2 && u->GetUpdateStatus().Phase == "available"; }));
  u->Stop();
  // A full interval passes after Stop, which would have brought a third check if the timer were
  // still armed.
  clock.Advance(std::chrono::hours(4));
  EXPECT_EQ(checks(), 2);
}

}  // namespace
}  // namespace quillnest::desktop::update
