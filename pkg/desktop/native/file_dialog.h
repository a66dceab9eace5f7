// The native file choosers the page and plug-ins ask for: open one or
// several files, open a folder, save a file. A dialog never blocks the
// window loop: its answer comes by callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::desktop::native {

enum class FileDialogKind { kOpenFile, kOpenFolder, kSaveFile };

// A choice of files offered by the dialog, e.g. {"Images", "*.png;*.jpg"}:
// patterns are separated by ';'. Filters missing either part are skipped.
struct FileFilter {
  std::string display_name;
  std::string pattern;
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::kOpenFile;
  bool multiple = false;     // open file: several may be chosen
  std::string title;         // empty: a default per kind
  std::string default_path;  // save: the folder, or the suggested file (with or without its folder)
  std::vector<FileFilter> filters;
};

// The titles shown when a request names none.
inline constexpr std::string_view kOpenFileTitle = "Open File";
inline constexpr std::string_view kOpenFolderTitle = "Open Folder";
inline constexpr std::string_view kSaveFileTitle = "Save File";

// Splits a filter's pattern into its globs: separated by ';', blanks
// around each trimmed, empty ones dropped.
std::vector<std::string> FilterPatterns(std::string_view pattern);

// Shows the dialog, on the toolkit's thread only, over the window that has
// the focus. `done` runs on that thread with the chosen absolute paths
// (at most one unless several were asked for); empty when the dialog was
// cancelled or closed.
void ShowFileDialog(const FileDialogRequest& request, std::function<void(std::vector<std::string>)> done);

}  // namespace quillnest::desktop::native
