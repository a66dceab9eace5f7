// The workflow topology graph: its records, the stored record in the map
// card, loading, adoption, saving under the optimistic revision, the task
// syncs and the removal of a deleted card's node.
#include "pkg/actor/project/workflowgraph/workflow_topo.h"

#include <algorithm>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/domain/gen/events.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::project::workflowgraph {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

// These tag strings fix the JSON keys of the graph and its parts. Nodes and edges are written only
// when a whole graph is marshalled, as in BuildWfTopoEnvelope; the map card never stores them.
ZARVO_RECORD_DEFINE(WorkflowTopoNode, "project", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
                    ZARVO_FIELD(Status, "Status", R"(json:"status,omitempty")"),
                    ZARVO_FIELD(Tags, "Tags", R"(json:"tags,omitempty")"));
ZARVO_RECORD_DEFINE(WorkflowTopoEdge, "project", ZARVO_FIELD(From, "From", R"(json:"from")"),
                    ZARVO_FIELD(To, "To", R"(json:"to")"), ZARVO_FIELD(Kind, "Kind", R"(json:"kind")"));
// Bindings use these keys both in the marshalled graph and in the map card's record, so a renamed
// key also changes how already stored cards are read.
ZARVO_RECORD_DEFINE(WorkflowTopoBinding, "project", ZARVO_FIELD(Node, "Node", R"(json:"node")"),
                    ZARVO_FIELD(Input, "Input", R"(json:"input")"),
                    ZARVO_FIELD(FromNode, "FromNode", R"(json:"from_node")"),
                    ZARVO_FIELD(FromOutput, "FromOutput", R"(json:"from_output")"));
ZARVO_RECORD_DEFINE(WorkflowTopoGraph, "project", ZARVO_FIELD(Nodes, "Nodes", R"(json:"nodes")"),
                    ZARVO_FIELD(Edges, "Edges", R"(json:"edges")"),
                    ZARVO_FIELD(Bindings, "Bindings", R"(json:"bindings,omitempty")"),
                    ZARVO_FIELD(Inputs, "Inputs", R"(json:"inputs,omitempty")"));
// The part of the graph the map card itself keeps: bindings, inputs and the revision counter.
// Nodes and edges are rebuilt from the member cards at each load. The counter has no omitempty, so
// it is written even when zero.
ZARVO_RECORD_DEFINE(WfTopoCardData, "project", ZARVO_FIELD(Bindings, "Bindings", R"(json:"bindings,omitempty")"),
                    ZARVO_FIELD(Inputs, "Inputs", R"(json:"inputs,omitempty")"),
                    ZARVO_FIELD(Rev, "Rev", R"(json:"rev")"));

// Allocated once and never freed, so the reference stays valid for code that still runs during
// static destruction. Save wraps it when the expected revision no longer matches.
const zb::Error& ErrOptimisticLock = *new zb::Error{std::string(msg::kOptimisticLock)};

namespace {

// Returns a pointer into the card's own Data, or null when the card has no data or lacks the key.
// The card must outlive the pointer.
const cards::DataValue* DataEntry(const cards::CardRecord& card, std::string_view key) {
  if (!card.Data) return nullptr;
  auto it = card.Data->find(key);
  return it == card.Data->end() ? nullptr : &it->second;
}

// Without an emitter this does nothing, and a failed emit is ignored: by then the save has gone
// through and must not be reported as failed.
void Emit(const GraphChangeEmitter& emit, std::string_view map_id, const std::string& revision) {
  if (!emit) return;
  (void)emit(kGraphChangedEvent,
             zs::Any(domain::GraphChangedEvent{std::string(kTopoKind), std::string(map_id), revision}));
}

bool Contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Replaces the "depends_on" edges from `id` by one edge to each distinct
// non-empty entry of `deps`, in order. `fresh`: the graph has no edge from
// `id` yet, so there is nothing to remove (a load adds each member once).
void SetEdgesFrom(WorkflowTopoGraph& graph, const std::string& id, const std::vector<std::string>& deps,
                  bool fresh = false) {
  // Edges of other kinds and of other tasks keep their order; the new edges always go to the end
  // of the list.
  if (!fresh) {
    std::erase_if(graph.Edges, [&](const WorkflowTopoEdge& e) { return e.From == id && e.Kind == kEdgeDependsOn; });
  }
  // Few dependencies per task: the repeat check scans this task's new edges.
  const std::size_t first = graph.Edges.size();
  // With deps [B, "", C, B] this adds edges to B and C only. The start iterator is rebuilt from
  // the index on each pass, because push_back may reallocate the vector.
  for (const std::string& to : deps) {
    if (to.empty()) continue;
    const auto added = graph.Edges.begin() + static_cast<std::ptrdiff_t>(first);
    if (std::any_of(added, graph.Edges.end(), [&](const WorkflowTopoEdge& e) { return e.To == to; })) continue;
    graph.Edges.push_back({id, to, std::string(kEdgeDependsOn)});
  }
}

}  // namespace

