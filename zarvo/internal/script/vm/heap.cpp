// The VM's word heap: allocation, handles, roots, boxes and the collector.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>

#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {

bool IsStructHeader(Value header) {
  if ((header & (Value{1} << 62)) == 0) return false;
  std::uint32_t high = std::uint32_t(header >> 32) & ~(std::uint32_t{1} << 30);
  std::uint32_t low = std::uint32_t(header);
  return high >= 1 && high <= kMaxStructID && low <= std::uint32_t(kMaxStructFields);
}

HeapKind KindOfHeader(Value header) {
  if (header == 0) return HeapKind::kUnknown;
  if (IsStructHeader(header)) return HeapKind::kStruct;
  std::uint32_t high = std::uint32_t(header >> 32);
  switch (header) {
    case kLongBoxHeader: return HeapKind::kLongBox;
    case kULongBoxHeader: return HeapKind::kULongBox;
    case kDoubleBoxHeader: return HeapKind::kDoubleBox;
    case kLargeStringHeader: return HeapKind::kLargeString;
    case kLargeBytesHeader: return HeapKind::kLargeBytes;
    default: break;
  }
  if (high == kArrayHigh) return HeapKind::kArray;
  if (high == kArrayStorageHigh) return HeapKind::kArrayStorage;
  if (high == kMapHigh) return HeapKind::kMap;
  if (high == kMapNodesHigh) return HeapKind::kMapNodes;
  std::uint32_t class_id = high & 0x7FFFFFFF;
  if (class_id >= 1 && class_id <= 0x7FFFFFFE) return HeapKind::kClassInstance;
  return HeapKind::kUnknown;
}

std::unique_ptr<Vm> NewVM(std::int64_t memory_words, int stack_capacity) {
  return std::make_unique<Vm>(VmOptions{memory_words, stack_capacity, 0});
}

Vm::Vm(const VmOptions& options)
    : stack_capacity_(options.stack_capacity),
      arena_(std::make_shared<ProgramArena>()),
      functions_(arena_->Resource()) {
  std::int64_t words = options.memory_words;
  if (words < 1 || words > std::numeric_limits<Handle>::max()) {
    Panicf("invalid memory size: {}", words);
  }
  memory_.resize(std::size_t(words));  // zero, see ZeroedAllocator
  constexpr std::int64_t kMaxPool = std::numeric_limits<std::uint32_t>::max();
  pool_limit_ = options.pool_byte_limit > 0 ? options.pool_byte_limit : words * 8;
  pool_limit_ = std::min(pool_limit_, kMaxPool);
  large_.reserve(4096);
}

void Vm::MemoryIndexFault(std::int64_t index) const {
  Panicf("memory index out of range: {} (size {})", index, MemorySize());
}

Handle Vm::CreateHandle(std::int64_t index) const {
  if (index <= 0 || index >= MemorySize()) {
    VmPanic(kInvalidMemoryIndex, {"memIdx", index, "memorySize", MemorySize()});
  }
  return Handle(index);
}

// The free list is ordered by start: a sweep builds it in address order, and
// allocation only removes a slot or moves its start forward within it. So
// the one slot that could hold h is the last one starting at or before it.
Handle Vm::ResolveHandle(Handle h) const {
  if (h == kNoHandle || h < 1 || h >= mem_top_) return kNoHandle;
  auto after = std::upper_bound(free_list_.begin(), free_list_.end(), std::int64_t(h),
                                [](std::int64_t x, const FreeSlot& s) { return x < s.start; });
  if (after != free_list_.begin()) {
    const FreeSlot& s = *std::prev(after);
    if (h < s.start + s.size) return kNoHandle;
  }
  return h;
}

std::optional<std::int64_t> Vm::TakeFirstFit(std::int64_t n) {
  for (auto it = free_list_.begin(); it != free_list_.end(); ++it) {
    if (it->size < n) continue;
    std::int64_t start = it->start;
    if (it->size == n) {
      free_list_.erase(it);
    } else {
      it->start += n;
      it->size -= n;
    }
    AssertZero(start, n);
    return start;
  }
  return std::nullopt;
}

// Free slots and the words above the top are zero: a sweep zeroes what it
// frees and nothing writes there, so an allocation needs no zeroing of its
// own.
void Vm::AssertZero([[maybe_unused]] std::int64_t start, [[maybe_unused]] std::int64_t n) const {
  assert(std::all_of(memory_.begin() + start, memory_.begin() + start + n, [](Value w) { return w == 0; }));
}

