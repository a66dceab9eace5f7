// The provider's history, kept as texts beside the nodes' shared parts.
#include "pkg/runtime/topology/patch_history.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/gateway/compression.h"
#include "zarvo/transport/json.h"

namespace quillnest::topology {

namespace zt = zarvo::transport;

namespace {

// Splits nodes into their fields with their own sections, for the text,
// and their shared parts; appends to all three.
void Split(const std::vector<GraphNodePtr>& nodes, std::vector<domain::UnifiedGraphNode>& fields,
           std::vector<KeptParts>& parts, std::vector<SectionPtr>& sections) {
  for (const GraphNodePtr& n : nodes) {
    domain::UnifiedGraphNode& f = fields.emplace_back(n->base);
    // Sections of a node without a card read back as none, so none go in
    // the text; they are counted all the same to keep the run in step.
    const std::size_t own = f.Card ? std::min(n->own_sections, n->sections.size()) : 0;
    if (f.Card) {
      f.Card->DetailSections.reserve(own);
      for (std::size_t i = 0; i < own; ++i) f.Card->DetailSections.push_back(*n->sections[i]);
    }
    parts.push_back(KeptParts{n->interfaces, static_cast<std::uint32_t>(n->sections.size() - own)});
    sections.insert(sections.end(), n->sections.begin() + static_cast<std::ptrdiff_t>(own), n->sections.end());
  }
}

// Puts the shared parts back into nodes read from the kept text, as
// WholeNode does: the type sections after the node's own, read from the
// text. Takes them in order from `parts` at `next` and `sections` at
// `next_section`.
void Restore(std::vector<domain::UnifiedGraphNode>& nodes, const std::vector<KeptParts>& parts,
             const std::vector<SectionPtr>& sections, std::size_t& next, std::size_t& next_section) {
  for (domain::UnifiedGraphNode& node : nodes) {
    if (next == parts.size()) return;
    const KeptParts& p = parts[next++];
    if (p.interfaces) node.Interfaces = *p.interfaces;
    const std::size_t first = next_section;
    next_section = std::min(sections.size(), next_section + p.type_sections);
    if (node.Card) {
      node.Card->DetailSections.reserve(node.Card->DetailSections.size() + (next_section - first));
      for (std::size_t i = first; i < next_section; ++i) node.Card->DetailSections.push_back(*sections[i]);
    }
  }
}

void PutText(std::string& out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

// The text PutText wrote at `at`; `at` moves past it.
std::string_view TakeText(std::string_view data, std::size_t& at) {
  std::uint32_t size = 0;
  std::memcpy(&size, data.data() + at, sizeof size);
  at += sizeof size;
  const std::string_view text = data.substr(at, size);
  at += size;
  return text;
}

// The JSON of nodes repeats its keys and ids over and over, so the texts
// are kept packed (wendrel::gateway::PackText), a patch's text a small part
// of its size. The text a packing kept, from its bytes and the size it
// gave; empty when it does not unpack.
std::string Unpack(std::string_view kept, std::uint32_t size) {
  auto text = wendrel::gateway::UnpackText(kept, size);
  return text ? std::move(*text) : std::string();
}

}  // namespace

KeptPatch::KeptPatch(const SharedPatch& patch)
    : epoch_(patch.Epoch),
      change_count_(
          static_cast<std::int32_t>(patch.AddedNodes.size() + patch.RemovedNodes.size() + patch.UpdatedNodes.size())),
      removed_count_(static_cast<std::uint32_t>(patch.RemovedNodes.size())),
      added_count_(static_cast<std::uint32_t>(patch.AddedNodes.size())) {
  // The text holds the nodes' fields and the edges; the rest is kept apart.
  domain::GraphPatch fields;
  fields.AddedEdges = patch.AddedEdges;
  fields.RemovedEdges = patch.RemovedEdges;
  parts_.reserve(patch.AddedNodes.size() + patch.UpdatedNodes.size());
  Split(patch.AddedNodes, fields.AddedNodes, parts_, sections_);
  Split(patch.UpdatedNodes, fields.UpdatedNodes, parts_, sections_);
  auto text = zt::MarshalJSON(fields);
  std::size_t size = sizeof(std::uint32_t) * (1 + removed_count_ + added_count_) + patch.Timestamp.size();
  for (const std::string& id : patch.RemovedNodes) size += id.size();
  for (const GraphNodePtr& n : patch.AddedNodes) size += n->base.ID.size();
  wendrel::gateway::PackedText packed;
  if (text) packed = wendrel::gateway::PackText(*text);
  data_.reserve(size + packed.bytes.size());
  PutText(data_, patch.Timestamp);
  for (const std::string& id : patch.RemovedNodes) PutText(data_, id);
  for (const GraphNodePtr& n : patch.AddedNodes) PutText(data_, n->base.ID);
  text_at_ = static_cast<std::uint32_t>(data_.size());
  if (text) {
    data_ += packed.bytes;
    text_size_ = static_cast<std::uint32_t>(packed.size);
  } else {
    // A value JSON cannot carry (a NaN in a detail): kept as given.
    parts_.clear();
    sections_.clear();
    shared_ = std::make_shared<const SharedPatch>(patch);
  }
  parts_.shrink_to_fit();
  sections_.shrink_to_fit();
}

std::string_view KeptPatch::Timestamp() const {
  std::size_t at = 0;
  return TakeText(data_, at);
}

std::vector<std::string> KeptPatch::Ids(std::size_t& at, std::uint32_t count) const {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) ids.emplace_back(TakeText(data_, at));
  return ids;
}

domain::GraphPatch KeptPatch::Reduced() const {
  domain::GraphPatch out;
  out.Epoch = epoch_;
  std::size_t at = 0;
  out.Timestamp = std::string(TakeText(data_, at));
  out.RemovedNodes = Ids(at, removed_count_);
  out.AddedNodes.reserve(added_count_);
  for (std::string& id : Ids(at, added_count_)) {
    domain::UnifiedGraphNode id_only;
    id_only.ID = std::move(id);
    out.AddedNodes.push_back(std::move(id_only));
  }
  return out;
}

domain::GraphPatch KeptPatch::Whole() const {
  if (shared_) return WholePatch(*shared_);
  domain::GraphPatch out;
  // The text is the writer's own, which the reader takes back whole.
  (void)zt::UnmarshalJSON(Unpack(std::string_view(data_).substr(text_at_), text_size_), out);
  out.Epoch = epoch_;
  std::size_t at = 0;
  out.Timestamp = std::string(TakeText(data_, at));
  out.RemovedNodes = Ids(at, removed_count_);
  std::size_t next = 0;
  std::size_t next_section = 0;
  Restore(out.AddedNodes, parts_, sections_, next, next_section);
  Restore(out.UpdatedNodes, parts_, sections_, next, next_section);
  return out;
}

KeptGraph::KeptGraph(const SharedGraph& graph) {
  domain::UnifiedGraph fields;
  fields.Version = graph.Version;
  fields.Edges = graph.Edges;
  fields.Nodes.reserve(graph.Nodes.size());
  parts_.reserve(graph.Nodes.size());
  Split(graph.Nodes, fields.Nodes, parts_, sections_);
  if (auto text = zt::MarshalJSON(fields)) {
    wendrel::gateway::PackedText packed = wendrel::gateway::PackText(*text);
    text_ = std::move(packed.bytes);
    text_.shrink_to_fit();
    text_size_ = static_cast<std::uint32_t>(packed.size);
  } else {
    parts_.clear();
    sections_.clear();
    shared_ = std::make_shared<const SharedGraph>(graph);
  }
}

domain::UnifiedGraph KeptGraph::Whole() const {
  if (shared_) return WholeGraph(*shared_);
  domain::UnifiedGraph out;
  (void)zt::UnmarshalJSON(Unpack(text_, text_size_), out);
  std::size_t next = 0;
  std::size_t next_section = 0;
  Restore(out.Nodes, parts_, sections_, next, next_section);
  return out;
}

void PatchHistory::Push(const SharedPatch& patch) { patches_.emplace_back(patch); }

void PatchHistory::PopFront() { patches_.pop_front(); }

std::deque<KeptPatch>::const_iterator PatchHistory::FirstAfterIt(std::int32_t epoch) const {
  auto it = patches_.begin();
  while (it != patches_.end() && it->Epoch() <= epoch) ++it;
  return it;
}

std::optional<std::int32_t> PatchHistory::FirstAfter(std::int32_t epoch) const {
  auto it = FirstAfterIt(epoch);
  if (it == patches_.end()) return std::nullopt;
  return it->Epoch();
}

std::vector<domain::TopologyHistoryEntry> PatchHistory::Entries() const {
  std::vector<domain::TopologyHistoryEntry> entries;
  entries.reserve(patches_.size());
  for (const KeptPatch& p : patches_) {
    domain::TopologyHistoryEntry e;
    e.Epoch = p.Epoch();
    e.Timestamp = std::string(p.Timestamp());
    e.ChangeCount = p.ChangeCount();
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<domain::GraphPatch> PatchHistory::After(std::int32_t epoch) const {
  std::vector<domain::GraphPatch> out;
  for (auto it = FirstAfterIt(epoch); it != patches_.end(); ++it) out.push_back(it->Whole());
  return out;
}

std::vector<domain::GraphPatch> PatchHistory::ReducedAfter(std::int32_t epoch) const {
  std::vector<domain::GraphPatch> out;
  for (auto it = FirstAfterIt(epoch); it != patches_.end(); ++it) out.push_back(it->Reduced());
  return out;
}

}  // namespace quillnest::topology
