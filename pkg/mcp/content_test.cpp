/*
 * Feeds JSON text to the public content functions and compares the results with expected records
 * and strings. The block cases run from one table, field by field, and cover the known kinds, an
 * unknown one and input that gives nothing. The summary and schema tests check the exact output
 * text, so a change in separators, spacing or key order shows up here.
 */
#include "pkg/mcp/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::mcp {
namespace {

// The four fields of a record that the loop compares; a case leaves the ones that must stay empty
// as "".
struct Want {
  std::string type, text, data, mime;
};

// The wanted texts are complete, so these cases also fix the wording and punctuation of the
// bracketed lines. The image in the first case arrives as "aGVsbG8" without padding and has to
// come back as "aGVsbG8=".
TEST(ContentToDomainTest, EachBlockKind) {
  struct Case {
    std::string label;
    std::string blocks;
    std::vector<Want> want;
  };
  // "aGVsbG8=" is "hello" (5 bytes); "AAECAwQFBgcICQ==" is 10 bytes.
  const std::vector<Case> cases = {
      {"text, image and audio",
       R"([{"type":"text","text":"hi"},{"type":"image","data":"aGVsbG8","mimeType":"image/png"},)"
       R"({"type":"audio","data":"aGVsbG8=","mimeType":"audio/wav"}])",
       {{"text", "hi", "", ""},
        {"image", "", "aGVsbG8=", "image/png"},
        {"text", "[audio content block: type=audio/wav, 5 bytes]", "", ""}}},
      {"resource with a binary payload gives its type and size",
       R"([{"type":"resource","resource":{"uri":"file:///a","mimeType":"application/octet-stream","blob":"AAECAwQFBgcICQ=="}}])",
       {{"resource", "[resource: uri=file:///a, type=application/octet-stream, 10 bytes]", "",
         "application/octet-stream"}}},
      {"resource with text keeps the text whole",
       R"([{"type":"resource","resource":{"uri":"file:///b","mimeType":"text/markdown","text":"# T\nh\u00e9llo\n"}}])",
       {{"resource", "[resource: uri=file:///b, type=text/markdown]\n# T\nh\u00e9llo\n", "", "text/markdown"}}},
      {"resource with neither",
       R"([{"type":"resource","resource":{"uri":"u"}}])",
       {{"resource", "[resource: uri=u]", "", ""}}},
      {"resource block without resource", R"([{"type":"resource"}])", {{"resource", "[resource: uri=<nil>]", "", ""}}},
      {"resource link keeps its name, URI and type",
       R"([{"type":"resource_link","uri":"file:///c.txt","name":"c.txt","mimeType":"text/plain","size":12,)"
       R"("description":"The notes"}])",
       {{"resource_link", "[resource link: name=c.txt, uri=file:///c.txt, type=text/plain, 12 bytes]\nThe notes", "",
         "text/plain"}}},
      {"resource link named by its title",
       R"([{"type":"resource_link","uri":"u","name":"n","title":"Nice"}])",
       {{"resource_link", "[resource link: name=Nice, uri=u]", "", ""}}},
      {"an unknown kind keeps its protocol JSON",
       R"([{"type":"widget","x":1}])",
       {{"other", R"({"type":"widget","x":1})", "", ""}}},
      {"blocks without a body are skipped",
       R"([null,{"type":"text"},{"type":"image"},{"type":"text","text":""}])",
       {{"text", "", "", ""}}},
      {"empty result", "[]", {}},
      {"not an array", R"({"type":"text","text":"x"})", {}},
  };
  for (const Case& c : cases) {
    std::vector<domain::McpToolContent> got = ContentToDomain(c.blocks);
    // Stops before the loop below could index past the end of `want`. The size also proves that
    // blocks were skipped: the case of four blocks without a body expects one entry, from the text
    // block whose text is present but empty.
    ASSERT_EQ(got.size(), c.want.size()) << c.label;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Type, c.want[i].type) << c.label << " #" << i;
      EXPECT_EQ(got[i].Text, c.want[i].text) << c.label << " #" << i;
      // Empty for all but images: audio and binary resources must leave only their size in the
      // text, not their bytes.
      EXPECT_EQ(got[i].Data, c.want[i].data) << c.label << " #" << i;
      EXPECT_EQ(got[i].MimeType, c.want[i].mime) << c.label << " #" << i;
    }
  }
}

TEST(SummarizeContentTest, JoinsTextBlocksOnly) {
  // The image and the empty text lie between "a" and "b", and neither may leave a second newline
  // behind.
  EXPECT_EQ(SummarizeContent(R"([{"type":"text","text":"a"},{"type":"image","data":"aGk="},{"type":"text","text":""},)"
                             R"({"type":"text","text":"b"}])"),
            "a\nb");
  // An error whose only block is an image has no text to report.
  EXPECT_EQ(SummarizeContent(R"([{"type":"image","data":"aGk=","mimeType":"image/png"}])"), "");
}

TEST(SchemaToJSONTest, CompactWithSortedKeys) {
  // The input has spaces and puts "type" before "properties" and "z" before "a", so both the outer
  // and the nested object have to be sorted. The "required" array is left in its own order.
  EXPECT_EQ(
      SchemaToJSON(
          R"({ "type": "object", "properties": {"z": {"type":"string"}, "a": {"type": "number"}}, "required": ["z"] })"),
      R"({"properties":{"a":{"type":"number"},"z":{"type":"string"}},"required":["z"],"type":"object"})");
  // Covers both ways to nullopt: valid JSON that is an array, a string or a number, and text that
  // does not parse at all.
  for (const char* none : {"[1]", R"("s")", "3", "not json"}) EXPECT_EQ(SchemaToJSON(none), std::nullopt) << none;
}

}  // namespace
}  // namespace quillnest::mcp
