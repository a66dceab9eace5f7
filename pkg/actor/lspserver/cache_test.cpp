// The engine cache over fake engines: replay of the handshake, eviction
// and its refusal, acquisition, and the removals by root and language.
#include "pkg/actor/lspserver/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "wendrel/concurrency/context.h"
#include "pkg/actor/lspserver/testing/fake_engine.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::lspserver {
namespace {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using lspserver::testing::FakeEngine;

// Drives a real EngineCache whose factory builds fake engines, so the tests can count handshakes
// and shutdowns and make a server go at will. Init passes the factory to the cache, the factory
// files the engine under its pair, and Made fetches it for inspection. A restart runs the same
// factory again and replaces the filed engine, so a test that compares the old and the new one
// must fetch the old one first. Shutdowns that the cache leaves to a task of their own are waited
// for through the fake's signal, while the others can be checked at once.
class CacheTest : public ::testing::Test {
 protected:
  // Makes a fake engine per creation and remembers it by "root|language".
  std::string Init(const std::string& root, const std::string& language) {
    // The factory is given just the language, so the root is left here for it to build the key
    // from.
    current_root_ = root;
    Result<std::string> r = cache_.Initialize(wc::Background(), root, language, factory_);
    return r ? *r : "error: " + r.error().Text();
  }
  std::shared_ptr<FakeEngine> Made(const std::string& key) {
    std::lock_guard lk(mu_);
    // Indexing adds a null pointer for an unknown key, so a pair whose engine was not created
    // shows up as null.
    return made_[key];
  }