std::int64_t Vm::AllocMemory(std::int64_t n) {
  if (n <= 0) Panicf("invalid allocation size: {}", n);
  allocated_since_collect_ += n;
  if (auto at = TakeFirstFit(n)) return *at;
  const std::int64_t total = MemorySize();
  bool collected = false;
  // Past three quarters a collection is due, but not at every allocation:
  // when the live data itself fills that much, a collection frees little
  // and running one per allocation made such a program quadratic (it never
  // finished). So another collection waits until a sixteenth of memory was
  // handed out since the last; running out of room still collects at once.
  if (mem_top_ > total * 3 / 4 && allocated_since_collect_ >= std::max<std::int64_t>(total / 16, 1)) {
    Collect();
    collected = true;
    if (auto at = TakeFirstFit(n)) return *at;
  }
  if (mem_top_ + n > total) {
    // A second collection only helps when the first did not run.
    if (!collected) {
      Collect();
      if (auto at = TakeFirstFit(n)) return *at;
    }
    if (mem_top_ + n > total) {
      VmPanic(kOutOfMemory, {"needed", n, "available", total - mem_top_, "memTop", mem_top_, "totalMemory", total});
    }
  }
  std::int64_t at = mem_top_;
  mem_top_ += n;
  AssertZero(at, n);
  return at;
}

bool Vm::ExtendInPlace(std::int64_t end, std::int64_t n) {
  if (n <= 0 || end <= 0) return false;
  if (end == mem_top_) {
    // Past three quarters of memory a collection is due: let the
    // allocation that would run it decide.
    if (mem_top_ + n > MemorySize() * 3 / 4) return false;
    AssertZero(mem_top_, n);
    mem_top_ += n;
    allocated_since_collect_ += n;
    return true;
  }
  auto it = std::lower_bound(free_list_.begin(), free_list_.end(), end,
                             [](const FreeSlot& s, std::int64_t x) { return s.start < x; });
  if (it == free_list_.end() || it->start != end || it->size < n) return false;
  if (it->size == n) {
    free_list_.erase(it);
  } else {
    it->start += n;
    it->size -= n;
  }
  AssertZero(end, n);
  allocated_since_collect_ += n;
  return true;
}

Handle Vm::AllocNumericHeap(Value header, Value word) {
  std::int64_t at = AllocMemory(2);
  At(at) = header;
  At(at + 1) = word;
  return CreateHandle(at);
}

std::int64_t Vm::ObjectSize(std::int64_t i) const {
  if (i < 1 || i >= mem_top_) return 1;
  Value header = At(i);
  std::int64_t size = 1;
  switch (KindOfHeader(header)) {
    case HeapKind::kUnknown: return 1;
    case HeapKind::kStruct: size = std::int64_t(std::uint32_t(header)) + 1; break;
    case HeapKind::kArray: size = 4; break;
    case HeapKind::kArrayStorage: size = std::int64_t(std::uint32_t(header)) + 1; break;
    case HeapKind::kLongBox:
    case HeapKind::kULongBox:
    case HeapKind::kDoubleBox: size = 2; break;
    case HeapKind::kLargeString:
    case HeapKind::kLargeBytes: size = 3; break;
    case HeapKind::kMap: size = 6; break;
    case HeapKind::kMapNodes: size = 4 * std::int64_t(std::uint32_t(header)) + 1; break;
    case HeapKind::kClassInstance: size = std::int64_t(std::uint32_t(header)); break;
  }
  if (size <= 0 || i + size > mem_top_) return 1;
  return size;
}

// Roots ---------------------------------------------------------------------------

RootProviderID Vm::AddRootProvider(RootProvider provider) {
  RootProviderID id = next_root_provider_id_++;
  root_providers_.emplace(id, std::move(provider));
  root_provider_order_.push_back(id);
  return id;
}

void Vm::RemoveRootProvider(RootProviderID id) {
  if (root_providers_.erase(id) == 0) return;
  auto it = std::find(root_provider_order_.begin(), root_provider_order_.end(), id);
  if (it != root_provider_order_.end()) root_provider_order_.erase(it);
}

TemporaryRoot Vm::AddTemporaryRoot(std::span<const Value> values) {
  std::uint64_t id = next_temp_root_id_++;
  temp_roots_.emplace_back(id, values);
  return TemporaryRoot(this, id);
}

void TemporaryRoot::Release() {
  if (vm_ == nullptr) return;
  auto& roots = vm_->temp_roots_;
  // Roots are nearly always released in reverse order: search from the back.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    if (it->first == id_) {
      roots.erase(std::next(it).base());
      break;
    }
  }
  vm_ = nullptr;
}

void Marker::Mark(Value v) { vm_.MarkValue(v); }

// Boxes ----------------------------------------------------------------------------

