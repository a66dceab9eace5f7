// The workflow engine's pieces that the workspace's start runs: its
// executor registry, the re-arming of the event waits, and the periodic
// scatter sweep; and the stamp of an approved plan's mutating effects onto
// its map card.
#include "pkg/actor/workspace/workflow/workflow_wing.h"

#include <array>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/peer_calls.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/panicprobe/guard.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Error;
using zb::Result;
using zb::Status;

namespace {

namespace zs = zarvo::schema;

// Keeps a registry of executors by kind, supplies handlers for two internal calls, and runs a
// sweep that schedules its own successor through a claim held in core_. Stamping is a read, change
// and write against the project: list the map's task cards, turn their effects into JSON, put that
// text into the map card's front matter, and send the card back only if it changed. The front
// matter is edited as lines of text, so everything outside the one entry stays as it was. Stamping
// the same plan again therefore gives the same text and no second edit.
constexpr std::string_view kCallWikiListCards = "project.wiki_list_cards";
constexpr std::string_view kCallWikiGetCard = "project.wiki_get_card";
constexpr std::string_view kCallWikiEditCard = "project.wiki_edit_card";
// The map card's data key the stamp is written under.
constexpr std::string_view kStampedEffectsKey = "stamped_effects";
// Applies to each project call separately; a stamp makes up to three of them, so it may wait about
// 45 s.
constexpr std::chrono::seconds kStampStepTimeout{15};

// The executor kinds, in the order the engine registers them.
constexpr std::array<std::string_view, 8> kExecutorKinds{"worker_task", "sub_map", "crawl", "toolcall",
                                                         "event_wait",  "scatter", "gate",  "script"};

}  // namespace

// A kind appears at most once. Registering it again swaps the executor but keeps its place, so a
// kind first registered with a null executor can be filled in later without changing the order
// that Kinds reports.
void ExecRegistry::Register(std::string kind, Executor executor) {
  std::lock_guard lk(mu_);
  for (auto& [k, e] : executors_) {
    if (k == kind) {
      e = std::move(executor);
      return;
    }
  }
  executors_.emplace_back(std::move(kind), std::move(executor));
}

// Copies the names under the lock, so the caller can use the list freely afterwards. Kinds whose
// executor is still null are listed too.
std::vector<std::string> ExecRegistry::Kinds() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(executors_.size());
  for (const auto& [k, e] : executors_) out.push_back(k);
  return out;
}

// An unknown call id yields an empty handler, so the result must be tested before use. The sweep's
// handler captures this and needs the wing to stay alive; the stamp's captures nothing.
wa::Handler WorkflowWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallScatterSweep) {
    return [this](const wa::PureContextPtr& c, ScatterSweepReq) -> ScatterSweepResp { return HandleScatterSweep(c); };
  }
  if (call_id == kCallStampMutatingEffects) {
    return [](const wa::PureContextPtr& c, StampWorkflowMutatingEffectsReq req) -> Status {
      return panicprobe::Guard(c, kCallStampMutatingEffects, req,
                               [&]() -> Status { return StampMutatingEffects(c, req); });
    };
  }
  return {};
}

void WorkflowWing::EnsureExecRegistry() {
  // A repeated call must stop here: building the registry again would throw away executors
  // registered since the first call.
  if (exec_registry_) return;
  exec_registry_ = std::make_unique<ExecRegistry>();
  // Each kind's executor is filled in by the engine's own area of the
  // package; a kind without one is not run.
  for (std::string_view kind : kExecutorKinds) exec_registry_->Register(std::string(kind), nullptr);
}

void WorkflowWing::RearmEventWaits(const wa::ContextPtr& ctx) {
  for (const auto& [key, w] : core_.EventWaitTable()) {
    Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(w.record.ProjectID);
    // A malformed project id leaves project null and is handled like a project that runs no actor.
    wa::RefPtr project = id ? ctx->LookupID(wendrel::id::From(*id)) : nullptr;
    if (!project) {
      ctx->Logger()->Warn(msg::kEventWaitRearmSkipped, {"card", w.record.TaskCardID, "project", w.record.ProjectID});
      // One wait that can't be armed doesn't hold up the others, and its entry stays in the table.
      continue;
    }
    ArmEventWait(ctx, w);
  }
}

void WorkflowWing::StartScatterSweep(const wa::PureContextPtr& ctx) {
  // The claim is held from scheduling until the sweep begins, so a second start in between does
  // nothing and there is never more than one pending sweep.
  if (!core_.ClaimScatterSweep()) return;
  if (Status st = ctx->After(kScatterSweepDelay, kCallScatterSweep, ScatterSweepReq{}); !st) {
    core_.LogError(msg::kScatterSweepScheduleFailed, st.error());
    // Without giving the claim back, every later start would return at the test above and no sweep
    // could be scheduled again.
    core_.ReleaseScatterSweep();
  }
}

