// The attention board: ordering, slots, the user's operations, activity
// ingestion and the stored form.
#include "pkg/actor/workbench/board/board.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/domain/step_fold.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::workbench::board {

namespace zb = zarvo::base;

ZARVO_RECORD_DEFINE(PersistedCard, "workbench", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
                    ZARVO_FIELD(Kind, "Kind", R"(json:"kind")"), ZARVO_FIELD(Title, "Title", R"(json:"title")"),
                    ZARVO_FIELD(Icon, "Icon", R"(json:"icon")"), ZARVO_FIELD(Color, "Color", R"(json:"color")"),
                    ZARVO_FIELD(Status, "Status", R"(json:"statusText")"), ZARVO_FIELD(Why, "Why", R"(json:"why")"),
                    ZARVO_FIELD(Visual, "Visual", R"(json:"visual,omitempty")"),
                    ZARVO_FIELD(Score, "Score", R"(json:"score")"), ZARVO_FIELD(Pinned, "Pinned", R"(json:"pinned")"),
                    ZARVO_FIELD(Hidden, "Hidden", R"(json:"hidden")"), ZARVO_FIELD(Seq, "Seq", R"(json:"seq")"),
                    ZARVO_FIELD(LastActive, "LastActive", R"(json:"lastActive,omitempty")"),
                    ZARVO_FIELD(Mode, "Mode", R"(json:"mode,omitempty")"));
ZARVO_RECORD_DEFINE(PersistedState, "workbench", ZARVO_FIELD(Cards, "Cards", R"(json:"cards")"),
                    ZARVO_FIELD(Order, "Order", R"(json:"order")"),
                    ZARVO_FIELD(Generation, "Generation", R"(json:"generation")"),
                    ZARVO_FIELD(NextSeq, "NextSeq", R"(json:"nextSeq")"),
                    ZARVO_FIELD(Frozen, "Frozen", R"(json:"frozen")"));

