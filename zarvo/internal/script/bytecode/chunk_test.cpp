/*
 * Tests the chunk helpers on small hand-built chunks, without compiling or running a script.
 * Conversions are compared with a full table of loaders and constant kinds, and internal faults
 * are observed as message text through FaultMessage.
 */
#include "zarvo/internal/script/bytecode/chunk.h"

#include <limits>

#include <gtest/gtest.h>

#include "zarvo/internal/script/vm/testing/vm_testing.h"

namespace zarvo::internal::script::bytecode {
namespace {

using vm::testing::FaultMessage;

TEST(ChunkTest, NumericLoadersConvertConstantsByTheirTable) {
  const Constant i32 = std::int32_t{-1};
  // 2^32 + 1, so keeping the low 32 bits gives 1 while the long loader keeps the whole value.
  const Constant i64 = std::int64_t{4294967297};
  const Constant u64 = std::uint64_t{7};
  const Constant host = HostInt{-2};
  const Constant f32 = 1.5f;
  const Constant f64 = 2.75;
  const Constant str = std::string("s");
  const Constant val = VmValue{vm::kTrueWord};
  const Constant enm = EnumConst{"E", 1};
  const Constant* const all[] = {&i32, &i64, &u64, &host, &f32, &f64, &str, &val, &enm};
  // Results are widened to double so that four loaders with different return types share one
  // table. Every expected value here is exact in a double, so plain equality holds.
  const struct {
    const char* loader;
    double want[9];  // in the order of `all`
    double (*load)(const Constant&);
  } rows[] = {
      {"INT", {-1, 1, 0, -2, 0, 0, 0, 0, 0}, [](const Constant& c) { return double(ConstantToInt32(c)); }},
      {"FLOAT", {-1, 0, 0, -2, 1.5, 2.75, 0, 0, 0}, [](const Constant& c) { return double(ConstantToFloat32(c)); }},
      {"LONG", {-1, 4294967297, 0, -2, 0, 0, 0, 0, 0}, [](const Constant& c) { return double(ConstantToInt64(c)); }},
      {"DOUBLE", {-1, 0, 0, -2, 1.5, 2.75, 0, 0, 0}, [](const Constant& c) { return ConstantToFloat64(c); }},
  };
  for (const auto& row : rows) {
    for (std::size_t k = 0; k < std::size(all); ++k)
      EXPECT_EQ(row.load(*all[k]), row.want[k]) << row.loader << " " << k;
  }
  // The ulong loader, whose results do not all fit a double exactly.
  const std::uint64_t ulong_want[] = {std::numeric_limits<std::uint64_t>::max(),
                                      4294967297,
                                      7,
                                      std::numeric_limits<std::uint64_t>::max() - 1,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0};
  // Compared as integers: 2^64 - 1 and 2^64 - 2 would both round to 2^64 as doubles, and a mix-up
  // between them would pass.
  for (std::size_t k = 0; k < std::size(all); ++k) EXPECT_EQ(ConstantToUInt64(*all[k]), ulong_want[k]) << k;
}

TEST(ChunkTest, LinesComeFromTheInstructionBeforeIP) {
  Chunk c;
  c.code = {{Opcode::PUSH_TRUE, 0}, {Opcode::POP, 0}, {Opcode::HALT, 0}};
  // One entry shorter than the code on purpose, so that ip 3 is a valid position in the code with
  // no line to report.
  c.lines = {10, 11};
  EXPECT_EQ(c.Size(), 3);
  EXPECT_EQ(c.LineForIP(1), 10);
  EXPECT_EQ(c.LineForIP(2), 11);
  EXPECT_EQ(c.LineForIP(3), 0);  // beyond the line table
  EXPECT_EQ(c.LineForIP(0), 0);
}

TEST(ChunkTest, FunctionIdsCountInOrderOfFirstUse) {
  Chunk c;
  auto f = std::make_shared<const Chunk>();
  auto g = std::make_shared<const Chunk>();
  EXPECT_EQ(c.AddFunction("f", f), 0);
  // The lambda uses up id 1, so g below gets 2. Adding f again then returns 0 and leaves three
  // chunks in the list.
  EXPECT_EQ(c.AddLambda(std::make_shared<const Chunk>()), 1);
  EXPECT_EQ(c.AddFunction("g", g), 2);
  EXPECT_EQ(c.AddFunction("f", f), 0);
  EXPECT_EQ(c.FuncID("g"), 2);
  EXPECT_EQ(c.FuncID("h"), std::nullopt);
  EXPECT_EQ(c.func_chunks.size(), 3u);
}

TEST(ChunkTest, ConstantAccessFaultsOnBadIndexesAndKinds) {
  Chunk c;
  // One constant of each kind the typed readers must tell apart: a string at 0, a plain integer at
  // 1 and a VM value at 2. Index 3 is the first one past the end.
  c.constants = {std::string("name"), std::int32_t{3}, VmValue{vm::kNullWord}};
  EXPECT_EQ(c.StringConstantAt(0), "name");
  EXPECT_EQ(c.ValueConstantAt(2), vm::kNullWord);
  EXPECT_EQ(FaultMessage([&] { (void)c.StringConstantAt(1); }), "constant 1 is not a string");
  EXPECT_EQ(FaultMessage([&] { (void)c.ValueConstantAt(0); }), "constant 0 is not a VM value");
  EXPECT_EQ(FaultMessage([&] { (void)c.ConstantAt(-1); }), "constant index out of range: -1 (constants: 3)");
  EXPECT_EQ(FaultMessage([&] { (void)c.ConstantAt(3); }), "constant index out of range: 3 (constants: 3)");
}

}  // namespace
}  // namespace zarvo::internal::script::bytecode
