/*
 * Builds steps and turns with their fields filled in, packs them, and checks that what comes back
 * equals what went in. The tests go from single chunks, through the outlines a packed chunk
 * answers with, to a whole session or record packed while working and at rest. Chunk state is part
 * of what is checked: Packed tells which form a chunk has, and Unpacked whether its items have
 * been made again. Reading items changes the second, so the checks for unread chunks have to run
 * before the calls that read them.
 */
#include "pkg/actor/agent/session/packed_chunk.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/step_fold.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::session {
namespace {

namespace zt = zarvo::transport;

// A step with every field set, a text that is not UTF-8 among them.
domain::Step FullStep(int i) {
  // The values depend on i alone, so calling this again with the same i gives an equal step to
  // compare with. Ids carry i, which makes a step that comes back at the wrong index show.
  domain::Step s;
  const std::string n = std::to_string(i);
  s.ID = "step-" + n;
  s.Role = "assistant";
  s.Type = "text";
  domain::ContentBlock text;
  text.Type = "text";
  // The space after \xfe ends the hex escape; without it the 'a' of "as" would be read as another
  // hex digit.
  text.Text = std::string("bytes \xff\xfe as they are ") + n;
  text.CacheControl = "ephemeral";
  domain::ContentBlock call;
  call.Type = "tool_use";
  call.ID = "call-" + n;
  call.ToolUseID = "use-" + n;
  call.ToolName = "project-write";
  call.Input = R"({"path":"a.txt"})";
  call.IsError = true;
  call.ImageURL = "file:///a.png";
  call.MimeType = "image/png";
  call.Recognized = true;
  call.RecognitionText = "a cat";
  s.Content = {text, call};
  // Closed by default, so a chunk of these steps counts as settled until a test opens one.
  s.Closed = true;
  s.Error = "none";
  s.Timestamp = "2027-01-04T10:00:00.123456789+01:00";
  s.StartedAt = "2027-01-04T10:00:00Z";
  s.CompletedAt = "2027-01-04T10:00:01Z";
  s.TurnID = "turn-" + n;
  s.ReasoningContent = "thought";
  // The optional has to hold a value before its fields are set through the arrow.
  s.Usage = domain::UsageData{};
  s.Usage->InputTokens = 10 + i;
  s.Usage->CostTotal = 0.25;
  s.ContentStatus = "done";
  s.ExecutionStatus = "ok";
  s.InteractionStatus = "answered";
  s.Progress = "3/4";
  s.Seq = 1000 + i;
  s.RequestID = "req-" + n;
  s.Meta = "peer:scout";
  // Even steps are discarded and odd ones are not, so the outline comparison meets both values.
  s.Discarded = i % 2 == 0;
  s.Model = "m";
  s.Provider = "p";
  return s;
}

// The turn that pairs with FullStep(i): its ID "turn-<i>" is the TurnID that step carries. As
// there, the result depends on i alone and the text holds a byte that is not UTF-8.
domain::Turn FullTurn(int i) {
  domain::Turn t;
  const std::string n = std::to_string(i);
  t.ID = "turn-" + n;
  t.Role = "user";
  t.UserInput = "write \x80 a file " + n;
  // An ended state, so a chunk of these turns can be packed while the session works; a test sets
  // "running" to prevent that.
  t.State = "completed";
  t.Assessment = domain::TurnAssessment{};
  t.Assessment->Decision = "done";
  t.Assessment->Evidence = {"a", "b"};
  // One integer and one string, so the map's untyped values have to keep their types as well as
  // their contents.
  t.Assessment->Outputs["count"] = zarvo::schema::Any(std::int64_t{i});
  t.Assessment->Outputs["name"] = zarvo::schema::Any(std::string("x"));
  t.Usage = domain::UsageData{};
  t.Usage->OutputTokens = 5;
  t.ContextBudget = domain::TurnContextBudgetPayload{1, 2, 3};
  t.Tasks = {domain::TurnTask{"task-1", "Write", "done", "Writing"}};
  t.Error = "e";
  t.Cancelled = true;
  t.Timestamp = "2027-01-04T10:00:00Z";
  t.FileChanges = {domain::TurnFileChange{"a.txt", 3, 1, "@@ -1 +1 @@"}};
  t.Unit = domain::ModelUnit{"m", "p", "high"};
  t.StartedAt = "2027-01-04T10:00:00Z";
  t.CompletedAt = "2027-01-04T10:00:02Z";
  t.Seq = i;
  t.TurnOrder = i + 1;
  t.Revision = 2;
  t.PauseReason = "asked";
  t.ResumeDescriptor = "{}";
  t.UserImages = {domain::ImageEntry{"file:///b.png", "b", "image/png"}};
  domain::TurnRequestStat stat;
  stat.ID = "stat-" + n;
  stat.Usage = domain::UsageData{};
  t.RequestStats = {stat};
  return t;
}

// Turns a list into one string, so a single comparison covers the fields the JSON carries. A lone
// item is wrapped in a vector of one to use it.
template <class T>
std::string JSON(const std::vector<T>& items) {
  return *zt::MarshalJSON(items);
}

TEST(PackedChunkTest, AChunkReadsBackEveryFieldAsItWas) {
  std::vector<domain::Step> steps;
  std::vector<domain::Turn> turns;
  for (int i = 0; i < 32; ++i) {
    steps.push_back(FullStep(i));
    turns.push_back(FullTurn(i));
  }
  steps[3] = domain::Step{};  // and one left empty
  std::shared_ptr<const ListChunk<domain::Step>> packed_steps = PackStepChunk(steps);
  std::shared_ptr<const ListChunk<domain::Turn>> packed_turns = PackTurnChunk(turns);
  // Null means the items did not pack, and the lines below dereference both pointers, so the test
  // stops here in that case.
  ASSERT_NE(packed_steps, nullptr);
  ASSERT_NE(packed_turns, nullptr);
  EXPECT_TRUE(packed_steps->Packed());
  EXPECT_EQ(JSON(packed_steps->Items()), JSON(steps));
  EXPECT_EQ(JSON(packed_turns->Items()), JSON(turns));
  // JSON would show the bytes that are not UTF-8 alike; the items keep them.
  EXPECT_EQ(packed_steps->Items()[5].Content.at(0).Text, steps[5].Content.at(0).Text);
  EXPECT_EQ(packed_turns->Items()[7].UserInput, turns[7].UserInput);
  // The empty step's usage has to come back absent, not as a record of zeros.
  EXPECT_FALSE(packed_steps->Items()[3].Usage.has_value());
}

// Calls the session's own snapshot, as the agent's hook does.
struct SnapshotHooks : AgentSession::Hooks {
  AgentSession* session = nullptr;
  void TakeSnapshot() override { session->TakeSnapshot(); }
};

TEST(PackedChunkTest, ASessionAtRestPacksItsFullChunksAndReadsTheSame) {
  constexpr std::size_t kChunk = SharedList<domain::Step>::kChunk;
  SnapshotHooks hooks;
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, &hooks);
  // The hooks are handed to the session's constructor, so the pointer back to it can only be set
  // once the session exists.
  hooks.session = &s;
  {
    std::lock_guard lock(s.Mutex());
    // Indices 0 to 2 * kChunk + 2 make two full chunks and an open one of three steps; the turns
    // below make one full chunk and an open one of a single turn.
    for (std::size_t i = 0; i < 2 * kChunk + 3; ++i) s.Record().AppendStep(FullStep(static_cast<int>(i)));
    for (std::size_t i = 0; i < kChunk + 1; ++i) s.Record().AppendTurn(FullTurn(static_cast<int>(i)));
    // The last turn began with the last step, as after a real one: the
    // snapshot's status reads from there on.
    s.Record().Status().StartStepCount = static_cast<std::int32_t>(2 * kChunk + 2);
  }
  s.TakeSnapshot();
  // Holding this pointer keeps the plain snapshot alive through the packing, so old and new can be
  // compared side by side.
  const std::shared_ptr<const SessionSnapshot> before = s.Snapshot();
  const std::string steps_json = JSON(before->steps.ToVector());
  const std::string turns_json = JSON(before->session.Turns.ToVector());
  const std::uint64_t version = before->session_version;