namespace {

// Fixed texts: reasons, summaries and refusals.
constexpr std::string_view kTerminalTitle = "终端";
constexpr std::string_view kWhySeeded = "初始";
constexpr std::string_view kWhyPromoted = "你点击提权";
constexpr std::string_view kWhyHidden = "已退避";
constexpr std::string_view kWhyRestored = "召唤回归";
constexpr std::string_view kWhyPinned = "已钉住";
constexpr std::string_view kWhyUnpinned = "已解除钉住";
constexpr std::string_view kWhyRetreat = "终端退避（无新输出）";
constexpr std::string_view kWhyAgent = "agent 活动";
constexpr std::string_view kWhyCoordinator = "coordinator";
constexpr std::string_view kAppPrefix = "应用 ";
constexpr std::string_view kUnknownCard = "workbench.set_maximized: unknown card {}";
constexpr std::string_view kIDTooLong = "{}: card id is longer than {} bytes";
constexpr std::string_view kBoardFull = "{}: the board holds {} cards; no new card can be made";

constexpr std::string_view kEventUser = "user";
constexpr std::string_view kEventStep = "step";
constexpr std::string_view kEventTurn = "turn";
constexpr std::string_view kEventLifecycle = "app_lifecycle";

// The turn events that end a turn, and what each says happened.
constexpr struct {
  std::string_view kind;
  std::string_view action;
} kTurnEnds[] = {
    {"turn.completed", kActionFinished}, {"turn.failed", kActionFailed}, {"turn.cancelled", kActionStopped}};
constexpr std::string_view kDeniedPrefix = "permission denied";
// The argument members that name what a call acts on, in the order tried.
constexpr std::string_view kTargetMembers[] = {"path", "file_path", "file", "command", "cmd"};

constexpr std::size_t kSummaryRunes = 120;
constexpr std::size_t kActorIDRunes = 64;
constexpr std::size_t kErrorBytes = 120;

// Tried in order; the first one the step text holds wins.
constexpr std::string_view kTerminalKeywords[] = {"$ ",      "shell",  "terminal", "bash", "powershell",
                                                  "cmd.exe", "go run", "go test",  "npm ", "pnpm ",
                                                  "yarn ",   "pytest", "cargo ",   "命令", "终端"};
constexpr std::string_view kActiveWords[] = {"start", "loaded", "running", "started", "reloaded", "registered"};

bool Before(const Card& lower, const Card& upper) {
  if (lower.score > upper.score + kHysteresis) return true;
  if (lower.score != upper.score) return false;
  if (lower.last_active != upper.last_active) return lower.last_active > upper.last_active;
  return lower.title < upper.title;
}

std::vector<std::string> OrderedVisible(const std::map<std::string, Card, std::less<>>& cards,
                                        const std::vector<std::string>& order,
                                        const std::vector<std::string>& visible) {
  if (visible.empty()) return {};
  std::vector<std::string> kept;
  for (const std::string& id : order) {
    if (std::find(visible.begin(), visible.end(), id) == visible.end()) continue;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(id);
  }
  std::vector<std::string> fresh;
  for (const std::string& id : visible) {
    if (std::find(kept.begin(), kept.end(), id) == kept.end()) fresh.push_back(id);
  }
  std::stable_sort(fresh.begin(), fresh.end(), [&](const std::string& a, const std::string& b) {
    const Card& x = cards.find(a)->second;
    const Card& y = cards.find(b)->second;
    if (x.score != y.score) return x.score > y.score;
    if (x.last_active != y.last_active) return x.last_active > y.last_active;
    return x.title < y.title;
  });
  std::vector<std::string> list = std::move(kept);
  list.insert(list.end(), fresh.begin(), fresh.end());
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      if (Before(cards.find(list[i + 1])->second, cards.find(list[i])->second)) {
        std::swap(list[i], list[i + 1]);
        swapped = true;
      }
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!cards.find(list[i])->second.pinned) continue;
    std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i),
                list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    break;
  }
  return list;
}

bool SameVisual(const std::optional<domain::ComponentVisual>& a, const std::optional<domain::ComponentVisual>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->Icon == b->Icon && a->Accent == b->Accent && a->Emphasis == b->Emphasis && a->Color == b->Color &&
         a->Background == b->Background && a->Border == b->Border && a->Size == b->Size;
}

bool SameCard(const domain::WorkbenchCardState& a, const domain::WorkbenchCardState& b) {
  return a.ID == b.ID && a.Kind == b.Kind && a.Title == b.Title && a.Icon == b.Icon && a.Color == b.Color &&
         a.Score == b.Score && a.Slot == b.Slot && a.Pinned == b.Pinned && a.Hidden == b.Hidden &&
         a.StatusText == b.StatusText && a.Why == b.Why && SameVisual(a.Visual, b.Visual) && a.Mode == b.Mode;
}

bool IsBlank(std::string_view s) { return zb::TrimSpace(s).empty(); }

std::string StepSummary(const domain::StepEvent& step) {
  if (step.Block && !IsBlank(step.Block->Text)) return step.Kind + ": " + step.Block->Text;
  if (!IsBlank(step.Delta)) return step.Kind + ": " + step.Delta;
  return step.Kind;
}

bool ActiveLifecycle(std::string_view kind, std::string_view state) {
  for (std::string_view word : {kind, state}) {
    const std::string w = zb::ToLowerAscii(zb::TrimSpace(word));
    if (std::find(std::begin(kActiveWords), std::end(kActiveWords), w) != std::end(kActiveWords)) return true;
  }
  return false;
}

std::string LifecycleLabel(const domain::AppLifecycleEvent& e) {
  if (!e.Kind.empty()) return e.Kind;
  if (!e.State.empty()) return e.State;
  return "unknown";
}