// The pure parts ---------------------------------------------------------------

WfTopoCardData ReadWfTopoCardData(const cards::CardRecord& card) {
  // A missing entry, a value that is not a string and text that does not parse all give the
  // default record. Parsing goes into a separate object, so a failure halfway leaves no
  // half-filled fields in the result.
  WfTopoCardData out;
  const cards::DataValue* v = DataEntry(card, kTopoDataKey);
  if (v == nullptr || v->kind != cards::DataValue::Kind::kString) return out;
  WfTopoCardData parsed;
  // What cannot be read stays empty.
  if (zt::UnmarshalJSON(v->text, parsed)) out = std::move(parsed);
  return out;
}

// Zero means no revision was written yet and maps to the empty string, which Save, InitCardData
// and RemoveCardNode treat as "none"; 3 gives "rev-3".
std::string TopoRevisionString(std::int64_t rev) { return rev == 0 ? std::string() : fmt::format("rev-{}", rev); }

std::string WfTopoRevisionFromCard(const cards::CardRecord& card) {
  return TopoRevisionString(ReadWfTopoCardData(card).Rev);
}

// Only builds the new card text; the caller stores it. The whole record is replaced, so bindings
// or inputs that should survive must be passed in again.
Result<std::string> WriteWfTopoCardData(std::string_view text, const std::vector<WorkflowTopoBinding>& bindings,
                                        const TopoInputs& inputs, std::int64_t rev) {
  Result<std::string> json = zt::MarshalJSON(WfTopoCardData{bindings, inputs, rev});
  if (!json) return zb::Fail(zb::Wrapf(json.error(), msg::kMarshalCardData, json.error()));
  // The reader gives back the text between the outer quotes as it is, and
  // compact JSON holds no line break.
  return SetCardDataFieldInRaw(text, kTopoDataKey, *json);
}

// Stops at the first bad binding. The order of the checks decides which message is reported: the
// input name, then the source, then the source's output.
Status ValidateBindings(const std::vector<std::string>& deps, const std::vector<WorkflowTopoBinding>& bindings) {
  for (const WorkflowTopoBinding& b : bindings) {
    if (b.Input.empty()) return zb::Fail(zb::Errorf(msg::kBindingEmptyInput, zb::Quote(b.Node)));
    if (b.FromNode.empty()) return zb::Fail(zb::Errorf(msg::kBindingEmptyFromNode, zb::Quote(b.Input)));
    // The map itself is a source without being a dependency, so it skips the dependency check but
    // still has to name an output.
    if (b.FromNode == kMapSource) {
      if (b.FromOutput.empty()) return zb::Fail(zb::Errorf(msg::kBindingMapEmptyOutput, zb::Quote(b.Input)));
      continue;
    }
    // A task may take input only from a task it depends on. With deps [A], a binding from A passes
    // and one from B is refused.
    if (!Contains(deps, b.FromNode)) {
      return zb::Fail(zb::Errorf(msg::kBindingNotInDeps, zb::Quote(b.Input), zb::Quote(b.FromNode)));
    }
    if (b.FromOutput.empty()) {
      return zb::Fail(zb::Errorf(msg::kBindingEmptyOutput, zb::Quote(b.Input), zb::Quote(b.FromNode)));
    }
  }
  return {};
}

