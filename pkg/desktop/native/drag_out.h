// Dragging files out of the page onto the desktop or into a file manager:
// the paths the page names and the files it sends as an archive are made
// ready, one drag runs at a time, and the files made for it are removed
// afterwards.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::desktop::native {

inline constexpr std::string_view kDragOutTempPrefix = "quillnest-dragout-";
inline constexpr std::string_view kDragOutDefaultRoot = "quillnest-dragout";

// Fixed texts.
inline constexpr std::string_view kErrDragOutBusy = "desktop: a drag-out is already in progress";
inline constexpr std::string_view kErrDragOutEmptyPath = "drag-out: empty local path";
inline constexpr std::string_view kFmtDragOutLocalPath = "drag-out: local path {}: {}";
inline constexpr std::string_view kFmtDragOutRootName = "drag-out: invalid archive root name {}";
inline constexpr std::string_view kErrDragOutNothing = "drag-out: nothing to drag (no LocalPaths and no archive)";
inline constexpr std::string_view kErrDragOutArchiveB64 = "drag-out: archive is not valid base64";
inline constexpr std::string_view kFmtDragOutTemp = "drag-out: create temporary folder: {}";
inline constexpr std::string_view kFmtDragOutExtract = "drag-out: extract archive: {}";
inline constexpr std::string_view kErrDragOutNotStarted =
    "drag-out: the drag could not start (the pointer is not held or is taken)";

struct DragOutRequest {
  std::vector<std::string> local_paths;  // files and folders already on disk
  std::string archive_b64;               // gzip-compressed tar, base64; may be empty
  std::string archive_root;              // the folder the archive lands in; empty: the default
};

// Runs the system's drag of these paths and returns once it has ended.
using DragFunc = std::function<zarvo::base::Status(const std::vector<std::string>& paths)>;

// Whether `name` may name the archive's folder: not empty, not "." or
// "..", and without separators, control characters or characters that a
// file name on some system cannot hold.
bool ValidArchiveRootName(std::string_view name);

// One drag-out at a time. Start checks the request, extracts the archive
// into a new temporary folder, hands every path to `drag` and removes the
// temporary folder on every way out.
//
// Thread-safe: busy_ is only ever try-locked, so a second drag is refused
// at once instead of waiting for the first.
class DragOut {
 public:
  explicit DragOut(DragFunc drag) : drag_(std::move(drag)) {}
  zarvo::base::Status Start(const DragOutRequest& request);

 private:
  const DragFunc drag_;
  std::mutex busy_;  // held while a drag runs
};

// The system's drag through GTK: on the toolkit's thread only. Starts a
// drag of `paths` (made absolute) from wherever the pointer is, its first
// button held, offering them as text/uri-list (file URIs) and as text (one
// path a line), to be copied. `done` runs on the same thread once the drag
// has ended, dropped or not; with kErrDragOutNotStarted when it could not
// take the pointer.
void StartSystemDrag(const std::vector<std::string>& paths, std::function<void(zarvo::base::Status)> done);

}  // namespace quillnest::desktop::native