std::string LifecycleStatus(const domain::AppLifecycleEvent& e) {
  std::string status = !e.State.empty() ? e.State : e.Kind;
  if (e.Error.empty()) return status;
  std::string err(CutBytes(e.Error, kErrorBytes));
  if (e.Error.size() > kErrorBytes) err += "...(truncated)";
  return status.empty() ? err : status + ": " + err;
}

}  // namespace

double CapScore(double x) { return std::clamp(x, kLowestScore, kHighestScore); }

double BaseForMode(std::string_view mode) {
  if (mode == "worker") return 6;
  if (mode == "workflow") return 8;
  if (mode == "coordinator") return 12;
  return 10;
}

std::string NormalizeMode(std::string_view mode) {
  if (mode == "worker" || mode == "workflow" || mode == "coordinator") return std::string(mode);
  return "normal";
}

std::string TruncateRunes(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t runes = 0; runes < n; ++runes) {
    if (at >= text.size()) return std::string(text);
    at += static_cast<std::size_t>(std::max(1, zb::DecodeRune(text.substr(at)).size));
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "…";
}

std::string_view CutBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t at = n;
  // Back off over continuation bytes to the start of the cut character.
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

std::string ModeFromAgentInfo(const domain::WorkbenchAgentModeInfo& info) {
  if (info.Kind == "coordinator") return "coordinator";
  if (info.Kind == "worker" || info.BoundTask) return "worker";
  if (info.WorkflowActive) return "workflow";
  return "normal";
}

std::string CallTarget(std::string_view input) {
  std::map<std::string, zarvo::schema::Any> args;
  if (!zarvo::transport::UnmarshalJSON(input, args)) return {};
  for (std::string_view want : kTargetMembers) {
    for (const auto& [key, value] : args) {
      if (!zb::EqualFoldAscii(key, want)) continue;
      if (const std::string* s = value.Get<std::string>(); s != nullptr && !IsBlank(*s)) return *s;
    }
  }
  return {};
}

std::string MatchTerminalKeyword(const domain::StepEvent& step) {
  std::string text;
  if (step.Block) text += step.Block->Text + " " + step.Block->ToolName + " " + step.Block->Input + " ";
  text += step.Delta;
  for (const auto& [key, value] : step.Task) {
    if (const std::string* s = value.Get<std::string>()) text += " " + *s;
  }
  text = zb::ToLowerAscii(text);
  if (IsBlank(text)) return {};
  for (std::string_view k : kTerminalKeywords) {
    if (text.find(k) != std::string::npos) return std::string(zb::TrimSpace(k));
  }
  return {};
}

std::vector<std::string> OrderedIDs(const std::map<std::string, Card, std::less<>>& cards,
                                    const std::vector<std::string>& order) {
  std::vector<std::string> visible;
  std::vector<const Card*> terminals, hidden;
  for (const auto& [id, c] : cards) {
    if (c.hidden) {
      hidden.push_back(&c);
    } else if (c.kind == kKindTerminal) {
      terminals.push_back(&c);
    } else {
      visible.push_back(id);
    }
  }
  std::vector<std::string> out = OrderedVisible(cards, order, visible);
  auto by_seq = [](const Card* a, const Card* b) { return a->seq < b->seq; };
  std::stable_sort(terminals.begin(), terminals.end(), by_seq);
  std::stable_sort(hidden.begin(), hidden.end(), by_seq);
  for (const Card* c : terminals) out.push_back(c->id);
  for (const Card* c : hidden) out.push_back(c->id);
  return out;
}

