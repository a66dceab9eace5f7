/*
 * Runs the log query through a booted workspace and checks paging, merging, filtering and masking
 * on its answers. The fixture fills a ring, a persisted log and a console log, and offers them to
 * the workspace under the keys the query looks up. Entries are made from a number, so one that
 * sits in both ring and persisted log is equal in each, and an expected page can be written as a
 * range of numbers. Only the splitting of callers is tested without a workspace.
 */
#include "pkg/actor/workspace/logs/workspace_logs.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/logging/file_store.h"
#include "pkg/logging/ring.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {
namespace {

// Fixed width, so text order is the order of the numbers for i below 3600. Stamp(100) is
// "2026-01-01T00:01:40Z".
std::string Stamp(int i) { return fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60); }

// Timestamp, caller and message all follow from i, so equal numbers make duplicates for the merge
// and different ones do not.
logging::LogEntry Entry(int i, std::string level = "info") {
  logging::LogEntry e;
  e.Timestamp = Stamp(i);
  e.Level = std::move(level);
  e.Caller = "ws.cpp:" + std::to_string(i);
  e.Message = "m" + std::to_string(i);
  return e;
}

// A workspace with the three log resources: a ring holding `ring`, a
// persisted service log holding `stored` and a console log.
class LogsTest : public WorkspaceTest {
 protected:
  // Boots with all three resources, or without the ring to reach the error for it. The logs are
  // filled first, but the ring can still be added to afterwards through ring_.
  void Boot(const std::vector<int>& ring, const std::vector<int>& stored, bool with_ring = true) {
    ring_ = std::make_shared<logging::Ring>();
    for (int i : ring) ring_->Append(Entry(i));
    auto store = logging::FileStore::Open(logs_.path());
    ASSERT_TRUE(store) << store.error().Text();
    for (int i : stored) ASSERT_TRUE((*store)->Write(Entry(i)));
    // Flushed before the boot, so that the queries find the entries written here.
    ASSERT_TRUE((*store)->Flush());
    auto console = logging::ConsoleStore::Open(logs_.path());
    ASSERT_TRUE(console) << console.error().Text();
    // The third value is in milliseconds: this one is 2026-01-01T00:00:00Z, and the next entry
    // lies 1.25 seconds later.
    ASSERT_TRUE((*console)->Write({"error", "boom", 1767225600000, "app.js:3"}));
    ASSERT_TRUE((*console)->Write({"warn", "late", 1767225601250, "app.js:9"}));
    ASSERT_TRUE((*console)->Flush());
    BootOptions o;
    if (with_ring) {
      o.app_options.push_back(
          wendrel::app::WithResource<std::shared_ptr<logging::Ring>>("quillnest.logging.logring", ring_));
    }
    // Offered as the interface type, not as the file store, since the query asks for the resource
    // by that type.
    o.app_options.push_back(wendrel::app::WithResource<std::shared_ptr<logging::BackendLogSource>>(
        "quillnest.logging.backend", std::shared_ptr<logging::BackendLogSource>(*store)));
    o.app_options.push_back(
        wendrel::app::WithResource<std::shared_ptr<logging::ConsoleStore>>("quillnest.logging.console", *console));
    w_ = std::make_unique<BootedWorkspace>(dir_.path(), o);
    ASSERT_TRUE(w_->Started()) << w_->SpawnError();
  }
  zb::Result<domain::WorkspaceLogsQueryResp> Query(const domain::WorkspaceLogsQueryReq& req) {
    return w_->Call<domain::WorkspaceLogsQueryResp>("workspace.logs_query", req);
  }

  TempDir logs_;
  std::shared_ptr<logging::Ring> ring_;
  // Declared last and so destroyed first: the workspace goes down while the ring and the log
  // directory still exist.
  std::unique_ptr<BootedWorkspace> w_;
};