ScatterSweepResp WorkflowWing::HandleScatterSweep(const wa::PureContextPtr& ctx) {
  // Must come first: StartScatterSweep below needs to take the claim again, and with the old one
  // still held the chain would end after one sweep. As the next timer is set only after the
  // reconciling, the delay counts from the end of that work.
  core_.ReleaseScatterSweep();
  ReconcileScatterFanouts(ctx);
  StartScatterSweep(ctx);
  return {};
}

namespace {

// A reply of the project as T; failures name the call.
template <class T>
Result<T> AskProject(const wa::PureContextPtr& ctx, const wa::RefPtr& project, std::string_view call_id,
                     const zs::Any& payload) {
  bool sent = false;
  Result<zs::Any> reply = CallWithin(ctx, project, call_id, payload, kStampStepTimeout, sent);
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "{}: {}", call_id, reply.error()));
  // A nil reply gets no special treatment here and goes to ReplyValue like any other.
  Result<T> out = ReplyValue<T>(*reply);
  if (!out) return zb::Fail(zb::Wrapf(out.error(), "{}: unexpected reply: {}", call_id, out.error()));
  return out;
}

// The text under `key` of the card's data table "exec", trimmed; empty
// when there is none.
std::string ExecText(const cards::CardRecord& card, std::string_view key) {
  // Each test makes the next access valid: data present, "exec" present and a map, the key present
  // and a string. Callers get the same empty text for a missing entry and a blank one.
  if (!card.Data) return {};
  auto exec = card.Data->find("exec");
  if (exec == card.Data->end() || exec->second.kind != cards::DataValue::Kind::kMap) return {};
  auto it = exec->second.map->find(key);
  if (it == exec->second.map->end() || it->second.kind != cards::DataValue::Kind::kString) return {};
  return std::string(zb::TrimSpace(it->second.text));
}

}  // namespace

