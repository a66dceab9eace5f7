// How much of the heap a piece of work holds at its peak, for tests of
// readers that must not size their buffers from what the input declares.
//
// A program that links this library counts every byte it takes through the
// global operator new (what the standard containers and strings use) as
// the allocator really hands it out; a HeapWatch reads the highest count
// reached since it was made, above the count it started from. Only one
// watch may be active at a time; the count covers all threads.
#pragma once

#include <cstddef>

namespace quillnest::archive::testing {

class HeapWatch {
 public:
  // Starts watching: the peak so far is reset to what is held now.
  HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  // The most bytes held at once since the watch began, beyond those held
  // when it began.
  std::size_t PeakBytes() const;

 private:
  std::size_t base_;
};

}  // namespace quillnest::archive::testing
