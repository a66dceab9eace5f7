// Creating workflow maps and task cards, keeping a map's include list and
// graph in step with its task cards, replacing and listing dependencies,
// the card-changed notification, and the registration of every workflow
// editing call.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/domain/gen/events.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/workflows/workflows_wing.h"
#include "pkg/actor/project/workflows/template_runs.h"
#include "pkg/actor/project/workflowgraph/workflow_frontier.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/cards/cardstore_data.h"
#include "zarvo/base/text.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// The literal ends every new map's text. The two adjacent strings join into one, and the escaped
// bytes are a UTF-8 dash. The space after the last escape matters: a hex escape takes in as many
// hex digits as follow it, so a letter such as the a of "appended" placed right behind it would
// become part of the number.
constexpr std::string_view kMapSection =
    "\n## Not yet specified\n\n_(open questions, graduated into task cards as the frontier reaches them)_\n\n"
    "## Decisions-so-far\n\n_(empty \xE2\x80\x94 appended as task cards resolve)_\n";
// Counts the first try too, so a sync that keeps meeting a lock conflict runs three times, not one
// plus three.
constexpr int kTopoSyncAttempts = 3;

// Maps bindings one to one in request order, duplicates included. Each entry is built by position,
// so the order input, source node, source output must match the field order of
// WorkflowTopoBinding.
std::vector<workflowgraph::WorkflowTopoBinding> TopoBindings(const std::vector<domain::TaskDataBinding>& in) {
  std::vector<workflowgraph::WorkflowTopoBinding> out;
  out.reserve(in.size());
  for (const domain::TaskDataBinding& b : in) out.push_back({"", b.Input, b.FromNode, b.FromOutput});
  return out;
}

// Builds the complete raw text of a new map: front matter, heading, optional paragraphs, then the
// fixed sections. The id fills both the id field and the heading, and one stamp fills both created
// and modified, so a new card starts with equal times. The include list starts empty, and
// AppendToInclude fills it as tasks are created.
std::string MapCardText(std::string_view id, std::string_view stamp, const domain::WikiCreateMapReq& req) {
  std::string out = fmt::format(
      "---\nid: {0}\ntype: workflow\ntags: []\nstatus: doing\ncreated: \"{1}\"\nmodified: \"{1}\"\ndata:\n"
      "  scope:\n    include: []\n---\n\n# {0}\n",
      id, stamp);
  // An empty Destination or Notes leaves out its whole paragraph, so no bare label appears in the
  // body.
  if (!req.Destination.empty()) out += fmt::format("\n**Destination:** {}\n", req.Destination);
  if (!req.Notes.empty()) out += fmt::format("\n{}\n", req.Notes);
  out += kMapSection;
  return out;
}

// Builds the raw text of a new task card. The map id is written twice, as the only tag and as the
// parent; the parent is what HealTaskCardMapMembership and ListDependencies later use to find the
// map. Nothing is checked here, so the caller must run ValidateCard on the result before saving
// it.
std::string TaskCardText(std::string_view stamp, const domain::WikiCreateTaskCardReq& req, std::string_view status) {
  std::string out = fmt::format(
      "---\nid: {0}\ntype: task\ntags: [{1}]\nstatus: {2}\nparent: {1}\ncreated: \"{3}\"\nmodified: \"{3}\"\n"
      "data:\n  depends_on: ",
      req.Title, req.MapID, status, stamp);
  // The key has already been written without a line end. With no dependencies the line becomes
  // "depends_on: []"; with a and b it is followed by the lines "    - a" and "    - b". The four
  // spaces keep the items below the key, which itself sits two spaces inside data.
  if (req.DependsOn.empty()) {
    out += "[]\n";
  } else {
    out += "\n";
    for (const std::string& dep : req.DependsOn) out += fmt::format("    - {}\n", dep);
  }
  // A category made only of blanks counts as none and writes no key. The two-space indent makes
  // the key a sibling of depends_on inside data.
  const std::string_view category = zb::TrimSpace(req.Category);
  if (!category.empty()) out += fmt::format("\n  category: \"{}\"\n", category);
  // The exec block has to go in before the closing dashes, because it belongs to the data block.
  // Text added after them would be card body.
  if (!req.Exec.empty()) out += workflowgraph::DataExecBlock(req.Exec);
  out += "---\n\n";
  out += req.Question;
  out += "\n";
  return out;
}

}  // namespace