// Sets one entry in the front matter's data block by editing lines, and returns nullopt when it
// finds no place it can edit. The value is inserted as given, so it must already be valid YAML on
// a single line.
std::optional<std::string> SetDataLineInRaw(std::string_view raw, std::string_view key, std::string_view value) {
  std::vector<std::string> lines;
  // The bound is <= so that a final newline yields a last empty line: "a\n" splits into "a" and
  // "", and joining them with newlines gives "a\n" back exactly. Empty input becomes one empty
  // line, which the "---" test refuses.
  for (std::size_t pos = 0; pos <= raw.size();) {
    const std::size_t end = raw.find('\n', pos);
    lines.emplace_back(raw.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (lines.empty() || zb::TrimSpace(lines[0]) != "---") return std::nullopt;
  std::size_t close = 1;
  while (close < lines.size() && zb::TrimSpace(lines[close]) != "---") ++close;
  // Without a closing "---" the front matter has no known end, so the text is refused rather than
  // guessed at.
  if (close == lines.size()) return std::nullopt;
  // Only a "data:" at the very start of a line matches, so an indented key of that name inside
  // another block is passed over.
  std::size_t data = 1;
  while (data < close && !lines[data].starts_with("data:")) ++data;
  const std::string entry_for_pad = fmt::format("{}: {}", key, value);
  // There is no data block yet, so one is made just before the closing "---", after all existing
  // keys.
  if (data == close) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(close), {"data:", "  " + entry_for_pad});
  } else if (zb::TrimSpace(std::string_view(lines[data]).substr(5)).empty()) {
    // The block runs while lines are indented; its entries share the first
    // one's indentation.
    std::size_t end = data + 1;
    while (end < close && (lines[end].empty() || lines[end].front() == ' ')) ++end;
    std::string pad = "  ";
    // New entries must line up with their siblings. With "    k: old" as the first line the pad is
    // four spaces; the two-space default serves only a block with no lines.
    if (end > data + 1) pad = lines[data + 1].substr(0, lines[data + 1].find_first_not_of(' '));
    // Pad and colon together pin the match to this depth and this whole key: for k with a
    // four-space pad, neither "      k: 1" nor "    kk: 1" matches.
    const std::string prefix = pad + std::string(key) + ":";
    std::size_t at = data + 1;
    while (at < end && !lines[at].starts_with(prefix)) ++at;
    if (at < end) {
      // The old entry goes with whatever was nested under it.
      std::size_t below = at + 1;
      while (below < end && lines[below].size() > pad.size() && lines[below][pad.size()] == ' ') ++below;
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(below));
      // begin() is taken afresh because the erase invalidated iterators from that point on.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), pad + entry_for_pad);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), pad + entry_for_pad);
    }
  } else if (zb::TrimSpace(std::string_view(lines[data]).substr(5)) == "{}") {
    // An empty inline map can't have indented entries under it, so the braces are dropped and the
    // line becomes a block header.
    lines[data] = "data:";
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(data) + 1, "  " + entry_for_pad);
  } else {
    // An inline value with content, such as "data: {a: 1}", would have to be parsed to be
    // extended, so it is refused.
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines only, mirroring the split, so untouched lines come back byte for
    // byte.
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Effects keep the order of the tasks, and cards of other kinds, or with none, are left out. A map
// without toolcalls or gates gives "[]", which is stamped as well. The same tasks in the same
// order give the same text, which the unchanged test in StampMutatingEffects relies on.
Result<std::string> StampedEffectsJSON(const std::vector<domain::DadaVaveListItem>& tasks) {
  boost::json::array effects;
  for (const domain::DadaVaveListItem& item : tasks) {
    const cards::CardRecord card = cards::DecodeCard(item.ID, item.Raw);
    const std::string kind = ExecText(card, "kind");
    if (kind == "toolcall") {
      // Every callable the plan names is stamped: the executor holds each to
      // its registered effect, and one it cannot tell counts as mutating.
      effects.push_back(
          boost::json::object{{"card", item.ID}, {"kind", kind}, {"callable", ExecText(card, "callable")}});
    } else if (kind == "gate") {
      effects.push_back(boost::json::object{{"card", item.ID}, {"kind", kind}});
    }
  }
  return boost::json::serialize(effects);
}

Status WorkflowWing::StampMutatingEffects(const wa::PureContextPtr& ctx, const StampWorkflowMutatingEffectsReq& req) {
  if (req.ProjectID.empty() || req.MapCardID.empty()) {
    return zb::Fail(fmt::format("{}: project_id and map_card_id are required", kCallStampMutatingEffects));
  }
  Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(req.ProjectID);
  wa::RefPtr project = id ? ctx->LookupID(wendrel::id::From(*id)) : nullptr;
  if (!project) {
    return zb::Fail(fmt::format("{}: project {} not found", kCallStampMutatingEffects, zb::Quote(req.ProjectID)));
  }
  domain::WikiListCardsReq list;
  list.Flat = true;
  list.Limit = -1;
  list.Type = "task";
  list.Parent = req.MapCardID;
  // StampedEffectsJSON decodes each card from its raw text, so the list has to carry it.
  list.IncludeRaw = true;
  Result<domain::WikiListCardsResp> tasks =
      AskProject<domain::WikiListCardsResp>(ctx, project, kCallWikiListCards, list);
  if (!tasks) return zb::Fail(zb::Wrapf(tasks.error(), "{}: {}", kCallStampMutatingEffects, tasks.error()));
  Result<std::string> effects = StampedEffectsJSON(tasks->Cards);
  if (!effects) return zb::Fail(effects.error());
  // The whole raw text is needed, not just the data, because the edit below sends the full card
  // back with one entry changed.
  Result<domain::WikiGetCardResp> map =
      AskProject<domain::WikiGetCardResp>(ctx, project, kCallWikiGetCard, domain::WikiGetCardReq{req.MapCardID});
  if (!map) return zb::Fail(zb::Wrapf(map.error(), "{}: {}", kCallStampMutatingEffects, map.error()));
  // The value is one single-quoted YAML text holding the JSON list.
  std::string quoted = "'";
  // Inside single quotes YAML has one escape, a doubled quote: it's becomes 'it''s'. The
  // serialized JSON escapes control characters, so the value stays on one line, as
  // SetDataLineInRaw requires.
  for (char c : *effects) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  quoted.push_back('\'');
  std::optional<std::string> next = SetDataLineInRaw(map->Raw, kStampedEffectsKey, quoted);
  // Also reached when the front matter exists but its data is a non-empty inline value.
  if (!next) {
    return zb::Fail(fmt::format("{}: map card {} has no front matter to stamp", kCallStampMutatingEffects,
                                zb::Quote(req.MapCardID)));
  }
  // Stamping an unchanged plan ends here, without an edit of the card.
  if (*next == map->Raw) return {};
  domain::WikiEditCardReq edit;
  edit.ID = req.MapCardID;
  edit.Raw = *next;
  Result<domain::WikiEditCardResp> edited = AskProject<domain::WikiEditCardResp>(ctx, project, kCallWikiEditCard, edit);
  if (!edited) return zb::Fail(zb::Wrapf(edited.error(), "{}: {}", kCallStampMutatingEffects, edited.error()));
  return {};
}

// The engine's own area fills these in; until then they leave the state
// as it is.
void WorkflowWing::ArmEventWait(const wa::ContextPtr&, const EventWaitState&) {}
// HandleScatterSweep calls this between releasing the claim and scheduling the next sweep.
void WorkflowWing::ReconcileScatterFanouts(const wa::PureContextPtr&) {}
void WorkflowWing::NotifySubMapOwner(const wa::PureContextPtr&, const std::string&, const std::string&,
                                     const std::string&, const std::string&) {}
void WorkflowWing::SweepActiveSubMaps(const wa::PureContextPtr&) {}

}  // namespace quillnest::workspace
