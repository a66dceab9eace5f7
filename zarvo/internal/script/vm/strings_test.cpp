#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zarvo/internal/script/vm/testing/vm_testing.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {
namespace {

using testing::CatchFault;
using testing::FaultMessage;
using testing::Roots;

class StringsTest : public ::testing::Test {
 protected:
  Vm vm_{VmOptions{4096, 16, 0}};
  Roots roots_{vm_};
};

TEST_F(StringsTest, TheFormFollowsTheLength) {
  const struct {
    std::size_t length;
    Tag string_tag;
    Tag bytes_tag;
  } cases[] = {
      {0, Tag::kShortString, Tag::kShortBytes},   {6, Tag::kShortString, Tag::kShortBytes},
      {7, Tag::kPooledString, Tag::kPooledBytes}, {256, Tag::kPooledString, Tag::kPooledBytes},
      {257, Tag::kHandle, Tag::kHandle},
  };
  for (const auto& c : cases) {
    std::string text(c.length, 's');
    Value s = roots_.Keep(vm_.EncodeString(text));
    Value b = roots_.Keep(vm_.EncodeBytes(std::string(c.length, 'b')));
    EXPECT_TRUE(HasTag(s, c.string_tag)) << c.length;
    EXPECT_TRUE(HasTag(b, c.bytes_tag)) << c.length;
    EXPECT_EQ(vm_.DecodeString(s), text);
    EXPECT_EQ(vm_.DecodeBytes(b), std::string(c.length, 'b'));
    EXPECT_EQ(vm_.StringLength(s), std::int64_t(c.length));
    EXPECT_TRUE(vm_.IsStringValue(s));
    EXPECT_FALSE(vm_.IsStringValue(b));
    EXPECT_TRUE(vm_.IsBytesValue(b));
    EXPECT_EQ(IsString(s), c.length <= 256);  // the tag test does not see large strings
  }
}

TEST_F(StringsTest, MediumTextsAreInternedAndShareBytesWithByteStrings) {
  std::string text = "interned text";
  Value a = vm_.EncodeString(text);
  std::int64_t size = vm_.MediumAreaSize();
  Value b = vm_.EncodeString(text);
  EXPECT_EQ(a, b);
  EXPECT_EQ(vm_.MediumAreaSize(), size);
  Value bytes = vm_.EncodeBytes(text);
  EXPECT_TRUE(HasTag(bytes, Tag::kPooledBytes));
  EXPECT_EQ(PooledOffset(bytes), PooledOffset(a));
  // Large texts are never interned.
  Value l1 = roots_.Keep(vm_.EncodeString(std::string(300, 'L')));
  Value l2 = roots_.Keep(vm_.EncodeString(std::string(300, 'L')));
  EXPECT_NE(l1, l2);
}

TEST_F(StringsTest, ConcatenationBuildsNewWordsAndPrintsOtherKinds) {
  Value joined = vm_.ConcatStrings(vm_.EncodeString("abcd"), vm_.EncodeString("efgh"));
  Value encoded = vm_.EncodeString("abcdefgh");
  EXPECT_TRUE(HasTag(joined, Tag::kPooledString));
  EXPECT_NE(joined, encoded);
  EXPECT_EQ(vm_.DecodeString(joined), vm_.DecodeString(encoded));

  Value x = vm_.EncodeString("x");
  Value big_long = roots_.Keep(EncodeLong(std::int64_t{1} << 50, vm_));
  Value big_ulong = roots_.Keep(EncodeULong(std::uint64_t{1} << 63, vm_));
  Value array = roots_.Keep(EncodeHandle(vm_.NewArray(0, 0)));
  const struct {
    const char* what;
    Value left;
    const char* want;
  } cases[] = {
      {"null", kNullWord, "x"},
      {"int32", EncodeInt(42), "42x"},
      {"negative int32", EncodeInt(-3), "-3x"},
      {"double", EncodeDouble(0.5), "0.5x"},
      {"double million", EncodeDouble(1000000.0), "1e+06x"},
      {"float32", EncodeFloat(0.1f), "0.1x"},
      {"bool", kTrueWord, "truex"},
      {"inline long", InlineLong(-5), "-5x"},
      {"boxed long", big_long, "1125899906842624x"},
      {"boxed ulong", big_ulong, "9223372036854775808x"},
      {"array", array, "x"},
      {"enum", EncodeEnumValue(1, 2), "x"},
      {"bytes", EncodeShortBytes("zz"), "x"},
      {"empty string", kEmptyString, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(vm_.DecodeString(vm_.ConcatStrings(c.left, x)), c.want) << c.what;
  EXPECT_EQ(vm_.ConcatStrings(kEmptyString, kEmptyString), kEmptyString);
  // Results past 256 bytes become large strings.
  Value long_text = vm_.EncodeString(std::string(200, 'a'));
  Value big = vm_.ConcatStrings(long_text, long_text);
  EXPECT_TRUE(IsHandle(big));
  EXPECT_EQ(vm_.DecodeString(big), std::string(400, 'a'));
}

// Joins of strings and ints around the form boundaries: six bytes stay
// inline, up to 256 are medium, beyond is large, with the int's digits
// counted (the smallest int included).
TEST_F(StringsTest, JoinsAcrossTheFormBoundariesKeepEveryByte) {
  const std::string m250(250, 'm');
  const struct {
    const char* what;
    Value left;
    Value right;
    std::string want;
  } cases[] = {
      {"short and short stay short", vm_.EncodeString("abc"), vm_.EncodeString("def"), "abcdef"},
      {"short and short become medium", vm_.EncodeString("abc"), vm_.EncodeString("defg"), "abcdefg"},
      {"int then short", EncodeInt(-2147483647 - 1), vm_.EncodeString("!"), "-2147483648!"},
      {"medium then int, 256 bytes", vm_.EncodeString(m250), EncodeInt(123456), m250 + "123456"},
      {"medium then int, 257 bytes", vm_.EncodeString(m250), EncodeInt(1234567), m250 + "1234567"},
      {"int then medium, 257 bytes", EncodeInt(-123456), vm_.EncodeString(m250), "-123456" + m250},
      {"medium and medium past 256", vm_.EncodeString(m250), vm_.EncodeString("seven77"), m250 + "seven77"},
  };
  for (const auto& c : cases) {
    Value joined = roots_.Keep(vm_.ConcatStrings(c.left, c.right));
    EXPECT_EQ(vm_.DecodeString(joined), c.want) << c.what;
    const bool want_short = c.want.size() <= std::size_t(kShortMax);
    const bool want_medium = !want_short && c.want.size() <= std::size_t(kMediumMax);
    EXPECT_EQ(HasTag(joined, Tag::kShortString), want_short) << c.what;
    EXPECT_EQ(HasTag(joined, Tag::kPooledString), want_medium) << c.what;
    EXPECT_EQ(IsHandle(joined), !want_short && !want_medium) << c.what;
  }
}

// A join of several parts makes the text, and the form, that joining them
// two at a time from the left makes; a first part that is a large string
// at the end of the large area is extended in place either way.
TEST_F(StringsTest, AJoinOfPartsMatchesJoiningThemInPairs) {
  Value large = roots_.Keep(vm_.EncodeString(std::string(300, 'L')));
  Value older_large = roots_.Keep(vm_.EncodeString(std::string(280, 'O')));
  const std::string m200(200, 'm');
  const struct {
    const char* what;
    std::vector<Value> parts;
  } cases[] = {
      {"three short", {vm_.EncodeString("a"), vm_.EncodeString("b"), vm_.EncodeString("c")}},
      {"short to medium", {vm_.EncodeString("ab"), vm_.EncodeString("cd"), EncodeInt(-123)}},
      {"numbers and others", {vm_.EncodeString("n="), EncodeInt(7), EncodeDouble(0.5), kTrueWord, kNullWord}},
      {"empty strings", {kEmptyString, kEmptyString, kEmptyString}},
      {"past 256 bytes", {vm_.EncodeString(m200), EncodeInt(2147483647), vm_.EncodeString(m200)}},
      {"a long value", {vm_.EncodeString("x"), roots_.Keep(EncodeLong(std::int64_t{1} << 50, vm_)), EncodeInt(1)}},
      {"large at the end first", {large, vm_.EncodeString("-tail-"), EncodeInt(42)}},
      {"large not at the end first", {older_large, vm_.EncodeString("-tail-"), EncodeInt(42)}},
      {"large then nothing", {large, kEmptyString, kEmptyString}},
  };
  for (const auto& c : cases) {
    for (Value p : c.parts) roots_.Keep(p);
    Value pairs = roots_.Keep(vm_.ConcatStrings(c.parts[0], c.parts[1]));
    for (std::size_t i = 2; i < c.parts.size(); ++i) pairs = roots_.Keep(vm_.ConcatStrings(pairs, c.parts[i]));
    Value joined = roots_.Keep(vm_.JoinTexts(c.parts));
    EXPECT_EQ(vm_.DecodeString(joined), vm_.DecodeString(pairs)) << c.what;
    EXPECT_EQ(TagOf(joined), TagOf(pairs)) << c.what;
    EXPECT_EQ(vm_.IsStringValue(joined), true) << c.what;
  }
  // A large string that ends the area is extended by the tail alone, and
  // stays as it was.
  Value last = roots_.Keep(vm_.EncodeString(std::string(290, 'E')));
  const std::int64_t before = vm_.LargeAreaSize();
  Value extended = roots_.Keep(vm_.JoinTexts(std::vector<Value>{last, vm_.EncodeString("-x-"), EncodeInt(12)}));
  EXPECT_EQ(vm_.LargeAreaSize(), before + 5);
  EXPECT_EQ(vm_.DecodeString(extended), std::string(290, 'E') + "-x-12");
  EXPECT_EQ(vm_.DecodeString(last), std::string(290, 'E'));
  EXPECT_EQ(vm_.DecodeString(large), std::string(300, 'L'));
  EXPECT_EQ(vm_.DecodeString(vm_.JoinTexts(std::vector<Value>{kEmptyString, kEmptyString})), "");
  EXPECT_EQ(vm_.JoinTexts(std::vector<Value>{kEmptyString, kEmptyString}), kEmptyString);
}

// A joined text is stored, not interned, whatever its operands; it still
// equals, and finds as a map key, the interned word of the same text, in
// either order.
TEST_F(StringsTest, JoinedTextsAreNotInternedYetMatchInternedOnes) {
  Value prefix = roots_.Keep(vm_.EncodeString("key number "));
  const struct {
    const char* what;
    Value left;
    Value right;
    const char* want;
  } cases[] = {
      {"string and int", prefix, EncodeInt(7), "key number 7"},
      {"int and string", EncodeInt(-12), prefix, "-12key number "},
      {"string and double", prefix, EncodeDouble(0.5), "key number 0.5"},
      {"string and bool", prefix, kTrueWord, "key number true"},
      {"two strings", prefix, EncodeShortString("abc"), "key number abc"},
  };
  for (const auto& c : cases) {
    Value joined = roots_.Keep(vm_.ConcatStrings(c.left, c.right));
    ASSERT_TRUE(HasTag(joined, Tag::kPooledString)) << c.what;
    EXPECT_FALSE(IsInternedPooled(joined)) << c.what;
    Value encoded = roots_.Keep(vm_.EncodeString(c.want));
    EXPECT_TRUE(IsInternedPooled(encoded)) << c.what;
    EXPECT_EQ(vm_.StringsEqual(joined, encoded), true) << c.what;
    Handle by_joined = roots_.Keep(vm_.NewMap(0, 0, 4));
    vm_.MapSet(by_joined, joined, EncodeInt(1));
    EXPECT_EQ(vm_.MapGet(by_joined, encoded), EncodeInt(1)) << c.what;
    Handle by_encoded = roots_.Keep(vm_.NewMap(0, 0, 4));
    vm_.MapSet(by_encoded, encoded, EncodeInt(2));
    EXPECT_EQ(vm_.MapGet(by_encoded, joined), EncodeInt(2)) << c.what;
  }
  // A stored text is the same kind of word.
  Value stored = roots_.Keep(vm_.StoreString("a stored message"));
  EXPECT_FALSE(IsInternedPooled(stored));
  EXPECT_EQ(vm_.StringsEqual(stored, roots_.Keep(vm_.EncodeString("a stored message"))), true);
  EXPECT_EQ(vm_.StoreString("short"), vm_.EncodeString("short"));
}

// A read and a write of the same joined key find the one stored key; a
// text first looked up while no key has it is found once stored.
TEST_F(StringsTest, AJoinedKeyReadThenWrittenIsOneKey) {
  Handle map = roots_.Keep(vm_.NewMap(0, 0, 4));
  Value prefix = roots_.Keep(vm_.EncodeString("counted "));
  Value key = roots_.Keep(vm_.ConcatStrings(prefix, EncodeInt(3)));
  EXPECT_FALSE(vm_.MapGet(map, key).has_value());
  vm_.MapSet(map, key, EncodeInt(1));
  EXPECT_EQ(vm_.MapGet(map, key), EncodeInt(1));
  vm_.MapSet(map, key, EncodeInt(2));
  Value again = roots_.Keep(vm_.ConcatStrings(prefix, EncodeInt(3)));
  EXPECT_EQ(vm_.MapGet(map, again), EncodeInt(2));
  EXPECT_EQ(vm_.MapSize(map), 1);
  // After a reclamation the same words still find their key.
  vm_.ReclaimStrings();
  EXPECT_EQ(vm_.MapGet(map, key), EncodeInt(2));
  EXPECT_EQ(vm_.MapGet(map, vm_.EncodeString("counted 3")), EncodeInt(2));
}

TEST_F(StringsTest, ByteAccessAndNonStrings) {
  Value abc = vm_.EncodeString("abc");
  EXPECT_EQ(vm_.StringByteAt(abc, 0), EncodeShortString("a"));
  EXPECT_EQ(vm_.StringByteAt(abc, 3), std::nullopt);
  EXPECT_EQ(vm_.StringByteAt(abc, -1), std::nullopt);
  Value large = roots_.Keep(vm_.EncodeString(std::string(299, 'q') + "!"));
  EXPECT_EQ(vm_.StringByteAt(large, 299), EncodeShortString("!"));
  Value array = roots_.Keep(EncodeHandle(vm_.NewArray(0, 0)));
  for (Value v : {EncodeInt(1), kNullWord, array}) {
    EXPECT_EQ(vm_.DecodeString(v), "");
    EXPECT_EQ(vm_.StringLength(v), std::nullopt);
  }
  EXPECT_EQ(vm_.DecodeBytes(abc), std::nullopt);
}

TEST_F(StringsTest, JoiningAStringArray) {
  Handle empty = roots_.Keep(vm_.NewArray(0, 0));
  EXPECT_EQ(vm_.JoinStringArray(EncodeHandle(empty), vm_.EncodeString(",")), kEmptyString);
  Handle parts = roots_.Keep(vm_.NewArray(0, 0));
  for (const char* p : {"alpha", "beta", "gamma"}) vm_.ArrayPush(parts, vm_.EncodeString(p));
  auto joined = vm_.JoinStringArray(EncodeHandle(parts), vm_.EncodeString(", "));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(vm_.DecodeString(*joined), "alpha, beta, gamma");
  vm_.ArrayPush(parts, EncodeInt(1));
  EXPECT_EQ(vm_.JoinStringArray(EncodeHandle(parts), vm_.EncodeString(",")), std::nullopt);
  EXPECT_EQ(vm_.JoinStringArray(EncodeInt(3), vm_.EncodeString(",")), std::nullopt);
  EXPECT_EQ(vm_.JoinStringArray(EncodeHandle(empty), EncodeInt(0)), std::nullopt);
}

TEST_F(StringsTest, APooledWordPastTheAreaFaults) {
  Value forged = EncodePooled(Tag::kPooledString, 4000, 100);
  EXPECT_EQ(FaultMessage([&] { (void)vm_.DecodeString(forged); }), kInvalidMediumString);
  Value forged_bytes = EncodePooled(Tag::kPooledBytes, 0xFFFFFFF0u, 100);  // the end wraps in 32 bits
  EXPECT_EQ(FaultMessage([&] { (void)vm_.DecodeBytes(forged_bytes); }), kInvalidMediumBytes);
}

// The pool's areas count against a limit of their own: live strings past it
// are refused.
TEST(StringPoolLimitTest, ThePoolRefusesBytesBeyondItsLimit) {
  Vm vm(VmOptions{4096, 16, 1000});
  Roots roots(vm);
  EXPECT_EQ(vm.PoolByteLimit(), 1000);
  roots.Keep(vm.EncodeString(std::string(600, 'a')));
  (void)vm.EncodeString(std::string(200, 'b'));
  auto fault = CatchFault([&] { (void)vm.EncodeString(std::string(250, 'c')); });
  ASSERT_TRUE(fault.has_value());
  EXPECT_TRUE(fault->Text().starts_with("out of memory\nContext:")) << fault->Text();
  EXPECT_NE(fault->Text().find("  available: 200"), std::string::npos) << fault->Text();
  // Interned texts already present cost nothing.
  EXPECT_NO_THROW((void)vm.EncodeString(std::string(200, 'b')));
  EXPECT_EQ(vm.PoolBytes(), 800);
  // The default limit is the heap's own size in bytes.
  EXPECT_EQ(Vm(VmOptions{4096, 16, 0}).PoolByteLimit(), 4096 * 8);
  // Once no value holds the large string its bytes are reclaimed.
  roots.Clear();
  Value c = roots.Keep(vm.EncodeString(std::string(300, 'c')));
  EXPECT_EQ(vm.DecodeString(c), std::string(300, 'c'));
  EXPECT_EQ(vm.PoolBytes(), 200 + 300);
}

// A compaction moves the bytes of the large strings still reached to the
// front of the large area and drops the rest; handles, contents and the
// interned medium strings stay as they were.
TEST(StringPoolCompactionTest, LiveLargeStringsKeepTheirHandlesAndBytes) {
  Vm vm(VmOptions{1 << 16, 16, 40000});
  Roots roots(vm);
  Value interned = roots.Keep(vm.EncodeString("an interned text"));
  // A string built in place shares its prefix with the string it extends;
  // it stays whole when the shorter one is no longer reached.
  Value prefix = vm.EncodeString(std::string(400, 'p'));
  Value built = roots.Keep(vm.ConcatStrings(prefix, vm.EncodeString("-tail")));
  Value bytes = roots.Keep(vm.EncodeBytes(std::string(500, '\x01')));
  std::vector<std::pair<Value, std::string>> kept;
  for (int i = 0; i < 400; ++i) {
    std::string text(300 + i, char('a' + i % 26));
    Value v = vm.EncodeString(text);
    if (i % 10 == 0) kept.emplace_back(roots.Keep(v), text);
  }
  EXPECT_GT(vm.LargeCompactions(), 0);
  EXPECT_LE(vm.PoolHighWater(), 40000);
  for (const auto& [v, text] : kept) EXPECT_EQ(vm.DecodeString(v), text);
  EXPECT_EQ(vm.DecodeString(built), std::string(400, 'p') + "-tail");
  EXPECT_EQ(vm.DecodeBytes(bytes), std::string(500, '\x01'));
  EXPECT_EQ(vm.EncodeString("an interned text"), interned);
}

// A reclamation releases the medium strings no value reaches, in any
// container, and reuses their bytes; the ones reached keep their words, their
// bytes and, when interned, their identity.
TEST(StringPoolReclaimTest, ReachedMediumStringsStayAndTheRestAreReused) {
  Vm vm(VmOptions{1 << 14, 16, 0});
  Roots roots(vm);
  for (int i = 0; i < 100; ++i) (void)vm.EncodeString("garbage number " + std::to_string(i));
  Value interned = roots.Keep(vm.EncodeString("an interned text"));
  Value joined = roots.Keep(vm.ConcatStrings(vm.EncodeString("joined "), vm.EncodeString("text")));
  Value bytes = roots.Keep(vm.EncodeBytes("pooled bytes"));
  Handle array = roots.Keep(vm.NewArray(0, 0));
  vm.ArrayPush(array, vm.EncodeString("in an array"));
  Handle map = roots.Keep(vm.NewMap(0, 0, 16));
  vm.MapSet(map, vm.ConcatStrings(vm.EncodeString("a map "), vm.EncodeString("key")), vm.EncodeString("a map value"));
  const std::int64_t stored = vm.MediumStoredBytes();
  vm.ReclaimStrings();
  EXPECT_EQ(vm.StringReclaims(), 1);
  EXPECT_LT(vm.MediumStoredBytes(), stored - 1500);
  EXPECT_EQ(vm.DecodeString(interned), "an interned text");
  EXPECT_EQ(vm.EncodeString("an interned text"), interned);
  EXPECT_EQ(vm.DecodeString(joined), "joined text");
  EXPECT_EQ(vm.DecodeBytes(bytes), "pooled bytes");
  EXPECT_EQ(vm.DecodeString(vm.GetArrayElement(array, 0)), "in an array");
  auto found = vm.MapGet(map, vm.EncodeString("a map key"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(vm.DecodeString(*found), "a map value");
  // New strings take the released bytes: the area does not grow.
  const std::int64_t after = vm.MediumAreaSize();
  for (int i = 0; i < 50; ++i) roots.Keep(vm.EncodeString("reused number " + std::to_string(i)));
  EXPECT_EQ(vm.MediumAreaSize(), after);
  EXPECT_EQ(vm.DecodeString(joined), "joined text");
  EXPECT_EQ(vm.DecodeString(roots.values().back()), "reused number 49");
}

// A joined text becomes the interned word of its text when stored as a map
// key; once nothing holds it, a reclamation forgets it, and the same text
// encoded later gets bytes of its own that read back right.
TEST(StringPoolReclaimTest, AJoinedKeyIsForgottenWithItsBytes) {
  Vm vm(VmOptions{1 << 14, 16, 0});
  Roots roots(vm);
  {
    Value joined = vm.ConcatStrings(vm.EncodeString("dropped key "), EncodeInt(1));
    Handle map = vm.NewMap(0, 0, 4);
    Value keep[] = {EncodeHandle(map), joined};
    TemporaryRoot root = vm.AddTemporaryRoot(keep);
    vm.MapSet(map, joined, EncodeInt(1));
    // Stored as a key, the joined bytes are what the text interns to.
    EXPECT_EQ(PooledOffset(vm.EncodeString("dropped key 1")), PooledOffset(joined));
  }
  vm.ReclaimStrings();
  // The released bytes are taken by another text first.
  Value other = roots.Keep(vm.EncodeString("other text 11"));
  Value again = roots.Keep(vm.EncodeString("dropped key 1"));
  EXPECT_EQ(vm.DecodeString(other), "other text 11");
  EXPECT_EQ(vm.DecodeString(again), "dropped key 1");
  EXPECT_NE(PooledOffset(again), PooledOffset(other));
  Handle map = roots.Keep(vm.NewMap(0, 0, 4));
  vm.MapSet(map, again, EncodeInt(5));
  EXPECT_EQ(vm.MapGet(map, vm.ConcatStrings(vm.EncodeString("dropped key "), EncodeInt(1))), EncodeInt(5));
  EXPECT_FALSE(vm.MapGet(map, other).has_value());
}

}  // namespace
}  // namespace zarvo::internal::script::vm
