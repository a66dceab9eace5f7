// Readers of projected actor state.
#include "pkg/runtime/topology/readers.h"

#include "pkg/domain/agent_kinds.h"
#include "wendrel/projection/snapshot.h"
#include "wendrel/projection/store.h"

namespace quillnest::topology {

namespace wp = wendrel::projection;
namespace zs = zarvo::schema;

namespace {

// Elements keep their order and duplicates are kept. With three elements of which the second is
// not a field snapshot, the result holds the first and the third.
template <class T>
std::vector<T> DecodeList(const zs::Any& value) {
  std::vector<T> out;
  const wp::ValueList* list = value.Get<wp::ValueList>();
  if (list == nullptr) return out;
  for (const zs::Any& element : *list) {
    const wp::FieldSnapshot* fields = element.Get<wp::FieldSnapshot>();
    if (fields == nullptr) continue;
    // A fresh record for each element keeps fields set by one element, or by a failed ApplyTo,
    // from leaking into the next.
    T record{};
    if (wp::ApplyTo(&record, *fields)) out.push_back(std::move(record));
  }
  return out;
}

// A missing value, a value of another type and an empty text all come back as "", so callers
// cannot tell them apart.
std::string TextOf(const zs::Any& value) {
  const std::string* text = value.Get<std::string>();
  return text == nullptr ? std::string() : *text;
}

}  // namespace

zarvo::base::Result<wendrel::id::ActorID> ParseActorID(std::string_view text) { return wendrel::id::Parse(text); }

zs::Any ReadProjectionValue(wp::Store* store, const wendrel::id::ActorID& actor, std::string_view component) {
  if (store == nullptr) return {};
  std::optional<wp::ViewProjection> view = store->GetField(actor, component);
  if (!view) return {};
  auto it = view->Fields.find(std::string(kComponentValue));
  // The entry is returned by value because `view` is local and its Fields map ends with this call.
  return it == view->Fields.end() ? zs::Any() : it->second;
}

std::string ReadProjectionField(wp::Store* store, std::string_view component, const ActorNode& node) {
  auto id = ParseActorID(node.ID);
  if (!id) return {};
  return TextOf(ReadProjectionValue(store, *id, component));
}

std::string ReadProjectionLabel(wp::Store* store, const ActorNode& node) {
  // The call id sits under its own field name rather than under "value", so ReadProjectionField
  // cannot fetch it; this branch walks the actor's whole snapshot down to component and then
  // field.
  if (node.Kind == kTypePlan) {
    auto id = ParseActorID(node.ID);
    if (!id || store == nullptr) return {};
    std::optional<wp::Snapshot> snapshot = store->Get(*id);
    if (!snapshot) return {};
    auto comp = snapshot->Fields.find(std::string(kComponentPlan));
    if (comp == snapshot->Fields.end()) return {};
    auto call = comp->second.Fields.find(std::string(kFieldPlanCallID));
    return call == comp->second.Fields.end() ? std::string() : TextOf(call->second);
  }
  if (node.Kind == kTypeAgent) return ReadProjectionField(store, kComponentDisplayName, node);
  return {};
}

std::string ReadAgentKind(wp::Store* store, const std::optional<wendrel::id::ActorID>& workspace,
                          const ActorNode& node) {
  if (node.Kind != kTypeAgent || !workspace) return {};
  for (const domain::AgentRef& agent : DecodeAgentRefs(ReadProjectionValue(store, *workspace, kComponentAgents))) {
    // Ids are compared as text, without parsing, so the two must be spelled identically, letter
    // case included.
    if (agent.ActorID != node.ID) continue;
    for (const domain::AgentKindInfo& kind : domain::ValidAgentKinds()) {
      // The first entry listed for the agent decides, and later duplicates are not looked at. A
      // kind that matches no built-in one falls through to the return below, which gives its raw
      // text.
      if (kind.Kind == agent.AgentKind) return kind.DisplayName;
    }
    return agent.AgentKind;
  }
  return {};
}

std::vector<domain::AgentRef> DecodeAgentRefs(const zs::Any& value) { return DecodeList<domain::AgentRef>(value); }
std::vector<ProjectRef> DecodeProjectRefs(const zs::Any& value) { return DecodeList<ProjectRef>(value); }
std::vector<McpServerView> DecodeMcpServerViews(const zs::Any& value) { return DecodeList<McpServerView>(value); }

}  // namespace quillnest::topology