std::vector<domain::WorkbenchCardState> BuildCards(const std::map<std::string, Card, std::less<>>& cards,
                                                   const std::vector<std::string>& ids) {
  std::string main;
  for (const std::string& id : ids) {
    auto it = cards.find(id);
    if (it != cards.end() && !it->second.hidden && it->second.kind != kKindTerminal) {
      main = id;
      break;
    }
  }
  std::vector<domain::WorkbenchCardState> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto it = cards.find(id);
    if (it == cards.end()) continue;
    const Card& c = it->second;
    domain::WorkbenchCardState s;
    s.ID = c.id;
    s.Kind = c.kind;
    s.Title = c.title;
    s.Icon = c.icon;
    s.Color = c.color;
    s.Score = c.score;
    s.Slot = std::string(c.hidden                  ? kSlotHidden
                         : c.kind == kKindTerminal ? kSlotTerm
                         : id == main              ? kSlotMain
                                                   : kSlotSide);
    s.Pinned = c.pinned;
    s.Hidden = c.hidden;
    s.StatusText = c.status;
    s.Why = c.why;
    s.Visual = c.visual;
    s.Mode = c.mode;
    out.push_back(std::move(s));
  }
  return out;
}

// Board ------------------------------------------------------------------------

Card* Board::Find(std::string_view id) {
  auto it = cards_.find(id);
  return it == cards_.end() ? nullptr : &it->second;
}

const Card* Board::Find(std::string_view id) const {
  auto it = cards_.find(id);
  return it == cards_.end() ? nullptr : &it->second;
}

Card& Board::NewCard(std::string_view id, std::string_view kind) {
  Card c;
  c.id = std::string(id);
  c.kind = std::string(kind);
  c.title = std::string(id);
  c.score = kNewCardScore;
  c.seq = ++next_seq_;
  return cards_.insert_or_assign(std::string(id), std::move(c)).first->second;
}

zb::Result<Card*> Board::CallerCard(std::string_view call_id, std::string_view id, std::string_view kind) {
  if (Card* c = Find(id)) return c;
  if (id.size() > kMaxCardIDBytes) return zb::Fail(fmt::format(fmt::runtime(kIDTooLong), call_id, kMaxCardIDBytes));
  if (cards_.size() >= kMaxCallerCards) {
    return zb::Fail(fmt::format(fmt::runtime(kBoardFull), call_id, kMaxCallerCards));
  }
  return &NewCard(id, kind);
}

bool Board::Refresh() {
  order_ = OrderedIDs(cards_, order_);
  std::vector<domain::WorkbenchCardState> list = BuildCards(cards_, order_);
  const bool same = list.size() == snapshot_.Cards.size() &&
                    std::equal(list.begin(), list.end(), snapshot_.Cards.begin(), SameCard) &&
                    snapshot_.Frozen == frozen_ && snapshot_.Maximized == maximized_;
  if (same) return false;
  ++generation_;
  snapshot_ = domain::WorkbenchSnapshot{std::move(list), generation_, frozen_, maximized_};
  return true;
}

void Board::AppendRecent(std::string_view actor_id, std::string_view kind, std::string_view summary, std::int64_t now,
                         const Activity& what) {
  domain::WorkbenchAttentionEvent e;
  e.ActorID = TruncateRunes(actor_id, kActorIDRunes);
  e.Kind = std::string(kind);
  e.Summary = TruncateRunes(zb::TrimSpace(summary), kSummaryRunes);
  e.Time = now;
  e.Action = std::string(what.action);
  e.Tool = TruncateRunes(what.tool, kActorIDRunes);
  e.Target = TruncateRunes(zb::TrimSpace(what.target), kSummaryRunes);
  if (auto it = agent_modes_.find(actor_id); !actor_id.empty() && it != agent_modes_.end()) {
    e.Name = it->second.DisplayName;
    e.ParentID = it->second.ParentID;
    if (auto parent = agent_modes_.find(e.ParentID); !e.ParentID.empty() && parent != agent_modes_.end()) {
      e.ParentName = parent->second.DisplayName;
    }
  }
  recent_.push_back(std::move(e));
  if (recent_.size() > kRecentEvents) {
    recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(kRecentEvents));
  }
}

