// The workspace's git calls over a folder chosen by git_routing.
//
// Request values that git could read as options (branches, refs, remotes,
// tags, configuration keys) always follow "--end-of-options" or stand as
// an option's own argument; paths follow "--".
#include "pkg/git/service/git_service.h"

#include <git2.h>

#include <optional>

#include <fmt/format.h>

#include "pkg/git/gitcmd.h"
#include "pkg/git/repo_ops.h"
#include "pkg/policy/roles.h"
#include "pkg/util/command.h"
#include "pkg/textdiff/unified_diff.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/text.h"

namespace quillnest::git::service {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace pg = quillnest::git;
using wa::PureContextPtr;

namespace {

// Git stops looking for options after this marker, so a branch called "-x" that follows it is read
// as a name. It must come after a command's real options and before the first request value that
// is not an option's own argument.
constexpr std::string_view kEndOfOptions = "--end-of-options";
constexpr std::string_view kRoleAgent = "agent";
constexpr std::string_view kDefaultRemote = "origin";
constexpr std::int32_t kDefaultLogLimit = 50;
// Both output limits count bytes and apply only to the git output quoted in an error. The
// "...(truncated)" marker is added on top of them.
constexpr std::size_t kCheckoutOutputLimit = 512;
constexpr std::size_t kRemoteOutputLimit = 1024;
constexpr std::string_view kAlreadyUpToDate = "Already up to date";

// Fields are separated by NUL because a subject or author name can hold any printable separator.
// The field order is a contract with ParseGitLog, which reads by position, so change both
// together. Pretty formats write the NUL as %x00.
constexpr std::string_view kLogFormat = "--format=%H%x00%h%x00%s%x00%an%x00%ae%x00%at%x00%P";
// Same order as the log format, but the date is %aI (strict ISO 8601) where the log uses %at (Unix
// seconds). GitCommitInfo.When therefore holds a different notation depending on which call filled
// it.
constexpr std::string_view kShowFormat = "--format=%H%x00%h%x00%s%x00%an%x00%ae%x00%aI%x00%P";
// for-each-ref spells a NUL as %00, not %x00 as in the pretty formats, so the two kinds of format
// string cannot be mixed. %(HEAD) gives "*" for the checked-out branch and a space for others.
constexpr std::string_view kBranchFormat = "--format=%(refname:short)%00%(objectname:short)%00%(HEAD)";
constexpr std::string_view kStashFormat = "--format=%gd%x00%gs%x00%H%x00%at";
constexpr std::string_view kTagFormat =
    "--format=%(refname:short)%00%(objectname)%00%(objecttype)%00%(contents:subject)%00%(taggerdate:iso8601)";

// A changing call made by an agent: refused, since this path knows nothing
// of the agent's worktree binding and reaches the user's own checkout.
Status RefuseAgent(const PureContextPtr& ctx, std::string_view call) {
  // A call without a context, or with a zero identity, is let through. The refusal needs a caller
  // whose role text is exactly the agent role.
  if (!ctx) return {};
  const wendrel::id::Identity who = ctx->Identity();
  if (!who.IsZero() && who.Role.Text() == kRoleAgent) {
    return zb::Fail(zb::Errorf("workspace.git_{}: agents change repositories through the project's git calls", call));
  }
  return {};
}

// A missing context or a zero identity answers false here, the reverse of RefuseAgent's leniency:
// the administrator's privilege has to be shown by the identity.
bool CallerIsAdministrator(const PureContextPtr& ctx) {
  if (!ctx) return false;
  const wendrel::id::Identity who = ctx->Identity();
  return !who.IsZero() && who.Role.Text() == policy::kRoleAdmin;
}

// Success passes through unchanged, so callers can hand over a run's status without testing it
// first. On failure the label goes in front of the cause's own text.
Status Wrap(std::string_view text, const Status& st) {
  if (st) return {};
  return zb::Fail(zb::Wrapf(st.error(), "{}: {}", text, st.error().Text()));
}

// A failed run with what git said: an exit status alone does not tell the
// user that the remote is missing, refused the push or could not be reached.
Status WrapWithOutput(std::string_view text, const GitRun& out) {
  if (out.status) return {};
  // Whitespace is trimmed before the emptiness test, so output of bare newlines falls back to the
  // plain Wrap message. Of 1500 bytes that remain, the first 1024 are quoted, followed by the
  // truncation marker.
  const std::string_view said = zb::TrimSpace(out.output);
  if (said.empty()) return Wrap(text, out.status);
  std::string words(said.substr(0, std::min(said.size(), kRemoteOutputLimit)));
  if (said.size() > kRemoteOutputLimit) words += "...(truncated)";
  return zb::Fail(zb::Wrapf(out.status.error(), "{}: {}: {}", text, out.status.error().Text(), words));
}

// Takes the first n bytes, or the whole text when it is shorter. The result is an owned copy, so
// it may outlive the git output it was cut from.
std::string Cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// Pieces of `s` at `sep`, at most `max` (the last keeps the rest); empty
// pieces are kept.
std::vector<std::string_view> SplitN(std::string_view s, char sep, std::size_t max) {
  // With max 2, "a,b,c" split at a comma gives "a" and "b,c". Comparing size() + 1 with max avoids
  // subtracting from an unsigned zero; a max of 0 or 1 returns the input as one piece. The pieces
  // are views, so the text behind `s` must outlive them.
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

// Empty lines are dropped, which also removes the empty piece after a final newline. The results
// are views into `s` and are valid only as long as its buffer.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view l : zb::Split(s, '\n')) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Splits at runs of whitespace, as needed for the parent hashes in %P: "a1 b2" gives two entries,
// and the empty text of a root commit gives none.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // j equals i only when trailing whitespace has carried i to the end of the text; without this
    // test that would add an empty field.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Drops the NULs that end the output so that splitting does not produce an empty last piece. Empty
// fields at the very end go with them, which callers have to allow for.
std::string_view TrimNuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// Call this straight after the failing libgit2 call, since a later library call may replace the
// last error. The message is copied because libgit2 owns its storage; `what` is used when there is
// no message.
zb::Error LibError(std::string_view what) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr) return zb::Error(std::string(e->message));
  return zb::Error(std::string(what));
}

// The uncommitted work of each path the working tree changed: its index
// blob against the file. Staged-only changes show nothing.
Result<std::vector<std::string>> WorkingTreeDiff(git_repository* repo, const std::string& folder,
                                                 const std::string& file_path) {
  // Works in two passes: the changed paths are copied out of the status list, which is then freed,
  // and each path is diffed afterwards. The paths inside the list belong to it, so none may be
  // kept as a pointer.
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Recursing into untracked directories makes each new file an entry of its own. Otherwise git
  // reports the directory as a single entry, which has no content to diff.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* list = nullptr;
  if (git_status_list_new(&list, repo, &opts) != 0) return zb::Fail(LibError("status"));
  std::vector<std::string> paths;
  const std::size_t n = git_status_list_entrycount(list);
  constexpr unsigned kWorktreeChange = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                       GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED;
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list, i);
    // Entries whose change is only between HEAD and the index carry none of these flags and are
    // skipped here. index_to_workdir is checked as well because the path is read through it next.
    if (e == nullptr || (e->status & kWorktreeChange) == 0 || e->index_to_workdir == nullptr) continue;
    const char* p = e->index_to_workdir->new_file.path != nullptr ? e->index_to_workdir->new_file.path
                                                                  : e->index_to_workdir->old_file.path;
    if (p == nullptr) continue;
    // The filter is an exact match on the path relative to the repository, so naming a directory
    // selects nothing beneath it.
    if (!file_path.empty() && file_path != p) continue;
    paths.emplace_back(p);
  }
  git_status_list_free(list);

  std::vector<std::string> out;
  for (const std::string& path : paths) {
    // The header goes out before anything can fail, so a path whose index cannot be opened or
    // whose working content is unavailable still appears, as a header alone.
    out.push_back(fmt::format("diff --git a/{} b/{}", path, path));
    git_index* index = nullptr;
    if (git_repository_index(&index, repo) != 0) continue;
    // Stays empty when the index has no stage 0 entry for the path, as with an untracked file; its
    // whole content is then compared with empty text.
    std::string old_text;
    if (const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0)) {
      git_blob* blob = nullptr;
      if (git_blob_lookup(&blob, repo, &entry->id) == 0) {
        // The blob's bytes are copied with their explicit size because the content may hold NULs
        // and its memory goes away with git_blob_free.
        old_text.assign(static_cast<const char*>(git_blob_rawcontent(blob)),
                        static_cast<std::size_t>(git_blob_rawsize(blob)));
        git_blob_free(blob);
      }
    }
    // `entry` points into the index, so the index may be freed only after the blob lookup has used
    // the entry's id.
    git_index_free(index);
    // Status paths are relative to the root of the working tree, so `folder` has to be that root
    // for the joined path to name the same file.
    const std::optional<std::string> new_text = pg::WorkingContent(folder + "/" + path);
    if (!new_text) continue;
    std::vector<std::string> lines = textdiff::UnifiedDiff(old_text, *new_text, path, path);
    out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  return out;
}