// An empty list clears the node's bindings, and those of other nodes stay. `bindings` must not be
// the graph's own list, since the erase below would change it before it is read.
void TopoSetNodeBindings(WorkflowTopoGraph& graph, std::string_view node,
                         const std::vector<WorkflowTopoBinding>& bindings) {
  std::erase_if(graph.Bindings, [&](const WorkflowTopoBinding& b) { return b.Node == node; });
  std::set<std::tuple<std::string, std::string, std::string>> kept;
  for (WorkflowTopoBinding b : bindings) {
    // A binding without a node is taken as this node's; one that names another node, or lacks an
    // input or a source, is dropped silently.
    if (b.Node.empty()) b.Node = std::string(node);
    if (b.Node != node || b.Input.empty() || b.FromNode.empty()) continue;
    // Repeats are judged by input, source and output together, so one input may keep two bindings
    // that differ in their source.
    if (!kept.emplace(b.Input, b.FromNode, b.FromOutput).second) continue;
    graph.Bindings.push_back(std::move(b));
  }
}

// Depth-first search with three marks. With A→B and B→A, the walk from A reaches B, finds A still
// in progress and reports a cycle. With A→B, A→C, B→D and C→D, D is already done when C reaches
// it, so a shared dependency is no cycle. The views point into the graph, which must not change
// meanwhile.
bool TopoHasCycle(const WorkflowTopoGraph& graph) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> next;
  for (const WorkflowTopoEdge& e : graph.Edges) {
    if (e.Kind == kEdgeDependsOn) next[e.From].push_back(e.To);
  }
  enum Mark { kUnvisited, kInProgress, kDone };
  std::unordered_map<std::string_view, Mark> mark;
  // An explicit stack of (id, next successor index), so that a long chain
  // of tasks cannot exhaust the call stack.
  std::vector<std::pair<std::string_view, std::size_t>> stack;
  static const std::vector<std::string_view> kNone;
  // Walks start at nodes only, but they follow edges to ids that have no node as well.
  for (const WorkflowTopoNode& n : graph.Nodes) {
    if (mark[n.ID] != kUnvisited) continue;
    mark[n.ID] = kInProgress;
    stack.emplace_back(n.ID, 0);
    while (!stack.empty()) {
      // These names refer into the top of the stack. The index is advanced before anything is
      // pushed, because a push may reallocate the stack and leave them dangling.
      auto& [id, i] = stack.back();
      auto it = next.find(id);
      const std::vector<std::string_view>& succ = it == next.end() ? kNone : it->second;
      if (i == succ.size()) {
        // Marked done only once all successors are finished; marking earlier would hide an edge
        // back to a task on the current path.
        mark[id] = kDone;
        stack.pop_back();
        continue;
      }
      const std::string_view s = succ[i++];
      // References into an unordered_map survive later insertions, so this one can be written
      // through after the lookup has added the entry.
      Mark& m = mark[s];
      if (m == kInProgress) return true;
      if (m == kUnvisited) {
        m = kInProgress;
        stack.emplace_back(s, 0);
      }
    }
  }
  return false;
}

// Gives the targets in edge order; other edge kinds are ignored.
std::vector<std::string> TopoDependencies(const WorkflowTopoGraph& graph, std::string_view id) {
  std::vector<std::string> out;
  for (const WorkflowTopoEdge& e : graph.Edges) {
    if (e.From == id && e.Kind == kEdgeDependsOn) out.push_back(e.To);
  }
  return out;
}

