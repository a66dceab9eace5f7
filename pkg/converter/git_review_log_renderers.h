// Text renderings of the version-control replies (status and diff, of a
// project and of the workspace), of a review's changeset summary and file
// content, and of the workspace's log query. Texts from the reply are
// copied verbatim; nothing is escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::converter {

// One row of a status rendering: the porcelain status's index and
// working-tree codes and the path.
struct GitFileRow {
  std::string staging;
  std::string worktree;
  std::string path;
};

// "On branch %s" (when a branch is named), the rows sorted by path with
// their labels and the count, or "(no uncommitted changes)"; only "(not a
// git repository)" when `is_git` is clear.
std::string FormatGitStatus(std::string_view branch, std::vector<GitFileRow> rows, bool is_git);
// The words for a row: "untracked" when either code is "?", else the
// staged and unstaged changes ("modified, staged; deleted, unstaged"),
// "modified" when both codes are blank.
std::string GitFileLabel(std::string_view staging, std::string_view worktree);

zarvo::base::Result<std::string> ProjectGitStatusConverter(const zarvo::schema::Any& value);
zarvo::base::Result<std::string> ProjectGitDiffConverter(const zarvo::schema::Any& value);
zarvo::base::Result<std::string> WorkspaceGitStatusConverter(const zarvo::schema::Any& value);
zarvo::base::Result<std::string> WorkspaceGitDiffConverter(const zarvo::schema::Any& value);
zarvo::base::Result<std::string> ReviewChangesetSummaryConverter(const zarvo::schema::Any& value);
zarvo::base::Result<std::string> ReviewFileContentConverter(const zarvo::schema::Any& value);
zarvo::base::Result<std::string> LogsQueryConverter(const zarvo::schema::Any& value);

}  // namespace quillnest::converter