// For requests turned down by a rule: the error carries text alone and has no underlying cause.
zb::Error WorkflowRefusal(std::string_view prefix, std::string_view text) {
  return zb::Error(fmt::format("{}: {}", prefix, text));
}

// For steps that failed underneath: the cause's text is shown after the call's prefix and the
// cause itself stays wrapped, so the message and the original error both reach the caller.
zb::Error WorkflowFailure(std::string_view prefix, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

WorkflowCalls::WorkflowCalls(Deps deps) : deps_(std::move(deps)) {}

// An injected clock wins and a null one falls back to system time, so code here should take the
// time from this method to stay in step with that clock.
zb::Time WorkflowCalls::Now() const { return deps_.clock ? deps_.clock->Now() : zb::Time::Now(); }

std::string WorkflowCalls::NowStamp() const { return Now().UTC().FormatRFC3339(); }

// An injected reader replaces the disk entirely, and its errors are returned as they are.
// Otherwise the card's file is read from the store's wiki directory in binary mode, so line ends
// arrive unchanged. An empty file yields an empty string, not an error.
zb::Result<std::string> WorkflowCalls::ReadFile(std::string_view id) {
  if (deps_.read_file) return deps_.read_file(id);
  const std::string path = (std::filesystem::path(deps_.store->WikiPath()) / cards::CardFileName(id)).string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return zb::Fail(zb::Errorf("open {}: cannot read the file", path));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Shared gate for ids of new maps and new tasks. The prefix names the call and the field names the
// request member at fault, so one set of messages serves both callers. The tests of the text
// itself come first and the store is asked last, so a malformed id costs no lookup.
zb::Status WorkflowCalls::CheckNewCardID(std::string_view prefix, std::string_view field, std::string_view id) {
  if (id.empty()) return zb::Fail(WorkflowRefusal(prefix, fmt::format(wfmsg::kIDRequired, field)));
  // The limit counts bytes, not characters, so an id with accented or non-Latin letters reaches it
  // sooner. An id of exactly the limit passes. The message shows the id through CutForMessage, not
  // at full length.
  if (id.size() > kMaxWorkflowCardIDBytes) {
    return zb::Fail(WorkflowRefusal(
        prefix, fmt::format(wfmsg::kIDTooLong, field, kMaxWorkflowCardIDBytes, zb::Quote(CutForMessage(id)))));
  }
  if (id.starts_with(cards::kBuiltinIDPrefix)) return zb::Fail(WorkflowRefusal(prefix, wfmsg::kBuiltin));
  for (const std::string& p : deps_.external_prefixes) {
    // The emptiness test is needed because every string starts with the empty string: one blank
    // prefix in the list would otherwise refuse every new id.
    if (!p.empty() && id.starts_with(p)) return zb::Fail(WorkflowRefusal(prefix, wfmsg::kExternal));
  }
  // Here a successful Get is the refusal, since it means the id is taken.
  if (deps_.store->Get(id)) return zb::Fail(WorkflowRefusal(prefix, fmt::format(wfmsg::kExists, zb::Quote(id))));
  return {};
}

// Tells both listeners about a saved card: the event goes out only when there is a context, while
// the scheduler hook runs whenever it is set and may be handed a null context. A failed emit is
// dropped, because the card is already stored by then. Callers pass a record read back from the
// store, so the event carries the stored Modified value.
void WorkflowCalls::EmitCardChanged(const wa::PureContextPtr& ctx, const cards::CardRecord& card) {
  if (ctx) (void)ctx->EmitEvent(kEventCardChanged, domain::WikiCardChangedEvent{card.Title, card.Modified});
  if (deps_.sync_scheduler) deps_.sync_scheduler(ctx, card.Title, card.Raw);
}

// Adds a task id to the map's include list as one read, change and save under locks. It returns
// nothing: a map that is gone or a text that does not validate leaves the card untouched without a
// log line, and a failed save is only logged. Callers therefore can't assume that the id was
// added.
void WorkflowCalls::AppendToInclude(std::string_view map_id, std::string_view task_id) {
  // The map's lock as well: status changes, owner bindings and graph saves
  // rewrite the map card under it alone, and an append made beside one of
  // them would be lost to it (or lose it).
  const std::string id(map_id);
  // This mutex is taken without a map id, so appends to different maps also wait for each other.
  // It is taken before the map's title lock; code that needs both must keep that order, or two
  // threads could each hold one and wait for the other.
  std::lock_guard include_lock(deps_.topology->IncludeAppendMu());
  std::lock_guard map_lock(deps_.store->LockTitle(id));
  // The read must happen after both locks are held. A copy fetched earlier could miss an id
  // appended in the meantime, and saving it would drop that id.
  zb::Result<cards::CardRecord> map = deps_.store->Get(map_id);
  if (!map) return;
  std::string text = workflowgraph::AppendIncludeID(map->Raw, task_id);
  // Writes the record's status into the new text, so the append saves the map with the status the
  // store just reported for it.
  text = workflowgraph::SetCardStatusInRaw(text, map->Status);
  if (!ValidateCard(map_id, text)) return;
  cards::CardRecord next = std::move(*map);
  next.Raw = std::move(text);
  // The title lock is already held here, hence SaveLocked and not Save.
  if (zb::Status st = deps_.store->SaveLocked(next); !st && deps_.logger) {
    deps_.logger->Warn(wfmsg::kLogIncludeSave,
                       {"map", std::string(map_id), "task", std::string(task_id), "error", st.error().Text()});
  }
}

// Pushes a task's dependencies and bindings into the map's graph and swallows the outcome, apart
// from one warning under the message the caller chose. It suits work done after the card is saved,
// where a graph failure must not fail the call.
void WorkflowCalls::SyncTaskWithRetry(const wa::PureContextPtr& ctx, std::string_view map_id, std::string_view task_id,
                                      const std::vector<std::string>& deps,
                                      const std::vector<workflowgraph::WorkflowTopoBinding>& bindings,
                                      std::string_view log_message) {
  // The context is captured by value, so the emitter holds its own reference. Without a context it
  // reports success, so the graph change goes on with no event sent.
  workflowgraph::GraphChangeEmitter emit = [ctx](std::string_view kind, const zarvo::schema::Any& payload) {
    return ctx ? ctx->EmitEvent(kind, payload) : zb::Status{};
  };
  zb::Status st;
  for (int attempt = 1; attempt <= kTopoSyncAttempts; ++attempt) {
    st = deps_.topology->SyncTaskCard(emit, map_id, task_id, deps, bindings);
    // Only a lost optimistic lock is worth another try; any other error ends the loop at once. Two
    // conflicts followed by a success log nothing, while three conflicts log the third error.
    // There is no pause between tries.
    if (st || !st.error().Is(workflowgraph::ErrOptimisticLock)) break;
  }
  if (!st && deps_.logger) {
    deps_.logger->Warn(log_message,
                       {"map", std::string(map_id), "task", std::string(task_id), "error", st.error().Text()});
  }
}

// Creates a map in a fixed order: check the id, build and validate the text, save, start the
// graph, then announce. Everything that can refuse the request comes before the graph is started,
// so a refused or unsaved map leaves no graph behind.
zb::Result<domain::WikiCreateMapResp> WorkflowCalls::CreateMap(const wa::PureContextPtr& ctx,
                                                               const domain::WikiCreateMapReq& req) {
  constexpr std::string_view p = wfmsg::kCreateMap;
  if (zb::Status st = CheckNewCardID(p, "Id", req.ID); !st) return zb::Fail(st.error());
  const std::string text = MapCardText(req.ID, NowStamp(), req);
  if (zb::Status st = ValidateCard(req.ID, text); !st) return zb::Fail(WorkflowFailure(p, st.error()));
  cards::CardRecord card = cards::DecodeCard(req.ID, text);
  if (zb::Status st = deps_.store->Save(card); !st) return zb::Fail(WorkflowFailure(p, st.error()));
  // Runs only after the save succeeded, and its outcome does not affect the answer.
  deps_.topology->Init(
      [ctx](std::string_view kind, const zarvo::schema::Any& payload) {
        return ctx ? ctx->EmitEvent(kind, payload) : zb::Status{};
      },
      req.ID);
  domain::WikiCreateMapResp resp;
  // A map deleted in between sends no event and answers the card as saved.
  if (zb::Result<cards::CardRecord> back = deps_.store->Get(req.ID)) {
    EmitCardChanged(ctx, *back);
    resp.Card = CardToListItem(*back);
  } else {
    resp.Card = CardToListItem(cards::DecodeCard(req.ID, card.Raw));
  }
  return resp;
}

// Creates a task under an existing workflow map. Up to the save, any problem fails the call and
// nothing is written. After it, the include list and the graph are brought up to date as best they
// can be, and the call still answers with the new card.
zb::Result<domain::WikiCreateTaskCardResp> WorkflowCalls::CreateTaskCard(const wa::PureContextPtr& ctx,
                                                                         const domain::WikiCreateTaskCardReq& req) {
  constexpr std::string_view p = wfmsg::kCreateTask;
  if (req.MapID.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kMapIDRequired));
  if (zb::Status st = CheckNewCardID(p, "Title", req.Title); !st) return zb::Fail(st.error());
  // The map is looked up before anything is written, so a wrong MapID can't leave a task whose
  // parent does not exist. The store's own error stays wrapped inside the message.
  zb::Result<cards::CardRecord> map = deps_.store->Get(req.MapID);
  if (!map) {
    return zb::Fail(zb::Error::Wrap(
        fmt::format("{}: {}", p, fmt::format(wfmsg::kMapNotFound, zb::Quote(req.MapID), map.error().Text())),
        map.error()));
  }
  if (map->Type != workflowgraph::kWorkflowCardType) {
    return zb::Fail(WorkflowRefusal(p, fmt::format(wfmsg::kNotWorkflow, zb::Quote(req.MapID), zb::Quote(map->Type))));
  }
  const std::vector<workflowgraph::WorkflowTopoBinding> bindings = TopoBindings(req.Bindings);
  // Bindings are checked against the requested dependencies before the save; a mismatch would
  // otherwise surface only in the graph sync, where it would be logged and not returned.
  if (zb::Status st = workflowgraph::ValidateBindings(req.DependsOn, bindings); !st) {
    return zb::Fail(WorkflowFailure(p, st.error()));
  }
  // The default applies only to an empty status. Any other value goes into the text as given and
  // is judged by ValidateCard with the rest of the card.
  const std::string status = req.Status.empty() ? std::string("todo") : req.Status;
  const std::string text = TaskCardText(NowStamp(), req, status);
  if (zb::Status st = ValidateCard(req.Title, text); !st) return zb::Fail(WorkflowFailure(p, st.error()));
  cards::CardRecord card = cards::DecodeCard(req.Title, text);
  if (zb::Status st = deps_.store->Save(card); !st) return zb::Fail(WorkflowFailure(p, st.error()));

  // The task card exists: what follows only logs its failures.
  AppendToInclude(req.MapID, req.Title);
  SyncTaskWithRetry(ctx, req.MapID, req.Title, req.DependsOn, bindings, wfmsg::kLogTopoSync);

  domain::WikiCreateTaskCardResp resp;
  if (zb::Result<cards::CardRecord> back = deps_.store->Get(req.Title)) {
    EmitCardChanged(ctx, *back);
    // The null "before" marks a card that had no earlier version.
    SyncGateNotice(ctx, nullptr, &*back);
    resp.Card = CardToListItem(*back);
  } else {
    resp.Card = CardToListItem(cards::DecodeCard(req.Title, card.Raw));
  }
  // The map is announced too, after the task, because the include append rewrites the map card. It
  // is read again since the copy fetched at the start predates that append.
  if (zb::Result<cards::CardRecord> m = deps_.store->Get(req.MapID)) EmitCardChanged(ctx, *m);
  return resp;
}

// Repairs a task that names a map as its parent but is missing from that map's include list. It
// does nothing for other card types, for tasks without a parent, for a parent that can't be read
// or is no workflow map, and for a task already listed, so calling it again after a successful
// repair changes nothing.
void WorkflowCalls::HealTaskCardMapMembership(const wa::PureContextPtr& ctx, const cards::CardRecord& card) {
  if (card.Type != workflowgraph::kTaskCardType || card.Parent.empty()) return;
  zb::Result<cards::CardRecord> map = deps_.store->Get(card.Parent);
  if (!map || map->Type != workflowgraph::kWorkflowCardType) return;
  const std::vector<std::string> members = workflowgraph::ScopeIncludeIDs(&*map);
  if (std::find(members.begin(), members.end(), card.Title) != members.end()) return;
  if (deps_.logger) deps_.logger->Warn(wfmsg::kLogHealing, {"map", card.Parent, "task", card.Title});
  AppendToInclude(card.Parent, card.Title);
  // Points into the card's own data to avoid a copy, and stays null when the card has no
  // depends_on entry. The card must stay alive and unchanged until the sync below has read the
  // list.
  const cards::DataValue* deps = nullptr;
  if (card.Data) {
    if (auto it = card.Data->find(workflowgraph::kEdgeDependsOn); it != card.Data->end()) deps = &it->second;
  }
  SyncTaskWithRetry(ctx, card.Parent, card.Title, workflowgraph::ToStringSlice(deps), {}, wfmsg::kLogHealSync);
  if (zb::Result<cards::CardRecord> m = deps_.store->Get(card.Parent)) EmitCardChanged(ctx, *m);
}

void WorkflowCalls::RemoveCardNodeFromTopo(const wa::PureContextPtr& ctx, std::string_view parent,
                                           std::string_view id) {
  workflowgraph::GraphChangeEmitter emit = [ctx](std::string_view kind, const zarvo::schema::Any& payload) {
    return ctx ? ctx->EmitEvent(kind, payload) : zb::Status{};
  };
  // A false result ends the method, so the map is announced only when the graph reports a removal.
  if (!deps_.topology->RemoveCardNode(emit, parent, id)) return;
  if (zb::Result<cards::CardRecord> m = deps_.store->Get(parent)) EmitCardChanged(ctx, *m);
}

// Replaces one task's dependencies and bindings. The graph is changed first and the card's front
// matter is then written from the resulting graph. Unlike SyncTaskWithRetry, this makes one
// attempt and returns any graph error, lock conflicts included, to the caller.
zb::Result<domain::WikiSetTaskDependenciesResp> WorkflowCalls::SetTaskDependencies(
    const wa::PureContextPtr& ctx, const domain::WikiSetTaskDependenciesReq& req) {
  constexpr std::string_view p = wfmsg::kSetDeps;
  if (req.MapID.empty() || req.TaskID.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kIDsRequired));
  // Built once because three cases share it: the map can't be read, the card is not a workflow
  // map, or the task is not among its tasks. The caller can't tell these apart from the answer.
  const zb::Error not_member =
      WorkflowRefusal(p, fmt::format(wfmsg::kNotInWorkflow, zb::Quote(req.TaskID), zb::Quote(req.MapID)));
  zb::Result<cards::CardRecord> map = deps_.store->Get(req.MapID);
  if (!map || map->Type != workflowgraph::kWorkflowCardType) return zb::Fail(not_member);
  const std::vector<std::string> tasks = workflowgraph::MapTaskIDs(*deps_.topology, req.MapID, *map);
  if (std::find(tasks.begin(), tasks.end(), req.TaskID) == tasks.end()) return zb::Fail(not_member);

  workflowgraph::GraphChangeEmitter emit = [ctx](std::string_view kind, const zarvo::schema::Any& payload) {
    return ctx ? ctx->EmitEvent(kind, payload) : zb::Status{};
  };
  auto [graph, st] =
      deps_.topology->SyncTaskDeps(emit, req.MapID, req.TaskID, req.DependsOn, TopoBindings(req.Bindings));
  if (!st) return zb::Fail(WorkflowFailure(p, st.error()));
  // The graph already holds the new dependencies at this point, so a failed write to the card is
  // logged and the call still succeeds.
  if (zb::Status proj = deps_.topology->ProjectToFrontmatter(req.TaskID, graph); !proj && deps_.logger) {
    deps_.logger->Warn(wfmsg::kLogProjection, {"map", req.MapID, "task", req.TaskID, "error", proj.error().Text()});
  }
  domain::WikiSetTaskDependenciesResp resp;
  if (zb::Result<cards::CardRecord> task = deps_.store->Get(req.TaskID)) {
    EmitCardChanged(ctx, *task);
    // The revision is the task card's Modified value after the projection. It keeps its default
    // when the card can't be read back.
    resp.Revision = task->Modified;
  }
  return resp;
}

