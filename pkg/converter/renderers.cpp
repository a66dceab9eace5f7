// The renderers' registration.
#include "pkg/converter/renderers.h"

#include <mutex>

#include "pkg/converter/converter.h"
#include "pkg/converter/file_renderers.h"
#include "pkg/converter/git_review_log_renderers.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_review.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part3.h"

namespace quillnest::converter {

// Can be called repeatedly and from several threads: later callers wait until the first has
// finished and then do nothing. If the lambda threw, the next call would run it again from the
// top.
void RegisterRenderers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each reply type must be paired with the converter that reads it. The converters share one
    // signature, so the compiler accepts a wrong pair, which would then fail with a type error
    // when rendering.
    Register<domain::FileSystemGlobResp>(&GlobConverter);
    Register<domain::FileSystemGrepResp>(&GrepConverter);
    Register<domain::FileSystemReadResp>(&ReadConverter);
    Register<domain::FileSystemRmResp>(&RmConverter);
    Register<domain::ProjectGitStatusResp>(&ProjectGitStatusConverter);
    Register<domain::ProjectGitDiffResp>(&ProjectGitDiffConverter);
    Register<domain::WorkspaceGitStatusResp>(&WorkspaceGitStatusConverter);
    Register<domain::WorkspaceGitDiffResp>(&WorkspaceGitDiffConverter);
    Register<domain::ProjectReviewChangesetSummaryResp>(&ReviewChangesetSummaryConverter);
    Register<domain::ProjectReviewFileContentResp>(&ReviewFileContentConverter);
    Register<domain::WorkspaceLogsQueryResp>(&LogsQueryConverter);
  });
}

}  // namespace quillnest::converter
