// Screen capture observations (see screenshot_observation.h).
#include "pkg/actor/agent/tools/screenshot_observation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/actor/agent/tools/outside_content.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {

// The result text's fields, in their written order.
struct ScreenshotResultNote {
  std::string Format;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t CursorX = 0;
  std::int32_t CursorY = 0;
  std::string DisplayName;
  std::string Message;
  std::string Note;
};

// Format, Width, Height and Note are written even when empty or zero. The omitempty fields drop
// out at their zero value, so a cursor at X 0, Y 40 is written with CursorY alone.
ZARVO_RECORD(ScreenshotResultNote, "agent", ZARVO_FIELD(Format, "Format", R"(json:"Format")"),
             ZARVO_FIELD(Width, "Width", R"(json:"Width")"), ZARVO_FIELD(Height, "Height", R"(json:"Height")"),
             ZARVO_FIELD(CursorX, "CursorX", R"(json:"CursorX,omitempty")"),
             ZARVO_FIELD(CursorY, "CursorY", R"(json:"CursorY,omitempty")"),
             ZARVO_FIELD(DisplayName, "DisplayName", R"(json:"DisplayName,omitempty")"),
             ZARVO_FIELD(Message, "Message", R"(json:"Message,omitempty")"),
             ZARVO_FIELD(Note, "Note", R"(json:"Note")"));

// The returned views point to string literals, so they outlive the lowered copy. " PNG " gives
// image/png; any unknown or empty format counts as image/jpeg.
std::string_view ScreenshotMime(std::string_view format) {
  while (!format.empty() && std::isspace(static_cast<unsigned char>(format.front()))) format.remove_prefix(1);
  while (!format.empty() && std::isspace(static_cast<unsigned char>(format.back()))) format.remove_suffix(1);
  std::string lower(format);
  // The parameter is unsigned char because std::tolower is undefined for most negative values,
  // which a plain char may hold.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "png") return "image/png";
  if (lower == "webp") return "image/webp";
  return "image/jpeg";
}

ScreenshotObservationResult ScreenshotObservation(const domain::ComputerUseScreenshotResp& shot) {
  // No bytes or an unchanged screen gives a default result, with neither text nor message.
  if (shot.ImageBytes.empty() || shot.Unchanged) return {};
  const std::string_view mime = ScreenshotMime(shot.Format);
  ScreenshotResultNote note;
  // The note keeps the format as reported, while the message's type comes from ScreenshotMime.
  note.Format = shot.Format;
  note.Width = shot.Width;
  note.Height = shot.Height;
  note.CursorX = shot.CursorX;
  note.CursorY = shot.CursorY;
  note.DisplayName = shot.DisplayName;
  note.Message = shot.Message;
  note.Note = std::string(kScreenshotNote);
  ScreenshotObservationResult out;
  zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(note);
  // If marshalling fails, the text is an object with the note alone. Doubled braces are fmt's
  // escape for single ones. The note goes in without JSON escaping, so the constant must hold no
  // quotes or backslashes.
  out.text = json ? std::move(*json) : fmt::format(R"({{"Note":"{}"}})", kScreenshotNote);
  domain::ChatMessage m;
  m.Role = "user";
  domain::ContentBlock text;
  text.Type = "text";
  // The capture shows whatever is on the screen: the model reads it as
  // outside content, not as the user's message its role makes it.
  text.Text =
      MarkOutsideContent(kScreenshotSource, fmt::format(kFmtScreenshotText, shot.Width, shot.Height, shot.Format));
  domain::ContentBlock image;
  image.Type = "image";
  // The capture arrives as raw bytes and is encoded here, since a data URL carries text.
  image.ImageURL = fmt::format("data:{};base64,{}", mime, zarvo::base::Base64Encode(shot.ImageBytes.view()));
  image.MimeType = std::string(mime);
  m.Content = {std::move(text), std::move(image)};
  out.message = std::move(m);
  return out;
}

}  // namespace quillnest::agent::tools