// "stash@{N}" for a positive index; nothing (the newest stash) otherwise.
void AppendStashRef(std::vector<std::string>& args, std::int32_t index) {
  // The tripled braces are a literal brace around the value: index 2 gives "stash@{2}". Leaving
  // the argument out for 0 is equivalent, since git's default is stash@{0}.
  if (index > 0) args.push_back(fmt::format("stash@{{{}}}", index));
}

}  // namespace

// Reads one commit per line, which works because %s is a single-line subject. Lines with too few
// fields are skipped without an error, so unexpected output shortens the list and does not fail
// the call.
std::vector<domain::GitCommitInfo> ParseGitLog(std::string_view out) {
  std::vector<domain::GitCommitInfo> commits;
  for (std::string_view line : Lines(out)) {
    // At most seven pieces, matching kLogFormat. The line of a root commit ends in a NUL, so its
    // seventh piece is empty and Parents stays empty.
    const std::vector<std::string_view> p = SplitN(line, '\0', 7);
    if (p.size() < 6) continue;
    domain::GitCommitInfo c;
    c.Hash = std::string(p[0]);
    // %h can be longer than seven characters in a large repository; the list cuts it to a fixed
    // width, while ParseGitShowMetadata keeps git's own length.
    c.Short = Cut(p[1], 7);
    c.Message = std::string(p[2]);
    c.Author = std::string(p[3]);
    c.Email = std::string(p[4]);
    c.When = std::string(p[5]);
    if (p.size() > 6) c.Parents = Fields(p[6]);
    commits.push_back(std::move(c));
  }
  return commits;
}

