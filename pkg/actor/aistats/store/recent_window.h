// The window of the most recent usage records, kept in memory for fast
// reads: chunks of 128 records in arrival order, at most 5000 after an
// append, the oldest chunk dropped whole.
//
// The chunk being filled holds its records as they are. A full chunk is
// packed into one block of bytes and read back when a reader asks for it:
// a record is a dozen small blocks (its ids and times), made among the
// turn's passing data, and 5,000 of them kept that data's heap pages from
// going back to the system long after it was freed.
//
// Readers share chunks without copying records: the open chunk is only
// ever appended to beyond the lengths a reader has taken, a packed chunk
// never changes, and eviction drops whole chunks. The window has no lock of
// its own; its owner guards appends and the taking of views (write and read
// mode of one lock). Reading a view's records needs no lock: the reads
// filter and count records in place and make whole only those they return.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/aistats/store/record_view.h"
#include "pkg/domain/gen/aistats.h"

namespace quillnest::aistats {

inline constexpr std::size_t kWindowChunk = 128;
inline constexpr std::size_t kWindowMax = 5000;

class RecentWindow {
 public:
  using Chunk = std::vector<domain::AIStatsRecord>;
  // A full chunk's records in one block of bytes.
  struct PackedChunk {
    std::string bytes;
  };
  // One record of a view, read in place: valid while the view lives.
  class Item {
   public:
    RecordView fields;
    // The whole record.
    domain::AIStatsRecord Whole() const;

   private:
    friend class RecentWindow;
    const domain::AIStatsRecord* record_ = nullptr;  // in the chunk being filled
    const char* packed_ = nullptr;                   // where it starts in a packed chunk
  };
  // One chunk as a reader sees it: its first `length` records.
  struct ChunkView {
    std::shared_ptr<const Chunk> chunk;         // the chunk being filled; null for a packed one
    std::shared_ptr<const PackedChunk> packed;  // a full chunk; null for the one being filled
    std::size_t length = 0;

    // The first `length` records, read in place.
    std::vector<Item> Items() const;
    // The completion time of the first record. REQUIRES: length > 0.
    std::string FirstCompletedAt() const;
  };

  void Append(const domain::AIStatsRecord& record);
  std::vector<ChunkView> View() const;
  std::size_t Size() const { return n_; }

 private:
  struct Held {
    std::shared_ptr<Chunk> open;  // null once packed
    std::shared_ptr<const PackedChunk> packed;
    std::size_t Size() const { return open ? open->size() : kWindowChunk; }
  };
  std::vector<Held> chunks_;
  std::size_t n_ = 0;
};

}  // namespace quillnest::aistats
