// Chunks: the compiled form of one script function, lambda or top-level
// program. A chunk is built by the compiler and only read by the interpreter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarvo/internal/script/bytecode/opcode.h"
#include "zarvo/internal/script/vm/program_arena.h"
#include "zarvo/internal/script/vm/value.h"

namespace zarvo::internal::script::bytecode {

// A platform-width host integer constant; no construct of the compiler
// writes one, but every numeric loader accepts it.
struct HostInt {
  std::int64_t value = 0;
  bool operator==(const HostInt&) const = default;
};
// A constant that is already a VM value word (LOAD_CONST_VALUE).
struct VmValue {
  vm::Value value = 0;
  bool operator==(const VmValue&) const = default;
};
// A reference to an enum member (LOAD_ENUM_CONST).
struct EnumConst {
  std::string enum_name;
  std::int32_t value = 0;
  bool operator==(const EnumConst&) const = default;
};

// The kinds of constant a chunk may hold.
using Constant =
    std::variant<std::int32_t, std::int64_t, std::uint64_t, HostInt, float, double, std::string, VmValue, EnumConst>;

// The conversions of the five numeric loaders. A kind a loader does not
// take gives 0:
//   LOAD_CONST_INT     host int, int64: low 32 bits; int32 as is
//   LOAD_CONST_FLOAT   host int, int32: converted; float32 as is; float64 rounded
//   LOAD_CONST_LONG    host int, int64 as is; int32 sign-extended
//   LOAD_CONST_ULONG   host int, int64: the 64 bits; int32 sign-extended, then
//                      unsigned; uint64 as is
//   LOAD_CONST_DOUBLE  host int, int32: converted; float32 widened; float64 as is
std::int32_t ConstantToInt32(const Constant& c);
float ConstantToFloat32(const Constant& c);
std::int64_t ConstantToInt64(const Constant& c);
std::uint64_t ConstantToUInt64(const Constant& c);
double ConstantToFloat64(const Constant& c);

// A chunk made by NewChunk with an arena keeps its code, constants and line
// table there; one made otherwise takes the heap.
struct Chunk {
  Chunk() = default;
  explicit Chunk(std::pmr::memory_resource* memory) : code(memory), constants(memory), lines(memory) {}

  std::pmr::vector<Instruction> code;
  std::pmr::vector<Constant> constants;
  // The source line of each instruction, at the same index.
  std::pmr::vector<int> lines;
  // Local slots the chunk's frame needs, parameters first.
  int local_count = 0;
  // The name the chunk runs under: the callable runtime errors report.
  std::string source_name;
  // Function name to function id within this chunk; ids count from 0 in
  // order of first direct call or lambda.
  std::map<std::string, int, std::less<>> func_ids;
  std::vector<std::shared_ptr<const Chunk>> func_chunks;

  int Size() const { return int(code.size()); }
  // The line of the instruction before ip (the run loop has already moved
  // past the executing one); 0 outside the line table.
  int LineForIP(int ip) const;
  // The id of a directly called function, appending its chunk on first use.
  int AddFunction(std::string_view name, std::shared_ptr<const Chunk> callee);
  // A lambda's chunk, always appended.
  int AddLambda(std::shared_ptr<const Chunk> lambda);
  std::optional<int> FuncID(std::string_view name) const;

  // The constant at an index; an index outside the table is an internal fault.
  const Constant& ConstantAt(std::int64_t index) const;
  // The string constant at an index; any other kind is an internal fault.
  const std::string& StringConstantAt(std::int64_t index) const;
  // The VM value constant at an index; any other kind is an internal fault.
  vm::Value ValueConstantAt(std::int64_t index) const;
};

// Chunks by callable name, as the compiler builds them and the interpreter
// finds them; entries live in the memory resource the table was made with.
using ChunkTable = std::pmr::map<std::pmr::string, std::shared_ptr<Chunk>, vm::NameOrder>;

// An empty chunk in `arena`, which it keeps alive (vm/program_arena.h).
std::shared_ptr<Chunk> NewChunk(const std::shared_ptr<vm::ProgramArena>& arena);

}  // namespace zarvo::internal::script::bytecode
