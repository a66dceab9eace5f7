/*
 * Checks the capture helpers directly on small hand-built documents, without an actor. Node and
 * Doc build the trees, and Count finds how many rows were drawn by looking for a fill colour that
 * only row boxes use. Expected coordinates are written out as numbers, so a change to the row
 * layout has to be made here too.
 */
#include "pkg/actor/puppeteditor/view/capture.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::puppeteditor::view {
namespace {

domain::PuppetNode Node(std::string name, std::string kind, bool enabled = true) {
  domain::PuppetNode n;
  // Read before the move below empties `name`.
  n.Guid = "node_" + name;
  n.Name = std::move(name);
  n.Kind = std::move(kind);
  n.Enabled = enabled;
  return n;
}

// A root group with `children` parts under it.
domain::PuppetDocument Doc(int children) {
  domain::PuppetDocument doc;
  doc.Name = "Untitled";
  doc.Root = Node("Root", "group");
  // The root is a node too, so Doc(29) renders as 30 rows.
  for (int i = 0; i < children; ++i) doc.Root.Children.push_back(Node("n" + std::to_string(i), "part"));
  return doc;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Steps on by one character, so overlapping matches would count separately.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PuppetCapture, SidesAreRepairedNeverRefused) {
  // A positive 10 is raised to 64 and does not take the fallback, which is only for zero and
  // below.
  const struct {
    std::int32_t requested, fallback, want;
  } cases[] = {{0, 800, 800}, {-5, 600, 600}, {10, 800, 64}, {10000, 800, 4096}, {300, 800, 300}};
  for (const auto& c : cases) EXPECT_EQ(CaptureSide(c.requested, c.fallback), c.want) << c.requested;
}

TEST(PuppetCapture, OnlySvgIsServed) {
  EXPECT_TRUE(CheckCaptureFormat(""));
  EXPECT_TRUE(CheckCaptureFormat("svg"));
  // "SVG" is refused like a raster format because the comparison heeds case.
  for (const char* raster : {"SVG", "png", "jpeg"}) {
    auto st = CheckCaptureFormat(raster);
    ASSERT_FALSE(st) << raster;
    EXPECT_TRUE(st.error().Text().starts_with(std::string("puppet.viewport.capture: raster format \"") + raster +
                                              "\" unavailable"));
  }
}

TEST(PuppetCapture, RowsThatDoNotFitAreCounted) {
  // 30 nodes at height 600: 26 rows, 4 hidden, the line at the next row.
  auto svg = RenderDocumentReprojection(1, 800, 600, Doc(29));
  EXPECT_EQ(Count(svg, "fill=\"#1d232b\""), 26);
  EXPECT_NE(svg.find("<text x=\"12\" y=\"582\" fill=\"#8a94a0\" font-size=\"12\">+4 more nodes</text>"),
            std::string::npos);
  // Height 64 draws no row at all.
  svg = RenderDocumentReprojection(1, 800, 64, Doc(1));
  // (64 - 72) / 20 truncates to 0, so both nodes are hidden and the count moves up to the first
  // row's y of 62.
  EXPECT_EQ(Count(svg, "fill=\"#1d232b\""), 0);
  EXPECT_NE(svg.find("y=\"62\" fill=\"#8a94a0\" font-size=\"12\">+2 more nodes"), std::string::npos);
  EXPECT_TRUE(
      svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"64\" viewBox=\"0 0 800 64\" "
                      "font-family=\"monospace\">"));
  EXPECT_TRUE(svg.ends_with("</svg>"));
}

TEST(PuppetCapture, RowsCarryEscapedNamesAndTags) {
  auto doc = Doc(0);
  doc.Name = "a<b";
  // As the second node, one level deep, Arm gets baseline 62 + 20 = 82 with its box 12 above at
  // 70, and x0 = 14 puts the box at 26 and the text at 32. It sets all three tags, which fixes
  // their order.
  auto arm = Node("Arm", "part", false);
  arm.TextureAssetID = "asset_1";
  arm.Mesh = domain::PuppetMesh{};
  doc.Root.Children.push_back(arm);
  doc.Root.Children.push_back(Node("x<&y", "part"));
  doc.Revision = 3;
  auto svg = RenderDocumentReprojection(4, 800, 600, doc);
  EXPECT_NE(svg.find(">a&lt;b &#8212; revision 3 &#8212; 4 revisions</text>"), std::string::npos);
  EXPECT_NE(
      svg.find(
          "<rect x=\"26\" y=\"70\" width=\"730\" height=\"16\" fill=\"#1d232b\" rx=\"3\"/>"
          "<text x=\"32\" y=\"82\" fill=\"#c8d0da\" font-size=\"12\">z=0 Arm [part] [tex] [mesh] [disabled]</text>"),
      std::string::npos);
  EXPECT_NE(svg.find("z=0 x&lt;&amp;y [part]</text>"), std::string::npos);
  EXPECT_EQ(XmlEscape("\"'&<>"), "&quot;&apos;&amp;&lt;&gt;");
  // Six bytes encode to eight characters without padding; the final + belongs to the standard
  // alphabet, where the URL variant has -.
  EXPECT_TRUE(CaptureDataUri("<svg/>").starts_with("data:image/svg+xml;base64,PHN2Zy8+"));
}

}  // namespace
}  // namespace quillnest::puppeteditor::view
