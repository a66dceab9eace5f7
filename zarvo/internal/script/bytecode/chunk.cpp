// Chunk helpers and the numeric loaders' constant conversions.
#include "zarvo/internal/script/bytecode/chunk.h"

#include "zarvo/internal/script/vm/fault.h"

namespace zarvo::internal::script::bytecode {
namespace {

// Joins several lambdas into one visitor for std::visit. A lambda naming the exact kind beats the
// generic one, and the generic one beats any lambda that would need a numeric conversion. That is
// why an int64 given to ConstantToFloat32 ends in the zero fallback and is not converted through
// the int32, float or double case.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the bases from the lambdas in the braces, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The kinds each loader does not take all give 0.
constexpr auto kZero = [](const auto&) { return 0; };

}  // namespace

// Wide integers pass through uint32 to keep their low 32 bits: 4294967297, which is 2^32 + 1,
// gives 1.
std::int32_t ConstantToInt32(const Constant& c) {
  return std::visit(
      Overloaded{[](std::int32_t v) { return v; }, [](std::int64_t v) { return std::int32_t(std::uint32_t(v)); },
                 [](HostInt v) { return std::int32_t(std::uint32_t(v.value)); },
                 [](const auto& v) { return std::int32_t(kZero(v)); }},
      c);
}

float ConstantToFloat32(const Constant& c) {
  return std::visit(Overloaded{[](std::int32_t v) { return float(v); }, [](HostInt v) { return float(v.value); },
                               [](float v) { return v; }, [](double v) { return float(v); },
                               [](const auto& v) { return float(kZero(v)); }},
                    c);
}

std::int64_t ConstantToInt64(const Constant& c) {
  return std::visit(Overloaded{[](std::int32_t v) { return std::int64_t(v); }, [](std::int64_t v) { return v; },
                               [](HostInt v) { return v.value; }, [](const auto& v) { return std::int64_t(kZero(v)); }},
                    c);
}

// An int32 of -1 becomes 2^64 - 1, not 4294967295, because the sign is extended first.
std::uint64_t ConstantToUInt64(const Constant& c) {
  return std::visit(Overloaded{[](std::int32_t v) { return std::uint64_t(std::int64_t(v)); },
                               [](std::int64_t v) { return std::uint64_t(v); }, [](std::uint64_t v) { return v; },
                               [](HostInt v) { return std::uint64_t(v.value); },
                               [](const auto& v) { return std::uint64_t(kZero(v)); }},
                    c);
}

double ConstantToFloat64(const Constant& c) {
  return std::visit(Overloaded{[](std::int32_t v) { return double(v); }, [](HostInt v) { return double(v.value); },
                               [](float v) { return double(v); }, [](double v) { return v; },
                               [](const auto& v) { return double(kZero(v)); }},
                    c);
}

// The resource serves the three pmr vectors; the name, the id map and the callee list stay on the
// default allocator.
std::shared_ptr<Chunk> NewChunk(const std::shared_ptr<vm::ProgramArena>& arena) {
  return vm::MakeArenaShared<Chunk>(arena, arena->Resource());
}

// With lines {10, 11}, ip 2 gives 11, while ip 0 and ip 3 fall outside and give 0.
int Chunk::LineForIP(int ip) const {
  int at = ip - 1;
  if (at < 0 || at >= int(lines.size())) return 0;
  return lines[std::size_t(at)];
}

// A known name returns its old id and the callee passed in is dropped. A new id is the list size
// before the append, so it is also the index into func_chunks.
int Chunk::AddFunction(std::string_view name, std::shared_ptr<const Chunk> callee) {
  if (auto it = func_ids.find(name); it != func_ids.end()) return it->second;
  int id = int(func_chunks.size());
  func_chunks.push_back(std::move(callee));
  func_ids.emplace(std::string(name), id);
  return id;
}

// Takes the next index in the numbering that named functions share, but enters no name, so FuncID
// cannot find it.
int Chunk::AddLambda(std::shared_ptr<const Chunk> lambda) {
  func_chunks.push_back(std::move(lambda));
  return int(func_chunks.size()) - 1;
}

std::optional<int> Chunk::FuncID(std::string_view name) const {
  auto it = func_ids.find(name);
  if (it == func_ids.end()) return std::nullopt;
  return it->second;
}

const Constant& Chunk::ConstantAt(std::int64_t index) const {
  if (index < 0 || index >= std::int64_t(constants.size())) {
    vm::Panicf("constant index out of range: {} (constants: {})", index, constants.size());
  }
  return constants[std::size_t(index)];
}

// The reference points into the constant table, so it must not be held while constants are still
// being added.
const std::string& Chunk::StringConstantAt(std::int64_t index) const {
  const Constant& c = ConstantAt(index);
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  vm::Panicf("constant {} is not a string", index);
}

vm::Value Chunk::ValueConstantAt(std::int64_t index) const {
  const Constant& c = ConstantAt(index);
  if (const auto* v = std::get_if<VmValue>(&c)) return v->value;
  vm::Panicf("constant {} is not a VM value", index);
}

}  // namespace zarvo::internal::script::bytecode
