// The attention board: the cards that deserve the user's attention, their
// scores and flags, the ordering and slots derived from them, and a ring of
// recent activity. A pure model: the caller passes the time of every change
// in Unix nanoseconds and serialises access (the workbench actor holds its
// lock around every call).
//
// Guarantees:
//   - every operation keeps scores within 5 to 40 (a loaded score stays as
//     stored until an operation moves it);
//   - at most one visible card that is not the terminal holds "main": the
//     first pinned visible card, else the top of the ordering; the other
//     visible cards are "side", a visible terminal "term", the rest
//     "hidden"; no other slot is produced;
//   - a card overtakes the one above it only when it scores more than 15
//     higher (ties go to the later activity, then the title), so a board
//     does not reorder on small changes;
//   - the generation grows by exactly one for each refresh that changes
//     what is published, and not at all for one that changes nothing;
//   - cards are never removed; a caller creates at most up to 256 cards,
//     with ids of at most 128 bytes;
//   - the ring holds the newest 48 events, summaries cut to 120 characters
//     and actor ids to 64, each followed by "…" when cut;
//   - an agent's event is recorded only for what a person would retell: a
//     tool call that finished, failed or was refused (with its tool and the
//     file or command it named), a request put to the user, and the end of
//     a turn; streamed text and the other step changes are not. Each carries
//     the agent's name, and a delegated child's parent, as the agent list
//     last named them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_component.h"
#include "pkg/domain/gen/workbench.h"
#include "pkg/domain/gen/workbench_attention.h"
#include "pkg/domain/gen/workbench_ingest.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::workbench::board {

inline constexpr double kLowestScore = 5;
inline constexpr double kHighestScore = 40;
inline constexpr double kNewCardScore = 10;
inline constexpr double kHysteresis = 15;
inline constexpr double kPromotionStep = 1;
inline constexpr double kPromotionDecay = 8;
inline constexpr double kSummonBump = 12;
inline constexpr double kActiveAppFloor = 10;
inline constexpr std::int64_t kTerminalRetreatNanos = 30'000'000'000;
inline constexpr std::size_t kRecentEvents = 48;
inline constexpr std::size_t kMaxCallerCards = 256;
inline constexpr std::size_t kMaxCardIDBytes = 128;
// Tool calls opened and not yet finished that the board remembers for the
// event their end records.
inline constexpr std::size_t kMaxOpenCalls = 64;

// What an event says happened, for a sentence in the user's language: the
// board's own operations, an agent's calls and turns, an app's lifecycle.
inline constexpr std::string_view kActionPromoted = "promoted";
inline constexpr std::string_view kActionHid = "hid";
inline constexpr std::string_view kActionShowed = "showed";
inline constexpr std::string_view kActionPinned = "pinned";
inline constexpr std::string_view kActionUnpinned = "unpinned";
inline constexpr std::string_view kActionFroze = "froze";
inline constexpr std::string_view kActionUnfroze = "unfroze";
inline constexpr std::string_view kActionCaptured = "captured";
inline constexpr std::string_view kActionReleased = "released";
inline constexpr std::string_view kActionToolDone = "tool_done";
inline constexpr std::string_view kActionToolFailed = "tool_failed";
inline constexpr std::string_view kActionToolDenied = "tool_denied";
inline constexpr std::string_view kActionAsked = "asked";
inline constexpr std::string_view kActionFinished = "finished";
inline constexpr std::string_view kActionFailed = "failed";
inline constexpr std::string_view kActionStopped = "stopped";
inline constexpr std::string_view kActionAppStarted = "app_started";
inline constexpr std::string_view kActionAppStopped = "app_stopped";

// The parts of an event a sentence is made of: what happened, the tool (or
// the kind of request), and what it was done to (a path, a command, a card
// or an app).
struct Activity {
  std::string_view action;
  std::string_view tool;
  std::string_view target;
};

inline constexpr std::string_view kTerminalID = "terminal";
inline constexpr std::string_view kKindTerminal = "terminal";
inline constexpr std::string_view kKindChat = "chat";
inline constexpr std::string_view kKindApp = "app";

inline constexpr std::string_view kSlotMain = "main";
inline constexpr std::string_view kSlotSide = "side";
inline constexpr std::string_view kSlotTerm = "term";
inline constexpr std::string_view kSlotHidden = "hidden";

// One card of the board.
struct Card {
  std::string id;
  std::string kind;
  std::string title;
  std::string icon;
  std::string color;
  std::string status;
  std::string why;
  std::optional<domain::ComponentVisual> visual;
  double score = kNewCardScore;
  bool pinned = false;
  bool hidden = false;
  std::string mode;
  std::int64_t seq = 0;
  std::int64_t last_active = 0;  // Unix nanoseconds; 0: no activity yet
};

// The stored form of one card and of the board.
struct PersistedCard {
  std::string ID, Kind, Title, Icon, Color, Status, Why;
  std::optional<domain::ComponentVisual> Visual;
  double Score = 0;
  bool Pinned = false;
  bool Hidden = false;
  std::int64_t Seq = 0;
  std::int64_t LastActive = 0;
  std::string Mode;
};
ZARVO_RECORD_DECLARE(PersistedCard);

struct PersistedState {
  std::vector<PersistedCard> Cards;
  std::vector<std::string> Order;
  std::int64_t Generation = 0;
  std::int64_t NextSeq = 0;
  bool Frozen = false;
};
ZARVO_RECORD_DECLARE(PersistedState);