// Reads the edges from the task cards themselves, not from the stored graph, by going through the
// whole card list. An empty MapID means all maps. For example, task b under map m with depends_on
// a and c gives the edges m, b, a and m, b, c; a task without dependencies adds none.
zb::Result<domain::WikiListDependenciesResp> WorkflowCalls::ListDependencies(
    const domain::WikiListDependenciesReq& req) {
  zb::Result<std::vector<cards::CardRecord>> all = deps_.store->List();
  if (!all) return zb::Fail(all.error());
  domain::WikiListDependenciesResp resp;
  for (const cards::CardRecord& c : *all) {
    if (c.Type != workflowgraph::kTaskCardType || c.Parent.empty()) continue;
    if (!req.MapID.empty() && c.Parent != req.MapID) continue;
    // Declared inside the loop so that each card starts from null and can't pick up the list of
    // the card before it.
    const cards::DataValue* deps = nullptr;
    if (c.Data) {
      if (auto it = c.Data->find(workflowgraph::kEdgeDependsOn); it != c.Data->end()) deps = &it->second;
    }
    for (std::string& to : workflowgraph::ToStringSlice(deps)) resp.Edges.push_back({c.Parent, c.Title, std::move(to)});
  }
  return resp;
}

// The card effects -------------------------------------------------------------

