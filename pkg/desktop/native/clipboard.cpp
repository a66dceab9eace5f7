// The clipboard write's checks.
#include "pkg/desktop/native/clipboard.h"

#include "zarvo/base/text.h"

namespace quillnest::desktop::native {

namespace zb = zarvo::base;

bool IsPNG(std::string_view bytes) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  return bytes.substr(0, kSignature.size()) == kSignature;
}

zb::Result<ClipboardWrite> CheckClipboardWrite(std::string_view png_b64, std::string_view text) {
  if (png_b64.empty() && text.empty()) return zb::Fail(std::string(kErrClipboardEmptyWrite));
  ClipboardWrite out;
  out.text = std::string(text);
  if (png_b64.empty()) return out;
  std::size_t padding = 0;
  for (std::size_t i = png_b64.size(); i > 0 && padding < 2 && png_b64[i - 1] == '='; --i) ++padding;
  const std::size_t decoded = png_b64.size() / 4 * 3 + (png_b64.size() % 4) * 3 / 4 - padding;
  if (decoded > kClipboardMaxImageBytes)
    return zb::Fail(zb::Errorf(kFmtClipboardImageTooLarge, kClipboardMaxImageBytes));
  auto png = zb::Base64Decode(png_b64);
  if (!png) return zb::Fail(std::string(kErrClipboardBadBase64));
  out.png = std::move(*png);
  return out;
}

}  // namespace quillnest::desktop::native
