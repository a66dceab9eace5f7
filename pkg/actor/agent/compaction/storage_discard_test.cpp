// The storage policy through "storage_configure" and the discard of
// summarised exchanges on a running agent whose session files live in a
// temporary folder.
#include "pkg/actor/agent/compaction/storage_discard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/actor/agent/session/storage.h"

namespace quillnest::agent::compaction {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using context::testing::AgentContainer;

// An empty optional stands for a kind that carries no policy at all, which StoragePolicyInForce
// tells apart from a policy that is carried but disabled.
domain::AgentKindConfig Kind(std::optional<domain::StoragePolicy> policy) {
  domain::AgentKindConfig k;
  k.Kind = "coder";
  k.StoragePolicy = std::move(policy);
  return k;
}

domain::StoragePolicy Policy(bool enabled, std::int32_t max_chars) {
  domain::StoragePolicy p;
  p.Enabled = enabled;
  p.MaxSessionChars = max_chars;
  // The batch size 7 differs from the default of 1, so an answer holding 7 can only come from the
  // kind's own policy.
  p.DiscardBatchSize = 7;
  return p;
}

TEST(StorageConfigureTest, AnswersThePolicyInForceAndItsSource) {
  // The source follows from the policy being present, the values from its being enabled as well:
  // Policy(false, 42) answers source "kind" but the default 500000 and 1, not 42 and 7.
  struct Case {
    const char* name;
    std::optional<domain::StoragePolicy> policy;
    std::string source;
    std::int32_t max_chars, batch;
  } cases[] = {
      {"no kind policy", std::nullopt, "default", 500000, 1},
      {"kind policy off", Policy(false, 42), "kind", 500000, 1},
      {"kind policy on", Policy(true, 42), "kind", 42, 7},
  };
  for (const Case& k : cases) {
    AgentContainer c;
    c.SetKindConfig(Kind(k.policy));
    c.Spawn();
    zb::Result<domain::AgentStorageConfigureResp> got =
        c.Call<domain::AgentStorageConfigureResp>(kCallStorageConfigure, zs::Any(domain::AgentStorageConfigureReq{}));
    ASSERT_TRUE(got) << k.name << ": " << got.error().Text();
    EXPECT_EQ(got->Source, k.source) << k.name;
    // True even for the disabled kind policy, because the default that replaces it is built with
    // Enabled set.
    EXPECT_TRUE(got->StoragePolicy.Enabled) << k.name;
    EXPECT_EQ(got->StoragePolicy.MaxSessionChars, k.max_chars) << k.name;
    EXPECT_EQ(got->StoragePolicy.DiscardBatchSize, k.batch) << k.name;
  }
}

domain::Turn TurnOf(std::string id, std::string role) {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = std::move(role);
  return t;
}

domain::Step StepOf(std::string id, std::string turn, std::string text) {
  domain::Step s;
  s.ID = std::move(id);
  s.TurnID = std::move(turn);
  s.Role = "assistant";
  s.Type = "text";
  s.Closed = true;
  // Adds 3 bytes to the step's size, so a step with a 100-character text counts 103 in
  // SessionChars and the ten steps of Fill count 1030.
  s.ReasoningContent = "why";
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  s.Content.push_back(std::move(b));
  return s;
}

// Turns user, assistant, assistant, user, assistant with two steps each
// (steps 2t and 2t+1); the summaries cover steps 0..covered.
void Fill(session::SessionRecord& rec, std::int32_t covered, std::int32_t head) {
  const char* roles[] = {"user", "assistant", "assistant", "user", "assistant"};
  for (int t = 0; t < 5; ++t) {
    const std::string id = "t-" + std::to_string(t);
    rec.Turns().Turns.push_back(TurnOf(id, roles[t]));
    rec.AppendStep(StepOf("s-" + std::to_string(2 * t), id, std::string(100, 'a')));
    rec.AppendStep(StepOf("s-" + std::to_string(2 * t + 1), id, std::string(100, 'b')));
  }
  // The head moves back by the number of turns discarded: from 5, a group of three turns leaves 2.
  rec.Turns().ActiveHead = head;
  domain::SummarySegment seg;
  // The summaries must start at step 0 to count as a covered prefix;
  // NoGroupWithoutSummariesOrAUserTurnFirst moves this to 1 and finds no group.
  seg.SourceStartIndex = 0;
  seg.SourceEndIndex = covered;
  seg.Level = 1;
  seg.Text = "summary";
  rec.Raw().SummarySegments = {seg};
  // The event names t-1, which belongs to the group in both discarding cases below, so it must be
  // gone after either of them.
  domain::CompactionEvent ev;
  ev.TurnID = "t-1";
  rec.Raw().CompactionEvents = {ev};
}

TEST(StorageDiscardTest, DiscardsTheLeadingSummarisedExchange) {
  // With steps 0..5 covered, t-0, t-1 and t-2 end at steps 1, 3 and 5 and form the group; t-3 ends
  // at 7 and stops the search. With 0..4 covered, t-2 ends past the prefix, so only t-0 and t-1
  // go. The remaining steps still exceed 100 bytes, but no second group is found: the first turn
  // left is either not covered or an assistant turn. The limit itself, 1030 bytes, is not yet too
  // large.
  struct Case {
    const char* name;
    std::int32_t covered;
    std::optional<domain::StoragePolicy> policy;
    std::size_t turns_left;
    std::int32_t head;
  } cases[] = {
      {"first three summarised", 5, Policy(true, 100), 2, 2},
      {"third's last step past the prefix", 4, Policy(true, 100), 3, 3},
      {"limit off", 5, Policy(true, 0), 5, 5},
      {"size equal to the limit", 5, Policy(true, 10 * (100 + 3)), 5, 5},
  };
  for (const Case& k : cases) {
    AgentContainer c;
    c.Spawn();
    // No real count is negative, so -1 left here would show that the run never reached the
    // discard.
    int discarded = -1;
    c.Run([&](const wa::ContextPtr& ctx) {
      {
        // The lock covers the filling only: MaybeDiscardForStorage must be called without it,
        // hence the inner scope.
        std::lock_guard lock(c.Agent()->Session().Mutex());
        Fill(c.Agent()->Session().Record(), k.covered, 5);
      }
      discarded = MaybeDiscardForStorage(ctx, c.Agent()->Session(), c.Agent()->Storage(), Kind(k.policy)).value();
    });
    std::lock_guard lock(c.Agent()->Session().Mutex());
    const session::SessionRecord& rec = c.Agent()->Session().Record();
    EXPECT_EQ(rec.Turns().Turns.size(), k.turns_left) << k.name;
    EXPECT_EQ(rec.Turns().ActiveHead, k.head) << k.name;
    EXPECT_EQ(rec.Steps().size(), 10u) << k.name;  // steps stay, marked
    // Each turn has two steps, so with three turns gone steps 0..5 must be marked and 6..9 must
    // not.
    const std::size_t gone = 5 - k.turns_left;
    // The return value counts groups, not turns: two or three turns leaving together still give 1.
    EXPECT_EQ(discarded, gone > 0 ? 1 : 0) << k.name;
    for (std::size_t i = 0; i < rec.Steps().size(); ++i) {
      EXPECT_EQ(rec.Steps()[i].Discarded, i < 2 * gone) << k.name << " step " << i;
    }
    if (gone == 0) continue;
    EXPECT_TRUE(rec.Raw().CompactionEvents.empty()) << k.name;
    EXPECT_TRUE(rec.Steps()[0].Content.empty());
    EXPECT_TRUE(rec.Steps()[0].ReasoningContent.empty());
    // The marker stays for the rest of the session, without the room its
    // content took.
    EXPECT_EQ(rec.Steps()[0].Content.capacity(), 0u) << k.name;
    // The first turn's log holds its steps marked, without content.
    std::ifstream in(std::filesystem::path(c.Agent()->Storage().StepsDir()) / "t-0.jsonl");
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_NE(line.find(R"("Discarded":true)"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("Content":[])"), std::string::npos) << line;
      // An empty reasoning text leaves no key in the line at all, whereas empty content is still
      // written as a list.
      EXPECT_EQ(line.find("ReasoningContent"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 2) << k.name;
  }
}

// A session saved before the discard keeps its turn files as they are: the
// turns kept did not change, so only the index is written again, listing
// them with the head moved back.
TEST(StorageDiscardTest, ASavedSessionRewritesTheIndexAlone) {
  AgentContainer c;
  c.Spawn();
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // File name to its bytes after the first save, for comparison after the discard.
  std::map<std::string, std::string> before;
  int discarded = -1;
  c.Run([&](const wa::ContextPtr& ctx) {
    {
      std::lock_guard lock(c.Agent()->Session().Mutex());
      Fill(c.Agent()->Session().Record(), 5, 5);
    }
    // A failed ASSERT returns from this lambda only; discarded then stays -1 and the ASSERT_EQ
    // after the run ends the test.
    ASSERT_TRUE(c.Agent()->Session().Save(ctx));
    for (const auto& e : std::filesystem::directory_iterator(c.Agent()->Storage().TurnsDir())) {
      before[e.path().filename().string()] = read(e.path());
    }
    discarded =
        MaybeDiscardForStorage(ctx, c.Agent()->Session(), c.Agent()->Storage(), Kind(Policy(true, 100))).value();
  });
  ASSERT_EQ(discarded, 1);
  const std::filesystem::path dir = c.Agent()->Storage().TurnsDir();
  // The map also holds the files of the discarded t-0 to t-2, so these must stay unchanged too. A
  // file that had vanished would read as an empty string and fail the comparison.
  for (const auto& [name, text] : before) {
    if (name == "index.json") continue;
    EXPECT_EQ(read(dir / name), text) << name;
  }
  const std::string index = read(dir / "index.json");
  EXPECT_NE(index, before["index.json"]);
  EXPECT_NE(index.find(R"(["t-3","t-4"])"), std::string::npos) << index;
  // The head was 5 and three turns left the list, so 2 is written.
  EXPECT_NE(index.find(R"("activeHead":2)"), std::string::npos) << index;
}

// The logs are written before the session changes: a log that cannot be
// written leaves turns and steps as they were.
TEST(StorageDiscardTest, AFailedLogWriteLeavesTheSessionUntouched) {
  AgentContainer c;
  c.Spawn();
  int discarded = -1;
  c.Run([&](const wa::ContextPtr& ctx) {
    {
      std::lock_guard lock(c.Agent()->Session().Mutex());
      session::SessionRecord& rec = c.Agent()->Session().Record();
      Fill(rec, 5, 5);
      rec.Turns().Turns.Mutable(0).ID = "no/file";  // no log can be named after it
      // The steps must follow the renamed turn, since the search finds a turn's live steps by
      // TurnID. Otherwise the first turn would have none, the search would stop there, and no log
      // write would be tried.
      for (std::size_t i = 0; i < 2; ++i) rec.MutableStep(i).TurnID = "no/file";
    }
    discarded =
        MaybeDiscardForStorage(ctx, c.Agent()->Session(), c.Agent()->Storage(), Kind(Policy(true, 100))).value();
  });
  // The failure is logged and ends the loop instead of being returned, so value() holds a count,
  // and that count is 0.
  EXPECT_EQ(discarded, 0);
  EXPECT_EQ(c.LogCount(kLogDiscardFailed), 1);
  std::lock_guard lock(c.Agent()->Session().Mutex());
  const session::SessionRecord& rec = c.Agent()->Session().Record();
  EXPECT_EQ(rec.Turns().Turns.size(), 5u);
  EXPECT_EQ(rec.Turns().ActiveHead, 5);
  // Compaction events are dropped only together with the turns, after the logs are written, so the
  // event of t-1 is still there.
  EXPECT_EQ(rec.Raw().CompactionEvents.size(), 1u);
  // Steps 0..5 had already been emptied when the write failed, so this checks that their saved
  // copies were put back whole.
  for (const domain::Step& s : rec.Steps()) {
    EXPECT_FALSE(s.Discarded) << s.ID;
    EXPECT_EQ(s.Content.size(), 1u) << s.ID;
    EXPECT_EQ(s.ReasoningContent, "why") << s.ID;
  }
}

TEST(StorageDiscardTest, NoGroupWithoutSummariesOrAUserTurnFirst) {
  struct Case {
    const char* name;
    std::function<void(session::SessionRecord&)> edit;
  } cases[] = {
      {"no summary text", [](session::SessionRecord& rec) { rec.Raw().SummarySegments[0].Text.clear(); }},
      {"assistant first", [](session::SessionRecord& rec) { rec.Turns().Turns.Mutable(0).Role = "assistant"; }},
      {"summaries after a gap", [](session::SessionRecord& rec) { rec.Raw().SummarySegments[0].SourceStartIndex = 1; }},
  };
  for (const Case& k : cases) {
    // A local record that nothing else can reach, so the search needs no session lock here.
    session::SessionRecord rec;
    // All ten steps are covered, so without an edit t-0 to t-2 would form a group; each edit alone
    // has to prevent it.
    Fill(rec, 9, 0);
    k.edit(rec);
    EXPECT_FALSE(FindEarliestDiscardableTurnGroup(rec)) << k.name;
  }
}

TEST(StorageDiscardTest, SizeCountsBytesOfLiveSteps) {
  std::string cjk;
  // One character of three UTF-8 bytes; a thousand of them make 3000 bytes, where counting
  // characters would give 1000.
  for (int i = 0; i < 1000; ++i) cjk += "\xe4\xb8\xad";
  domain::Step s = StepOf("s", "t", cjk);
  s.ReasoningContent.clear();
  domain::Step gone = StepOf("g", "t", "ignored");
  // If it were counted, this step would add 10 bytes, 7 of text and 3 of reasoning.
  gone.Discarded = true;
  const std::vector<domain::Step> steps = {s, gone};
  EXPECT_EQ(SessionChars(steps), 3000);
}

}  // namespace
}  // namespace quillnest::agent::compaction
