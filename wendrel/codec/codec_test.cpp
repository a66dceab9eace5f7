/*
 * Checks the multi, JSON and binary codecs against one shared schema set. The fixture registers a
 * record under id 130, imports a second set that holds id 140, and builds the three codecs over
 * the first set before a test body runs. Tests mostly encode with one codec and hand the bytes to
 * the same or another one, so that a body's real format and the encoding named beside it can be
 * made to disagree. Which outcome wins shows the order of the rules: an id that is untyped or
 * unknown is settled before an encoding mismatch is reported.
 */
#include "wendrel/codec/codec.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/message/frame.h"
#include "wendrel/schema/builtin.h"
#include "wendrel/schema/set.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/codec.h"

namespace wendrel::codec {
namespace {

namespace zs = zarvo::schema;
using message::Encoding;
using zarvo::transport::AnyMap;

struct Item {
  std::string name;
  std::int32_t qty = 0;
};
// Ref and Into accept only describable types, so Item needs this description. The lower-case JSON
// names are the keys seen in a decoded map, as in `m->at("name")`.
ZARVO_RECORD(Item, "codectest", ZARVO_FIELD(name, "Name", R"(json:"name")"), ZARVO_FIELD(qty, "Qty", R"(json:"qty")"));

constexpr schema::SchemaID kItemID = 130;
// Registered only in the imported set. The codecs treat it like an id that nothing describes, so
// an import does not widen lookup by id.
constexpr schema::SchemaID kImportedID = 140;
constexpr schema::SchemaID kUnknownID = 500;
constexpr schema::SchemaID kFirstUnregistered = 129;
// A value with no matching encoding, used to reach the fallback paths. It prints as "7" in
// mismatch errors.
constexpr auto kOtherEncoding = static_cast<Encoding>(7);

zs::TypeDesc ItemDesc() {
  zs::TypeDesc d = schema::StructRef("Item");
  // Carries the same id that SetUp registers, so encoding by description and decoding by id refer
  // to one schema.
  d.class_id = kItemID;
  return d;
}

zs::TypeDesc StringDesc() { return *schema::BuiltinDesc(schema::kIDString); }

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = schema::New("shop");
    ASSERT_TRUE(set);
    ASSERT_TRUE((*set)->Register(kItemID, "Item", ItemDesc(), {}));
    auto other = schema::New("other");
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Register(kImportedID, "Far", schema::StructRef("Far"), {}));
    ASSERT_TRUE((*set)->Import(other->get()));
    set_ = *set;
    multi_ = NewMulti(set_);
    json_ = NewJSON(set_);
    binary_ = NewBinary(set_);
  }

  // Unwraps an encode result. A failure is recorded but not fatal, and the empty string returned
  // lets the test run on, so later checks may fail as a consequence.
  std::string Must(zarvo::base::Result<std::string> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : std::string();
  }

  // Kept beside the codecs that resolve through it, so that a test can register more schemas while
  // they are in use.
  std::shared_ptr<schema::Set> set_;
  std::shared_ptr<EncodingAwareCodec> multi_, json_, binary_;
};

TEST_F(CodecTest, Encodings) {
  EXPECT_EQ(multi_->Encoding(), Encoding::kJSON);
  EXPECT_EQ(json_->Encoding(), Encoding::kJSON);
  EXPECT_EQ(binary_->Encoding(), Encoding::kBinary);
}

TEST_F(CodecTest, ByteStringsAreSentAsTheyStand) {
  // The explicit length 11 is needed because the text starts with a NUL byte; without it the
  // string would end up empty.
  const zs::Bytes body(std::string("\x00\x01 not json", 11));
  const std::vector<std::uint8_t> list = {'T', 'B', 'C'};
  for (const auto& c : {multi_, json_, binary_}) {
    // The description asks for an Item, yet the bytes pass through, so the schema is not enforced
    // for byte strings.
    EXPECT_EQ(c->Encode(ItemDesc(), Ref(body)), body.str());
    // Ref unwraps the Any to the Bytes it holds. It stores only an address, so the temporary must
    // live until Encode returns, which it does within this one expression.
    EXPECT_EQ(c->Encode(StringDesc(), Ref(zs::Any(body))), body.str());
    EXPECT_EQ(c->Encode(StringDesc(), Ref(list)), "TBC");
  }
  EXPECT_EQ(multi_->EncodeAs(ItemDesc(), Ref(body), Encoding::kBinary), body.str());
}

