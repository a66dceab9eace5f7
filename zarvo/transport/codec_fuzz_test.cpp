// Seeded, bounded mutation fuzzing of the value decoders: valid encodings of
// a record that uses every kind are mutated (bit flips, truncation, tampered
// lengths and counts, splices of two inputs, repeated slices) and decoded
// untyped and into records. Every input must end in a value or a DecodeError
// record; a crash, a hang, an escaped exception or a sanitizer report fails
// the test. The seed and the number of inputs are fixed, so a run is
// repeatable and its cost known; a failure prints the input that caused it.
//
// Under the address and undefined-behaviour sanitizers (the asan preset)
// this is what catches out-of-bounds reads and overflowing arithmetic.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/json.h"
#include "zarvo/transport/json_codec.h"
#include "zarvo/transport/testing/mutator.h"

namespace zarvo::transport {
namespace {

using fuzz::Mutator;
using schema::Any;
using schema::Box;
using schema::Bytes;
using schema::Entry;
using schema::Int;
using schema::OrderedMap;
using schema::RawJSON;
using schema::TypeDesc;

// Leaf contains itself through both kids and next, so an input can nest records in two ways. A
// plain Leaf member could not be declared inside Leaf, hence the Box around next.
struct Leaf {
  std::string name;
  std::vector<Leaf> kids;
  Box<Leaf> next;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
ZARVO_RECORD(Leaf, "fuzz", ZARVO_FIELD(name, "Name", R"(json:"name")"),
             ZARVO_FIELD(kids, "Kids", R"(json:"kids,omitempty")"),
             ZARVO_FIELD(next, "Next", R"(json:"next,omitempty")"));

// One field of every kind the decoders fill.
struct Sample {
  bool flag = false;
  std::int8_t i8 = 0;
  std::int32_t i32 = 0;
  Int i = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string text;
  Bytes bytes;
  base::Time at;
  RawJSON raw;
  std::optional<Int> maybe;
  std::shared_ptr<Leaf> shared;
  Leaf leaf;
  std::map<std::string, Leaf> by_name;
  std::vector<Leaf> leaves;
  std::vector<std::uint8_t> octets;
  OrderedMap<std::string, Int> ordered;
  std::vector<Entry<std::string, Int>> entries;
  std::optional<std::vector<std::string>> tags;
  Any any;
};
// A member added to Sample also needs an entry here and a value in Filled to be exercised by the
// seeds.
ZARVO_RECORD(Sample, "fuzz", ZARVO_FIELD(flag, "Flag", R"(json:"flag")"), ZARVO_FIELD(i8, "I8", R"(json:"i8")"),
             ZARVO_FIELD(i32, "I32", R"(json:"i32")"), ZARVO_FIELD(i, "I", R"(json:"i")"),
             ZARVO_FIELD(u16, "U16", R"(json:"u16")"), ZARVO_FIELD(u64, "U64", R"(json:"u64")"),
             ZARVO_FIELD(f32, "F32", R"(json:"f32")"), ZARVO_FIELD(f64, "F64", R"(json:"f64")"),
             ZARVO_FIELD(text, "Text", R"(json:"text")"), ZARVO_FIELD(bytes, "Bytes", R"(json:"bytes")"),
             ZARVO_FIELD(at, "At", R"(json:"at")"), ZARVO_FIELD(raw, "Raw", R"(json:"raw")"),
             ZARVO_FIELD(maybe, "Maybe", R"(json:"maybe")"), ZARVO_FIELD(shared, "Shared", R"(json:"shared")"),
             ZARVO_FIELD(leaf, "Leaf", R"(json:"leaf")"), ZARVO_FIELD(by_name, "ByName", R"(json:"by_name")"),
             ZARVO_FIELD(leaves, "Leaves", R"(json:"leaves")"), ZARVO_FIELD(octets, "Octets", R"(json:"octets")"),
             ZARVO_FIELD(ordered, "Ordered", R"(json:"ordered")"), ZARVO_FIELD(entries, "Entries", R"(json:"entries")"),
             ZARVO_FIELD(tags, "Tags", R"(json:"tags")"), ZARVO_FIELD(any, "Any", R"(json:"any")"));

Leaf MakeLeaf(std::string name, std::vector<Leaf> kids = {}) {
  Leaf l;
  l.name = std::move(name);
  l.kids = std::move(kids);
  return l;
}

// Builds one seed value. The variant must not be negative, because it serves as a shift count and
// as a string length. Variant 2, for example, gives i8 = -16, i = 4194304 (1 << 22), u64 = 2^62 -
// 1 and a text that starts with 80 letters.
Sample Filled(int variant) {
  Sample s;
  s.flag = variant % 2 == 0;
  s.i8 = static_cast<std::int8_t>(-8 * variant);
  s.i32 = -32 * variant;
  s.i = std::int64_t{1} << (20 + variant);
  s.u16 = static_cast<std::uint16_t>(16 * variant);
  s.u64 = ~std::uint64_t{0} >> variant;
  s.f32 = 0.25f * static_cast<float>(variant);
  s.f64 = -1e300 / (variant + 1);
  s.text = std::string(static_cast<std::size_t>(variant) * 40, 'x') + "héllo \u2028 <&>";
  s.bytes = Bytes{0, 1, 2, 255};
  s.at = base::Time::Unix(1700000000 + variant, 123456789).In(3600);
  s.raw = RawJSON(std::string(R"({"a":[1,2,{"b":null}]})"));
  // Variant 0 leaves maybe unset and variant 1 leaves tags unset, so across the three seed
  // variants each optional occurs both present and absent.
  if (variant > 0) s.maybe = variant;
  s.shared = std::make_shared<Leaf>(MakeLeaf("shared"));
  s.shared->next = MakeLeaf("next");
  s.leaf = MakeLeaf("leaf", {MakeLeaf("kid"), MakeLeaf("kid2")});
  s.by_name = {{"a", MakeLeaf("A")}, {"b", MakeLeaf("B", {MakeLeaf("b1")})}};
  for (int k = 0; k <= variant; ++k) s.leaves.push_back(MakeLeaf(fmt::format("l{}", k)));
  s.octets = {1, 2, 3};
  s.ordered.Set("z", 26);
  s.ordered.Set("a", 1);
  s.entries = {{"k", 1}, {"j", 2}};
  if (variant != 1) s.tags = std::vector<std::string>{"t1", "t2"};
  AnyMap dyn;
  dyn["list"] = AnyList{Any(1.5), Any(std::string("s")), Any(), Any(true)};
  dyn["map"] = AnyMap{{"x", Any(std::int64_t{7})}};
  s.any = std::move(dyn);
  return s;
}

// The budget every fuzzed decode runs under: small enough that a hostile
// count cannot make a run slow, large enough for every seed.
constexpr std::size_t kFuzzBudget = 1u << 20;

TypeDesc StructDesc(std::uint64_t class_id) {
  TypeDesc d;
  d.kind = "struct";
  d.name = "Sample";
  d.class_id = class_id;
  return d;
}

// The outcome of one decode, checked: a value, or a DecodeError record with
// a text.
template <class R>
void ExpectCleanOutcome(const R& result, std::string_view input, const char* what) {
  if (result) return;
  // EXPECT rather than ASSERT lets the run go on to later inputs, and {:?} escapes unprintable
  // bytes so that the printed input stays readable.
  EXPECT_NE(result.error().template As<DecodeError>(), nullptr) << what << " on " << fmt::format("{:?}", input);
  EXPECT_FALSE(result.error().Text().empty()) << what;
}

// Three variants under two class ids plus one dynamic tree make seven seeds. value() is called
// without a check, so every seed has to encode; the codec here is built without the fuzz budget.
std::vector<std::string> BinarySeeds() {
  const BinaryCodec codec;
  std::vector<std::string> seeds;
  for (int variant = 0; variant < 3; ++variant) {
    for (std::uint64_t class_id : {std::uint64_t{0}, std::uint64_t{42}}) {
      seeds.push_back(codec.Encode(StructDesc(class_id), {}, Filled(variant)).value().data);
    }
  }
  TypeDesc any;
  any.kind = "any";
  seeds.push_back(codec.Encode(any, {}, Filled(1).any).value().data);
  return seeds;
}

// Yields four seeds: three records and one dynamic tree, written by MarshalJSON directly and so
// without a descriptor.
std::vector<std::string> JSONSeeds() {
  std::vector<std::string> seeds;
  for (int variant = 0; variant < 3; ++variant) seeds.push_back(MarshalJSON(Filled(variant)).value());
  seeds.push_back(MarshalJSON(Filled(1).any).value());
  return seeds;
}

// Counts inputs per test, not decodes: BinaryIntoRecords decodes each input twice, so 150000
// inputs mean 300000 decodes, plus an encode after each success into the filled target.
constexpr int kBinaryInputs = 150000;
constexpr int kJSONInputs = 80000;

TEST(CodecFuzzTest, BinaryUntyped) {
  const BinaryCodec codec(kFuzzBudget);
  Mutator mutator(0x7B1A5EED, BinarySeeds(), false);
  View view;
  // The descriptor stays at class id 42 although some seeds were encoded with 0, so the decoder
  // also meets input written under another descriptor.
  view.schema = StructDesc(42);
  for (int n = 0; n < kBinaryInputs; ++n) {
    view.data = mutator.Next();
    // Declared outside the macro, because a variable declared in the statement given to
    // ASSERT_NO_THROW would end with its block. An exception ends the test at once, since got
    // would then hold no outcome to check.
    base::Result<Any> got;
    ASSERT_NO_THROW(got = codec.Decode(view)) << fmt::format("{:?}", view.data);
    ExpectCleanOutcome(got, view.data, "Decode");
  }
}

TEST(CodecFuzzTest, BinaryIntoRecords) {
  const BinaryCodec codec(kFuzzBudget);
  Mutator mutator(0x5EED7B1A, BinarySeeds(), false);
  const Sample before = Filled(2);
  for (int n = 0; n < kBinaryInputs; ++n) {
    View view;
    // Even rounds use class id 42 and odd ones 0, the two ids the record seeds were encoded with.
    view.schema = StructDesc(n % 2 == 0 ? 42 : 0);
    view.data = mutator.Next();
    Sample fresh;
    // Decoding works in place, so a filled target matters as much as a fresh one: lists, maps and
    // references already have contents when the decoder reaches them.
    Sample filled = before;
    base::Status got;
    ASSERT_NO_THROW(got = codec.DecodeInto(view, fresh)) << fmt::format("{:?}", view.data);
    ExpectCleanOutcome(got, view.data, "DecodeInto");
    ASSERT_NO_THROW(got = codec.DecodeInto(view, filled)) << fmt::format("{:?}", view.data);
    ExpectCleanOutcome(got, view.data, "DecodeInto a filled target");
    // What decoded must encode again.
    if (got) {
      // By now got holds the second decode's status, the one for filled. A failed decode may leave
      // its target partly written, so only a successful one is encoded again. The message reads
      // again.error() only when the expectation fails.
      auto again = codec.Encode(StructDesc(0), {}, filled);
      EXPECT_TRUE(again) << again.error().Text();
    }
  }
}

TEST(CodecFuzzTest, JSONUntyped) {
  const JSONCodec codec(kFuzzBudget);
  Mutator mutator(0x15011EED, JSONSeeds(), true);
  JSONReadOptions classic;
  // The budget has to be set here as well: JSONCodec takes it through its constructor,
  // UnmarshalJSON through its options.
  classic.decode_budget = kFuzzBudget;
  for (int n = 0; n < kJSONInputs; ++n) {
    View view;
    view.schema.kind = n % 2 == 0 ? "struct" : "any";
    view.data = mutator.Next();
    base::Result<Any> got;
    ASSERT_NO_THROW(got = codec.Decode(view)) << fmt::format("{:?}", view.data);
    ExpectCleanOutcome(got, view.data, "Decode");
    Any any;
    // The result is discarded: mutated text may be accepted or refused, as long as nothing is
    // thrown.
    ASSERT_NO_THROW((void)UnmarshalJSON(view.data, any, classic)) << fmt::format("{:?}", view.data);
  }
}

TEST(CodecFuzzTest, JSONIntoRecords) {
  const JSONCodec codec(kFuzzBudget);
  Mutator mutator(0xEED15011, JSONSeeds(), true);
  JSONReadOptions classic;
  classic.decode_budget = kFuzzBudget;
  const Sample before = Filled(2);
  for (int n = 0; n < kJSONInputs; ++n) {
    View view;
    view.schema = StructDesc(0);
    view.data = mutator.Next();
    Sample strict;
    base::Status got;
    ASSERT_NO_THROW(got = codec.DecodeInto(view, strict)) << fmt::format("{:?}", view.data);
    ExpectCleanOutcome(got, view.data, "DecodeInto");
    // UnmarshalJSON gets a filled target, while the codec above gets a fresh one. Its failures are
    // not checked for a DecodeError record; only successes are followed up.
    Sample merged = before;
    base::Status read;
    ASSERT_NO_THROW(read = UnmarshalJSON(view.data, merged, classic)) << fmt::format("{:?}", view.data);
    // Whatever was read over the old contents must still be writable as JSON; after a failure
    // merged is not examined.
    if (read) {
      auto again = MarshalJSON(merged);
      EXPECT_TRUE(again) << again.error().Text();
    }
  }
}

}  // namespace
}  // namespace zarvo::transport