// The graph travels as JSON text inside the envelope. The revision is the caller's and is not
// checked against the map card.
Result<domain::ProjectGraphEnvelopeResp> BuildWfTopoEnvelope(std::string_view map_id, std::string_view revision,
                                                             const WorkflowTopoGraph& graph, const zb::Time& now) {
  Result<std::string> json = zt::MarshalJSON(graph);
  if (!json) return zb::Fail(zb::Wrapf(json.error(), msg::kMarshalGraph, json.error()));
  const std::string stamp = now.UTC().FormatRFC3339Nano();
  domain::ProjectGraphEnvelopeResp env;
  env.Meta.GraphKind = std::string(kTopoKind);
  env.Meta.ID = std::string(map_id);
  env.Meta.Revision = std::string(revision);
  env.Meta.SchemaVersion = std::string(kTopoSchemaVersion);
  env.Meta.CreatedAt = stamp;
  env.Meta.UpdatedAt = stamp;
  env.EnvelopeText = std::move(*json);
  return env;
}

// The operations on a project's cards -------------------------------------------

Topology::Topology(std::shared_ptr<cards::FSCardStore> store, std::shared_ptr<wendrel::actor::Logger> logger,
                   wendrel::actor::ClockPtr clock, CardTextValidator validate)
    : store_(std::move(store)), logger_(std::move(logger)), clock_(std::move(clock)), validate_(std::move(validate)) {}

// Without a validator every text is accepted.
Status Topology::Validate(std::string_view id, std::string_view text) const {
  return validate_ ? validate_(id, text) : Status{};
}

zb::Time Topology::Now() const { return clock_ ? clock_->Now() : zb::Time::Now(); }

Topology::Loaded Topology::Load(std::string_view map_id) { return LoadFrom(map_id, nullptr); }

// Combines the stored bindings and inputs with nodes and edges derived from the member cards. An
// unreadable map gives an empty graph and an empty revision, with no error. `listing`, when given,
// must outlive the call only, since nodes copy what they need from it.
Topology::Loaded Topology::LoadFrom(std::string_view map_id, const std::vector<cards::CardRecord>* listing) {
  Loaded out;
  Result<cards::CardRecord> map = store_->Get(map_id);
  if (!map) return out;
  WfTopoCardData rec = ReadWfTopoCardData(*map);
  out.revision = TopoRevisionString(rec.Rev);
  out.graph.Bindings = std::move(rec.Bindings);
  out.graph.Inputs = std::move(rec.Inputs);
  const std::vector<std::string> members = ScopeIncludeIDs(&*map);
  // Each distinct member is read once. Its node takes the place of its
  // first mention and its edges that of its last, as if every mention
  // replaced what the earlier ones had put in.
  std::unordered_map<std::string_view, std::size_t> slot_of;  // keys point into `members`
  slot_of.reserve(members.size());
  std::vector<std::size_t> member_slot(members.size());
  std::vector<std::size_t> last_mention;
  // For members [A, B, A], A gets slot 0 and B slot 1, last_mention ends as [2, 1] and member_slot
  // as [0, 1, 0]. The nodes come out as A, B, while B's edges come before A's.
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto [it, added] = slot_of.emplace(members[i], last_mention.size());
    if (added) last_mention.push_back(i);
    last_mention[it->second] = i;
    member_slot[i] = it->second;
  }
  std::vector<const cards::CardRecord*> card_of(last_mention.size(), nullptr);
  // After a reconciliation the members are looked up in the listing it has
  // just taken rather than copied out of the store one by one.
  if (listing != nullptr) {
    for (const cards::CardRecord& c : *listing) {
      auto it = slot_of.find(c.Title);
      // If two listed cards share a title, the first one counts.
      if (it != slot_of.end() && card_of[it->second] == nullptr) card_of[it->second] = &c;
    }
  }
  // A deque keeps its elements in place as it grows, so the pointers in card_of stay valid; a
  // vector could move them.
  std::deque<cards::CardRecord> fetched;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::size_t slot = member_slot[i];
    // Only members the listing did not supply are fetched, once each, at their last mention. One
    // that cannot be read keeps a null pointer and gets neither a node nor edges.
    if (card_of[slot] != nullptr || last_mention[slot] != i) continue;
    if (Result<cards::CardRecord> card = store_->Get(members[i]))
      card_of[slot] = &fetched.emplace_back(std::move(*card));
  }
  out.graph.Nodes.reserve(last_mention.size());
  for (std::size_t slot = 0; slot < last_mention.size(); ++slot) {
    const cards::CardRecord* card = card_of[slot];
    if (card != nullptr) out.graph.Nodes.push_back({members[last_mention[slot]], card->Status, card->Tags});
  }
  out.graph.Edges.reserve(2 * out.graph.Nodes.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::size_t slot = member_slot[i];
    const cards::CardRecord* card = card_of[slot];
    if (card == nullptr || last_mention[slot] != i) continue;
    // The last-mention test lets each member through once, which is what permits the `fresh`
    // shortcut.
    SetEdgesFrom(out.graph, members[i], ToStringSlice(DataEntry(*card, kEdgeDependsOn)), true);
  }
  return out;
}