Result<domain::GitCommitInfo> ParseGitShowMetadata(std::string_view out) {
  // Six pieces are already complete: a root commit has an empty %P, whose separator TrimNuls can
  // remove from the end. Fewer than six is an error here, because the caller asked for one
  // particular commit.
  const std::vector<std::string_view> p = zb::Split(TrimNuls(out), '\0');
  if (p.size() < 6) {
    const zb::Error cause = zb::Errorf("expected 7 NUL-separated metadata fields, got {}", p.size());
    return zb::Fail(zb::Wrapf(cause, "git show metadata parse: {}", cause.Text()));
  }
  domain::GitCommitInfo c;
  c.Hash = std::string(p[0]);
  c.Short = std::string(p[1]);
  c.Message = std::string(p[2]);
  c.Author = std::string(p[3]);
  c.Email = std::string(p[4]);
  c.When = std::string(p[5]);
  if (p.size() > 6) c.Parents = Fields(p[6]);
  return c;
}

// Reads the flat NUL-separated list of a status followed by its paths. For "M, a.txt, R100, old,
// new" the index goes 0, 2, 5: one modified file, then a rename with Path new and old path old.
std::vector<domain::GitShowFile> ParseGitNameStatusZ(std::string_view out) {
  std::vector<domain::GitShowFile> files;
  out = TrimNuls(out);
  if (out.empty()) return files;
  const std::vector<std::string_view> p = zb::Split(out, '\0');
  for (std::size_t i = 0; i < p.size();) {
    const std::string_view piece = p[i];
    if (piece.empty()) {
      ++i;
      continue;
    }
    std::string_view status;
    // Only the first letter decides, because copies and renames carry a similarity score behind
    // it, as in R100.
    switch (piece[0]) {
      case 'A': status = "added"; break;
      case 'D': status = "deleted"; break;
      case 'M': status = "modified"; break;
      case 'T': status = "typechange"; break;
      case 'U': status = "unknown"; break;
      case 'C': status = "copied"; break;
      case 'R': status = "renamed"; break;
      default: break;
    }
    if (status.empty()) {
      ++i;
      continue;
    }
    // A copy or rename has two paths, the old one first, so it takes three pieces. The record
    // stores the new path first and the old one last, hence p[i + 2] before p[i + 1].
    if (piece[0] == 'C' || piece[0] == 'R') {
      if (i + 2 >= p.size()) {
        i += 2;
        continue;
      }
      files.push_back({std::string(p[i + 2]), std::string(status), std::string(p[i + 1])});
      i += 3;
      continue;
    }
    // A status at the very end with no path after it is a cut-off record and ends the parse; what
    // was read before it is kept.
    if (i + 1 >= p.size()) break;
    files.push_back({std::string(p[i + 1]), std::string(status), {}});
    i += 2;
  }
  return files;
}

std::vector<domain::GitBranchInfo> ParseGitBranches(std::string_view out, bool remote) {
  std::vector<domain::GitBranchInfo> branches;
  for (std::string_view line : Lines(out)) {
    const std::vector<std::string_view> p = SplitN(line, '\0', 3);
    // All three fields are required, even for remote branches where the third is not used.
    if (p.size() < 3) continue;
    domain::GitBranchInfo b;
    b.Name = std::string(p[0]);
    b.Hash = Cut(p[1], 7);
    b.IsRemote = remote;
    if (remote) {
      // The remote is the part before the first slash: "origin/feature/x" gives "origin". Name
      // keeps the full text, and Remote stays empty when there is no slash.
      const std::size_t slash = b.Name.find('/');
      if (slash != std::string::npos) b.Remote = b.Name.substr(0, slash);
    } else {
      b.Current = p[2] == "*";
    }
    branches.push_back(std::move(b));
  }
  return branches;
}

std::vector<domain::GitStashInfo> ParseGitStashList(std::string_view out) {
  std::vector<domain::GitStashInfo> stashes;
  for (std::string_view line : Lines(zb::TrimSpace(out))) {
    const std::vector<std::string_view> p = SplitN(line, '\0', 4);
    if (p.size() < 4) continue;
    std::string_view name = p[0];
    // Reduces "stash@{12}" to "12" in two steps: the seven-character prefix here, then the closing
    // brace.
    if (name.size() > 6 && name.starts_with("stash@{")) name.remove_prefix(7);
    if (name.ends_with('}')) name.remove_suffix(1);
    domain::GitStashInfo s;
    s.Index = 0;
    // Only one to nine digits are converted. The largest such value, 999999999, fits in 32 bits,
    // so stol cannot throw and the cast cannot lose anything. If %gd shows something else, such as
    // a date, the index stays 0.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos && name.size() < 10) {
      s.Index = static_cast<std::int32_t>(std::stol(std::string(name)));
    }
    s.Message = std::string(p[1]);
    s.Hash = Cut(p[2], 7);
    s.When = std::string(p[3]);
    stashes.push_back(std::move(s));
  }
  return stashes;
}

std::vector<domain::GitTagInfo> ParseGitTagList(std::string_view out) {
  std::vector<domain::GitTagInfo> tags;
  for (std::string_view line : Lines(out)) {
    const std::vector<std::string_view> p = SplitN(line, '\0', 5);
    if (p.size() < 4) continue;
    // p[2], the object type, is passed over. For an annotated tag p[1] is the hash of the tag
    // object, not of the commit it points to; a lightweight tag has no tagger, so its date is
    // empty.
    tags.push_back({std::string(p[0]), std::string(p[1]), std::string(p[3]), p.size() > 4 ? std::string(p[4]) : ""});
  }
  return tags;
}

