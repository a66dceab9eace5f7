// The puppet editor's service name and call ids.
#pragma once

#include <string_view>

namespace quillnest::puppeteditor {

inline constexpr std::string_view kActorType = "puppeteditor";
inline constexpr std::string_view kServiceName = "puppet";

inline constexpr std::string_view kCallSnapshot = "puppet.document.snapshot";
inline constexpr std::string_view kCallRevisionLog = "puppet.revision.log";
inline constexpr std::string_view kCallEdit = "puppet.edit";
inline constexpr std::string_view kCallRevertTo = "puppet.document.revert_to";
inline constexpr std::string_view kCallCapture = "puppet.viewport.capture";

}  // namespace quillnest::puppeteditor