  const SessionRecord::PackedHistory packed = s.PackHistoryAtRest();
  EXPECT_EQ(packed.steps.size(), 2u);
  EXPECT_EQ(packed.turns.size(), 1u);
  const std::shared_ptr<const SessionSnapshot> after = s.Snapshot();
  ASSERT_NE(after, before) << "the snapshot is built again from the packed chunks";
  EXPECT_TRUE(after->steps.ChunkData()[0]->Packed());
  EXPECT_TRUE(after->session.Turns.ChunkData()[0]->Packed());
  EXPECT_FALSE(after->steps.ChunkData()[2]->Packed()) << "the open last chunk stays";
  EXPECT_EQ(after->session_version, version) << "packing changes no record";
  EXPECT_FALSE(after->steps.ChunkData()[0]->Unpacked()) << "nothing has read them yet";
  EXPECT_EQ(JSON(after->steps.ToVector()), steps_json);
  EXPECT_EQ(JSON(after->session.Turns.ToVector()), turns_json);
  EXPECT_EQ(after->messages.size(), before->messages.size());
  EXPECT_EQ(after->messages.at(kChunk + 1).Content.at(0).Text, before->messages.at(kChunk + 1).Content.at(0).Text);
  // The packed history maps each replaced chunk to its new one, so messages taken from the old
  // snapshot can be moved onto the packed chunks and still find their step.
  EXPECT_EQ(before->messages.Remapped(packed.steps).at(4).ID, "step-4");
  // The reads above made the items again. That is the state the second rest has to undo, by
  // putting unread chunks in their place.
  EXPECT_TRUE(after->steps.ChunkData()[0]->Unpacked());
  const SessionRecord::PackedHistory again = s.PackHistoryAtRest();
  EXPECT_EQ(again.steps.size(), 2u) << "the chunks read give way to unread ones";
  EXPECT_FALSE(s.Snapshot()->steps.ChunkData()[0]->Unpacked());
  EXPECT_EQ(JSON(s.Snapshot()->steps.ToVector()), steps_json);