void Board::Seed() {
  if (Find(kTerminalID) != nullptr) return;
  Card& t = NewCard(kTerminalID, kKindTerminal);
  t.title = std::string(kTerminalTitle);
  t.icon = "terminal";
  t.hidden = true;
  t.why = std::string(kWhySeeded);
}

double Board::MaxScore() const {
  double max = 0;
  bool any = false;
  for (const auto& [id, c] : cards_) {
    max = any ? std::max(max, c.score) : c.score;
    any = true;
  }
  return max;
}

void Board::Promote(Card& card, std::int64_t now) {
  for (auto& [id, c] : cards_) {
    if (&c == &card || c.hidden || c.kind == kKindTerminal || c.pinned) continue;
    c.score = CapScore(c.score - kPromotionDecay);
  }
  double target = MaxScore() + kHysteresis + kPromotionStep;
  if (target > kHighestScore) {
    const double over = target - kHighestScore;
    for (auto& [id, c] : cards_) {
      if (c.hidden || c.kind == kKindTerminal) continue;
      c.score = CapScore(c.score - over);
    }
    target = kHighestScore;
  }
  card.score = target;
  card.hidden = false;
  card.last_active = now;
  card.why = std::string(kWhyPromoted);
  AppendRecent("", kEventUser, "promote " + card.id, now, {kActionPromoted, {}, card.id});
}

bool Board::SetHidden(std::string_view id, bool hidden, std::int64_t now) {
  Card* c = Find(id);
  if (c == nullptr) return false;
  c->hidden = hidden;
  if (hidden) {
    c->why = std::string(kWhyHidden);
    AppendRecent("", kEventUser, "hide " + c->id, now, {kActionHid, {}, c->id});
  } else {
    c->score = CapScore(c->score + kSummonBump);
    c->last_active = now;
    c->why = std::string(kWhyRestored);
    AppendRecent("", kEventUser, "summon " + c->id, now, {kActionShowed, {}, c->id});
  }
  return true;
}

void Board::SetPinned(Card& card, bool pinned, std::int64_t now) {
  card.pinned = pinned;
  card.last_active = now;
  card.why = std::string(pinned ? kWhyPinned : kWhyUnpinned);
  AppendRecent("", kEventUser, (pinned ? "pin " : "unpin ") + card.id, now,
               {pinned ? kActionPinned : kActionUnpinned, {}, card.id});
}

bool Board::SetFrozen(bool frozen, std::int64_t now) {
  if (frozen == frozen_) return false;
  frozen_ = frozen;
  AppendRecent("", kEventUser, frozen ? "freeze layout" : "unfreeze layout", now,
               {frozen ? kActionFroze : kActionUnfroze, {}, {}});
  return true;
}

zb::Result<bool> Board::SetMaximized(std::string_view id, std::string_view reason, std::int64_t now) {
  if (!id.empty() && Find(id) == nullptr) return zb::Fail(fmt::format(fmt::runtime(kUnknownCard), zb::Quote(id)));
  if (id == maximized_) return false;
  maximized_ = std::string(id);
  std::string summary = id.empty()       ? std::string("release capture")
                        : reason.empty() ? "capture " + maximized_
                                         : "capture " + maximized_ + " — " + std::string(reason);
  AppendRecent("", kEventUser, summary, now, {id.empty() ? kActionReleased : kActionCaptured, {}, id});
  return true;
}

void Board::ApplyMode(Card& card, std::string_view mode) {
  if (mode == card.mode) return;
  card.mode = std::string(mode);
  if (!card.hidden && card.score < BaseForMode(mode)) card.score = BaseForMode(mode);
}

void Board::Upsert(Card& card, const domain::WorkbenchUpsertCardReq& req, std::int64_t now) {
  if (!req.Kind.empty()) card.kind = req.Kind;
  if (!req.Title.empty()) card.title = req.Title;
  if (!req.Icon.empty()) card.icon = req.Icon;
  if (!req.Color.empty()) card.color = req.Color;
  if (!req.StatusText.empty()) card.status = req.StatusText;
  if (req.Visual) card.visual = req.Visual;
  if (!req.Mode.empty()) ApplyMode(card, NormalizeMode(req.Mode));
  if (req.Score > 0) {
    card.score = CapScore(req.Score);
    card.last_active = now;
  }
  if (req.Hidden) card.hidden = true;
}