TEST_F(CodecTest, EncodeAs) {
  const Item item{"pen", 2};
  const std::string as_json = Must(multi_->Encode(ItemDesc(), Ref(item)));
  EXPECT_FALSE(IsTBCData(as_json));
  EXPECT_EQ(multi_->EncodeAs(ItemDesc(), Ref(item), Encoding::kJSON), as_json);
  // The multi codec falls back to JSON for anything but binary, whereas the single codecs below
  // refuse a foreign encoding.
  EXPECT_EQ(multi_->EncodeAs(ItemDesc(), Ref(item), Encoding::kNone), as_json);
  EXPECT_EQ(multi_->EncodeAs(ItemDesc(), Ref(item), kOtherEncoding), as_json);
  const std::string as_binary = Must(multi_->EncodeAs(ItemDesc(), Ref(item), Encoding::kBinary));
  EXPECT_TRUE(IsTBCData(as_binary));
  EXPECT_EQ(binary_->EncodeAs(ItemDesc(), Ref(item), Encoding::kBinary), as_binary);
  EXPECT_EQ(json_->EncodeAs(ItemDesc(), Ref(item), Encoding::kJSON), as_json);

  auto mismatch = json_->EncodeAs(ItemDesc(), Ref(item), Encoding::kBinary);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "wendrel/codec: EncodeAs encoding mismatch have json want binary");
  mismatch = binary_->EncodeAs(ItemDesc(), Ref(item), Encoding::kNone);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "wendrel/codec: EncodeAs encoding mismatch have binary want none");
}

TEST_F(CodecTest, BackendErrorsPassThrough) {
  // An empty ValueRef has a null type and so stands for nil, which a record schema cannot encode.
  // The error keeps both its text and its concrete type on the way through the runtime codec.
  auto r = multi_->Encode(ItemDesc(), ValueRef{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot encode nil value for schema \"Item\"");
  EXPECT_NE(r.error().As<zarvo::transport::EncodeError>(), nullptr);
}

TEST_F(CodecTest, IsTBCData) {
  EXPECT_FALSE(IsTBCData(""));
  EXPECT_FALSE(IsTBCData("TBC"));
  EXPECT_TRUE(IsTBCData("TBC\x03"));
  EXPECT_FALSE(IsTBCData("TBD\x03"));
  // The magic counts only at the very start; here it sits at offset 2.
  EXPECT_FALSE(IsTBCData("{\"TBC\":1}"));
}

TEST_F(CodecTest, DecodeSniffsTheBytes) {
  const std::string tbc = Must(binary_->Encode(StringDesc(), Ref(std::string("hi"))));
  auto v = multi_->Decode(StringDesc(), tbc);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE(v->Is<std::string>());
  EXPECT_EQ(*v->Get<std::string>(), "hi");

  v = multi_->Decode(StringDesc(), "\"hi\"");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v->Get<std::string>(), "hi");

  // Three bytes are too short to be binary: the JSON backend reads them.
  auto short_body = multi_->Decode(StringDesc(), "TBC");
  ASSERT_FALSE(short_body);
  // The truncated-header error belongs to the binary side, so its absence shows that the three
  // bytes went to JSON. The binary codec, which does not sniff, reports it for the same input.
  EXPECT_FALSE(short_body.error().Is(zarvo::transport::kErrTruncatedHeader));
  EXPECT_TRUE(binary_->Decode(StringDesc(), "TBC").error().Is(zarvo::transport::kErrTruncatedHeader));
}

TEST_F(CodecTest, DecodeByIDRoutes) {
  const Item item{"pen", 2};
  const std::string json_item = Must(json_->Encode(ItemDesc(), Ref(item)));
  const std::string tbc_string = Must(binary_->Encode(StringDesc(), Ref(std::string("hi"))));

  // Untyped payloads and ids nothing describes give the body itself.
  struct RawCase {
    const char* label;
    std::shared_ptr<EncodingAwareCodec> codec;
    schema::SchemaID id;
    Encoding encoding;
  };
  const RawCase raw_cases[] = {
      {"none", multi_, kItemID, Encoding::kNone},
      {"any", multi_, schema::kIDAny, Encoding::kJSON},
      {"unknown id", multi_, kUnknownID, Encoding::kJSON},
      {"imported id", multi_, kImportedID, Encoding::kJSON},
      {"unassigned builtin", multi_, 3, Encoding::kBinary},
      {"unknown id, other encoding", multi_, kUnknownID, kOtherEncoding},
      {"wrapper, unknown id, foreign encoding", json_, kUnknownID, Encoding::kBinary},
      {"wrapper, none", binary_, schema::kIDString, Encoding::kNone},
  };
  // The body is the same JSON text in each case, even where the encoding says binary, since it is
  // returned without being parsed. The json_ case with an unknown id also shows that the id is
  // looked up before the encoding is compared.
  for (const RawCase& c : raw_cases) {
    auto v = c.codec->DecodeByID(c.id, c.encoding, json_item);
    ASSERT_TRUE(v) << c.label << ": " << v.error().Text();
    ASSERT_TRUE(v->Is<zs::Bytes>()) << c.label;
    EXPECT_EQ(v->Get<zs::Bytes>()->str(), json_item) << c.label;
  }

  auto s = multi_->DecodeByID(schema::kIDString, Encoding::kBinary, tbc_string);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s->Get<std::string>(), "hi");
  // An encoding value the runtime does not know: the bytes choose the side.
  s = multi_->DecodeByID(schema::kIDString, kOtherEncoding, tbc_string);
  ASSERT_FALSE(s);
  // Sniffing picks the binary side from the magic, but that side still compares the encoding it
  // was given, 7, with its own.
  EXPECT_EQ(s.error().Text(), "wendrel/codec: encoding mismatch have binary want 7");

  auto rec = multi_->DecodeByID(kItemID, Encoding::kJSON, json_item);
  ASSERT_TRUE(rec) << rec.error().Text();
  const auto* m = rec->Get<AnyMap>();
  ASSERT_NE(m, nullptr) << rec->TypeName();
  EXPECT_EQ(*m->at("name").Get<std::string>(), "pen");

  // Unlike the unknown id above, this id resolves, so the codec goes on to the encoding check and
  // fails there.
  auto mismatch = json_->DecodeByID(schema::kIDString, Encoding::kBinary, tbc_string);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "wendrel/codec: encoding mismatch have json want binary");
}