namespace {

// Wraps another set of card effects and adds the workflow work on top. Scheduler and output
// contract calls are passed straight through, while mirror, node removal and gate notices run the
// inner effect first and the workflow part second. A new effect must be forwarded here as well, or
// the inner object will not see it.
class WorkflowCardEffects final : public CardEffects {
 public:
  WorkflowCardEffects(std::shared_ptr<WorkflowCalls> calls, CardEffectsPtr inner, std::shared_ptr<TemplateRunLog> runs)
      : calls_(std::move(calls)),
        inner_(inner ? std::move(inner) : std::make_shared<CardEffects>()),
        runs_(std::move(runs)) {}

  // Handled by the workflow calls alone; the inner effects are not told.
  void HealTaskCardMapMembership(const wa::PureContextPtr& ctx, const cards::CardRecord& card) override {
    calls_->HealTaskCardMapMembership(ctx, card);
  }
  void SyncSchedulerCard(const wa::PureContextPtr& ctx, std::string_view id, std::string_view text) override {
    inner_->SyncSchedulerCard(ctx, id, text);
  }
  void MaybeUnbindOldSchedulerAgent(const wa::PureContextPtr& ctx, std::string_view old_text,
                                    std::string_view new_text) override {
    inner_->MaybeUnbindOldSchedulerAgent(ctx, old_text, new_text);
  }
  void SyncCardMirrorToTopo(const wa::PureContextPtr& ctx, std::string_view id) override {
    inner_->SyncCardMirrorToTopo(ctx, id);
    // An edited card shows in its map's graph at the next read; the stored
    // record (bindings, inputs, revision) does not change.
    (void)calls_->Topology().SyncCardMirror(id);
  }
  void ApplySchedulerUnbind(const wa::PureContextPtr& ctx, std::string_view id, std::string_view text) override {
    inner_->ApplySchedulerUnbind(ctx, id, text);
  }
  void CancelSchedulerCardRun(const wa::PureContextPtr& ctx, const cards::CardRecord& card) override {
    inner_->CancelSchedulerCardRun(ctx, card);
  }
  void RemoveCardNodeFromTopo(const wa::PureContextPtr& ctx, std::string_view parent, std::string_view id) override {
    inner_->RemoveCardNodeFromTopo(ctx, parent, id);
    calls_->RemoveCardNodeFromTopo(ctx, parent, id);
  }
  // With a run log present, the log answers and the inner effects are skipped; they are the
  // fallback only when there is no log.
  zb::Status RemoveTemplateRunsByInstance(const std::vector<std::string>& map_ids) override {
    if (runs_) return runs_->RemoveByInstance(map_ids);
    return inner_->RemoveTemplateRunsByInstance(map_ids);
  }
  CardValidationErrors ValidateOutputsAgainstContract(
      const cards::CardRecord& card, const std::map<std::string, zarvo::schema::Any>& outputs) override {
    return inner_->ValidateOutputsAgainstContract(card, outputs);
  }
  void SyncGateNotice(const wa::PureContextPtr& ctx, const cards::CardRecord* before,
                      const cards::CardRecord* after) override {
    inner_->SyncGateNotice(ctx, before, after);
    calls_->SyncGateNotice(ctx, before, after);
  }

