// A screen capture answer shown to the model: the call's result becomes a
// short JSON note and the captured image travels in a user message of its
// own after the tool results, its caption fenced as outside content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/computeruse_part1.h"

namespace quillnest::agent::tools {

inline constexpr std::string_view kScreenshotNote = "screenshot image is attached in the following message";
inline constexpr std::string_view kFmtScreenshotText = "[computeruse.screenshot {}x{} {}]";
inline constexpr std::string_view kScreenshotMeta = "screenshot";
inline constexpr std::string_view kScreenshotSource = "computeruse.screenshot";

struct ScreenshotObservationResult {
  std::string text;  // empty: no observation
  std::optional<domain::ChatMessage> message;
};

// The MIME type of a capture format: "png", "webp", else JPEG.
std::string_view ScreenshotMime(std::string_view format);
// No observation for a capture without bytes or one marked unchanged.
ScreenshotObservationResult ScreenshotObservation(const domain::ComputerUseScreenshotResp& shot);

}  // namespace quillnest::agent::tools