// Adoption has to come first: LoadFrom reads the map card again and so sees the ids just added to
// its include list. The listing predates that save, but it serves only for the member cards, which
// adoption leaves alone.
WorkflowTopoGraph Topology::Reconcile(std::string_view map_id) {
  std::optional<std::vector<cards::CardRecord>> listing = Adopt(map_id);
  return LoadFrom(map_id, listing ? &*listing : nullptr).graph;
}

void Topology::AdoptOrphanTaskCards(std::string_view map_id) { (void)Adopt(map_id); }

// Adds task cards that name this map as parent but are absent from its include list. Returns the
// listing it took, even when nothing was adopted or the save failed, and nothing when it never got
// one; LoadFrom then fetches each member itself.
std::optional<std::vector<cards::CardRecord>> Topology::Adopt(std::string_view map_id) {
  Result<cards::CardRecord> first = store_->Get(map_id);
  // This unlocked read spares missing cards and other card types the locks and the full listing.
  // It decides nothing else, as the map is read again under the lock.
  if (!first || first->Type != kWorkflowCardType) return std::nullopt;
  const std::string id(map_id);
  std::vector<std::string> adopted;
  std::optional<std::vector<cards::CardRecord>> listing;
  {
    // The include mutex is taken before the title lock, as in RemoveCardNode; the opposite order
    // in one place could deadlock the two.
    std::lock_guard include_lock(include_append_mu_);
    std::lock_guard map_lock(store_->LockTitle(id));
    Result<cards::CardRecord> map = store_->Get(map_id);
    if (!map) return std::nullopt;
    Result<std::vector<cards::CardRecord>> all = store_->List();
    if (!all) return std::nullopt;
    listing = std::move(*all);
    std::vector<std::string_view> candidates;
    for (const cards::CardRecord& c : *listing) {
      // A card that names itself as parent is not its own member.
      if (c.Title != map_id && c.Type == kTaskCardType && c.Parent == map_id) candidates.push_back(c.Title);
    }
    if (candidates.empty()) return listing;
    const std::vector<std::string> members = ScopeIncludeIDs(&*map);
    // Views into `members` and the listing, both of which stay put while they are used. The
    // adopted ids are copied, since they are logged after this block.
    const std::unordered_set<std::string_view> member_set(members.begin(), members.end());
    for (std::string_view c : candidates) {
      if (!member_set.contains(c)) adopted.emplace_back(c);
    }
    if (adopted.empty()) return listing;
    std::string text = map->Raw;
    for (const std::string& task : adopted) text = AppendIncludeID(text, task);
    // Writes the status from the record back into the edited text, so the adoption edit carries
    // the status the map was read with.
    text = SetCardStatusInRaw(text, map->Status);
    if (!Validate(map_id, text)) return listing;
    cards::CardRecord next = std::move(*map);
    next.Raw = std::move(text);
    if (!store_->SaveLocked(next)) return listing;
  }
  // Logged after both locks are released, and only when the save succeeded.
  if (logger_) logger_->Warn(msg::kLogAdopted, {"map", id, "tasks", adopted});
  return listing;
}

