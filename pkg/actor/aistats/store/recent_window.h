// The window of the most recent usage records, kept in memory for fast
// reads: chunks of 128 whole records in arrival order, at most 5000 after an
// append, the oldest chunk dropped whole.
//
// Readers share chunks without copying records: a chunk is only ever
// appended to beyond the lengths a reader has taken, and eviction drops
// whole chunks. The window has no lock of its own; its owner guards appends
// and the taking of views (write and read mode of one lock).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "pkg/domain/gen/aistats.h"

namespace quillnest::aistats {

inline constexpr std::size_t kWindowChunk = 128;
inline constexpr std::size_t kWindowMax = 5000;

class RecentWindow {
 public:
  using Chunk = std::vector<domain::AIStatsRecord>;
  // One chunk as a reader sees it: its first `length` records.
  struct ChunkView {
    std::shared_ptr<const Chunk> chunk;
    std::size_t length = 0;
  };

  void Append(const domain::AIStatsRecord& record);
  std::vector<ChunkView> View() const;
  std::size_t Size() const { return n_; }

 private:
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::size_t n_ = 0;
};

}  // namespace quillnest::aistats