std::int64_t Vm::LiveBox(Value v, Value header) const {
  if (!IsHandle(v)) return -1;
  Handle h = ResolveHandle(DecodeHandle(v));
  if (h == kNoHandle || h + 1 >= mem_top_ || At(h) != header) return -1;
  return h;
}

std::optional<std::int64_t> Vm::BoxedLong(Value v) const {
  std::int64_t h = LiveBox(v, kLongBoxHeader);
  if (h < 0) return std::nullopt;
  return std::int64_t(At(h + 1));
}

std::optional<std::uint64_t> Vm::BoxedULong(Value v) const {
  std::int64_t h = LiveBox(v, kULongBoxHeader);
  if (h < 0) return std::nullopt;
  return At(h + 1);
}

std::optional<double> Vm::BoxedDouble(Value v) const {
  std::int64_t h = LiveBox(v, kDoubleBoxHeader);
  if (h < 0) return std::nullopt;
  return std::bit_cast<double>(At(h + 1));
}

Value EncodeLong(std::int64_t v, Vm& vm) {
  if (FitsInlineLong(v)) return InlineLong(v);
  return EncodeHandle(vm.AllocNumericHeap(kLongBoxHeader, Value(v)));
}

Value EncodeULong(std::uint64_t v, Vm& vm) {
  if (FitsInlineULong(v)) return InlineULong(v);
  return EncodeHandle(vm.AllocNumericHeap(kULongBoxHeader, v));
}

Value EncodeDouble(double d, Vm& vm) {
  Value bits = DoubleBits(d);
  if (!IsTagged(bits)) return bits;
  return EncodeHandle(vm.AllocNumericHeap(kDoubleBoxHeader, bits));
}

std::int64_t DecodeLong(const Vm& vm, Value v) {
  if (IsLong(v)) return InlineLongValue(v);
  if (auto boxed = vm.BoxedLong(v)) return *boxed;
  Panicf("invalid long value: {:#x}", v);
}

std::uint64_t DecodeULong(const Vm& vm, Value v) {
  if (IsULong(v)) return PayloadOf(v);
  if (auto boxed = vm.BoxedULong(v)) return *boxed;
  Panicf("invalid ulong value: {:#x}", v);
}

double DecodeDouble(const Vm& vm, Value v) {
  if (auto boxed = vm.BoxedDouble(v)) return *boxed;
  return std::bit_cast<double>(v);
}

// Collector ------------------------------------------------------------------------

void Vm::Collect() {
  ++collections_;
  allocated_since_collect_ = 0;
  // Marks are only ever set below the top.
  if (marked_.size() != memory_.size()) {
    marked_.assign(memory_.size(), 0);
  } else {
    std::fill_n(marked_.begin(), mem_top_, std::uint8_t{0});
  }
  mark_stack_.clear();
  Marker marker(*this);
  // Copy the order: a provider may not change the registry while it reports,
  // but a copy makes that harmless.
  std::vector<RootProviderID> order = root_provider_order_;
  for (RootProviderID id : order) {
    auto it = root_providers_.find(id);
    if (it == root_providers_.end()) continue;
    it->second(marker);
    DrainMarkStack();
  }
  for (const auto& [id, span] : temp_roots_) {
    for (Value v : span) MarkValue(v);
    DrainMarkStack();
  }
  // The sweep frees the unmarked large objects; their slots may be reused.
  std::erase_if(large_objects_, [this](std::int64_t i) { return marked_[std::size_t(i)] == 0; });
  for (auto it = long_keys_.begin(); it != long_keys_.end();) {
    std::erase_if(it->second, [this](std::int64_t i) { return marked_[std::size_t(i)] == 0; });
    it = it->second.empty() ? long_keys_.erase(it) : std::next(it);
  }
  Sweep();
}

void Vm::MarkValue(Value v) {
  if (!IsHandle(v)) {
    if (marking_medium_ && (HasTag(v, Tag::kPooledString) || HasTag(v, Tag::kPooledBytes))) {
      const std::uint32_t offset = PooledOffset(v);
      if (offset / 64 < medium_marks_.size()) medium_marks_[offset / 64] |= std::uint64_t{1} << (offset % 64);
    }
    return;
  }
  // Free words are zero, so a handle into a free slot finds a zero header:
  // that test stands for the free list's search.
  const std::int64_t h = DecodeHandle(v);
  if (h >= 1 && h < mem_top_ && At(h) != 0) MarkObject(h);
}