// Persists only the graph's bindings and inputs. Changed edges are lost here unless WriteDependsOn
// or ProjectToFrontmatter writes them to the task card.
Status Topology::Save(const GraphChangeEmitter& emit, std::string_view map_id, std::string_view expected,
                      const WorkflowTopoGraph& graph) {
  const std::string id(map_id);
  std::string revision;
  {
    // Reading, comparing and saving happen under one title lock, so no other holder of that lock
    // can raise the revision between the check and the write.
    std::lock_guard map_lock(store_->LockTitle(id));
    Result<cards::CardRecord> map = store_->Get(map_id);
    if (!map) return zb::Fail(zb::Wrapf(map.error(), msg::kGetMapCard, map_id, map.error()));
    const WfTopoCardData rec = ReadWfTopoCardData(*map);
    const std::string current = TopoRevisionString(rec.Rev);
    // An empty expected revision skips the check. Otherwise "rev-3" saves only while the card
    // still holds 3, and the card then moves to "rev-4".
    if (!expected.empty() && expected != current) {
      return zb::Fail(zb::Wrapf(ErrOptimisticLock, msg::kOptimisticLockDetail, ErrOptimisticLock.Text(), map_id,
                                zb::Quote(expected), zb::Quote(current)));
    }
    std::int64_t rev = rec.Rev + 1;
    // A stored -1 would step to 0, which reads as "no revision"; it becomes 1 instead.
    if (rev == 0) rev = 1;
    Result<std::string> text = WriteWfTopoCardData(map->Raw, graph.Bindings, graph.Inputs, rev);
    if (!text) return zb::Fail(text.error());
    cards::CardRecord next = std::move(*map);
    next.Raw = std::move(*text);
    if (Status st = store_->SaveLocked(next); !st) {
      return zb::Fail(zb::Wrapf(st.error(), msg::kSaveMapCard, map_id, st.error()));
    }
    revision = TopoRevisionString(rev);
  }
  // Emitted once the title lock is released, so the emitter never runs under it.
  Emit(emit, map_id, revision);
  return {};
}

// Gives an already initialised map its present revision without writing. Otherwise it stores
// revision 1 and keeps any bindings and inputs found. An empty result means the map could not be
// read or written.
std::string Topology::InitCardData(std::string_view map_id) {
  const std::string id(map_id);
  std::lock_guard map_lock(store_->LockTitle(id));
  Result<cards::CardRecord> map = store_->Get(map_id);
  if (!map) return {};
  const WfTopoCardData rec = ReadWfTopoCardData(*map);
  if (rec.Rev > 0) return TopoRevisionString(rec.Rev);
  Result<std::string> text = WriteWfTopoCardData(map->Raw, rec.Bindings, rec.Inputs, 1);
  if (!text) return {};
  cards::CardRecord next = std::move(*map);
  next.Raw = std::move(*text);
  // A revision that was not stored is never announced.
  if (!store_->SaveLocked(next)) return {};
  return TopoRevisionString(1);
}

// Also announces a map that was initialised earlier, with its existing revision.
void Topology::Init(const GraphChangeEmitter& emit, std::string_view map_id) {
  const std::string revision = InitCardData(map_id);
  if (!revision.empty()) Emit(emit, map_id, revision);
}

// An empty binding list leaves the task's stored bindings alone, unlike in SyncTaskDeps, where it
// clears them. The save still runs, so the revision rises and the change is announced either way.
// `deps` serves only to check the bindings.
Status Topology::SyncTaskCard(const GraphChangeEmitter& emit, std::string_view map_id, std::string_view task_id,
                              const std::vector<std::string>& deps, const std::vector<WorkflowTopoBinding>& bindings) {
  Loaded loaded = Load(map_id);
  if (!bindings.empty()) {
    if (Status st = ValidateBindings(deps, bindings); !st) return st;
    TopoSetNodeBindings(loaded.graph, task_id, bindings);
  }
  return Save(emit, map_id, loaded.revision, loaded.graph);
}