  EngineCache cache_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeEngine>> made_;
  std::string current_root_;
  bool next_fails_ = false;
  EngineCache::Factory factory_ = [this](const std::string& language) -> Result<EngineCache::EnginePtr> {
    auto e = std::make_shared<FakeEngine>();
    e->fail_initialize = next_fails_;
    std::lock_guard lk(mu_);
    // A restart reuses the root of the latest Init, so the new engine lands under the right key
    // just while that root is the one being restarted.
    made_[current_root_ + "|" + language] = e;
    return EngineCache::EnginePtr(e);
  };
};

struct URICase {
  std::string uri;
  std::optional<std::string> path;
};

TEST(FileURIToPathTest, ConvertsOnlyFileURIs) {
  const URICase cases[] = {
      {"file:///w/wt", "/w/wt"},          {"file:///w/My%20Repo/a", "/w/My Repo/a"},
      {"file://localhost/etc", "/etc"},   {"FILE:///w", std::nullopt},
      {"http://w/wt", std::nullopt},      {"file://", std::nullopt},
      {"file:///w/bad%zz", std::nullopt}, {"", std::nullopt},
  };
  // Covers a decoded escape, a dropped host, an upper-case scheme, a URI with no path and an
  // escape whose digits are not hex.
  for (const URICase& c : cases) EXPECT_EQ(FileURIToPath(c.uri), c.path) << c.uri;
}

TEST_F(CacheTest, SecondInitializeReplaysTheStoredResult) {
  EXPECT_EQ(Init("file:///w", "cpp"), R"({"root":"file:///w"})");
  EXPECT_EQ(Init("file:///w", "cpp"), R"({"root":"file:///w"})");
  // Two calls but one handshake: the second answer came from the stored result.
  EXPECT_EQ(Made("file:///w|cpp")->initializes.load(), 1);
  EXPECT_EQ(Init("file:///w", ""), R"({"root":"file:///w"})");
  EXPECT_NE(Made("file:///w|go"), nullptr);  // empty language is "go"
}

TEST_F(CacheTest, FailedHandshakeLeavesNoEntryAndShutsTheEngineDown) {
  next_fails_ = true;
  EXPECT_EQ(Init("file:///w", "cpp"), "error: lsp.initialize: jsonrpc error -32603: no");
  EXPECT_EQ(cache_.Size(), 0);
  // Needs no wait, because a failed handshake shuts the engine down before Initialize returns.
  EXPECT_EQ(Made("file:///w|cpp")->shutdowns.load(), 1);
}

TEST_F(CacheTest, FifthPairEvictsAnIdleEngineOrIsRefusedWhenAllAreBusy) {
  std::vector<EngineCache::Lease> held;
  for (int i = 0; i < 4; ++i) {
    const std::string root = "file:///w" + std::to_string(i);
    ASSERT_EQ(Init(root, "cpp"), R"({"root":")" + root + R"("})");
    // Holding the lease keeps the engine's in-flight count at 1, so after four rounds there is no
    // engine left to evict.
    held.push_back(*cache_.ServerFor(root, "cpp"));
  }
  EXPECT_EQ(Init("file:///w4", "cpp"),
            "error: lsp.initialize: engine cache full (4) and all engines have in-flight requests; retry later");
  // The refusal comes before anything is erased, so the four pairs are still there.
  EXPECT_EQ(cache_.Size(), 4);
  // One call ends: its engine is the only candidate.
  held.erase(held.begin() + 2);
  // Erasing from the middle of the vector move-assigns the fourth lease over the third, which
  // releases w2; w3 stays held by the lease that moved. This relies on Lease's own move
  // assignment.
  EXPECT_EQ(Init("file:///w4", "cpp"), R"({"root":"file:///w4"})");
  // The evicted engine is shut down on a separate task, so the test waits for the signal instead
  // of reading the counter.
  EXPECT_TRUE(Made("file:///w2|cpp")->shut.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(cache_.Size(), 4);
  auto gone = cache_.ServerFor("file:///w2", "cpp");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), R"(lsp: no cpp server initialized for root "file:///w2")");
}

TEST_F(CacheTest, EmptyRootReachesTheOnlyRoot) {
  ASSERT_EQ(Init("file:///a", "go"), R"({"root":"file:///a"})");
  // Both arguments are empty: the root resolves to the one registered and the language to "go".
  auto got = cache_.ServerFor("", "");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*(*got)->Hover(wc::Background(), "u", 0, 0), "hover");
  ASSERT_EQ(Init("file:///b", "go"), R"({"root":"file:///b"})");
  auto two = cache_.ServerFor("", "go");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "lsp: rootUri required (2 roots registered)");
}

TEST_F(CacheTest, ShutdownTexts) {
  auto st = cache_.Shutdown(wc::Background(), "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(lsp.shutdown: no server registered for root "" language "")");
  ASSERT_EQ(Init("file:///a", "go"), R"({"root":"file:///a"})");
  ASSERT_EQ(Init("file:///a", "cpp"), R"({"root":"file:///a"})");
  // The empty language takes both engines of the root, which the count of zero and the cpp
  // engine's shutdown confirm.
  EXPECT_TRUE(cache_.Shutdown(wc::Background(), "file:///a", ""));
  EXPECT_EQ(cache_.Size(), 0);
  EXPECT_EQ(Made("file:///a|cpp")->shutdowns.load(), 1);
}

TEST_F(CacheTest, ShutdownByRootTakesTheRootAndWhatLiesUnderIt) {
  for (const char* root : {"file:///w/wt", "file:///w/wt/sub", "file:///w/wt2", "http://x/w/wt"}) {
    ASSERT_EQ(Init(root, "cpp"), R"({"root":")" + std::string(root) + R"("})");
  }
  auto got = cache_.ShutdownByRoot(wc::Background(), "/w/wt");
  ASSERT_TRUE(got) << got.error().Text();
  // "/w/wt2" begins with the same characters but is a sibling directory, and the http root has no
  // file path, so both remain. The roots come back in the map's key order.
  EXPECT_EQ(*got, (std::vector<std::string>{"file:///w/wt", "file:///w/wt/sub"}));
  EXPECT_EQ(cache_.Size(), 2);
  EXPECT_EQ(Made("file:///w/wt/sub|cpp")->shutdowns.load(), 1);
  EXPECT_EQ(Made("file:///w/wt2|cpp")->shutdowns.load(), 0);
  auto blank = cache_.ShutdownByRoot(wc::Background(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "lsp.shutdown_by_root: rootPath required");
  // No match is a success with an empty list, while a blank path is refused.
  EXPECT_TRUE(cache_.ShutdownByRoot(wc::Background(), "/nothing")->empty());
}

TEST_F(CacheTest, RemoveLanguageLeavesTheOtherKeys) {
  ASSERT_EQ(Init("file:///a", "typescript"), R"({"root":"file:///a"})");
  ASSERT_EQ(Init("file:///a", "javascript"), R"({"root":"file:///a"})");
  ASSERT_EQ(Init("file:///b", "typescript"), R"({"root":"file:///b"})");
  // One engine under each root goes. Root b had no other language and disappears with it; root a
  // keeps its javascript engine.
  EXPECT_EQ(cache_.RemoveLanguage(wc::Background(), "typescript"), 2);
  EXPECT_TRUE(cache_.ServerFor("file:///a", "javascript"));
  EXPECT_EQ(cache_.Size(), 1);
  EXPECT_EQ(cache_.RemoveAll(wc::Background()), 1);
}

// Exits as the cache reported them: "root language why restart_in_ms".
struct Exits {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  EngineCache::ExitReport Report() {
    // The callback points back at this object, so it must outlive the last exit that can be
    // reported.
    return [this](const std::string& root, const std::string& language, const zb::Error& why,
                  std::chrono::milliseconds restart_in) {
      std::lock_guard lk(mu);
      seen.push_back(root + " " + language + " " + why.Text() + " " + std::to_string(restart_in.count()));
    };
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// A server that went is reported at once; at the pair's next use a new one
// starts, gets the documents as they stand (the whole text of the last
// full change, the ranged changes after it), and answers; the old engine
// is shut down.
TEST_F(CacheTest, ServerThatWentStartsAgainAtItsNextUseWithItsDocuments) {
  Exits exits;
  cache_.SetExitReport(exits.Report());
  ASSERT_EQ(Init("file:///w", "cpp"), R"({"root":"file:///w"})");
  // Fetched before the server goes; the same object is replayed into the new server.
  std::shared_ptr<OpenDocuments> docs = cache_.DocumentsFor("file:///w", "cpp");
  ASSERT_NE(docs, nullptr);
  docs->Opened("file:///w/a.cpp", "cpp", "int a;", 1);
  // Having no range, this becomes the new base text, so the replay opens the document at version 2
  // with "int b;" and the text of version 1 is not sent.
  docs->Changed("file:///w/a.cpp", 2, R"([{"text":"int b;"}])");
  const std::string ranged =
      R"({"range":{"start":{"line":0,"character":4},"end":{"line":0,"character":5}},"text":"c"})";
  docs->Changed("file:///w/a.cpp", 3, "[" + ranged + "]");
  // Opened and closed again, so it must be missing from what the second server sees.
  docs->Opened("file:///w/gone.cpp", "cpp", "x", 1);
  docs->Closed("file:///w/gone.cpp");
  const std::shared_ptr<FakeEngine> first = Made("file:///w|cpp");
  first->Die("stdout closed");
  // The report runs inside the exit callback, before any call asks for the pair, and a first exit
  // carries a wait of 0 ms.
  EXPECT_EQ(exits.All(), std::vector<std::string>{"file:///w cpp stdout closed 0"});

  auto lease = cache_.ServerFor("file:///w", "cpp");
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(*(*lease)->Hover(wc::Background(), "file:///w/a.cpp", 0, 0), "hover");
  const std::shared_ptr<FakeEngine> second = Made("file:///w|cpp");
  ASSERT_NE(second, first);
  EXPECT_EQ(second->initializes.load(), 1);
  {
    std::lock_guard lk(second->mu);
    EXPECT_EQ(second->opened, std::vector<std::string>{"file:///w/a.cpp 2 int b;"});
    // The ranged change arrives as its own array, after the open and with its JSON text unaltered.
    EXPECT_EQ(second->changes_seen, std::vector<std::string>{"[" + ranged + "]"});
  }
  // The old engine is closed on a separate task once the new one is in place.
  EXPECT_TRUE(first->shut.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(cache_.Size(), 1);
}

// lsp.initialize of a pair whose server went starts a new one and answers
// with its handshake, not the one kept from the server that went.
TEST_F(CacheTest, InitializeOfAServerThatWentShakesHandsAnew) {
  ASSERT_EQ(Init("file:///w", "go"), R"({"root":"file:///w"})");
  const std::shared_ptr<FakeEngine> first = Made("file:///w|go");
  first->Die("stdout closed");
  ASSERT_EQ(Init("file:///w", "go"), R"({"root":"file:///w"})");
  const std::shared_ptr<FakeEngine> second = Made("file:///w|go");
  ASSERT_NE(second, first);
  // Both handshakes give the same text, so the new engine's own count is what shows that it was
  // asked.
  EXPECT_EQ(second->initializes.load(), 1);
}

// Servers that go soon after they start wait longer before each new start;
// meanwhile the pair's calls fail at once saying when. One that ran for a
// while starts again at once.
TEST_F(CacheTest, QuickExitsWaitLongerBeforeEachStart) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  // Must come before Init, because the engine's exit callback keeps the clock that is set when it
  // is created.
  cache_.SetClock(clock);
  Exits exits;
  cache_.SetExitReport(exits.Report());
  ASSERT_EQ(Init("file:///w", "cpp"), R"({"root":"file:///w"})");
  Made("file:///w|cpp")->Die("boom");
  ASSERT_TRUE(cache_.ServerFor("file:///w", "cpp"));  // the first exit: at once
  // No time has passed on the fake clock since the start, so this is the second quick exit in a
  // row and the wait is 1 s.
  Made("file:///w|cpp")->Die("boom");
  auto waiting = cache_.ServerFor("file:///w", "cpp");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Text(), "lsp: cpp server exited (boom); it starts again in 1s");
  // Reaches the next start time exactly, which is enough: a call is refused just while the clock
  // is before it.
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(cache_.ServerFor("file:///w", "cpp"));
  Made("file:///w|cpp")->Die("boom");
  // The count of 2 was carried into the restarted server, so its quick exit made 3 and a wait of 2
  // s.
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(cache_.ServerFor("file:///w", "cpp"));
  // This one runs a while before it goes.
  clock->Advance(kStableRun);
  Made("file:///w|cpp")->Die("boom");
  EXPECT_TRUE(cache_.ServerFor("file:///w", "cpp"));
  EXPECT_EQ(exits.All(), (std::vector<std::string>{"file:///w cpp boom 0", "file:///w cpp boom 1000",
                                                   "file:///w cpp boom 2000", "file:///w cpp boom 0"}));
}

TEST(RestartDelayTest, DoublesFromTheSecondQuickExitUpToAMinute) {
  // Counts 0 and 1 do not wait. Seven exits give 1 s doubled five times, 32 s; eight would give 64
  // s and meet the cap, and 100 checks that a long row stays there.
  const std::pair<int, std::int64_t> cases[] = {{0, 0},    {1, 0},     {2, 1000},  {3, 2000},
                                                {4, 4000}, {7, 32000}, {8, 60000}, {100, 60000}};
  for (auto [exits, ms] : cases) EXPECT_EQ(RestartDelay(exits).count(), ms) << exits;
}

}  // namespace
}  // namespace quillnest::lspserver
