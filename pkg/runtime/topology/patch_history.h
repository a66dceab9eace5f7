// The provider's history: its patches and its retained snapshots.
//
// The history outlives the graphs it records. Held as node objects, every
// node it keeps would be a score of small blocks (strings, map entries)
// placed wherever the rebuild found room, among the turns' passing data;
// once that data is freed, no heap page a kept node lies on can go back to
// the system. So a patch or a snapshot is kept as one text of its fields
// and of its nodes' own card sections (a basic section is made for each
// node, and every model request's task is a node that comes and goes),
// beside the parts that are long-lived anyway and stay shared with the
// graph: each node's callables (its type's one list) and its card's type
// sections (the manifest cache's; shared_graph.h). A patch or graph is made
// whole again only when a client asks for it, and reads back as the JSON
// text of the whole patch or graph it was. The JSON is kept packed (gzip):
// it is read back only then, and packed it takes a fraction of the room.
//
// Not synchronised: the provider's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/observation.h"
#include "pkg/runtime/topology/shared_graph.h"

namespace quillnest::topology {

using SectionPtr = std::shared_ptr<const domain::TopologyCardSection>;

// A node's shared parts as a kept patch or graph holds them: its callables
// (null for none) and how many type sections it has, the next ones in the
// holder's list of sections.
struct KeptParts {
  std::shared_ptr<const std::vector<domain::CallableInterface>> interfaces;
  std::uint32_t type_sections = 0;
};

// A patch as the history keeps it.
class KeptPatch {
 public:
  explicit KeptPatch(const SharedPatch& patch);

  std::int32_t Epoch() const { return epoch_; }
  std::string_view Timestamp() const;
  // The nodes added, removed and updated.
  std::int32_t ChangeCount() const { return change_count_; }
  domain::GraphPatch Whole() const;
  // The patch reduced to its epoch, time, the nodes removed and the ids of
  // the nodes added; read without the text, as a client's first sync reads
  // every patch held.
  domain::GraphPatch Reduced() const;

 private:
  // The ids of `data_` from `at`, `count` of them; `at` moves past them.
  std::vector<std::string> Ids(std::size_t& at, std::uint32_t count) const;

  std::int32_t epoch_ = 0;
  std::int32_t change_count_ = 0;
  std::uint32_t removed_count_ = 0;
  std::uint32_t added_count_ = 0;
  std::uint32_t text_at_ = 0;    // where the text begins in `data_`
  std::uint32_t text_size_ = 0;  // the text's size unpacked; 0: kept unpacked
  // In one string: the time, the ids of the nodes removed and of the nodes
  // added (each as its length and its bytes), then the text of the added
  // and updated nodes with their own sections and the edges added and
  // removed, packed (none when `shared_` holds the patch).
  std::string data_;
  std::vector<KeptParts> parts_;      // the added nodes' in order, then the updated nodes'
  std::vector<SectionPtr> sections_;  // the type sections of parts_, in order
  // The patch as it was given, kept only when it has no JSON form.
  std::shared_ptr<const SharedPatch> shared_;
};

// A graph as a retained snapshot keeps it.
class KeptGraph {
 public:
  explicit KeptGraph(const SharedGraph& graph);
  domain::UnifiedGraph Whole() const;

 private:
  // The graph with its nodes' own sections and without their shared parts,
  // packed; empty when `shared_` holds it.
  std::string text_;
  std::uint32_t text_size_ = 0;  // its size unpacked; 0: kept unpacked
  std::vector<KeptParts> parts_;
  std::vector<SectionPtr> sections_;
  std::shared_ptr<const SharedGraph> shared_;
};

class PatchHistory {
 public:
  // Appends `patch`, whose epoch is one past the newest held.
  void Push(const SharedPatch& patch);
  void PopFront();

  bool Empty() const { return patches_.empty(); }
  std::size_t Size() const { return patches_.size(); }
  // REQUIRES: !Empty().
  std::int32_t FrontEpoch() const { return patches_.front().Epoch(); }
  // The epoch of the oldest patch after `epoch`, if one is held.
  std::optional<std::int32_t> FirstAfter(std::int32_t epoch) const;

  // Every held patch's epoch, time and count of changed nodes.
  std::vector<domain::TopologyHistoryEntry> Entries() const;
  // The patches after `epoch`, whole, oldest first.
  std::vector<domain::GraphPatch> After(std::int32_t epoch) const;
  // The patches after `epoch` reduced to their epoch, time, the nodes
  // removed and the ids of the nodes added, oldest first.
  std::vector<domain::GraphPatch> ReducedAfter(std::int32_t epoch) const;

 private:
  std::deque<KeptPatch>::const_iterator FirstAfterIt(std::int32_t epoch) const;

  std::deque<KeptPatch> patches_;  // oldest first, epochs rising by one
};

}  // namespace quillnest::topology
