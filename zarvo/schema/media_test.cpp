#include "zarvo/schema/media.h"

#include <gtest/gtest.h>

#include "zarvo/schema/describe.h"

namespace zarvo::schema {
namespace {

struct Source {
  std::string src;
};
ZARVO_RECORD(Source, "domain", ZARVO_FIELD(src, "Src", R"(json:"src")"));

// Mime directly, Src through an embedded record.
struct Picture {
  std::string mime;
  Source source;
  Int width;
};
ZARVO_RECORD(Picture, "domain", ZARVO_FIELD(mime, "Mime", ""), ZARVO_EMBED(source, ""),
             ZARVO_FIELD(width, "Width", ""));

struct NotMedia {
  std::string mime;
  Int src;
};
ZARVO_RECORD(NotMedia, "domain", ZARVO_FIELD(mime, "Mime", ""), ZARVO_FIELD(src, "Src", ""));

std::string Status(const base::Status& st) { return st ? "ok" : st.error().Text(); }

TEST(MediaTest, DescribesAsMedia) {
  auto d = DescribeReflectType<Media>();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, "media");
  EXPECT_EQ(d->name, "media");
  EXPECT_EQ(d->type_id, 0u);
  EXPECT_TRUE(IsMediaStructType(TypeOf<Media>()));
  EXPECT_TRUE(IsMediaStructType(TypeOf<Picture>()));
  EXPECT_FALSE(IsMediaStructType(TypeOf<NotMedia>()));
  EXPECT_FALSE(IsMediaStructType(TypeOf<std::shared_ptr<Media>>()));
}

TEST(MediaTest, ValidationRules) {
  const std::string sixty(60, 'x');
  const std::pair<Media, std::string> cases[] = {
      {{"image/png", "data:image/png;base64,AAAA"}, "ok"},
      {{"image/png", "file:///tmp/a.png"}, "ok"},
      {{"image/png", "https://example.com/a.png"}, "ok"},
      {{"", "https://x"}, R"(media value is missing the "mime" field)"},
      {{"image", "https://x"}, R"(media mime "image" is not a valid type/subtype pair)"},
      {{"image/", "https://x"}, R"(media mime "image/" is not a valid type/subtype pair)"},
      {{"/png", "https://x"}, R"(media mime "/png" is not a valid type/subtype pair)"},
      {{"image/p ng", "https://x"}, R"(media mime "image/p ng" is not a valid type/subtype pair)"},
      {{"image/p\tng", "https://x"}, R"(media mime "image/p\tng" is not a valid type/subtype pair)"},
      {{"image/png", ""}, R"(media value is missing the "src" field)"},
      {{"image/png", "HTTPS://x"}, R"(media src must be a data:, file:, or https: reference, got "HTTPS://x")"},
      {{"image/png", "http:" + sixty.substr(0, 55)},
       R"(media src must be a data:, file:, or https: reference, got "http:)" + sixty.substr(0, 43) + R"(...")"},
  };
  for (const auto& [media, want] : cases) {
    EXPECT_EQ(Status(ValidateMediaValue(media)), want) << media.mime << " " << media.src;
  }
}

TEST(MediaTest, InlineLimit) {
  Media m{"image/png", "data:"};
  m.src.resize(static_cast<std::size_t>(kMediaInlineLimit), 'A');
  EXPECT_TRUE(ValidateMediaValue(m).has_value()) << "exactly at the limit is accepted";

  m.src += 'A';
  auto st = ValidateMediaValue(m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "inline media data: URL is 1048577 bytes, exceeding the 1048576 byte limit");
  const auto* detail = st.error().As<MediaInlineTooLargeError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->size, 1048577);
  EXPECT_EQ(detail->limit, 1048576);
}

TEST(MediaTest, ValueShapes) {
  using Obj = std::map<std::string, Any>;
  const Media good{"text/plain", "https://x"};
  const std::shared_ptr<Media> null_shared;
  const std::shared_ptr<std::shared_ptr<Media>> shared_shared = std::make_shared<std::shared_ptr<Media>>();

  EXPECT_EQ(Status(ValidateMediaValue(std::make_shared<Media>(good))), "ok");
  EXPECT_EQ(Status(ValidateMediaValue(null_shared)), "media value is nil");
  EXPECT_EQ(Status(ValidateMediaValue(shared_shared)), "media value is nil");
  EXPECT_EQ(Status(ValidateMediaValue(TypeOf<Media>(), &good)), "ok");
  EXPECT_EQ(Status(ValidateMediaValue(Picture{"image/png", {"file:/a"}, 3})), "ok");
  EXPECT_EQ(Status(ValidateMediaValue(Picture{"image/png", {"ftp:/a"}, 3})),
            R"(media src must be a data:, file:, or https: reference, got "ftp:/a")");

  EXPECT_EQ(Status(ValidateMediaValue(Obj{{"mime", "text/plain"}, {"src", "https://x"}})), "ok");
  EXPECT_EQ(Status(ValidateMediaValue(std::map<std::string, std::string>{{"mime", "a/b"}, {"src", "file:x"}})), "ok");
  EXPECT_EQ(Status(ValidateMediaValue(Any(Obj{{"mime", "text/plain"}, {"src", "https://x"}}))), "ok");
  const std::string carry = R"(media value must carry "mime" and "src" string fields)";
  EXPECT_EQ(Status(ValidateMediaValue(Obj{{"mime", "text/plain"}, {"src", 5.0}})), carry);
  EXPECT_EQ(Status(ValidateMediaValue(Obj{{"mime", "text/plain"}, {"src", nullptr}})), carry);
  EXPECT_EQ(Status(ValidateMediaValue(Obj{{"mime", "text/plain"}})), carry);

  const std::string_view want_shape = "media value must be a {mime, src} map or schema.Media, got ";
  EXPECT_EQ(Status(ValidateMediaValue(std::int32_t{1})), std::string(want_shape) + "int32");
  EXPECT_EQ(Status(ValidateMediaValue(NotMedia{})), std::string(want_shape) + "domain.NotMedia");
  EXPECT_EQ(Status(ValidateMediaValue(std::map<Int, std::string>{})), std::string(want_shape) + "map[int]string");
  EXPECT_EQ(Status(ValidateMediaValue(Any())), std::string(want_shape) + "<nil>");
}

}  // namespace
}  // namespace zarvo::schema
