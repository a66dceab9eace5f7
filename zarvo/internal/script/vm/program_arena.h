// The blocks one compiled program's definitions live in: its bytecode chunks,
// the compiler's tables of them by name, its function definitions and their
// bodies, and the VM's function registry.
//
// A large program holds tens of thousands of functions, each of which used
// to be half a dozen heap blocks of its own; closing a runtime then freed
// them one by one (and the allocator merged them back), which cost about as
// much as compiling them. The arena hands out memory from a few large blocks
// and returns them all at once when it is destroyed; freeing a single object
// in it does nothing.
//
// Ownership:
// - The VM owns an arena for the program it runs (Vm::Arena); the compiler
//   that fills that VM places its chunks and tables there too, and holds the
//   arena itself for as long as its tables live.
// - An object made with MakeArenaShared is held by a shared pointer whose
//   control block keeps the arena alive: the arena is freed after the last
//   such pointer is gone, whoever holds it (a closure's keep-alive list, a
//   class method, a function table that outlives the VM). So nothing can
//   point into freed arena memory through these pointers.
// - Containers inside such an object (a chunk's code, a definition's name)
//   allocate from the arena with a plain polymorphic allocator; they live
//   inside an object that keeps the arena alive, so that is safe too. A copy
//   of such a container takes the default heap, as any copy of a polymorphic
//   container does, and may outlive everything.
// - Nothing in the arena is handed to the host: names and texts that leave
//   the script system are copied into ordinary strings.
//
// Concurrency: allocation is not locked. Only the compile of a program and
// the registration into its VM allocate, and both run on the one thread that
// owns the VM at the time (vm.h). Freeing is a no-op, so pointers may drop on
// any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <utility>

namespace zarvo::internal::script::vm {

class ProgramArena {
 public:
  // The first block; later ones grow geometrically. No memory is taken
  // before the first allocation, so an unused arena costs nothing.
  static constexpr std::size_t kFirstBlock = 64 << 10;

  ProgramArena() : memory_(kFirstBlock) {}
  ProgramArena(const ProgramArena&) = delete;
  ProgramArena& operator=(const ProgramArena&) = delete;

  std::pmr::memory_resource* Resource() { return &memory_; }

 private:
  std::pmr::monotonic_buffer_resource memory_;
};

// An allocator for shared objects in an arena: each copy (the one the
// control block keeps among them) holds the arena alive.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(std::shared_ptr<ProgramArena> arena) : arena_(std::move(arena)) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena_->Resource()->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, std::size_t) noexcept {}  // returned with the arena

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena_ == other.arena_;
  }

 private:
  template <class U>
  friend class ArenaAllocator;
  std::shared_ptr<ProgramArena> arena_;
};

// Orders names by their bytes whatever string type holds them, so that a
// table keyed by arena strings is searched with any string or view.
struct NameOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

// A T in the arena behind a shared pointer that keeps the arena alive.
template <class T, class... Args>
std::shared_ptr<T> MakeArenaShared(const std::shared_ptr<ProgramArena>& arena, Args&&... args) {
  return std::allocate_shared<T>(ArenaAllocator<T>(arena), std::forward<Args>(args)...);
}

}  // namespace zarvo::internal::script::vm