  // A step event on a packed step changes a copy; the packed snapshot keeps
  // what it read.
  domain::StepEvent delta;
  // step-1 lies in the first chunk, so only that chunk should turn plain again while the second
  // stays packed.
  delta.Kind = std::string(domain::kStepBlockDelta);
  delta.StepID = "step-1";
  delta.Delta = "!";
  s.ApplyStepEvent(delta);
  s.TakeSnapshot();
  // FullStep(1) made afresh stands for the step before the event: the new snapshot must differ
  // from it, and the one taken earlier must still equal it.
  const std::string was = JSON(std::vector{FullStep(1)});
  EXPECT_NE(JSON(std::vector{s.Snapshot()->steps.at(1)}), was);
  EXPECT_EQ(JSON(std::vector{after->steps.at(1)}), was);
  EXPECT_FALSE(s.Snapshot()->steps.ChunkData()[0]->Packed());
  EXPECT_TRUE(s.Snapshot()->steps.ChunkData()[1]->Packed());
}

// Compares what a walk reads of a step, the turn id's bytes included.
void ExpectSameOutline(const StepOutline& got, const StepOutline& want) {
  EXPECT_EQ(got.turn_id, want.turn_id);
  EXPECT_EQ(got.discarded, want.discarded);
  EXPECT_EQ(got.has_content, want.has_content);
  EXPECT_EQ(got.turn_start, want.turn_start);
  EXPECT_EQ(got.user_inject, want.user_inject);
  EXPECT_EQ(got.user_role, want.user_role);
  EXPECT_EQ(got.goal_submit, want.goal_submit);
  EXPECT_EQ(got.workflow_submit, want.workflow_submit);
  EXPECT_EQ(got.screenshot, want.screenshot);
}

// The outlines of a packed chunk are compared with those read straight from the steps. No Items
// call is made on the packed chunks, so the Unpacked checks at the end show that the outlines
// alone did not make the items again.
TEST(PackedChunkTest, APackedChunkAnswersItsOutlinesWithoutBeingMadeAgain) {
  // Steps of four turns with each field the outline reads set in turn.
  const std::vector<std::string> types = {"text", "reasoning", "turn_start", "user_inject"};
  const std::vector<std::string> metas = {"", "goal_submit", "workflow_submit", "screenshot", "peer:scout"};
  std::vector<domain::Step> steps;
  for (int i = 0; i < 32; ++i) {
    domain::Step s = FullStep(i);
    // Eight steps to a turn: steps 0 to 7 are of turn-0 and steps 24 to 31 of turn-3, so turn-4
    // has none.
    s.TurnID = "turn-" + std::to_string(i / 8);
    // The cycles of types, metas and roles have lengths 4, 5 and 3, so the values meet in changing
    // combinations instead of always pairing the same way.
    s.Type = types[static_cast<std::size_t>(i) % types.size()];
    s.Meta = metas[static_cast<std::size_t>(i) % metas.size()];
    s.Role = i % 3 == 0 ? "user" : "assistant";
    // Leaves has_content false for two different reasons: step 0 is a text step without blocks,
    // while step 1 has blocks but is a reasoning step.
    if (i % 6 == 0) s.Content.clear();
    steps.push_back(std::move(s));
  }
  std::vector<domain::Turn> turns;
  for (int i = 0; i < 32; ++i) {
    turns.push_back(FullTurn(i));
    turns.back().Role = i % 2 == 0 ? "user" : "assistant";
  }
  const std::shared_ptr<const ListChunk<domain::Step>> packed = PackStepChunk(steps);
  const std::shared_ptr<const ListChunk<domain::Turn>> packed_turns = PackTurnChunk(turns);
  ASSERT_NE(packed, nullptr);
  ASSERT_NE(packed_turns, nullptr);
  const ListChunk<domain::Step> plain(steps);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    ExpectSameOutline(OutlineAt(*packed, k), OutlineOf(steps[k]));
    ExpectSameOutline(OutlineAt(plain, k), OutlineOf(steps[k]));
    EXPECT_EQ(OutlineAt(*packed_turns, k).id, turns[k].ID);
    EXPECT_EQ(OutlineAt(*packed_turns, k).role, turns[k].Role);
  }
  EXPECT_TRUE(MayHoldTurn(*packed, "turn-3"));
  EXPECT_FALSE(MayHoldTurn(*packed, "turn-4"));
  // "turn" is a prefix of every turn id here, so this fails if ids were matched by their
  // beginning.
  EXPECT_FALSE(MayHoldTurn(*packed, "turn"));
  EXPECT_TRUE(MayHoldTurn(plain, "turn-4")) << "a plain chunk is read";

  ChunkedList<domain::Turn> list(turns);
  list.PackFull(PackTurnChunk);
  EXPECT_EQ(TurnIndexByID(list, "turn-7"), 7u);
  // No turn has this id, though turn-7 is a prefix of it; the search has to pass all the records
  // and return none.
  EXPECT_EQ(TurnIndexByID(list, "turn-70"), std::nullopt);
  EXPECT_FALSE(packed->Unpacked());
  EXPECT_FALSE(packed_turns->Unpacked());
  EXPECT_FALSE(list.ChunkData()[0]->Unpacked());
}

