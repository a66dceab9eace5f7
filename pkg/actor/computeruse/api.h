// What other code may use of the computer-use service: its service name and
// call ids. The records are the catalogue's (pkg/domain/gen/computeruse_part1.h
// and computeruse_part2.h).
#pragma once

#include <string_view>

namespace quillnest::computeruse {

inline constexpr std::string_view kServiceName = "computeruse";

inline constexpr std::string_view kCallScreenshot = "computeruse.screenshot";
inline constexpr std::string_view kCallListWindows = "computeruse.list_windows";
inline constexpr std::string_view kCallListDisplays = "computeruse.list_displays";
inline constexpr std::string_view kCallListProcesses = "computeruse.list_processes";
inline constexpr std::string_view kCallGetWindowInfo = "computeruse.get_window_info";
inline constexpr std::string_view kCallCursorPosition = "computeruse.cursor_position";
inline constexpr std::string_view kCallListElements = "computeruse.list_elements";
inline constexpr std::string_view kCallOcr = "computeruse.ocr";
inline constexpr std::string_view kCallSetupOcr = "computeruse.setup_ocr";
inline constexpr std::string_view kCallCapabilities = "computeruse.capabilities";
inline constexpr std::string_view kCallInteract = "computeruse.interact";
inline constexpr std::string_view kCallStream = "computeruse.stream";
inline constexpr std::string_view kCallClipboardGet = "computeruse.clipboard_get";
inline constexpr std::string_view kCallClipboardSet = "computeruse.clipboard_set";
inline constexpr std::string_view kCallClipboardGetRich = "computeruse.clipboard_get_rich";
inline constexpr std::string_view kCallClipboardSetRich = "computeruse.clipboard_set_rich";

// The lane of the recognition set-up, so a long model download never holds
// up screenshots or input on the owner lane.
inline constexpr std::string_view kLoopSetup = "computeruse_setup";

}  // namespace quillnest::computeruse
