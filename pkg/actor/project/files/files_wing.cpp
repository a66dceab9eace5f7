// The files wing's construction and its rows.
#include "pkg/actor/project/files/files_wing.h"

#include "pkg/fileops/dir_watcher.h"
#include "pkg/fileops/listing.h"
#include "pkg/fileops/replace_file.h"

namespace quillnest::project {

FilesWing::FilesWing(Core& core)
    : core_(core),
      file_locks_(std::make_unique<fileops::FileLockMap>()),
      line_counts_(std::make_unique<fileops::LineCounts>()) {}

// Defaulted here because the header only forward-declares the types behind the unique_ptr members,
// and deleting them needs the full types from the includes above.
FilesWing::~FilesWing() = default;

// Search rows capture this wing's address, so it must outlive them.
void FilesWing::AppendHandlers(std::vector<Registration>& out) {
  AppendFileHandlers(out);
  AppendChangeHandlers(out);
  AppendArchiveHandlers(out);
  AppendSearchHandlers(out);
  AppendWatchHandlers(out);
  AppendWriteGuardHandlers(out);
  AppendShellExecHandlers(out);
}

}  // namespace quillnest::project
