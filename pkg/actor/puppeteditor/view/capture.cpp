/*
 * Turns a puppet document into an SVG listing of its nodes and wraps it as a data URI. The format
 * check and the side repair are separate steps that a caller runs first, as the renderer takes its
 * width and height as given. Rendering flattens the tree into rows, draws those that fit and
 * counts the rest in a last line.
 */
#include "pkg/actor/puppeteditor/view/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "zarvo/base/text.h"

namespace quillnest::puppeteditor::view {
namespace {

struct Row {
  // Points into the document being rendered, so a Row must not outlive it.
  const domain::PuppetNode* node;
  std::int64_t depth;
};

// Lists a parent before its children, siblings in order. Nodes that will not fit are collected
// too, since the count of hidden ones needs them.
void Collect(const domain::PuppetNode& node, std::int64_t depth, std::vector<Row>& out) {
  out.push_back({&node, depth});
  for (const auto& child : node.Children) Collect(child, depth + 1, out);
}

}  // namespace

zarvo::base::Status CheckCaptureFormat(std::string_view format) {
  if (format.empty() || format == "svg") return {};
  return std::unexpected(zarvo::base::Error(fmt::format(
      "puppet.viewport.capture: raster format {} unavailable: the canvas lives in the frontend and no fabricated "
      "screenshot is served; use format \"svg\" for the document reprojection",
      zarvo::base::Quote(format))));
}

std::int32_t CaptureSide(std::int32_t requested, std::int32_t fallback) {
  // The fallback passes through the clamp as well, so it cannot bring in a side outside the range.
  const std::int32_t side = requested <= 0 ? fallback : requested;
  return std::clamp<std::int32_t>(side, 64, 4096);
}

// Works character by character so that the & of an entity just written is not escaped again: "<"
// gives "&lt;", never "&amp;lt;".
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderDocumentReprojection(std::size_t revision_count, std::int32_t width, std::int32_t height,
                                       const domain::PuppetDocument& doc) {
  std::vector<Row> nodes;
  Collect(doc.Root, 0, nodes);
  // Height 600 gives (600 - 72) / 20 = 26 rows. The max keeps a small height from going negative,
  // which the cast to size_t below would turn into a huge count.
  const std::int64_t rows = std::max<std::int64_t>(0, (static_cast<std::int64_t>(height) - 72) / 20);
  const std::size_t drawn = std::min<std::size_t>(nodes.size(), static_cast<std::size_t>(rows));
  const std::size_t hidden = nodes.size() - drawn;

  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"monospace\">",
      width, height);
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#14181d\"/>";
  out +=
      "<text x=\"12\" y=\"22\" fill=\"#e8e8e8\" font-size=\"13\">document reprojection (not a canvas "
      "screenshot)</text>";
  out += fmt::format(
      "<text x=\"12\" y=\"42\" fill=\"#9aa4b0\" font-size=\"12\">{} &#8212; revision {} &#8212; {} revisions</text>",
      XmlEscape(doc.Name), doc.Revision, revision_count);
  for (std::size_t i = 0; i < drawn; ++i) {
    const domain::PuppetNode& n = *nodes[i].node;
    const std::int64_t y = 62 + 20 * static_cast<std::int64_t>(i);
    // Each level indents by 14 and narrows the box as much, so the right edges line up: at width
    // 800 and depth 1 the box starts at 26, is 730 wide and ends at 756.
    const std::int64_t x0 = 14 * nodes[i].depth;
    std::string tags;
    if (!n.TextureAssetID.empty()) tags += " [tex]";
    if (n.Mesh) tags += " [mesh]";
    if (!n.Enabled) tags += " [disabled]";
    out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"16\" fill=\"#1d232b\" rx=\"3\"/>", x0 + 12,
                       y - 12, static_cast<std::int64_t>(width) - x0 - 56);
    out += fmt::format("<text x=\"{}\" y=\"{}\" fill=\"#c8d0da\" font-size=\"12\">z={} {} [{}]{}</text>", x0 + 18, y,
                       n.Z, XmlEscape(n.Name), XmlEscape(n.Kind), tags);
  }
  if (hidden > 0) {
    // Takes the place of the first row not drawn: with 26 rows, y is 62 + 20 * 26 = 582, still
    // inside a height of 600.
    out += fmt::format("<text x=\"12\" y=\"{}\" fill=\"#8a94a0\" font-size=\"12\">+{} more nodes</text>",
                       62 + 20 * rows, hidden);
  }
  out += "</svg>";
  return out;
}

std::string CaptureDataUri(std::string_view svg) {
  // Base64 spares escaping the SVG's # colours, as a bare # would start a URI fragment.
  return "data:image/svg+xml;base64," + zarvo::base::Base64Encode(svg);
}

}  // namespace quillnest::puppeteditor::view
