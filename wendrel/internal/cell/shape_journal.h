// The cells whose shape may have changed since a reader last looked: what
// the container's actor-type manifest lists of a cell (its actor, handler
// table, services, event declarations and components, and whether it has
// started) moves only with a note here, so that the reader of the shapes
// reads again the cells noted, not every live cell.
//
// A cell notes itself (Cell::NoteShapeChanged) once until the reader takes
// its note; the container notes the cells it adds and removes. Safe from
// any thread: one lock, held only to add and to take entries.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace wendrel::internal::cell {

class Cell;

class ShapeJournal {
 public:
  struct Entry {
    const Cell* key = nullptr;  // the cell's address, still known once it is gone
    std::weak_ptr<Cell> cell;
  };

  void Note(const Cell* key, std::weak_ptr<Cell> cell);
  // Every entry noted since the last Take, in the order noted; the journal
  // is empty after it.
  std::vector<Entry> Take();
  bool Empty() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace wendrel::internal::cell
