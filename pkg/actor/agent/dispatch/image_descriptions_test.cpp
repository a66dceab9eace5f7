// Tests of the image-description helpers.
#include "pkg/actor/agent/dispatch/image_descriptions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::agent::dispatch {

// A reply of another shape that has the same members.
struct ForeignRecognizeReply {
  // Checks the image helpers that need no actor: the failure note, the decoding of replies and the
  // search for images. This record stands in for a reply of a foreign type, which makes the
  // decoder take its JSON path instead of the direct one. RecognizeImageBlock is not exercised
  // here, as it needs a planner.
  std::string Text;
  std::string Model;
};
// The JSON names are what link this record to the aggregator's one; the types are otherwise
// unrelated.
ZARVO_RECORD(ForeignRecognizeReply, "agenttest", ZARVO_FIELD(Text, "Text", R"(json:"Text")"),
             ZARVO_FIELD(Model, "Model", R"(json:"Model")"));

namespace {

TEST(ImageDescriptionsTest, FailureNoteCutsLongErrorsAtTwoHundredBytes) {
  EXPECT_EQ(RecognitionFailureNote("boom"), "[image recognition failed: boom]");
  // 200 and 201 bytes are the two sides of the limit: the first gets no dots, the second does.
  EXPECT_EQ(RecognitionFailureNote(std::string(200, 'e')), "[image recognition failed: " + std::string(200, 'e') + "]");
  EXPECT_EQ(RecognitionFailureNote(std::string(201, 'e')),
            "[image recognition failed: " + std::string(200, 'e') + "...]");
}

TEST(ImageDescriptionsTest, DecodeTakesTheRecordOrReadsItThroughJSON) {
  domain::AIAggregatorImageRecognizeResp resp;
  resp.Text = "a cat";
  resp.Model = "v";
  EXPECT_EQ(DecodeImageRecognize(zarvo::schema::Any(resp))->Text, "a cat");
  // Another record with the same members decodes through its JSON form.
  ForeignRecognizeReply other{"described", "m"};
  const auto through_json = DecodeImageRecognize(zarvo::schema::Any(other));
  ASSERT_TRUE(through_json) << through_json.error().Text();
  EXPECT_EQ(through_json->Text, "described");
  // A string becomes a JSON string, which cannot be read into a record, so the error must carry
  // the decoder's prefix.
  const auto bad = DecodeImageRecognize(zarvo::schema::Any(std::string("not an object")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode image recognize result: ")) << bad.error().Text();
}

TEST(ImageDescriptionsTest, UserImagesWithAnAddressInHistoryOrder) {
  const auto block = [](std::string type, std::string url, bool recognized) {
    domain::ContentBlock b;
    b.Type = std::move(type);
    b.ImageURL = std::move(url);
    b.Recognized = recognized;
    return b;
  };
  // Of six blocks three qualify: the text block, the image without a URL and the assistant's image
  // drop out, leaving positions (0,0), (2,0) and (2,1).
  std::vector<domain::ChatMessage> history(3);
  history[0].Role = "user";
  history[0].Content = {block("image", "a", false), block("text", "", false), block("image", "", false)};
  history[1].Role = "assistant";
  history[1].Content = {block("image", "x", false)};
  history[2].Role = "user";
  history[2].Content = {block("image", "b", true), block("image", "c", false)};
  const std::vector<PendingImage> all = UserImages(history, false);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].block, 0u);
  EXPECT_EQ(all[1].message, 2u);
  // The recognised block at (2,0) now drops out too, so the second entry is (2,1).
  const std::vector<PendingImage> open = UserImages(history, true);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].message, 2u);
  EXPECT_EQ(open[1].block, 1u);
}

}  // namespace
}  // namespace quillnest::agent::dispatch