 private:
  const std::shared_ptr<WorkflowCalls> calls_;
  const CardEffectsPtr inner_;
  const std::shared_ptr<TemplateRunLog> runs_;
};

}  // namespace

// The class sits in an unnamed namespace, so code outside this source file obtains one through
// this function and sees only the CardEffects interface.
CardEffectsPtr NewWorkflowCardEffects(std::shared_ptr<WorkflowCalls> calls, CardEffectsPtr inner,
                                      std::shared_ptr<TemplateRunLog> runs) {
  return std::make_shared<WorkflowCardEffects>(std::move(calls), std::move(inner), std::move(runs));
}

// Registration ----------------------------------------------------------------

CardEffectsPtr WorkflowsWing::InitEdits(CardEffectsPtr inner) {
  // Filled by position, so the order must follow the fields of Deps. The topology is passed as a
  // raw pointer, which does not keep it alive: the wing's workflow_ has to outlive every use of
  // these calls. No file reader is supplied, so ReadFile goes to the wiki directory.
  WorkflowCalls::Deps deps{
      core_.store_, workflow_.get(), core_.logger_, core_.clock_, core_.CardSourcePrefixes(), {}, {}};
  // A workflow save hands its card to the same scheduled-card upkeep as a
  // card call's save.
  if (inner) {
    // The lambda takes its own copy of the shared pointer. That copy is made before inner is moved
    // away at the end of the method, so the hook keeps a valid target.
    deps.sync_scheduler = [inner](const wa::PureContextPtr& ctx, std::string_view id, std::string_view text) {
      inner->SyncSchedulerCard(ctx, id, text);
    };
  }
  workflow_calls_ = std::make_shared<WorkflowCalls>(std::move(deps));
  template_runs_ = std::make_shared<TemplateRunLog>(core_.clock_, core_.options_.template_runs_kept);
  // The effects share the same calls object and run log that the wing keeps, so card edits and
  // workflow calls work on one state.
  return NewWorkflowCardEffects(workflow_calls_, std::move(inner), template_runs_);
}