void Board::TouchAgentCard(std::string_view actor_id, std::int64_t now) {
  const std::string id = "agent:" + std::string(actor_id);
  Card* c = Find(id);
  if (c == nullptr) {
    c = &NewCard(id, kKindChat);
    c->title = "Agent";
    c->icon = "bot";
    if (auto it = agent_modes_.find(actor_id); it != agent_modes_.end()) {
      c->mode = ModeFromAgentInfo(it->second);
      if (!it->second.DisplayName.empty()) c->title = it->second.DisplayName;
    }
    c->score = BaseForMode(c->mode);
    c->why = std::string(kWhyAgent);
  }
  if (c->hidden) {
    c->hidden = false;
    c->score = std::max(c->score, BaseForMode(c->mode));
    c->last_active = now;
  }
}

void Board::SummonTerminal(std::string_view keyword, std::int64_t now) {
  Card* t = Find(kTerminalID);
  if (t == nullptr) {
    t = &NewCard(kTerminalID, kKindTerminal);
    t->title = std::string(kTerminalTitle);
    t->icon = "terminal";
  }
  t->hidden = false;
  t->score = CapScore(t->score + kSummonBump);
  t->why = fmt::format("终端召唤（{}）", keyword);
  t->last_active = now;
}

void Board::RecordStep(std::string_view emitter, const domain::StepEvent& step, std::int64_t now) {
  // Step ids are an agent's own: another agent may number its steps alike.
  std::string key = std::string(emitter) + '\n' + step.StepID;
  if (step.Block && step.Block->Type == "tool_use") {
    if (open_calls_.size() >= kMaxOpenCalls && !open_calls_.contains(key)) open_calls_.erase(open_calls_.begin());
    open_calls_.insert_or_assign(std::move(key), OpenCall{step.Block->ToolName, CallTarget(step.Block->Input)});
    return;
  }
  if (step.Kind == domain::kStepInteractionRequested) {
    AppendRecent(emitter, kEventStep, StepSummary(step), now, {kActionAsked, step.InteractionType, {}});
    return;
  }
  if (step.Kind != domain::kStepClosed && step.Kind != domain::kStepError) return;
  auto it = open_calls_.find(key);
  if (it == open_calls_.end()) return;
  const OpenCall call = std::move(it->second);
  open_calls_.erase(it);
  std::string_view action = kActionToolDone;
  if (step.Kind == domain::kStepError) {
    action = zb::TrimSpace(step.Error).starts_with(kDeniedPrefix) ? kActionToolDenied : kActionToolFailed;
  }
  const std::string summary = call.target.empty() ? call.tool : call.tool + " " + call.target;
  AppendRecent(emitter, kEventStep, summary, now, {action, call.tool, call.target});
}

void Board::IngestStep(std::string_view emitter, const domain::StepEvent& step, std::int64_t now) {
  if (!emitter.empty()) {
    TouchAgentCard(emitter, now);
    RecordStep(emitter, step, now);
  }
  if (const std::string keyword = MatchTerminalKeyword(step); !keyword.empty()) SummonTerminal(keyword, now);
}

void Board::IngestTurn(std::string_view emitter, const domain::TurnEvent& turn, std::int64_t now) {
  if (emitter.empty()) return;
  TouchAgentCard(emitter, now);
  for (const auto& end : kTurnEnds) {
    if (turn.Kind == end.kind) AppendRecent(emitter, kEventTurn, "turn " + turn.Kind, now, {end.action, {}, {}});
  }
}