// Marks the words of the object at i and queues it for a scan of its
// children; the queue replaces recursion, so depth costs heap, not stack.
void Vm::MarkObject(std::int64_t i) {
  if (i < 0 || i >= mem_top_ || marked_[std::size_t(i)] != 0) return;
  std::int64_t size = ObjectSize(i);
  std::fill_n(marked_.begin() + i, size, std::uint8_t{1});
  mark_stack_.push_back(i);
}

void Vm::DrainMarkStack() {
  while (!mark_stack_.empty()) {
    std::int64_t i = mark_stack_.back();
    mark_stack_.pop_back();
    Value header = At(i);
    std::int64_t size = ObjectSize(i);
    switch (KindOfHeader(header)) {
      case HeapKind::kStruct:
        for (std::int64_t k = 1; k < size; ++k) MarkValue(At(i + k));
        break;
      case HeapKind::kClassInstance:
        for (std::int64_t k = 1; k < size; ++k) MarkValue(At(i + k));
        break;
      case HeapKind::kArray: {
        if (size < 4) break;
        Handle storage = ResolveHandle(DecodeHandle(At(i + 3)));
        if (storage == kNoHandle || !IsHandle(At(i + 3))) break;
        MarkObject(storage);
        std::int64_t length = std::int64_t(At(i + 1));
        std::int64_t storage_size = ObjectSize(storage);
        for (std::int64_t k = 1; k <= length && k < storage_size; ++k) MarkValue(At(storage + k));
        break;
      }
      case HeapKind::kMap: {
        if (size < 6) break;
        Handle table = ResolveHandle(DecodeHandle(At(i + 5)));
        if (table == kNoHandle || !IsHandle(At(i + 5))) break;
        MarkObject(table);
        std::int64_t capacity = std::int64_t(At(i + 1));
        for (std::int64_t k = 0; k < capacity; ++k) {
          std::int64_t node = table + 4 * k + 1;
          if (node + 1 >= mem_top_) break;
          Value key = At(node);
          if (key == kEmptyKey || key == kDeletedKey) continue;
          MarkValue(key);
          MarkValue(At(node + 1));
        }
        break;
      }
      default: break;
    }
  }
}

namespace {

// The first index in [from, to) whose mark is `mark` (0 or 1), or `to`;
// eight marks at a time where a whole word of them differs.
std::int64_t NextMark(const std::vector<std::uint8_t>& marks, std::int64_t from, std::int64_t to, std::uint8_t mark) {
  const std::uint8_t* p = marks.data();
  const std::uint64_t other = mark != 0 ? 0 : 0x0101010101010101ULL;
  std::int64_t i = from;
  while (i < to && (i & 7) != 0) {
    if (p[i] == mark) return i;
    ++i;
  }
  while (i + 8 <= to) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != other) break;
    i += 8;
  }
  while (i < to && p[i] != mark) ++i;
  return i;
}

}  // namespace

void Vm::Sweep() {
  // The slots that were free before this collection are zero already and
  // stay so (nothing writes there): only the garbage around them is zeroed.
  std::vector<FreeSlot> was_free = std::move(free_list_);
  free_list_.clear();
  std::size_t next_free = 0;
  auto zero = [&](std::int64_t from, std::int64_t to) {
    while (from < to) {
      while (next_free < was_free.size() && was_free[next_free].start + was_free[next_free].size <= from) ++next_free;
      if (next_free < was_free.size() && was_free[next_free].start <= from) {
        from = std::min(to, was_free[next_free].start + was_free[next_free].size);
        continue;
      }
      const std::int64_t stop = next_free < was_free.size() ? std::min(to, was_free[next_free].start) : to;
      std::fill(memory_.begin() + from, memory_.begin() + stop, Value{0});
      from = stop;
    }
  };
  std::int64_t a = NextMark(marked_, 1, mem_top_, 0);
  while (a < mem_top_) {
    const std::int64_t end = NextMark(marked_, a, mem_top_, 1);
    const std::int64_t n = end - a;
    // A lone non-zero word (a field-less instance between live objects) is
    // left as it is: one word is not worth a slot.
    if (!(n == 1 && At(a) != 0)) {
      zero(a, end);
      free_list_.push_back(FreeSlot{a, n});
    }
    a = NextMark(marked_, end, mem_top_, 0);
  }
  if (free_list_.size() >= 2) {
    std::sort(free_list_.begin(), free_list_.end(),
              [](const FreeSlot& x, const FreeSlot& y) { return x.start < y.start; });
    std::vector<FreeSlot> merged;
    for (const FreeSlot& s : free_list_) {
      if (!merged.empty() && merged.back().start + merged.back().size == s.start) {
        merged.back().size += s.size;
      } else {
        merged.push_back(s);
      }
    }
    free_list_ = std::move(merged);
  }
}

}  // namespace zarvo::internal::script::vm
