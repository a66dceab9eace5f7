// Showing a file in the user's file manager ("Show in folder"): the file
// manager is asked over the session bus to show the item selected, and
// when none answers there the file's folder is opened with xdg-open.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::desktop::native {

inline constexpr std::string_view kFileManagerName = "org.freedesktop.FileManager1";
inline constexpr std::string_view kFileManagerPath = "/org/freedesktop/FileManager1";
inline constexpr std::string_view kFileManagerInterface = "org.freedesktop.FileManager1";
inline constexpr std::string_view kFileManagerShowItems = "ShowItems";
inline constexpr std::string_view kFolderOpener = "xdg-open";

// Fixed texts.
inline constexpr std::string_view kErrRevealEmptyPath = "reveal: empty path";
inline constexpr std::string_view kFmtRevealStart = "reveal: start {}: {}";

struct RevealOptions {
  // The bus to ask; empty: the user's session bus.
  std::string bus_address;
};

// Shows `path` selected in the file manager; without one on the bus,
// starts the folder opener on the path's folder without waiting for it.
// The error is the opener's start error, if any. The opener gets the
// program's environment without its secrets.
zarvo::base::Status RevealInFileManager(std::string_view path, const RevealOptions& options = {});

}  // namespace quillnest::desktop::native