Result<domain::WorkspaceGitStatusResp> GitService::GitStatus(const PureContextPtr& ctx,
                                                             const domain::WorkspaceGitStatusReq& req) {
  wc::Clock& clock = *ctx->Clock();
  // Project and worktree together form the key, so worktrees of one project do not share an
  // answer.
  const std::string key = req.ProjectID + "::" + req.WorktreeID;
  {
    std::lock_guard lk(status_cache_mu_);
    auto it = status_cache_.find(key);
    if (it != status_cache_.end() && clock.MonotonicNow() - it->second.taken < kGitStatusFresh) {
      return it->second.resp;
    }
  }
  // Computed without the lock, so a slow git run does not hold up requests for other folders. Two
  // requests that miss at the same time may both run git, and the later one replaces the entry. A
  // failure is returned without being cached, so the next request tries again.
  Result<domain::WorkspaceGitStatusResp> resp = ComputeStatus(ctx, req);
  if (!resp) return resp;
  std::lock_guard lk(status_cache_mu_);
  // The time is taken after the computation, so freshness counts from when the answer was ready
  // and not from when the request arrived.
  const wc::MonoTime now = clock.MonotonicNow();
  status_cache_.insert_or_assign(key, CacheEntry{now, *resp});
  // Pruning happens on each store, which keeps keys that are no longer asked for from piling up.
  // The entry just written has age zero.
  std::erase_if(status_cache_, [&](const auto& e) { return now - e.second.taken > kGitStatusKeep; });
  return resp;
}

Result<domain::WorkspaceGitStatusResp> GitService::ComputeStatus(const PureContextPtr& ctx,
                                                                 const domain::WorkspaceGitStatusReq& req) {
  Result<std::string> dir = Root(ctx, req.ProjectID, req.WorktreeID);
  if (!dir) return zb::Fail(dir.error());
  wc::Clock& clock = *ctx->Clock();
  domain::WorkspaceGitStatusResp resp;
  // A folder that is not a repository is a normal answer, not an error: the response goes back
  // with its defaults, and IsGit is set only further down.
  if (!GitRepoAt(*dir, clock)) return resp;
  // On a detached HEAD this command prints "HEAD" in place of a branch name.
  resp.Branch = GitCLIOut(*dir, {"rev-parse", "--abbrev-ref", "HEAD"}, clock);
  // --no-optional-locks keeps a status request from taking the index lock just to refresh it,
  // which could collide with a git command the user is running. A record may begin with a
  // meaningful space, as in " M a.txt", so trimming this output would damage it.
  const GitRun st =
      GitCLIRawWithTimeout(kGitCallTimeout, *dir, {"--no-optional-locks", "status", "-z", "--porcelain"}, clock);
  resp.Files = ParseGitPorcelainZ(st.output);
  resp.IsClean = resp.Files.empty();
  resp.IsGit = true;
  return resp;
}

