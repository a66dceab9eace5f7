/*
 * Runs one table of replies through the decoder and compares the payload bytes, or the failure,
 * with what each row expects. Binary rows are built by the library's own encoder, so its writer
 * and the decoder must agree; the JSON and malformed rows are spelled out by hand.
 */
#include "pkg/actor/appmanager/access/invoke.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/domain/gen/zarvoapp.h"
#include "zarvo/schema/describe.h"
#include "zarvo/transport/binary_codec.h"

namespace quillnest::appmanager::access {
namespace {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

// The reply record with `payload`, in the binary format: written by field
// name, or by field index under `class_id` when it is not 0.
std::string Binary(std::string_view payload, std::uint64_t class_id) {
  domain::ZarvoAppInvokeResp resp;
  resp.Payload = zs::Bytes(payload);
  zs::TypeDesc desc = zs::DescribeReflectType<domain::ZarvoAppInvokeResp>().value();
  desc.class_id = class_id;
  zarvo::base::Result<zt::View> view = zt::BinaryCodec().Encode(desc, {}, resp);
  EXPECT_TRUE(view) << view.error().Text();
  // After a failed encode the empty string would decode as an empty reply; the expectation above
  // has already failed the test by then.
  return view ? view->data : std::string();
}

TEST(DecodeZarvoAppInvokeRespTest, ReadsTheBinaryFormatAndJSON) {
  // The explicit length of 6 is needed: the bytes begin with a zero, at which a plain C string
  // would end.
  const std::string odd(
      "\x00\xff\x7f"
      "TBC",
      6);
  struct Case {
    std::string name;
    std::string raw;
    std::optional<std::string> payload;  // nullopt: the decode fails
  };
  // "cG9uZw==" is base64 for "pong". The other wire version is five bytes long, so it counts as
  // binary and must fail there.
  const Case cases[] = {
      {"empty reply", "", ""},
      {"binary by field name", Binary("pong", 0), "pong"},
      {"binary by field index under the record's id", Binary("pong", 2199), "pong"},
      {"binary with bytes that are no text", Binary(odd, 2199), odd},
      {"binary with an empty payload", Binary("", 0), ""},
      {"JSON", R"({"Payload":"cG9uZw=="})", "pong"},
      {"the magic alone is JSON", "TBC", std::nullopt},
      {"binary of another wire version", std::string("TBC\x02\x00", 5), std::nullopt},
      {"binary under another record's id", Binary("pong", 2198), std::nullopt},
  };
  for (const Case& c : cases) {
    zarvo::base::Result<zs::Bytes> got = DecodeZarvoAppInvokeResp(c.raw);
    if (!c.payload) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // Fatal, because the next line reads the value.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->str(), *c.payload) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::appmanager::access
