// The clipboard as the page and plug-ins use it: an image (PNG, carried as
// base64) and a text, either or both. The checks of a write live here, and
// the system clipboard is reached through the window's toolkit
// (clipboard_gtk.cpp), on the toolkit's own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::desktop::native {

// The largest image a write takes, in bytes once decoded.
inline constexpr std::size_t kClipboardMaxImageBytes = 67108864;
inline constexpr std::string_view kClipboardPNGMime = "image/png";

// Fixed texts.
inline constexpr std::string_view kErrClipboardEmptyWrite = "clipboard.write: pngB64 与 text 至少要提供一个";
inline constexpr std::string_view kFmtClipboardImageTooLarge = "clipboard.write: image exceeds {} bytes";
inline constexpr std::string_view kErrClipboardBadBase64 = "clipboard.write: pngB64 is not valid base64";
inline constexpr std::string_view kErrClipboardBadImage = "clipboard.write: pngB64 is not a PNG image";
inline constexpr std::string_view kErrClipboardNotOwned = "clipboard.write: the clipboard could not be taken";

// What a clipboard read found; a kind that is absent is left empty.
struct ClipboardContent {
  bool has_image = false;
  std::string png_b64;
  bool has_text = false;
  std::string text;
};

// A write's image and text, checked: the image decoded (empty when none).
struct ClipboardWrite {
  std::string png;
  std::string text;
};

// Checks a write before the clipboard is touched. The image's size is
// judged from its base64 length first, so an oversized one is refused
// without being decoded.
zarvo::base::Result<ClipboardWrite> CheckClipboardWrite(std::string_view png_b64, std::string_view text);

// Whether `bytes` begin with the PNG signature.
bool IsPNG(std::string_view bytes);

// The system clipboard. Both run on the toolkit's thread only (the window
// loop's) and never block it: the clipboard's owner may be another program.

// Asks for the clipboard's image and text; `done` runs on the same thread
// once both are known. An image offered as "image/png" is passed on as it
// is (when it carries the PNG signature); one in another format is
// converted to PNG.
void ReadSystemClipboard(std::function<void(ClipboardContent)> done);
// Owns the clipboard with the write's image (as "image/png" and every
// format the toolkit converts to) and text together, until another program
// takes it. Fails with kErrClipboardBadImage when the image does not decode
// as a PNG, before the clipboard is touched.
zarvo::base::Status WriteSystemClipboard(const ClipboardWrite& write);

}  // namespace quillnest::desktop::native