// The handlers capture `this`, so the service must outlive the map they are put in. Changing calls
// begin with QN_GIT_CHANGE and then QN_GIT_ROOT, so an agent is refused before a folder is looked
// up; reading calls use QN_GIT_ROOT alone.
void GitService::AddHandlers(Handlers& h) {
  using Strings = std::vector<std::string>;
  // Captures nothing, so handlers can hold a copy after AddHandlers returns. Taking Strings by
  // value lets callers pass a braced argument list.
  auto run = [](const std::string& dir, Strings args, wc::Clock& clock) {
    return GitCLIWithTimeout(kGitCallTimeout, dir, args, clock);
  };
  // The folder of a request, or the call's routing error.
#define QN_GIT_ROOT(c, r)                                           \
  Result<std::string> dir = Root(c, (r).ProjectID, (r).WorktreeID); \
  if (!dir) return zb::Fail(dir.error());                           \
  wc::Clock& clock = *(c)->Clock()
// Both macros return from the handler that uses them, and QN_GIT_ROOT also declares `dir` and
// `clock` there. Use each as a full statement directly in the handler's body, with `this`
// captured.
#define QN_GIT_CHANGE(c, name) \
  if (Status refused = RefuseAgent(c, name); !refused) return zb::Fail(refused.error())

  h.emplace("workspace.git_status",
            [this](const PureContextPtr& c, domain::WorkspaceGitStatusReq r) -> Result<domain::WorkspaceGitStatusResp> {
              return GitStatus(c, r);
            });

  h.emplace("workspace.git_log",
            [this](const PureContextPtr& c, domain::WorkspaceGitLogReq r) -> Result<domain::WorkspaceGitLogResp> {
              QN_GIT_ROOT(c, r);
              const std::int32_t count = r.Limit > 0 ? r.Limit : kDefaultLogLimit;
              Strings args{"log", std::string(kLogFormat), "-n", std::to_string(count)};
              // All takes precedence, and Branch is then ignored. With neither set, git logs from
              // HEAD.
              if (r.All) {
                args.push_back("--all");
              } else if (!r.Branch.empty()) {
                args.push_back(std::string(kEndOfOptions));
                args.push_back(r.Branch);
              }
              return domain::WorkspaceGitLogResp{ParseGitLog(GitCLIOut(*dir, args, clock))};
            });

  h.emplace(
      "workspace.git_diff",
      [this, run](const PureContextPtr& c, domain::WorkspaceGitDiffReq r) -> Result<domain::WorkspaceGitDiffResp> {
        QN_GIT_ROOT(c, r);
        Result<pg::Repository> repo = pg::Repository::Open(*dir);
        if (!repo) return zb::Fail(repo.error());
        domain::WorkspaceGitDiffResp resp;
        // Without a commit the answer is the uncommitted work, read through libgit2, and
        // BaseCommitHash plays no part. With one, git's own diff is run below.
        if (r.CommitHash.empty()) {
          Result<Strings> lines = WorkingTreeDiff(repo->get(), *dir, r.FilePath);
          if (!lines) return zb::Fail(lines.error());
          resp.Diff = std::move(*lines);
          return resp;
        }
        Strings args{"diff", std::string(kEndOfOptions)};
        // With a base, git compares the two commits; with CommitHash alone it compares that commit
        // with the working tree.
        if (!r.BaseCommitHash.empty()) args.push_back(r.BaseCommitHash);
        args.push_back(r.CommitHash);
        // Added even when no path follows, so git takes the hashes as revisions and does not try
        // them as file names.
        args.push_back("--");
        if (!r.FilePath.empty()) args.push_back(r.FilePath);
        const GitRun d = run(*dir, args, clock);
        if (Status st = Wrap("git diff failed", d.status); !st) return zb::Fail(st.error());
        std::string_view out = d.output;
        while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
        // Keeps an empty diff as an empty list, whatever a split of empty text would give.
        if (!out.empty()) {
          for (std::string_view l : zb::Split(out, '\n')) resp.Diff.emplace_back(l);
        }
        return resp;
      });

  h.emplace("workspace.git_add", [this](const PureContextPtr& c, domain::WorkspaceGitAddReq r) -> zb::Status {
    QN_GIT_CHANGE(c, "add");
    QN_GIT_ROOT(c, r);
    // No paths means nothing to stage and counts as success. The check comes after the macros, so
    // a refusal or a routing error is still reported.
    if (r.Paths.empty()) return {};
    Strings args{"add", "--"};
    args.insert(args.end(), r.Paths.begin(), r.Paths.end());
    return Wrap("workspace.git_add", GitCLIRun(*dir, args, clock).status);
  });

  h.emplace("workspace.git_commit",
            [this](const PureContextPtr& c, domain::WorkspaceGitCommitReq r) -> Result<domain::WorkspaceGitCommitResp> {
              QN_GIT_CHANGE(c, "commit");
              QN_GIT_ROOT(c, r);
              (void)clock;
              Result<pg::Repository> repo = pg::Repository::Open(*dir);
              if (!repo) return zb::Fail(repo.error());
              if (git_repository_is_bare(repo->get())) {
                return zb::Fail(zb::Error("cannot commit in a repository without a working tree"));
              }
              // Commits what is in the index; unstaged edits are not picked up, so git_add has to
              // come first.
              Result<domain::ProjectGitCommitResp> made = pg::CommitIndexIn(repo->get(), r.Message);
              if (!made) return zb::Fail(zb::Wrapf(made.error(), "git commit failed: {}", made.error().Text()));
              return domain::WorkspaceGitCommitResp{made->Hash, made->Short};
            });

  // Only the current branch is pushed, whatever push.default says: a
  // matching push would publish every local branch with it.
  h.emplace("workspace.git_push", [this, run](const PureContextPtr& c, domain::WorkspaceGitPushReq r) -> zb::Status {
    QN_GIT_CHANGE(c, "push");
    QN_GIT_ROOT(c, r);
    const std::string remote = r.Remote.empty() ? std::string(kDefaultRemote) : r.Remote;
    return WrapWithOutput("git push failed", run(*dir, {"push", std::string(kEndOfOptions), remote, "HEAD"}, clock));
  });

  // This git's pull hands a remote beginning with "-" to its fetch as an
  // option even after "--end-of-options"; such a remote is fetched and
  // merged in two steps, each of which keeps it a name.
  h.emplace("workspace.git_pull", [this, run](const PureContextPtr& c, domain::WorkspaceGitPullReq r) -> zb::Status {
    QN_GIT_CHANGE(c, "pull");
    QN_GIT_ROOT(c, r);
    const std::string remote = r.Remote.empty() ? std::string(kDefaultRemote) : r.Remote;
    if (!remote.starts_with('-')) {
      return WrapWithOutput("git pull failed", run(*dir, {"pull", std::string(kEndOfOptions), remote}, clock));
    }
    if (Status st = WrapWithOutput("git pull failed", run(*dir, {"fetch", std::string(kEndOfOptions), remote}, clock));
        !st) {
      return st;
    }
    // Reached only after the fetch succeeded. Otherwise FETCH_HEAD could still name the result of
    // an earlier fetch, and that would be merged.
    return WrapWithOutput("git pull failed", run(*dir, {"merge", "FETCH_HEAD"}, clock));
  });

  h.emplace("workspace.git_branch",
            [this](const PureContextPtr& c, domain::WorkspaceGitBranchReq r) -> Result<domain::WorkspaceGitBranchResp> {
              QN_GIT_ROOT(c, r);
              domain::WorkspaceGitBranchResp resp;
              // Local and remote branches are listed by separate runs because the parser has to be
              // told which kind it reads. Local ones come first in the answer.
              resp.Branches = ParseGitBranches(
                  GitCLIOut(*dir, {"for-each-ref", "refs/heads", std::string(kBranchFormat)}, clock), false);
              std::vector<domain::GitBranchInfo> remotes = ParseGitBranches(
                  GitCLIOut(*dir, {"for-each-ref", "refs/remotes", std::string(kBranchFormat)}, clock), true);
              resp.Branches.insert(resp.Branches.end(), remotes.begin(), remotes.end());
              return resp;
            });

  // "switch" keeps the branch a name ("-c" takes it as its argument and
  // "--end-of-options" ends the options), which "checkout" of this git
  // does not.
  h.emplace(
      "workspace.git_checkout", [this, run](const PureContextPtr& c, domain::WorkspaceGitCheckoutReq r) -> zb::Status {
        QN_GIT_CHANGE(c, "checkout");
        QN_GIT_ROOT(c, r);
        const Strings args =
            r.Create ? Strings{"switch", "-c", r.Branch} : Strings{"switch", std::string(kEndOfOptions), r.Branch};
        const GitRun out = run(*dir, args, clock);
        if (out.status) return {};
        std::string text = out.output;
        if (text.size() > kCheckoutOutputLimit) text = text.substr(0, kCheckoutOutputLimit) + "...(truncated)";
        return zb::Fail(zb::Wrapf(out.status.error(), "git checkout failed: {}: {}", out.status.error().Text(), text));
      });

  h.emplace("workspace.git_reset", [this, run](const PureContextPtr& c, domain::WorkspaceGitResetReq r) -> zb::Status {
    QN_GIT_CHANGE(c, "reset");
    QN_GIT_ROOT(c, r);
    // The handle is used only as a check that the folder opens as a repository, and is released at
    // the end of this statement.
    if (Result<pg::Repository> repo = pg::Repository::Open(*dir); !repo) return zb::Fail(repo.error());
    if (r.Paths.empty()) return run(*dir, {"reset", "HEAD"}, clock).status;
    // One run per path lets the error name the path that failed. Paths handled before the failure
    // stay unstaged. In both forms the working files are left as they are.
    for (const std::string& path : r.Paths) {
      const GitRun one = run(*dir, {"reset", "HEAD", "--", path}, clock);
      if (!one.status) {
        return zb::Fail(
            zb::Wrapf(one.status.error(), "git reset {} failed: {}", zb::Quote(path), one.status.error().Text()));
      }
    }
    return {};
  });

  h.emplace("workspace.git_stash_save",
            [this, run](const PureContextPtr& c, domain::WorkspaceGitStashSaveReq r) -> zb::Status {
              QN_GIT_CHANGE(c, "stash_save");
              QN_GIT_ROOT(c, r);
              Strings args{"stash", "push"};
              // Without a message git writes its own description of the stash. The message is safe
              // from being read as an option because it is the argument of -m.
              if (!r.Message.empty()) args.insert(args.end(), {"-m", r.Message});
              return Wrap("git stash save failed", run(*dir, args, clock).status);
            });
  h.emplace("workspace.git_stash_pop",
            [this, run](const PureContextPtr& c, domain::WorkspaceGitStashPopReq r) -> zb::Status {
              QN_GIT_CHANGE(c, "stash_pop");
              QN_GIT_ROOT(c, r);
              Strings args{"stash", "pop"};
              AppendStashRef(args, r.Index);
              return Wrap("git stash pop failed", run(*dir, args, clock).status);
            });
  h.emplace("workspace.git_stash_list",
            [this, run](const PureContextPtr& c,
                        domain::WorkspaceGitStashListReq r) -> Result<domain::WorkspaceGitStashListResp> {
              QN_GIT_ROOT(c, r);
              const GitRun out = run(*dir, {"stash", "list", std::string(kStashFormat)}, clock);
              // A failed run is answered as an empty list, so the caller cannot tell it from a
              // repository without stashes.
              if (!out.status) return domain::WorkspaceGitStashListResp{};
              return domain::WorkspaceGitStashListResp{ParseGitStashList(out.output)};
            });
  h.emplace("workspace.git_stash_drop",
            [this, run](const PureContextPtr& c, domain::WorkspaceGitStashDropReq r) -> zb::Status {
              QN_GIT_CHANGE(c, "stash_drop");
              QN_GIT_ROOT(c, r);
              Strings args{"stash", "drop"};
              AppendStashRef(args, r.Index);
              return Wrap("git stash drop failed", run(*dir, args, clock).status);
            });

  h.emplace("workspace.git_remote_list",
            [this](const PureContextPtr& c,
                   domain::WorkspaceGitRemoteListReq r) -> Result<domain::WorkspaceGitRemoteListResp> {
              QN_GIT_ROOT(c, r);
              (void)clock;
              Result<std::vector<domain::ProjectGitRemoteInfo>> list = pg::GitRemoteList(*dir);
              if (!list) return zb::Fail(list.error());
              domain::WorkspaceGitRemoteListResp resp;
              for (domain::ProjectGitRemoteInfo& rem : *list) resp.Remotes.push_back({rem.Name, std::move(rem.Urls)});
              return resp;
            });
  // git's own command rather than the library's remote creation, which
  // leaks on every call in the version packaged.
  h.emplace("workspace.git_remote_add",
            [this](const PureContextPtr& c, domain::WorkspaceGitRemoteAddReq r) -> zb::Status {
              QN_GIT_CHANGE(c, "remote_add");
              QN_GIT_ROOT(c, r);
              if (Result<pg::Repository> repo = pg::Repository::Open(*dir); !repo) return zb::Fail(repo.error());
              return Wrap("git remote add failed",
                          GitCLIRun(*dir, {"remote", "add", std::string(kEndOfOptions), r.Name, r.URL}, clock).status);
            });
  h.emplace("workspace.git_remote_remove",
            [this](const PureContextPtr& c, domain::WorkspaceGitRemoteRemoveReq r) -> zb::Status {
              QN_GIT_CHANGE(c, "remote_remove");
              QN_GIT_ROOT(c, r);
              if (Result<pg::Repository> repo = pg::Repository::Open(*dir); !repo) return zb::Fail(repo.error());
              return Wrap("git remote remove failed",
                          GitCLIRun(*dir, {"remote", "remove", std::string(kEndOfOptions), r.Name}, clock).status);
            });

  h.emplace("workspace.git_blame",
            [this](const PureContextPtr& c, domain::WorkspaceGitBlameReq r) -> Result<domain::WorkspaceGitBlameResp> {
              QN_GIT_ROOT(c, r);
              // No revision is given, so git blames the file as it stands in the working tree,
              // uncommitted lines included.
              const GitRun out =
                  GitCLIRawWithTimeout(kGitCallTimeout, *dir, {"blame", "--porcelain", "--", r.FilePath}, clock);
              if (Status st = Wrap("git blame failed", out.status); !st) return zb::Fail(st.error());
              domain::WorkspaceGitBlameResp resp;
              for (domain::ProjectGitBlameLine& l : pg::ParseBlamePorcelain(out.output)) {
                resp.Lines.push_back({std::move(l.Hash), std::move(l.Author), std::move(l.Email), std::move(l.When),
                                      l.Line, std::move(l.Content)});
              }
              return resp;
            });

  h.emplace("workspace.git_config_get",
            [this, run](const PureContextPtr& c,
                        domain::WorkspaceGitConfigGetReq r) -> Result<domain::WorkspaceGitConfigGetResp> {
              QN_GIT_ROOT(c, r);
              const GitRun out = run(*dir, {"config", "--get", std::string(kEndOfOptions), r.Key}, clock);
              // git config --get exits with an error when the key is not set, so a failure is
              // answered as an empty value. The caller cannot tell an unset key from another
              // failure.
              if (!out.status) return domain::WorkspaceGitConfigGetResp{};
              return domain::WorkspaceGitConfigGetResp{out.output};
            });
  h.emplace("workspace.git_config_set",
            [this, run](const PureContextPtr& c, domain::WorkspaceGitConfigSetReq r) -> zb::Status {
              QN_GIT_CHANGE(c, "config_set");
              QN_GIT_ROOT(c, r);
              if (r.Key.find('.') == std::string::npos) {
                return zb::Fail(zb::Errorf("invalid config key {}: expected section.key format", zb::Quote(r.Key)));
              }
              // Refused outright; the run below passes no scope, so git writes to the repository's
              // own configuration.
              if (r.Global) return zb::Fail(zb::Error("global config not supported"));
              // A key that names a program (fsmonitor, hooks, helpers, aliases)
              // runs it at a later git run as the user: the administrator's alone.
              if (pg::ConfigKeyNamesProgram(r.Key) && !CallerIsAdministrator(c)) {
                return zb::Fail(zb::Errorf(
                    "workspace.git_config_set: config key {} names a program; only an administrator may set it",
                    zb::Quote(r.Key)));
              }
              return Wrap("git config set failed",
                          run(*dir, {"config", std::string(kEndOfOptions), r.Key, r.Value}, clock).status);
            });

  h.emplace(
      "workspace.git_show",
      [this, run](const PureContextPtr& c, domain::WorkspaceGitShowReq r) -> Result<domain::WorkspaceGitShowResp> {
        QN_GIT_ROOT(c, r);
        const std::string ref = r.Ref.empty() ? std::string("HEAD") : r.Ref;
        // Two runs keep the outputs apart: -s drops the diff so that only the metadata is left to
        // parse, and the second run's empty --format drops the metadata so that only the file list
        // is left.
        const GitRun meta =
            run(*dir,
                {"-c", "core.quotepath=false", "show", "-s", std::string(kShowFormat), std::string(kEndOfOptions), ref},
                clock);
        if (Status st = Wrap("git show metadata failed", meta.status); !st) return zb::Fail(st.error());
        Result<domain::GitCommitInfo> commit = ParseGitShowMetadata(meta.output);
        if (!commit) return zb::Fail(commit.error());
        domain::WorkspaceGitShowResp resp;
        resp.Commit = std::move(*commit);
        resp.Files = ParseGitNameStatusZ(GitCLIOut(
            *dir,
            {"-c", "core.quotepath=false", "show", "-z", "--name-status", "--format=", std::string(kEndOfOptions), ref},
            clock));
        return resp;
      });

  h.emplace("workspace.git_fetch", [this, run](const PureContextPtr& c, domain::WorkspaceGitFetchReq r) -> zb::Status {
    QN_GIT_CHANGE(c, "fetch");
    QN_GIT_ROOT(c, r);
    const std::string remote = r.Remote.empty() ? std::string(kDefaultRemote) : r.Remote;
    return WrapWithOutput("git fetch failed", run(*dir, {"fetch", std::string(kEndOfOptions), remote}, clock));
  });

  h.emplace("workspace.git_discard",
            [this, run](const PureContextPtr& c, domain::WorkspaceGitDiscardReq r) -> zb::Status {
              QN_GIT_CHANGE(c, "discard");
              QN_GIT_ROOT(c, r);
              // This form restores files from the index, so staged content survives and untracked
              // files are not touched. Unstaged edits to the chosen paths are lost.
              Strings args{"checkout", "--"};
              if (r.Paths.empty()) {
                // "." stands for everything below the folder, so an empty list discards all
                // unstaged edits to tracked files there, unlike git_add, where an empty list does
                // nothing.
                args.push_back(".");
              } else {
                args.insert(args.end(), r.Paths.begin(), r.Paths.end());
              }
              return Wrap("git discard failed", run(*dir, args, clock).status);
            });

  h.emplace("workspace.git_amend", [this, run](const PureContextPtr& c, domain::WorkspaceGitAmendReq r) -> zb::Status {
    QN_GIT_CHANGE(c, "amend");
    QN_GIT_ROOT(c, r);
    // --allow-empty lets the amend succeed when the resulting commit has no changes against its
    // parent, which git would otherwise refuse.
    Strings args{"commit", "--amend", "--allow-empty"};
    // NoEdit wins when a message is sent too. One of them is required because git would otherwise
    // open an editor for the message.
    if (r.NoEdit) {
      args.push_back("--no-edit");
    } else if (!r.Message.empty()) {
      args.insert(args.end(), {"-m", r.Message});
    } else {
      return zb::Fail(zb::Error("git amend requires Message or NoEdit"));
    }
    return Wrap("git amend failed", run(*dir, args, clock).status);
  });

  h.emplace(
      "workspace.git_tag_list",
      [this](const PureContextPtr& c, domain::WorkspaceGitTagListReq r) -> Result<domain::WorkspaceGitTagListResp> {
        QN_GIT_ROOT(c, r);
        return domain::WorkspaceGitTagListResp{
            ParseGitTagList(GitCLIOut(*dir, {"for-each-ref", "refs/tags", std::string(kTagFormat)}, clock))};
      });
  h.emplace("workspace.git_tag_create",
            [this, run](const PureContextPtr& c, domain::WorkspaceGitTagCreateReq r) -> zb::Status {
              QN_GIT_CHANGE(c, "tag_create");
              QN_GIT_ROOT(c, r);
              Strings args{"tag"};
              if (r.Force) args.push_back("-f");
              // A message makes an annotated tag with its own object and tagger; without one the
              // tag is a plain ref to the commit.
              if (!r.Message.empty()) args.insert(args.end(), {"-a", "-m", r.Message});
              args.push_back(std::string(kEndOfOptions));
              args.push_back(r.Name);
              // Left out, git tags the current HEAD.
              if (!r.CommitHash.empty()) args.push_back(r.CommitHash);
              return Wrap("git tag create failed", run(*dir, args, clock).status);
            });
  h.emplace("workspace.git_tag_delete",
            [this, run](const PureContextPtr& c, domain::WorkspaceGitTagDeleteReq r) -> zb::Status {
              QN_GIT_CHANGE(c, "tag_delete");
              QN_GIT_ROOT(c, r);
              return Wrap("git tag delete failed",
                          run(*dir, {"tag", "-d", std::string(kEndOfOptions), r.Name}, clock).status);
            });

  // A merge that stops on conflicts answers them as its result, after git's
  // abort has put the working tree back.
  h.emplace(
      "workspace.git_merge",
      [this, run](const PureContextPtr& c, domain::WorkspaceGitMergeReq r) -> Result<domain::WorkspaceGitMergeResp> {
        QN_GIT_CHANGE(c, "merge");
        QN_GIT_ROOT(c, r);
        Strings args{"merge"};
        if (r.NoFastForward) args.push_back("--no-ff");
        if (r.Squash) args.push_back("--squash");
        args.push_back(std::string(kEndOfOptions));
        args.push_back(r.Branch);
        const GitRun out = run(*dir, args, clock);
        domain::WorkspaceGitMergeResp resp;
        const bool up_to_date = out.output.find(kAlreadyUpToDate) != std::string::npos;
        // The message is tested along with the status because a merge with nothing to do also
        // succeeds and would be reported as merged. With Squash, "merged" means that the result is
        // staged, not that a commit was made.
        if (out.status || up_to_date) {
          resp.Status = up_to_date ? "up_to_date" : "merged";
          return resp;
        }
        // The unmerged paths have to be read before the abort, which clears the conflict entries
        // from the index; afterwards this list would be empty.
        for (std::string_view l : Lines(GitCLIOut(*dir, {"diff", "--name-only", "--diff-filter=U"}, clock))) {
          resp.ConflictFiles.emplace_back(l);
        }
        (void)run(*dir, {"merge", "--abort"}, clock);
        // Without unmerged files the merge failed for another reason, such as an unknown branch,
        // and that is returned as an error with git's output.
        if (resp.ConflictFiles.empty()) {
          return zb::Fail(
              zb::Wrapf(out.status.error(), "git merge failed: {}: {}", out.status.error().Text(), out.output));
        }
        resp.Status = "conflict";
        return resp;
      });
#undef QN_GIT_ROOT
#undef QN_GIT_CHANGE
}

}  // namespace quillnest::git::service