// Follows one record from packing while it works to packing at rest. Chunks are passed over for
// two reasons, an item that has not ended and a chunk that is not full, and rest lifts only the
// first.
TEST(PackedChunkTest, AWorkingSessionPacksTheFullChunksWhoseStepsAndTurnsHaveEnded) {
  constexpr std::size_t kChunk = SharedList<domain::Step>::kChunk;
  SessionRecord rec;
  for (std::size_t i = 0; i < 3 * kChunk + 3; ++i) rec.AppendStep(FullStep(static_cast<int>(i)));
  for (std::size_t i = 0; i < 2 * kChunk + 1; ++i) rec.AppendTurn(FullTurn(static_cast<int>(i)));
  // Index kChunk + 5 is in the second step chunk, and kChunk + 2 below in the second turn chunk,
  // so the first chunk of each list stays settled.
  rec.MutableStep(kChunk + 5).Closed = false;               // a step still streaming
  rec.Turns().Turns.Mutable(kChunk + 2).State = "running";  // a turn still running
  const std::string steps_json = JSON(rec.Steps().ToVector());

  const SessionRecord::PackedHistory packed = rec.PackSettled();
  EXPECT_EQ(packed.steps.size(), 2u);
  EXPECT_EQ(packed.turns.size(), 1u);
  EXPECT_TRUE(rec.Steps().ChunkData()[0]->Packed());
  EXPECT_FALSE(rec.Steps().ChunkData()[1]->Packed()) << "it holds an open step";
  EXPECT_TRUE(rec.Steps().ChunkData()[2]->Packed());
  EXPECT_FALSE(rec.Steps().ChunkData()[3]->Packed()) << "the last chunk is not full";
  EXPECT_TRUE(rec.Turns().Turns.ChunkData()[0]->Packed());
  EXPECT_FALSE(rec.Turns().Turns.ChunkData()[1]->Packed()) << "it holds a running turn";
  EXPECT_TRUE(rec.PackSettled().empty()) << "what is packed and unread stays as it is";
  EXPECT_EQ(JSON(rec.Steps().ToVector()), steps_json);

  // At rest, the chunks packed while working move to storage made then, and
  // the others are packed; a second rest finds nothing to do.
  const ListChunk<domain::Step>* worked = rec.Steps().ChunkData()[0].get();
  const SessionRecord::PackedHistory rested = rec.PackHistory();
  // Step chunks 0 and 2 are copied to new storage and chunk 1 is packed for the first time, open
  // step included. The turns give two in the same way: chunk 0 copied, chunk 1 packed with its
  // running turn.
  EXPECT_EQ(rested.steps.size(), 3u);
  EXPECT_EQ(rested.turns.size(), 2u);
  ASSERT_TRUE(rested.steps.contains(worked));
  EXPECT_NE(rec.Steps().ChunkData()[0].get(), worked);
  EXPECT_FALSE(rec.Steps().ChunkData()[0]->Unpacked());
  EXPECT_EQ(OutlineAt(rec.Steps(), 3).turn_id, "turn-3");
  // The outline read just above did not make the chunk's items, so the chunk still counts as
  // unread and nothing is replaced.
  EXPECT_TRUE(rec.PackHistory().empty());
  EXPECT_EQ(JSON(rec.Steps().ToVector()), steps_json);
}

}  // namespace
}  // namespace quillnest::agent::session