std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST_F(LogsTest, ThePageSizeComesFromTailOrLimitAndNeverPasses200) {
  Boot(Range(0, 300), {});
  struct Case {
    std::int32_t limit, tail;
    std::size_t want;
  };
  // The rows cover no size at all, a limit above the maximum, Tail winning over Limit, a negative
  // limit, and a plain limit that is used as it is.
  for (const Case& c : std::vector<Case>{{0, 0, 200}, {1000, 0, 200}, {50, 5, 5}, {-3, 0, 200}, {7, 0, 7}}) {
    domain::WorkspaceLogsQueryReq req;
    req.Limit = c.limit;
    req.Tail = c.tail;
    auto got = Query(req);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Items.size(), c.want) << c.limit << "/" << c.tail;
    // Holds in each row, as 300 entries are more than the largest page.
    EXPECT_TRUE(got->Truncated);
    // The newest entry ends the page whatever its size, so cutting takes away from the old end.
    EXPECT_EQ(got->Items.back().Timestamp, Stamp(299));
  }
}

TEST_F(LogsTest, PagesGoBackFromTheOldestEntryShownWithoutRepeats) {
  Boot(Range(0, 300), {});
  auto first = Query({});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Items.size(), 200u);
  EXPECT_TRUE(first->Truncated);
  // The query reads 201 entries, 99 to 299, and drops number 99, which leaves 100 as the oldest
  // shown and as the cursor.
  EXPECT_EQ(first->NextBefore, Stamp(100));
  EXPECT_EQ(first->Items.front().Timestamp, Stamp(100));
  EXPECT_EQ(first->Items.front().CallerFile, "ws.cpp");
  EXPECT_EQ(first->Items.front().CallerLine, 100);
  domain::WorkspaceLogsQueryReq next;
  next.Before = first->NextBefore;
  auto second = Query(next);
  ASSERT_TRUE(second) << second.error().Text();
  // Entries 0 to 99 lie below the cursor. Number 100 was on the first page and must not come back,
  // and number 99, dropped there, must be here.
  ASSERT_EQ(second->Items.size(), 100u);
  EXPECT_FALSE(second->Truncated);
  EXPECT_TRUE(second->NextBefore.empty());
  EXPECT_EQ(second->Items.front().Timestamp, Stamp(0));
  EXPECT_EQ(second->Items.back().Timestamp, Stamp(99));
}

TEST_F(LogsTest, TheRingAndThePersistedLogAreMergedEachEntryOnce) {
  // Numbers 5 to 9 are in both logs, so 20 entries are joined and 15 are left.
  Boot(Range(5, 15), Range(0, 10));
  // Zero takes the ring's own query and 50 the tail path; both must merge to the same answer.
  for (std::int32_t tail : {0, 50}) {
    domain::WorkspaceLogsQueryReq req;
    req.Tail = tail;
    auto got = Query(req);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> stamps;
    for (const auto& e : got->Items) stamps.push_back(e.Timestamp);
    std::vector<std::string> want;
    for (int i = 0; i < 15; ++i) want.push_back(Stamp(i));
    EXPECT_EQ(stamps, want) << "tail " << tail;
  }
  domain::WorkspaceLogsQueryReq filtered;
  // Both filters are in capitals while the entries are in small letters, so this also checks that
  // letter case is ignored.
  filtered.Level = "INFO";
  filtered.Message = "M1";
  auto got = Query(filtered);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Items.size(), 6u);  // m1, m10 ... m14
  EXPECT_EQ(got->Items.front().Message, "m1");
}

TEST_F(LogsTest, TheConsoleLogIsReadForAnyLetterCaseOfItsName) {
  Boot(Range(0, 3), {});
  domain::WorkspaceLogsQueryReq req;
  req.Source = "Console";
  auto got = Query(req);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Items.size(), 2u);
  EXPECT_EQ(got->Items[0].Timestamp, "2026-01-01T00:00:00Z");
  EXPECT_EQ(got->Items[0].Message, "boom");
  EXPECT_EQ(got->Items[0].CallerFile, "app.js");
  EXPECT_EQ(got->Items[0].CallerLine, 3);
  EXPECT_EQ(got->Items[1].Timestamp, "2026-01-01T00:00:01.25Z");

  // The console store refuses a cursor that is no time, and the query passes the error on behind
  // its own prefix.
  req.Before = "yesterday";
  auto bad = Query(req);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("workspace.logs_query: console query: ")) << bad.error().Text();
  // The same cursor on the service log is only compared as text.
  req.Source = "backend";
  auto service = Query(req);
  ASSERT_TRUE(service) << service.error().Text();
  // "y" sorts after "2", so each of the three timestamps counts as older than the cursor and
  // passes.
  EXPECT_EQ(service->Items.size(), 3u);
}

