// Values passed between the tasks of a workflow map: a task's stored
// outputs, the map-level inputs kept with the map's graph, and the inputs a
// task's bindings resolve to when it is claimed.
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
namespace wa = wendrel::actor;

namespace {

// A hand-written nested block as the values JSON would have given.
zs::Any DataToAny(const cards::DataValue& v) {
  switch (v.kind) {
    case cards::DataValue::Kind::kString: return zs::Any(v.text);
    case cards::DataValue::Kind::kBool: return zs::Any(v.boolean);
    // Both ways of writing a list give the same list of strings. Items are not parsed, so a number
    // in a list stays text.
    case cards::DataValue::Kind::kFlowList:
    case cards::DataValue::Kind::kStringList: {
      zt::AnyList list;
      for (const std::string& item : v.items) list.emplace_back(item);
      return zs::Any(std::move(list));
    }
    case cards::DataValue::Kind::kMap: {
      zt::AnyMap m;
      // Nested maps are converted recursively, to whatever depth the card has.
      for (const auto& [k, sub] : *v.map) m.emplace(k, DataToAny(sub));
      return zs::Any(std::move(m));
    }
  }
  return {};
}

workflowgraph::GraphChangeEmitter Emitter(const wa::PureContextPtr& ctx) {
  return [ctx](std::string_view kind, const zs::Any& payload) {
    // Without a context no event goes out and a default status is returned, so a save can also run
    // outside a call.
    return ctx ? ctx->EmitEvent(kind, payload) : zb::Status{};
  };
}

}  // namespace

std::optional<workflowgraph::ValueTable> WorkflowCalls::CardTaskOutputs(std::string_view card_id) {
  zb::Result<cards::CardRecord> card = deps_.store->Get(card_id);
  // No table and an empty table are different answers: a card without outputs gives none, while a
  // stored {} gives a table with no entries.
  if (!card || !card->Data) return std::nullopt;
  auto it = card->Data->find(kTaskOutputsKey);
  if (it == card->Data->end()) return std::nullopt;
  const cards::DataValue& v = it->second;
  // Outputs may be a nested block or JSON text. The block is converted entry by entry, and the
  // text is parsed further down.
  if (v.kind == cards::DataValue::Kind::kMap) {
    workflowgraph::ValueTable out;
    for (const auto& [k, sub] : *v.map) out.emplace(k, DataToAny(sub));
    return out;
  }
  if (v.kind != cards::DataValue::Kind::kString) return std::nullopt;
  // Trimmed first, so leading blanks do not hide the opening brace from the check below.
  const std::string_view text = zb::TrimSpace(v.text);
  // Only an object is a table: null, an array or a scalar read as none.
  if (!text.starts_with('{')) return std::nullopt;
  workflowgraph::ValueTable out;
  if (!zt::UnmarshalJSON(text, out)) return std::nullopt;
  return out;
}

std::optional<workflowgraph::ValueTable> WorkflowCalls::ResolveTaskBindings(std::string_view map_id,
                                                                            std::string_view task_id) {
  const workflowgraph::WorkflowTopoGraph graph = deps_.topology->Reconcile(map_id);
  workflowgraph::ValueTable out;
  // Remembers the outputs of each upstream card, including the answer that it has none, so several
  // bindings to one card read it once.
  std::map<std::string, std::optional<workflowgraph::ValueTable>, std::less<>> upstream;
  for (const workflowgraph::WorkflowTopoBinding& b : graph.Bindings) {
    if (b.Node != task_id) continue;
    const workflowgraph::ValueTable* source = nullptr;
    // Bindings to the map itself take their value from the graph's inputs and read no card.
    if (b.FromNode == workflowgraph::kMapSource) {
      source = &graph.Inputs;
    } else {
      auto it = upstream.find(b.FromNode);
      if (it == upstream.end()) it = upstream.emplace(b.FromNode, CardTaskOutputs(b.FromNode)).first;
      // The pointer stays valid because entries of a std::map do not move when others are added.
      if (it->second) source = &*it->second;
    }
    // A source without outputs is passed over, so the task gets the inputs that do resolve instead
    // of an error.
    if (source == nullptr) continue;
    // When two bindings feed the same input, the later one that resolves wins. If the later one
    // finds no value, the earlier value stays.
    if (auto v = source->find(b.FromOutput); v != source->end()) out.insert_or_assign(b.Input, v->second);
  }
  // No bindings and bindings that all failed to resolve give the same answer, none.
  if (out.empty()) return std::nullopt;
  return out;
}

