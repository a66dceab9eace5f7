// The repository summary and the porcelain status parser.
#include "pkg/git/git_status.h"

#include <memory>

#include "pkg/git/gitcmd.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"

namespace quillnest::git {

bool HasSourceField(char index, char worktree) {
  return index == 'R' || index == 'C' || worktree == 'R' || worktree == 'C';
}

// An entry is two status columns, a blank and the path. Trailing NULs are dropped before the
// split, so the last entry's terminator leaves no empty field, and input of nothing but NULs gives
// no records.
std::vector<PorcelainRecord> ParseGitPorcelainZ(std::string_view raw) {
  std::vector<PorcelainRecord> out;
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  if (raw.empty()) return out;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = raw.find('\0', start);
    fields.push_back(raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The loop goes by index because a rename uses two fields: for " R new", "old", " M x" it takes
  // field 1 as the source and resumes at field 2. Left in place, "old" would be read as an entry
  // with columns "o" and "l".
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    // Reading both columns and cutting the path at offset 3 need at least three bytes; substr
    // throws beyond the end.
    if (f.size() < 3) continue;
    PorcelainRecord r{std::string(1, f[0]), std::string(1, f[1]), std::string(f.substr(3)), {}};
    if (HasSourceField(f[0], f[1])) {
      // The source path travels in the next field, never an entry of its own.
      if (i + 1 < fields.size()) r.old_path = std::string(fields[++i]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string GitShortStatus(const std::vector<PorcelainRecord>& records) {
  std::string out;
  for (const PorcelainRecord& r : records) {
    if (!out.empty()) out += '\n';
    out += r.staging + r.worktree + " ";
    if (!r.old_path.empty()) out += r.old_path + " -> ";
    // Paths arrive unquoted and may hold line breaks themselves, so the trimming after the loop
    // can also shorten a last path that ends in one.
    out += r.path;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

zarvo::base::Result<domain::ProjectGitStatusResp> GitStatus(const wendrel::concurrency::ContextPtr& stop,
                                                            const std::string& folder,
                                                            wendrel::concurrency::Clock& clock) {
  domain::ProjectGitStatusResp resp;
  zarvo::base::Result<bool> is_git = GitRepoCheck(folder, clock);
  if (!is_git) return zarvo::base::Fail(is_git.error());
  if (!*is_git) return resp;
  // The status of a large tree takes longest; it runs as a job of its own
  // while the small reads go on here, and is always waited for.
  auto raw = std::make_shared<std::string>();
  wendrel::concurrency::Signal listed;
  // The job and this function share ownership of the text, while the clock is held by reference
  // and so must outlive the job. The output is read untrimmed: without its leading blank, " M
  // a.txt" would parse as staging "M" and path ".txt".
  wendrel::concurrency::Go([raw, listed, stop, folder, &clock] {
    *raw = GitOutputRawDone(stop, folder, {"--no-optional-locks", "status", "-z", "--porcelain"}, clock);
    listed.Notify();
  });
  resp.Branch = GitOutputDone(stop, folder, {"rev-parse", "--abbrev-ref", "HEAD"}, clock);
  resp.Log = GitOutputDone(stop, folder, {"--no-optional-locks", "log", "--oneline", "-n", "5"}, clock);
  resp.UserName = GitOutputDone(stop, folder, {"config", "user.name"}, clock);
  resp.MainBranch = GitDefaultBranchDone(stop, folder, clock);
  // The job writes the text before it notifies, so the text may be read only after this wait.
  listed.Wait();
  const std::vector<PorcelainRecord> records = ParseGitPorcelainZ(*raw);
  resp.Status = GitShortStatus(records);
  if (resp.Status.empty()) resp.Status = std::string(kStatusClean);
  // The limit counts bytes before the marker: 2000 bytes stay whole, while 2001 become 2000 plus
  // the 16 of the marker.
  if (resp.Status.size() > kStatusTextLimit) {
    resp.Status.resize(kStatusTextLimit);
    resp.Status += kStatusTruncated;
  }
  resp.Files.reserve(records.size());
  // The list is built from the records, not from the text, so truncation drops no file from it.
  for (const PorcelainRecord& r : records) resp.Files.push_back({r.path, r.staging, r.worktree});
  resp.IsGit = true;
  return resp;
}

}  // namespace quillnest::git