// Applies the new dependencies and bindings to a graph in memory, checks it and saves only if it
// passes. The graph comes back in every case, on failure with the refused changes in it, so the
// status must be looked at first. The dependencies themselves still have to go to the task card
// through ProjectToFrontmatter.
std::pair<WorkflowTopoGraph, Status> Topology::SyncTaskDeps(const GraphChangeEmitter& emit, std::string_view map_id,
                                                            std::string_view task_id,
                                                            const std::vector<std::string>& deps,
                                                            const std::vector<WorkflowTopoBinding>& bindings) {
  WorkflowTopoGraph graph = Reconcile(map_id);
  const std::string revision = Load(map_id).revision;
  const std::string task(task_id);
  SetEdgesFrom(graph, task, deps);
  TopoSetNodeBindings(graph, task_id, bindings);
  // Checked before the bindings and before the save, so a cyclic graph never raises the revision.
  if (TopoHasCycle(graph)) return {std::move(graph), zb::Fail(zb::Errorf(msg::kCycle, zb::Quote(task_id)))};
  // The bindings are checked as they stand in the graph, after TopoSetNodeBindings has filled in
  // nodes and dropped incomplete or repeated entries.
  std::vector<WorkflowTopoBinding> own;
  for (const WorkflowTopoBinding& b : graph.Bindings) {
    if (b.Node == task_id) own.push_back(b);
  }
  if (Status st = ValidateBindings(TopoDependencies(graph, task_id), own); !st) return {std::move(graph), st};
  Status saved = Save(emit, map_id, revision, graph);
  return {std::move(graph), std::move(saved)};
}

// Rewrites the task card under its own title lock, from a fresh read, so edits made since the
// graph was loaded are kept.
Status Topology::WriteDependsOn(std::string_view task_id, const std::vector<std::string>& deps) {
  const std::string id(task_id);
  std::lock_guard task_lock(store_->LockTitle(id));
  Result<cards::CardRecord> card = store_->Get(task_id);
  if (!card) return zb::Fail(card.error());
  std::string text = SetDependsOnInDataBlock(card->Raw, deps);
  // The metadata is completed before validation, so the text that is validated is exactly the text
  // that is saved.
  text = cards::EnsureCardMeta(task_id, text, Now().UTC());
  if (Status st = Validate(task_id, text); !st) return st;
  cards::CardRecord next = std::move(*card);
  next.Raw = std::move(text);
  return store_->SaveLocked(next);
}

Status Topology::ProjectToFrontmatter(std::string_view task_id, const WorkflowTopoGraph& graph) {
  return WriteDependsOn(task_id, TopoDependencies(graph, task_id));
}

// Takes the card out of its dependents first, then out of the map's include list, and last raises
// the map's revision. Each step takes its locks and releases them before the next. The result
// tells only whether the final save succeeded; false can follow even after cards were rewritten.
bool Topology::RemoveCardNode(const GraphChangeEmitter& emit, std::string_view map_id, std::string_view card_id) {
  // A card that names itself as parent belongs to no map.
  if (map_id.empty() || map_id == card_id) return false;
  const Loaded loaded = Load(map_id);
  // A map with no stored revision is left untouched, dependents included.
  if (loaded.revision.empty()) return false;
  for (const WorkflowTopoNode& node : loaded.graph.Nodes) {
    if (node.ID == card_id) continue;
    std::vector<std::string> deps = TopoDependencies(loaded.graph, node.ID);
    if (!Contains(deps, card_id)) continue;
    std::erase(deps, std::string(card_id));
    (void)WriteDependsOn(node.ID, deps);
  }
  {
    const std::string id(map_id);
    std::lock_guard include_lock(include_append_mu_);
    std::lock_guard map_lock(store_->LockTitle(id));
    // Membership is tested on a fresh read under the locks, as the list may have changed since the
    // load; without the id there is nothing to write.
    if (Result<cards::CardRecord> map = store_->Get(map_id); map && Contains(ScopeIncludeIDs(&*map), card_id)) {
      std::string text = RemoveFromScopeInclude(map->Raw, card_id);
      if (Validate(map_id, text)) {
        cards::CardRecord next = std::move(*map);
        next.Raw = std::move(text);
        (void)store_->SaveLocked(next);
      }
    }
  }
  // Saves with the revision from the load, so a topology save made in between causes a refusal
  // instead of being overwritten.
  return Save(emit, map_id, loaded.revision, loaded.graph).has_value();
}

bool Topology::SyncCardMirror(std::string_view) { return false; }

}  // namespace quillnest::project::workflowgraph