zb::Result<domain::WikiSetTaskOutputsResp> WorkflowCalls::SetTaskOutputs(const wa::PureContextPtr& ctx,
                                                                         const domain::WikiSetTaskOutputsReq& req) {
  constexpr std::string_view p = wfmsg::kSetOutputs;
  if (req.CardID.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kCardIDRequired));
  {
    // Held from the read to the save: a claim or status change saved in
    // between would otherwise be undone by this save.
    std::lock_guard lock(deps_.store->LockTitle(req.CardID));
    zb::Result<cards::CardRecord> card = deps_.store->Get(req.CardID);
    if (!card) return zb::Fail(WorkflowFailure(p, card.error()));
    // The edit starts from the text read under the lock, so other fields saved earlier are carried
    // along.
    std::string text = workflowgraph::SetTaskOutputsInDataBlock(card->Raw, req.Outputs);
    // Checked before anything is saved, so outputs that would make the card invalid leave the
    // stored card as it was.
    if (zb::Status st = ValidateCard(req.CardID, text); !st) return zb::Fail(WorkflowFailure(p, st.error()));
    text = cards::EnsureCardMeta(req.CardID, text, Now().UTC());
    cards::CardRecord next = std::move(*card);
    next.Raw = std::move(text);
    if (zb::Status st = deps_.store->SaveLocked(next); !st) return zb::Fail(WorkflowFailure(p, st.error()));
  }
  // Read again after the lock is released, so the event and the response show the card as stored.
  // A change saved by another call in between is included.
  zb::Result<cards::CardRecord> back = deps_.store->Get(req.CardID);
  if (!back) return zb::Fail(WorkflowFailure(p, back.error()));
  EmitCardChanged(ctx, *back);
  return domain::WikiSetTaskOutputsResp{CardToListItem(*back)};
}

zb::Result<domain::WikiSetMapInputsResp> WorkflowCalls::SetMapInputs(const wa::PureContextPtr& ctx,
                                                                     const domain::WikiSetMapInputsReq& req) {
  constexpr std::string_view p = wfmsg::kSetInputs;
  if (req.MapID.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kMapIDRequired));
  // Taken before the graph is read. In the other order, a change saved between the two could pair
  // an older graph with a newer revision.
  const std::string revision = deps_.topology->Load(req.MapID).revision;
  workflowgraph::WorkflowTopoGraph graph = deps_.topology->Reconcile(req.MapID);
  // Replaces the whole table, so an input missing from the request is dropped. Promoting outputs
  // merges instead.
  graph.Inputs = req.Inputs;
  if (zb::Status st = deps_.topology->Save(Emitter(ctx), req.MapID, revision, graph); !st) {
    return zb::Fail(WorkflowFailure(p, st.error()));
  }
  // Loaded again because the save may have given the graph a new revision, which the caller needs
  // for its next step.
  return domain::WikiSetMapInputsResp{deps_.topology->Load(req.MapID).revision};
}

zb::Result<domain::WikiPromoteNodeOutputsResp> WorkflowCalls::PromoteNodeOutputs(
    const wa::PureContextPtr& ctx, const domain::WikiPromoteNodeOutputsReq& req) {
  constexpr std::string_view p = wfmsg::kPromote;
  if (req.MapID.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kMapIDRequired));
  if (req.NodeID.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kNodeIDRequired));
  // Read before the graph is touched, so a node without outputs is refused and the map stays
  // unchanged. An empty table is accepted and adds nothing.
  std::optional<workflowgraph::ValueTable> outputs = CardTaskOutputs(req.NodeID);
  if (!outputs) return zb::Fail(WorkflowRefusal(p, fmt::format(wfmsg::kNoOutputs, zb::Quote(req.NodeID))));
  const std::string revision = deps_.topology->Load(req.MapID).revision;
  workflowgraph::WorkflowTopoGraph graph = deps_.topology->Reconcile(req.MapID);
  // Outputs overwrite inputs of the same name and leave the rest: inputs a=1, b=2 with outputs
  // b=3, c=4 become a=1, b=3, c=4.
  for (auto& [k, v] : *outputs) graph.Inputs.insert_or_assign(k, std::move(v));
  if (zb::Status st = deps_.topology->Save(Emitter(ctx), req.MapID, revision, graph); !st) {
    return zb::Fail(WorkflowFailure(p, st.error()));
  }
  // One load supplies both the revision and the inputs, so the two in the response belong
  // together.
  workflowgraph::Topology::Loaded after = deps_.topology->Load(req.MapID);
  return domain::WikiPromoteNodeOutputsResp{after.revision, std::move(after.graph.Inputs)};
}

}  // namespace quillnest::project