// Adds one registration for each workflow editing call to the caller's list, leaving existing
// entries in place. InitEdits must have run before, since the pointer copied here is the one every
// handler will use.
void WorkflowsWing::AppendHandlers(std::vector<Registration>& out) {
  std::shared_ptr<WorkflowCalls> calls = workflow_calls_;
  using wa::PureContextPtr;
  // Each handler captures the shared pointer by value, so the calls object lives as long as any
  // registration does, even past the wing. The parameter names are plain strings that callers see,
  // so a renamed request field needs its text changed here by hand.
  out.push_back({kCallWikiSetStatus,
                 [calls](const PureContextPtr& c, domain::WikiSetStatusReq r) { return calls->SetStatus(c, r); },
                 {wa::WithDescription("Atomically update a card's frontmatter status field without a full Raw "
                                      "rewrite. Lightweight path for programmatic status transitions."),
                  wa::WithParams({{"Id", "The card id."},
                                  {"Status", "The new status (canonical or an alias)."},
                                  {"ExpectedStatus", "Optional guard: the card's current status, exactly."},
                                  {"Evidence", "Optional review evidence texts."}})}});
  out.push_back(
      {kCallWikiClaimTaskCard,
       [calls](const PureContextPtr& c, domain::WikiClaimTaskCardReq r) { return calls->ClaimTaskCard(c, r); },
       {wa::WithDescription("Atomically claim a task card (CAS status from an expected set) and return the saved "
                            "raw in one round trip. Fuses the spawn_assign/agent_assign claim sequence."),
        wa::WithParams({{"Id", "The task card id."},
                        {"Status", "The status the claim sets, usually doing."},
                        {"ExpectedStatuses", "The statuses the card must have now, exactly (required)."}})}});
  out.push_back(
      {kCallWikiSetTaskOutputs,
       [calls](const PureContextPtr& c, domain::WikiSetTaskOutputsReq r) { return calls->SetTaskOutputs(c, r); },
       {wa::WithDescription("Persist a worker's produced outputs onto a task card's data.task_outputs block so "
                            "downstream tasks can resolve them via data bindings. Called by the review-approve "
                            "path."),
        wa::WithParams(
            {{"CardId", "The task card id."}, {"Outputs", "The outputs table; it replaces the stored one whole."}})}});
  out.push_back(
      {kCallWikiSetMapOwner,
       [calls](const PureContextPtr& c, domain::WikiSetMapOwnerReq r) { return calls->SetMapOwner(c, r); },
       {wa::WithDescription("Bind an agent to a workflow map or task card by stamping ownerAgentId into its Data "
                            "block. Map cards enforce single-binding; task cards allow overwrite (CAS guards "
                            "ownership)."),
        wa::WithParams({{"MapId", "The workflow map or task card id."}, {"OwnerActorId", "The agent's actor id."}})}});
  out.push_back(
      {kCallWikiUnbindAgent,
       [calls](const PureContextPtr& c, domain::ProjectWikiUnbindAgentReq r) { return calls->UnbindAgent(c, r); },
       {wa::WithDescription("Internal: invoked by the workspace agent-deletion path when an agent is destroyed, so "
                            "the project can clear the deleted agent's id from every card it was bound to "
                            "(data.ownerAgentId), returning those cards to the unbound state.")}});
  out.push_back(
      {kCallWikiCreateMap,
       [calls](const PureContextPtr& c, domain::WikiCreateMapReq r) { return calls->CreateMap(c, r); },
       {wa::WithDescription(
            "Create a root workflow map card with correct front matter and a body template. The Id becomes the "
            "card id verbatim, so name the workflow's goal in a few kebab- or snake-case words (not an opaque "
            "code), under 200 bytes. Use this instead of writing a map's front matter by hand."),
        wa::WithParams({{"Id", "The map's card id: the workflow's goal in a few words."},
                        {"Destination", "Optional: where the workflow should end up."},
                        {"Notes", "Optional notes for the map's body."}})}});
  out.push_back(
      {kCallWikiCreateTaskCard,
       [calls](const PureContextPtr& c, domain::WikiCreateTaskCardReq r) { return calls->CreateTaskCard(c, r); },
       {wa::WithDescription(
            "Create a task card under a workflow map, atomically append its id to the map's include list and "
            "optionally wire depends_on edges. The Title becomes the card id verbatim, so describe the "
            "deliverable in a few kebab- or snake-case words (not a bare sequence number), under 200 bytes."),
        wa::WithParams({{"MapId", "The workflow map the task belongs to."},
                        {"Title", "The task's card id: its deliverable in a few words."},
                        {"Question", "The task's brief, written as the card's body."},
                        {"DependsOn", "Optional ids of the tasks this one depends on."},
                        {"Status", "Optional initial status (default todo)."},
                        {"Category", "Optional category the executor is picked by."},
                        {"Bindings", "Optional inputs fed from upstream outputs or from $map."},
                        {"Exec", "Optional execution settings."}})}});
  out.push_back(
      {kCallWikiSetTaskDependencies,
       [calls](const PureContextPtr& c, domain::WikiSetTaskDependenciesReq r) {
         return calls->SetTaskDependencies(c, r);
       },
       {wa::WithDescription("Replace a task card's data.depends_on list after validating its workflow scope."),
        wa::WithParams({{"MapId", "The workflow map."},
                        {"TaskId", "The task card whose dependencies are replaced."},
                        {"DependsOn", "The new dependency ids."},
                        {"Bindings", "The task's new input bindings; none clears them."}})}});
  out.push_back(
      {kCallWikiSetMapInputs,
       [calls](const PureContextPtr& c, domain::WikiSetMapInputsReq r) { return calls->SetMapInputs(c, r); },
       {wa::WithDescription("Set the map-level inputs table of a workflow map: parse start-up or intake text into "
                            "key-value pairs and write them here; downstream tasks consume them through bindings "
                            "whose FromNode is $map."),
        wa::WithParams({{"MapId", "The workflow map."}, {"Inputs", "The inputs table; empty removes it."}})}});
  out.push_back(
      {kCallWikiPromoteNodeOutputs,
       [calls](const PureContextPtr& c, domain::WikiPromoteNodeOutputsReq r) {
         return calls->PromoteNodeOutputs(c, r);
       },
       {wa::WithDescription(
            "Promote a task node's stored outputs into the map-level inputs table, after an intake node "
            "has been reviewed and its outputs stored: the node's output names become map-level input "
            "keys."),
        wa::WithParams({{"MapId", "The workflow map."}, {"NodeId", "The task card whose outputs are promoted."}})}});
  out.push_back(
      {kCallWikiListDependencies,
       [calls](const PureContextPtr&, domain::WikiListDependenciesReq r) { return calls->ListDependencies(r); },
       {wa::WithDescription("List task-card data.depends_on edges (optionally filtered to one workflow map)."),
        wa::WithParams({{"MapId", "Optional: only the edges of this workflow map."}})}});
}

}  // namespace quillnest::project