TEST_F(CodecTest, DecodeByIDIntoNativeTargets) {
  const Item item{"pen", 2};
  for (Encoding e : {Encoding::kJSON, Encoding::kBinary}) {
    const std::string body = Must(multi_->EncodeAs(ItemDesc(), Ref(item), e));
    Item out;
    ASSERT_TRUE(multi_->DecodeByIDInto(kItemID, e, body, Into(out))) << message::String(e);
    EXPECT_EQ(out.name, "pen");
    EXPECT_EQ(out.qty, 2);
    // The bytes decide for an encoding the runtime does not know, and the
    // chosen side then refuses it.
    auto st = multi_->DecodeByIDInto(kItemID, kOtherEncoding, body, Into(out));
    ASSERT_FALSE(st);
    // The body was written in `e`, so sniffing finds that same side: for a binary body the text
    // reads "have binary want 7".
    EXPECT_EQ(st.error().Text(), fmt::format("wendrel/codec: encoding mismatch have {} want 7", message::String(e)));
  }

  std::int32_t n = 0;
  const std::string tbc_long = Must(binary_->Encode(*schema::BuiltinDesc(schema::kIDLong), Ref(std::int64_t{42})));
  // The schema says long but the target is 32 bits wide; the decoder converts to the target's
  // type, and 42 fits.
  ASSERT_TRUE(binary_->DecodeByIDInto(schema::kIDLong, Encoding::kBinary, tbc_long, Into(n)));
  EXPECT_EQ(n, 42);
}

TEST_F(CodecTest, DecodeByIDIntoFailures) {
  Item out;
  for (Encoding e : {Encoding::kNone, Encoding::kJSON, Encoding::kBinary, kOtherEncoding}) {
    for (const auto& c : {multi_, json_, binary_}) {
      // Schema id 1 is refused ahead of the encoding check: json_ given a binary encoding reports
      // an untyped payload here, not a mismatch.
      auto st = c->DecodeByIDInto(schema::kIDAny, e, "{}", Into(out));
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrUntypedPayload));
      EXPECT_EQ(st.error().Text(), "wendrel/codec: DecodeByIDInto not applicable for untyped payload");
    }
  }
  EXPECT_TRUE(multi_->DecodeByIDInto(kItemID, Encoding::kNone, "{}", Into(out)).error().Is(kErrUntypedPayload));

  // DecodeByID hands back raw bytes for these ids, but a typed target cannot take them, so here
  // they are errors.
  for (schema::SchemaID id : {kUnknownID, kImportedID}) {
    auto st = multi_->DecodeByIDInto(id, Encoding::kJSON, "{}", Into(out));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), fmt::format("wendrel/codec: unknown schema ID {} for DecodeByIDInto", id));
  }

  auto st = json_->DecodeByIDInto(kItemID, Encoding::kBinary, "{}", Into(out));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "wendrel/codec: encoding mismatch have json want binary");
}

TEST_F(CodecTest, WithoutResolverOnlyBuiltinsResolve) {
  auto codec = NewMulti(nullptr);
  // Id 130 is known only through the set, so without a resolver the body comes back as bytes
  // instead of a map.
  auto v = codec->DecodeByID(kItemID, Encoding::kJSON, "{}");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Is<zs::Bytes>());
  auto s = codec->DecodeByID(schema::kIDString, Encoding::kJSON, "\"x\"");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s->Get<std::string>(), "x");
}

// One codec serves every thread while the set it resolves through grows.
TEST_F(CodecTest, SharedAcrossThreads) {
  const std::string body = Must(multi_->EncodeAs(ItemDesc(), Ref(Item{"pen", 2}), Encoding::kBinary));
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      const std::string name = "T" + std::to_string(i);
      EXPECT_TRUE(set_->RegisterAuto(name, schema::StructRef(name)));
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        Item out;
        EXPECT_TRUE(multi_->DecodeByIDInto(kItemID, Encoding::kBinary, body, Into(out)));
        EXPECT_EQ(out.name, "pen");
        // Covers ids 129 to 228 while the first thread registers new ones. An id may or may not be
        // described yet at the moment of the call, and "{}" must be accepted in both cases. Id
        // 130, at i = 1, is Item from the start.
        EXPECT_TRUE(multi_->DecodeByID(kFirstUnregistered + i, Encoding::kJSON, "{}"));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace wendrel::codec
