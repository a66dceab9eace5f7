// The window of recent usage records.
#include "pkg/actor/aistats/store/recent_window.h"

namespace quillnest::aistats {

void RecentWindow::Append(const domain::AIStatsRecord& record) {
  if (chunks_.empty() || chunks_.back()->size() == kWindowChunk) {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(kWindowChunk);  // never reallocated, so readers' views stay valid
    chunks_.push_back(std::move(chunk));
  }
  chunks_.back()->push_back(record);
  ++n_;
  while (n_ > kWindowMax && chunks_.size() >= 2) {
    n_ -= chunks_.front()->size();
    chunks_.erase(chunks_.begin());
  }
}

std::vector<RecentWindow::ChunkView> RecentWindow::View() const {
  std::vector<ChunkView> out;
  out.reserve(chunks_.size());
  for (const std::shared_ptr<Chunk>& c : chunks_) out.push_back({c, c->size()});
  return out;
}

}  // namespace quillnest::aistats