// The log holds what services were handed: requests, provider addresses,
// tokens. Whoever reads it gets every secret masked, in the fields and in
// the texts, and cannot find one by searching for it either.
TEST_F(LogsTest, SecretsInTheLogAreMaskedForEveryReader) {
  Boot({}, {});
  logging::LogEntry e = Entry(1);
  // One text with both kinds of secret: a member of JSON embedded in a sentence, and a parameter
  // of a web address.
  e.Message = R"(call failed: {"Name":"job","Password":"hunter2"} via https://api.example.com/v1?api-key=sk-live-1)";
  e.Fields["token"] = std::string("tok-abc");
  e.Fields["request"] = std::string(R"({"Model":"m","ApiKey":"sk-field-2"})");
  // The secret-named field sits one level down in a map whose own name is harmless.
  e.Fields["headers"] = logging::LogFields{{"Authorization", std::string("Bearer zzz-3")}};
  // A list instead of a map, with the JSON inside an ordinary sentence, so the walk has to reach
  // the texts in lists too.
  e.Fields["reply"] = std::vector<zs::Any>{std::string(R"(provider said {"access_token":"at-4"})")};
  // Added after the boot, which works because the workspace shares this ring and reads it anew on
  // each query.
  ring_->Append(e);

  auto got = Query({});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Items.size(), 1u);
  // Searched as one encoded text, so a secret left in whichever part of the answer is found.
  zb::Result<std::string> shown = zarvo::transport::MarshalJSON(*got);
  ASSERT_TRUE(shown) << shown.error().Text();
  for (std::string_view secret : {"hunter2", "sk-live-1", "tok-abc", "sk-field-2", "zzz-3", "at-4"}) {
    EXPECT_EQ(shown->find(secret), std::string::npos) << secret << " in " << *shown;
  }
  // What is no secret stays readable.
  for (std::string_view kept :
       {"call failed", R"(\"Name\":\"job\")", "api.example.com", R"(\"Model\":\"m\")", "provider said"}) {
    // Masking must not blot out the whole text. The quotes are escaped in the expected parts, as
    // JSON inside a text is escaped once more when the answer is encoded.
    EXPECT_NE(shown->find(kept), std::string::npos) << kept << " not in " << *shown;
  }

  domain::WorkspaceLogsQueryReq search;
  search.Message = "hunter2";
  auto found = Query(search);
  ASSERT_TRUE(found) << found.error().Text();
  // Filters see the masked text, so an empty answer shows that masking came before the search.
  EXPECT_TRUE(found->Items.empty()) << "a search finds a secret's entry by its text";
}

TEST_F(LogsTest, WithoutTheRingTheServiceLogCannotBeRead) {
  Boot({}, {}, false);
  auto got = Query({});
  ASSERT_FALSE(got);
  // The persisted log is on offer in this boot but does not replace the ring, which the service
  // query requires.
  EXPECT_EQ(got.error().Text(), "workspace.logs_query: log ring not available");
}

TEST(SplitLogCallerTest, SplitsAtTheLastColon) {
  struct Case {
    std::string caller, file;
    std::int64_t line;
  };
  // The last two rows have a colon but no number that reads: the line becomes 0 and the file name
  // still loses the colon and what follows it.
  for (const Case& c : std::vector<Case>{{"", "", 0},
                                         {"a/b.cpp:42", "a/b.cpp", 42},
                                         {"C:/x/b.cpp:7", "C:/x/b.cpp", 7},
                                         {"plain", "plain", 0},
                                         {"a.cpp:", "a.cpp", 0},
                                         {"a.cpp:x1", "a.cpp", 0}}) {
    auto [file, line] = SplitLogCaller(c.caller);
    EXPECT_EQ(file, c.file) << c.caller;
    EXPECT_EQ(line, c.line) << c.caller;
  }
}

}  // namespace
}  // namespace quillnest::workspace