bool Board::IngestLifecycle(const domain::AppLifecycleEvent& event, std::int64_t now) {
  if (event.ID.empty()) return false;
  const std::string id = "app:" + event.ID;
  bool changed = false;
  Card* c = Find(id);
  if (c == nullptr) {
    c = &NewCard(id, kKindApp);
    c->title = event.ID;
    changed = true;
  }
  if (std::string status = LifecycleStatus(event); status != c->status) {
    c->status = std::move(status);
    changed = true;
  }
  if (ActiveLifecycle(event.Kind, event.State)) {
    if (c->hidden) {
      c->hidden = false;
      c->score = std::max(c->score, kActiveAppFloor);
      c->last_active = now;
      changed = true;
    }
  } else if (!c->hidden) {
    c->hidden = true;
    changed = true;
  }
  if (!changed) return false;
  const std::string label = LifecycleLabel(event);
  c->why = std::string(kAppPrefix) + label;
  AppendRecent("", kEventLifecycle, std::string(kAppPrefix) + event.ID + " " + label, now,
               {c->hidden ? kActionAppStopped : kActionAppStarted, {}, event.ID});
  return true;
}

bool Board::IngestAgentList(const std::vector<domain::WorkbenchAgentModeInfo>& items, std::int64_t now) {
  bool changed = false;
  for (const domain::WorkbenchAgentModeInfo& item : items) {
    agent_modes_.insert_or_assign(item.ActorID, item);
    const std::string mode = ModeFromAgentInfo(item);
    const std::string id = "agent:" + item.ActorID;
    Card* c = Find(id);
    if (c == nullptr) {
      if (mode != "coordinator") continue;
      c = &NewCard(id, kKindChat);
      c->title = item.DisplayName.empty() ? std::string("Coordinator") : item.DisplayName;
      c->icon = "bot";
      c->mode = "coordinator";
      c->score = BaseForMode("coordinator");
      c->last_active = now;
      c->why = std::string(kWhyCoordinator);
      changed = true;
    }
    if (!item.DisplayName.empty() && c->title != item.DisplayName &&
        (c->title == "Agent" || c->title == "Coordinator" || c->title == id)) {
      c->title = item.DisplayName;
      changed = true;
    }
    if (c->mode != mode) {
      ApplyMode(*c, NormalizeMode(mode));
      changed = true;
    }
  }
  return changed;
}

bool Board::DriftTick(std::int64_t now) {
  Card* t = Find(kTerminalID);
  if (t == nullptr || t->hidden || t->last_active == 0 || now - t->last_active < kTerminalRetreatNanos) return false;
  t->hidden = true;
  t->why = std::string(kWhyRetreat);
  return true;
}

PersistedState Board::Persisted() const {
  PersistedState s;
  for (const std::string& id : order_) {
    const Card* c = Find(id);
    if (c == nullptr) continue;
    s.Cards.push_back(PersistedCard{c->id, c->kind, c->title, c->icon, c->color, c->status, c->why, c->visual, c->score,
                                    c->pinned, c->hidden, c->seq, c->last_active, c->mode});
  }
  s.Order = order_;
  s.Generation = generation_;
  s.NextSeq = next_seq_;
  s.Frozen = frozen_;
  return s;
}

void Board::ApplyPersisted(const PersistedState& state) {
  cards_.clear();
  for (const PersistedCard& p : state.Cards) {
    if (p.ID.empty()) continue;
    Card c{p.ID,     p.Kind,  p.Title,  p.Icon,   p.Color, p.Status, p.Why,
           p.Visual, p.Score, p.Pinned, p.Hidden, p.Mode,  p.Seq,    p.LastActive};
    cards_.insert_or_assign(p.ID, std::move(c));
  }
  order_ = state.Order;
  generation_ = state.Generation;
  next_seq_ = state.NextSeq;
  frozen_ = state.Frozen;
  maximized_.clear();
}

}  // namespace quillnest::workbench::board
