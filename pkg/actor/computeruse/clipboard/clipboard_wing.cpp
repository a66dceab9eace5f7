// The clipboard calls: plain text, and every format (text, image, file
// list, HTML) with images carried as PNG in Base64.
#include "pkg/actor/computeruse/clipboard/clipboard_wing.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/computeruse/api.h"
#include "pkg/actor/computeruse/core/computeruse_core.h"
#include "pkg/actor/computeruse/core/guarded_calls.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"
#include "zarvo/base/text.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace cap = internal::capture;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

wa::Handler ClipboardWing::HandlerFor(std::string_view call_id) {
  using namespace domain;
  if (call_id == kCallClipboardGet) {
    return PureCall<ComputerUseClipboardGetReq, ComputerUseClipboardGetResp>(
        kCallClipboardGet, [this](const ComputerUseClipboardGetReq&) { return HandleClipboardGet(); });
  }
  if (call_id == kCallClipboardSet) {
    return OwnerCall<ComputerUseClipboardSetReq, ComputerUseClipboardSetResp>(
        kCallClipboardSet,
        [this](const wa::ContextPtr&, const ComputerUseClipboardSetReq& r) { return HandleClipboardSet(r); });
  }
  if (call_id == kCallClipboardGetRich) {
    return PureCall<ComputerUseClipboardRichGetReq, ComputerUseClipboardRichGetResp>(
        kCallClipboardGetRich, [this](const ComputerUseClipboardRichGetReq&) { return HandleClipboardGetRich(); });
  }
  if (call_id == kCallClipboardSetRich) {
    return OwnerCall<ComputerUseClipboardRichSetReq, ComputerUseClipboardRichSetResp>(
        kCallClipboardSetRich,
        [this](const wa::ContextPtr&, const ComputerUseClipboardRichSetReq& r) { return HandleClipboardSetRich(r); });
  }
  return {};
}

Result<domain::ComputerUseClipboardGetResp> ClipboardWing::HandleClipboardGet() {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  Result<std::string> text = (*backend)->GetClipboard();
  if (!text) return zb::Fail(text.error());
  return domain::ComputerUseClipboardGetResp{*text};
}

Result<domain::ComputerUseClipboardSetResp> ClipboardWing::HandleClipboardSet(
    const domain::ComputerUseClipboardSetReq& req) {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  if (Status st = (*backend)->SetClipboard(req.Text); !st) return zb::Fail(st.error());
  return domain::ComputerUseClipboardSetResp{true};
}

Result<domain::ComputerUseClipboardRichGetResp> ClipboardWing::HandleClipboardGetRich() {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  Result<cap::ClipboardData> data = (*backend)->GetClipboardData();
  if (!data) return zb::Fail(data.error());
  domain::ComputerUseClipboardRichGetResp resp;
  resp.Kind = data->Kind;
  resp.Text = data->Text;
  resp.Files = data->Files;
  resp.HTML = data->HTML;
  if (data->Image) {
    Result<std::shared_ptr<const cap::encoder::Encoder>> png = cap::encoder::New("png");
    if (!png) return zb::Fail(zb::Wrapf(png.error(), "encode clipboard image: {}", png.error().Text()));
    Result<cap::Bytes> file = (*png)->Encode(data->Image->Pix, data->Image->Bounds, 0);
    if (!file) return zb::Fail(zb::Wrapf(file.error(), "encode clipboard image: {}", file.error().Text()));
    resp.ImageBase64 = zb::Base64Encode(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    resp.ImageWidth = static_cast<std::int32_t>(data->Image->Bounds.Dx());
    resp.ImageHeight = static_cast<std::int32_t>(data->Image->Bounds.Dy());
  }
  return resp;
}

Result<domain::ComputerUseClipboardRichSetResp> ClipboardWing::HandleClipboardSetRich(
    const domain::ComputerUseClipboardRichSetReq& req) {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  cap::ClipboardData payload;
  payload.Text = req.Text;
  payload.Files = req.Files;
  payload.HTML = req.HTML;
  if (!req.ImageBase64.empty()) {
    std::optional<std::string> raw = zb::Base64Decode(req.ImageBase64);
    if (!raw) return zb::Fail("imageBase64 decode: illegal base64 data");
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
    Result<cap::RGBAImage> image = zb::Fail("unknown image format");
    if (raw->starts_with("\x89PNG\r\n\x1a\n")) {
      image = cap::encoder::DecodePNG(file);
    } else if (raw->starts_with("\xff\xd8\xff")) {
      image = cap::encoder::DecodeJPEG(file);
    }
    if (!image) return zb::Fail(zb::Wrapf(image.error(), "imageBase64 image decode: {}", image.error().Text()));
    payload.Image = std::make_shared<const cap::RGBAImage>(std::move(*image));
  }
  if (Status st = (*backend)->SetClipboardData(payload); !st) return zb::Fail(st.error());
  std::string kind = "empty";
  if (payload.Image) {
    kind = "image";
  } else if (!payload.Files.empty()) {
    kind = "files";
  } else if (!payload.HTML.empty()) {
    kind = "html";
  } else if (!payload.Text.empty()) {
    kind = "text";
  }
  return domain::ComputerUseClipboardRichSetResp{true, kind};
}

}  // namespace quillnest::computeruse
