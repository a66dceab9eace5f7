// The viewport capture of the puppet editor. The canvas is drawn by the
// page, so the back end has no pixels: it answers with a reprojection of
// the document, one labelled row per node in tree order, and refuses every
// raster format rather than fabricate a screenshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/domain/gen/puppet.h"
#include "zarvo/base/error.h"

namespace quillnest::puppeteditor::view {

inline constexpr std::string_view kCaptureMimeType = "image/svg+xml";
inline constexpr std::string_view kCaptureSource = "document_reprojection";

// Success for an empty format or exactly "svg"; the refusal text otherwise.
zarvo::base::Status CheckCaptureFormat(std::string_view format);

// A requested side repaired: `fallback` when zero or negative, then kept
// within 64..4096. Sizes are never refused.
std::int32_t CaptureSide(std::int32_t requested, std::int32_t fallback);

// The SVG text of `doc` at width × height (already repaired), with the
// number of revisions in the log in its heading.
std::string RenderDocumentReprojection(std::size_t revision_count, std::int32_t width, std::int32_t height,
                                       const domain::PuppetDocument& doc);

// The SVG as a data URI with standard padded base64.
std::string CaptureDataUri(std::string_view svg);

// Replaces &, <, >, " and ' with their XML entities in one pass.
std::string XmlEscape(std::string_view text);

}  // namespace quillnest::puppeteditor::view