double CapScore(double x);
double BaseForMode(std::string_view mode);
std::string NormalizeMode(std::string_view mode);
// The text when it has at most n code points, else its first n and "…".
std::string TruncateRunes(std::string_view text, std::size_t n);
// At most n bytes of the text, cut back to a whole UTF-8 character.
std::string_view CutBytes(std::string_view text, std::size_t n);
// The mode an agent runs in, from what the agent list says of it.
std::string ModeFromAgentInfo(const domain::WorkbenchAgentModeInfo& info);
// The first terminal keyword the step mentions, or empty.
std::string MatchTerminalKeyword(const domain::StepEvent& step);
// What a tool call's arguments name for a person: the first string member
// among path, file and command (letter case ignored), else empty; also
// empty for arguments that are not a JSON object.
std::string CallTarget(std::string_view input);

class Board {
 public:
  // The card `id`, or null.
  Card* Find(std::string_view id);
  const Card* Find(std::string_view id) const;
  std::size_t Size() const { return cards_.size(); }
  // A new card {id, kind, title = id, score 10, next seq}. REQUIRES: no card `id`.
  Card& NewCard(std::string_view id, std::string_view kind);
  // The card `id`, made as a caller's card of `kind` when missing; an error
  // (prefixed with `call_id`) when the id is too long or the board full.
  zarvo::base::Result<Card*> CallerCard(std::string_view call_id, std::string_view id, std::string_view kind);

  // Recomputes ordering and slots; true when the published board changed.
  bool Refresh();
  const domain::WorkbenchSnapshot& Snapshot() const { return snapshot_; }
  const std::vector<domain::WorkbenchAttentionEvent>& Recent() const { return recent_; }
  bool Frozen() const { return frozen_; }
  const std::string& Maximized() const { return maximized_; }

  // Appends one activity event at `now`; with `what`, also what a sentence
  // needs, and the agent's names as the agent list last gave them.
  void AppendRecent(std::string_view actor_id, std::string_view kind, std::string_view summary, std::int64_t now,
                    const Activity& what = {});

  // The terminal card, made hidden when missing (start-up).
  void Seed();

  // The user's operations. Each changes the board as the call of the same
  // name does and records its event; the caller refreshes and saves.
  void Promote(Card& card, std::int64_t now);
  // False when no card `id` exists (nothing changed).
  bool SetHidden(std::string_view id, bool hidden, std::int64_t now);
  void SetPinned(Card& card, bool pinned, std::int64_t now);
  // False when the flag was already so.
  bool SetFrozen(bool frozen, std::int64_t now);
  // An error when `id` is not empty and has no card; false when unchanged.
  zarvo::base::Result<bool> SetMaximized(std::string_view id, std::string_view reason, std::int64_t now);
  void Upsert(Card& card, const domain::WorkbenchUpsertCardReq& req, std::int64_t now);

  // Activity. Lifecycle and agent lists answer whether the board changed
  // in a way worth saving.
  void IngestStep(std::string_view emitter, const domain::StepEvent& step, std::int64_t now);
  void IngestTurn(std::string_view emitter, const domain::TurnEvent& turn, std::int64_t now);
  bool IngestLifecycle(const domain::AppLifecycleEvent& event, std::int64_t now);
  bool IngestAgentList(const std::vector<domain::WorkbenchAgentModeInfo>& items, std::int64_t now);
  // Hides a terminal quiet for 30 s; true when it did.
  bool DriftTick(std::int64_t now);

  PersistedState Persisted() const;
  // Replaces the board by a loaded one; the capture is released.
  void ApplyPersisted(const PersistedState& state);

 private:
  void ApplyMode(Card& card, std::string_view mode);
  double MaxScore() const;
  void TouchAgentCard(std::string_view actor_id, std::int64_t now);
  void SummonTerminal(std::string_view keyword, std::int64_t now);
  // Records what a step event of `emitter` tells a person, if anything.
  void RecordStep(std::string_view emitter, const domain::StepEvent& step, std::int64_t now);

  // A tool call opened and not finished yet: its tool and target.
  struct OpenCall {
    std::string tool;
    std::string target;
  };

  std::map<std::string, Card, std::less<>> cards_;
  std::vector<std::string> order_;
  std::int64_t generation_ = 0;
  std::int64_t next_seq_ = 0;
  bool frozen_ = false;
  std::string maximized_;
  std::vector<domain::WorkbenchAttentionEvent> recent_;
  std::map<std::string, domain::WorkbenchAgentModeInfo, std::less<>> agent_modes_;
  // By emitter and step id, at most kMaxOpenCalls.
  std::map<std::string, OpenCall, std::less<>> open_calls_;
  domain::WorkbenchSnapshot snapshot_;
};

// The ordering of all card ids against the previous order: the visible
// ordinary cards, then visible terminals, then hidden cards.
std::vector<std::string> OrderedIDs(const std::map<std::string, Card, std::less<>>& cards,
                                    const std::vector<std::string>& order);
// The published cards in the order of `ids`, with their slots.
std::vector<domain::WorkbenchCardState> BuildCards(const std::map<std::string, Card, std::less<>>& cards,
                                                   const std::vector<std::string>& ids);

}  // namespace quillnest::workbench::board
