/*
 * Collects notes under one lock and hands the whole batch to the reader.
 */
#include "wendrel/internal/cell/shape_journal.h"

#include <utility>

namespace wendrel::internal::cell {

void ShapeJournal::Note(const Cell* key, std::weak_ptr<Cell> cell) {
  std::lock_guard lk(mu_);
  entries_.push_back(Entry{.key = key, .cell = std::move(cell)});
}

std::vector<ShapeJournal::Entry> ShapeJournal::Take() {
  std::vector<Entry> out;
  std::lock_guard lk(mu_);
  // Swaps buffers instead of copying entries, so noting threads wait only briefly.
  out.swap(entries_);
  return out;
}

bool ShapeJournal::Empty() const {
  std::lock_guard lk(mu_);
  // Another thread's Note can outdate this answer at once.
  return entries_.empty();
}

}  // namespace wendrel::internal::cell
