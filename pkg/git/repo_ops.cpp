// The project's git calls on a chosen folder: the git library where it
// reads exact fields without a process (history, branches, the index of the
// uncommitted diff, remotes, commits outside worktrees, configuration
// writes), the command line where git's own behaviour is wanted (push and
// pull with credential helpers and ssh settings, checkout, staging, reset,
// stashes, blame, configuration reads).
#include "pkg/git/repo_ops.h"

#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "pkg/git/git_status.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/textdiff/unified_diff.h"
#include "pkg/util/command.h"
#include "zarvo/base/text.h"

namespace quillnest::git {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

// Fixed texts.
constexpr std::string_view kPrefixAdd = "project.git_add";
constexpr std::string_view kPrefixCommit = "project.git_commit";
constexpr std::string_view kPrefixCommitRevParse = "project.git_commit: rev-parse";
constexpr std::string_view kPrefixPush = "project.git_push";
constexpr std::string_view kPrefixPull = "project.git_pull";
constexpr std::string_view kPrefixCheckout = "project.git_checkout";
constexpr std::string_view kPrefixBlame = "project.git_blame";
constexpr std::string_view kPrefixRemoteAdd = "project.git_remote_add";
constexpr std::string_view kPrefixRemoteRemove = "project.git_remote_remove";
constexpr std::string_view kPrefixConfigSet = "project.git_config_set";
// GitPush and GitPull hand this back inside a failed status although git itself succeeded, so a
// caller that treats "nothing to do" as fine has to tell it apart by the text.
constexpr std::string_view kUpToDate = "already up-to-date";
constexpr std::string_view kUnstagedChanges = "worktree contains unstaged changes";
// Placed before caller-supplied names on the command line, so that a name beginning with "-" is
// read as a value and not as an option.
constexpr std::string_view kEndOfOptions = "--end-of-options";

// The library's last error text.
zb::Error LibError(std::string_view what) {
  // The library keeps one last error per thread, so this has to run right after the failing call.
  // In a return statement the text is copied before the caller's Owned locals are destroyed, so
  // their free functions cannot disturb it.
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr) return zb::Error(std::string(e->message));
  return zb::Error(std::string(what));
}

// Sole owner of one library handle. The address of p goes to a library call as its output
// parameter, and the destructor frees what was stored there. Fill an object once: a second fill
// would lose the first handle. Copying is disabled because two owners would free the same handle
// twice.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    // A call that failed before storing a handle leaves p null, so early returns need no cleanup
    // of their own.
    if (p != nullptr) Free(p);
  }
};
using OwnedWalk = Owned<git_revwalk, git_revwalk_free>;
using OwnedCommit = Owned<git_commit, git_commit_free>;
using OwnedIndex = Owned<git_index, git_index_free>;
using OwnedBlob = Owned<git_blob, git_blob_free>;
using OwnedRef = Owned<git_reference, git_reference_free>;
using OwnedRefIter = Owned<git_reference_iterator, git_reference_iterator_free>;
using OwnedTree = Owned<git_tree, git_tree_free>;
using OwnedSig = Owned<git_signature, git_signature_free>;
using OwnedConfig = Owned<git_config, git_config_free>;

struct OwnedStrArray {
  git_strarray a{};
  ~OwnedStrArray() { git_strarray_dispose(&a); }
};

// One command under its own limit and the stop signal.
struct Limited {
  // The flag separates "the limit ran out" from other failures, which the run's status alone does
  // not tell callers.
  RunOutput run;
  bool timed_out = false;
};

// Runs one git command to its end under a fresh kGitTimeout derived from the caller's stop signal.
// Each call starts its own limit, so a function that calls this twice may take up to twice as
// long.
Limited RunLimited(const ContextPtr& stop, const std::string& folder, const std::vector<std::string>& args,
                   Capture capture, Clock& clock) {
  auto [ctx, release] = GitCtxWithTimeout(kGitTimeout, stop, clock);
  auto cmd = GitCmd(ctx, folder, args);
  Limited out{RunCommand(*cmd, capture), false};
  // The reason the context ended is taken before release(), so nothing release() does to the
  // context can be mistaken for the end of this run.
  const std::optional<zb::Error> ended = ctx->Err();
  release();
  // A command that finished successfully just as the limit expired counts as a success. A run
  // ended by the stop signal is a failure but not a timeout, because only the deadline error sets
  // the flag.
  out.timed_out = !out.run.status && ended && ended->Is(wc::kDeadlineExceeded);
  return out;
}

// A direct run: its failure is the bare process error.
zb::Status DirectRun(const ContextPtr& stop, const std::string& folder, const std::vector<std::string>& args,
                     Clock& clock) {
  // No output is captured, so callers learn only whether the command worked.
  const Limited r = RunLimited(stop, folder, args, Capture::kNone, clock);
  if (!r.run.status) return zb::Fail(r.run.status.error());
  return {};
}

// Success passes through unchanged, which lets callers wrap a run's status without testing it
// first.
zb::Status Prefixed(std::string_view prefix, const zb::Status& st) {
  if (st) return {};
  return zb::Fail(zb::Error::Prefix(prefix, st.error()));
}

// The first line git wrote on standard error, else the process error.
std::string FailureText(const RunOutput& r) {
  std::string first = FirstLine(r.err);
  // Standard output is tried second because git reports some failures there, merge conflicts among
  // them. The process error is the last resort, for a command that printed nothing or did not
  // start.
  if (first.empty()) first = FirstLine(r.out);
  if (first.empty() && !r.status) first = r.status.error().Text();
  return first;
}

// Line ends at the very end are dropped first, so "a\nb\n\n" gives "a" and "b" with no empty lines
// after them. Empty lines between others are kept, and a "\r" before an inner "\n" stays part of
// its line.
std::vector<std::string> SplitOutputLines(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  std::vector<std::string> lines;
  if (out.empty()) return lines;
  for (std::string_view l : zb::Split(out, '\n')) lines.emplace_back(l);
  return lines;
}

// Accepts a full SHA-1 name in lower case, the form git prints. Blame parsing relies on this to
// tell a record's first line from header words such as "author".
bool IsHex40(std::string_view s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A decimal count of git's; 0 for anything else, a number past the type's
// range too.
std::int32_t ParseInt32(std::string_view s) {
  std::int32_t v = 0;
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Tested before multiplying, since signed overflow is undefined. With v at 214748364 a next
    // digit 7 passes, because (2147483647 - 7) / 10 is 214748364, and gives 2147483647; a next
    // digit 8 lowers the bound to 214748363 and the result is 0.
    if (v > (std::numeric_limits<std::int32_t>::max() - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for the negative values a plain
  // char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Remote name as git reads it. Before git 2.43 "pull" handed a name
// beginning with "-" to its fetch as an option even after
// "--end-of-options"; such a name is fetched and merged in two steps, each
// of which keeps it a value.
zb::Status PullRun(const ContextPtr& stop, const std::string& folder, const std::string& remote, Clock& clock,
                   const std::vector<std::string>& settings, bool& timed_out) {
  std::vector<std::vector<std::string>> steps;
  if (remote.starts_with('-')) {
    // The fetch records what it got in FETCH_HEAD and the merge takes it from there, so the order
    // is fixed. The loop below returns at the first failure, so a failed fetch never leads to
    // merging an older FETCH_HEAD.
    steps = {{"fetch", std::string(kEndOfOptions), remote}, {"merge", "FETCH_HEAD"}};
  } else {
    steps = {{"pull", std::string(kEndOfOptions), remote}};
  }
  for (const auto& step : steps) {
    std::vector<std::string> args;
    // The "-c" pairs go before the subcommand because git takes them as its own options only
    // there. They are repeated for both steps, so the fetch and the merge run under the same
    // settings.
    for (const std::string& kv : settings) {
      args.push_back("-c");
      args.push_back(kv);
    }
    args.insert(args.end(), step.begin(), step.end());
    const Limited r = RunLimited(stop, folder, args, Capture::kStdout, clock);
    // Tested before the general failure, because a run that timed out has a failed status too and
    // would otherwise be reported with whatever text git had written by then.
    if (r.timed_out) {
      timed_out = true;
      return zb::Fail(zb::Errorf("{}: timed out after {}", kPrefixPull, FormatDuration(kGitTimeout)));
    }
    if (!r.run.started || !r.run.status) {
      // The message joins step and not args, which keeps the values passed in settings out of the
      // error text.
      return zb::Fail(zb::Errorf("{}: git {}: {}", kPrefixPull, fmt::join(step, " "), FailureText(r.run)));
    }
  }
  return {};
}

}  // namespace

// Returns what git would store for the path: a link's target text for a symbolic link, the bytes
// for a regular file. A missing path, a directory or another special file gives nullopt, which is
// distinct from the empty string of an empty file.
std::optional<std::string> WorkingContent(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself. With stat a link would be followed, and its target's content
  // would be compared with the link text held in the index.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report size 0 for a link, hence the fallback of 256 bytes. readlink writes
    // no terminating NUL, so the count it returns sets the length below.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
  }
  // Checked before opening, since opening a named pipe for reading could block until a writer
  // appears.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Walks back from HEAD and returns at most limit commits, newest first as far as parentage allows.
// A limit below 1 selects kDefaultLogLimit. A repository whose HEAD has no commit yet gives an
// error, not an empty list.
zb::Result<std::vector<domain::ProjectGitCommitInfo>> GitLog(const std::string& folder, std::int32_t limit) {
  zb::Result<Repository> repo = Repository::Open(folder);
  if (!repo) return zb::Fail(repo.error());
  OwnedWalk walk;
  if (git_revwalk_new(&walk.p, repo->get()) != 0) return zb::Fail(LibError("revwalk"));
  // Commits of the same second keep children before their parents.
  git_revwalk_sorting(walk.p, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  if (git_revwalk_push_head(walk.p) != 0) return zb::Fail(LibError("log"));
  const std::int32_t count = limit >= 1 ? limit : kDefaultLogLimit;
  std::vector<domain::ProjectGitCommitInfo> out;
  git_oid oid;
  while (static_cast<std::int32_t>(out.size()) < count) {
    const int rc = git_revwalk_next(&oid, walk.p);
    // Running out of history before the count is reached is the normal end of the walk; other
    // nonzero codes discard what was collected and fail.
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return zb::Fail(LibError("log"));
    // Declared inside the loop so that each commit is freed before the next is looked up.
    OwnedCommit c;
    if (git_commit_lookup(&c.p, repo->get(), &oid) != 0) return zb::Fail(LibError("commit"));
    domain::ProjectGitCommitInfo info;
    info.Hash = HashText(oid.id);
    info.Short = info.Hash.substr(0, 7);
    // The raw form keeps leading newlines that the library's plain message call would strip.
    const char* raw = git_commit_message_raw(c.p);
    info.Message = raw != nullptr ? raw : "";
    if (const git_signature* a = git_commit_author(c.p)) {
      info.Author = a->name != nullptr ? a->name : "";
      info.Email = a->email != nullptr ? a->email : "";
      // Seconds since the epoch as decimal text. The author's time zone offset is not carried
      // over.
      info.When = std::to_string(a->when.time);
    }
    info.Parents = ParentHashes(c.p);
    out.push_back(std::move(info));
  }
  return out;
}

// Works in two ways. With a commit hash, git itself compares that commit with the working tree and
// its output is split into lines. Without one, git status names the changed paths, and each diff
// is built here from the staged blob and the file on disk.
zb::Result<std::vector<std::string>> GitDiff(const ContextPtr& stop, const std::string& folder,
                                             const std::string& file_path, const std::string& commit_hash,
                                             Clock& clock) {
  zb::Result<Repository> repo = Repository::Open(folder);
  if (!repo) return zb::Fail(repo.error());
  if (!commit_hash.empty()) {
    // Turning off quotepath leaves non-ASCII path names readable in the diff headers instead of
    // escaping their bytes.
    std::vector<std::string> args{"-c", "core.quotepath=false", "diff", std::string(kEndOfOptions), commit_hash};
    // The "--" also keeps git from reading the revision as a path.
    args.push_back("--");
    if (!file_path.empty()) args.push_back(file_path);
    const Limited r = RunLimited(stop, folder, args, Capture::kStdout, clock);
    if (!r.run.started || !r.run.status) {
      // What git wrote on standard error is preferred when the process did start; otherwise the
      // process error explains the failure.
      if (r.run.started && !r.run.err.empty()) return zb::Fail(zb::Errorf("git diff failed: {}", r.run.err));
      const zb::Error cause = r.run.status ? zb::Error("git diff") : r.run.status.error();
      return zb::Fail(zb::Wrapf(cause, "git diff failed: {}", cause.Text()));
    }
    return SplitOutputLines(r.run.out);
  }
  // With -z the records end in NUL and paths are not quoted, so a name with spaces, quotes or
  // newlines can be used directly as an index key and as a file path below.
  GitRunResult st = GitRunWithTimeout(kGitTimeout, stop, folder, {"status", "-z", "--porcelain"}, clock);
  if (!st.status) return zb::Fail(st.status.error());
  OwnedIndex index;
  // Without a readable index the result still lists a header line for each changed path, just no
  // hunks.
  const bool have_index = git_repository_index(&index.p, repo->get()) == 0;
  std::vector<std::string> out;
  for (const PorcelainRecord& rec : ParseGitPorcelainZ(st.output)) {
    if (rec.path.empty()) continue;
    // The comparison is exact, against the repository-relative path that git status prints.
    if (!file_path.empty() && rec.path != file_path) continue;
    out.push_back(fmt::format("diff --git a/{} b/{}", rec.path, rec.path));
    if (!have_index) continue;
    std::string old_text;
    // Stage 0 is the ordinary staged entry. An untracked file has none, and a path in conflict has
    // only stages 1 to 3, so in both cases the old text stays empty and the whole file shows as
    // added.
    if (const git_index_entry* e = git_index_get_bypath(index.p, rec.path.c_str(), 0)) {
      OwnedBlob blob;
      if (git_blob_lookup(&blob.p, repo->get(), &e->id) == 0) {
        // Copied with its explicit size, because a blob may hold NUL bytes, and before the blob is
        // freed at the end of this block.
        old_text.assign(static_cast<const char*>(git_blob_rawcontent(blob.p)),
                        static_cast<std::size_t>(git_blob_rawsize(blob.p)));
      }
    }
    const std::optional<std::string> new_text = WorkingContent(folder + "/" + rec.path);
    // A path without readable content, such as a deleted file, keeps only the header line pushed
    // above.
    if (!new_text) continue;
    std::vector<std::string> lines = textdiff::UnifiedDiff(old_text, *new_text, rec.path, rec.path);
    out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  return out;
}

// Reads records made of a line "<hash> <old line> <new line>", header lines, and a tab followed by
// the source text. Git prints the author headers only at a commit's first appearance, so they are
// kept by hash and reused for its later lines.
std::vector<domain::ProjectGitBlameLine> ParseBlamePorcelain(std::string_view out) {
  struct Author {
    std::string name, email, when;
  };
  std::map<std::string, Author, std::less<>> authors;
  std::vector<domain::ProjectGitBlameLine> lines;
  std::string hash;
  std::int32_t final_line = 0;
  for (std::string_view line : zb::Split(out, '\n')) {
    // This test comes first because source text could itself look like a header; the leading tab
    // is what marks it. Only that one tab is removed, so "\t\tx = 1;" keeps its own indentation.
    if (line.starts_with('\t')) {
      if (hash.empty()) continue;
      const Author& a = authors[hash];
      lines.push_back({hash.substr(0, 7), a.name, a.email, a.when, final_line, std::string(line.substr(1))});
      continue;
    }
    const std::size_t sp = line.find(' ');
    const std::string_view key = line.substr(0, sp);
    const std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (IsHex40(key)) {
      const std::vector<std::string_view> fields = zb::Split(line, ' ');
      // The third field is the line number in the current file. A fourth, the size of the group,
      // appears on some lines only and is ignored.
      if (fields.size() < 3) continue;
      hash = std::string(key);
      final_line = ParseInt32(fields[2]);
      // try_emplace leaves an existing entry alone. Overwriting it would lose the author of a
      // commit seen earlier, since git does not repeat those headers.
      authors.try_emplace(hash);
    } else if (hash.empty()) {
      continue;
    } else if (key == "author") {
      authors[hash].name = std::string(value);
    } else if (key == "author-mail") {
      std::string_view m = value;
      // Git wraps the address in angle brackets; a value lacking either one is kept as it is.
      if (m.starts_with('<') && m.ends_with('>')) m = m.substr(1, m.size() - 2);
      authors[hash].email = std::string(m);
    } else if (key == "author-time") {
      authors[hash].when = std::string(value);
    }
  }
  return lines;
}

zb::Result<std::vector<domain::ProjectGitBlameLine>> GitBlame(const ContextPtr& stop, const std::string& folder,
                                                              const std::string& file_path, Clock& clock) {
  // No revision is given, so the blame covers the file as it stands on disk. Lines not committed
  // yet carry a hash of forty zeros, which the parser accepts like another hash and shortens to
  // "0000000".
  const Limited r = RunLimited(stop, folder, {"blame", "--porcelain", "--", file_path}, Capture::kStdout, clock);
  if (!r.run.started || !r.run.status) {
    const zb::Error cause = r.run.status ? zb::Error("blame") : r.run.status.error();
    return zb::Fail(zb::Error::Prefix(kPrefixBlame, cause));
  }
  return ParseBlamePorcelain(r.run.out);
}

zb::Status GitAdd(const ContextPtr& stop, const std::string& folder, const std::vector<std::string>& paths,
                  Clock& clock) {
  // An empty list is a success with nothing staged, and no process is started.
  if (paths.empty()) return {};
  // After "--" git reads the rest as paths, so a file named like an option is staged as a file.
  std::vector<std::string> args{"add", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  return Prefixed(kPrefixAdd, GitRunWithTimeout(kGitTimeout, stop, folder, args, clock).status);
}

// Commits what is staged through the git command, so the repository's hooks and the command's own
// configuration apply, then asks for the new HEAD. An empty message is replaced by
// kWorktreeCommitMessage.
zb::Result<domain::ProjectGitCommitResp> GitCommitInWorktree(const ContextPtr& stop, const std::string& folder,
                                                             const std::string& message, Clock& clock) {
  const std::string text = message.empty() ? std::string(kWorktreeCommitMessage) : message;
  if (zb::Status st =
          Prefixed(kPrefixCommit, GitRunWithTimeout(kGitTimeout, stop, folder, {"commit", "-m", text}, clock).status);
      !st) {
    return zb::Fail(st.error());
  }
  GitRunResult head = GitRunWithTimeout(kGitTimeout, stop, folder, {"rev-parse", "HEAD"}, clock);
  // A failure here comes after the commit was made. The separate prefix lets a caller tell this
  // from a failed commit, which matters before trying again.
  if (!head.status) return zb::Fail(zb::Error::Prefix(kPrefixCommitRevParse, head.status.error()));
  domain::ProjectGitCommitResp resp;
  resp.Hash = std::string(zb::TrimSpace(head.output));
  resp.Short = resp.Hash.substr(0, std::min<std::size_t>(7, resp.Hash.size()));
  return resp;
}

// Builds a commit from the index inside this process: index to tree, tree plus identity plus
// parent to commit, and HEAD moved to it. The library runs no hooks. The new tree is not compared
// with the parent's, so an index without changes still yields a commit.
zb::Result<domain::ProjectGitCommitResp> CommitIndexIn(git_repository* repo, const std::string& message) {
  auto fail = [](std::string_view what) { return zb::Fail(LibError(what)); };
  if (git_repository_is_bare(repo)) return fail("bare repository");
  OwnedIndex index;
  if (git_repository_index(&index.p, repo) != 0) return fail("index");
  git_oid tree_id;
  // Writes the staged entries as tree objects. This fails while the index holds unresolved
  // conflicts.
  if (git_index_write_tree(&tree_id, index.p) != 0) return fail("write tree");
  OwnedTree tree;
  if (git_tree_lookup(&tree.p, repo, &tree_id) != 0) return fail("tree");
  OwnedSig sig;
  // Takes name, address and the current time from the configuration, and fails if user.name or
  // user.email is not set.
  if (git_signature_default(&sig.p, repo) != 0) return fail("identity");
  OwnedCommit parent;
  git_oid head_id;
  // HEAD does not resolve in a repository without commits; the new commit then becomes the first
  // one and has no parents.
  const bool has_parent = git_reference_name_to_id(&head_id, repo, "HEAD") == 0;
  if (has_parent && git_commit_lookup(&parent.p, repo, &head_id) != 0) return fail("parent");
  const git_commit* parents[] = {parent.p};
  git_oid id;
  // Naming "HEAD" moves the current branch along with the commit. The library refuses if the first
  // parent is no longer the branch's tip, so a commit made by someone else in between is not
  // dropped.
  if (git_commit_create(&id, repo, "HEAD", sig.p, sig.p, nullptr, message.c_str(), tree.p, has_parent ? 1 : 0,
                        has_parent ? parents : nullptr) != 0) {
    return fail("commit");
  }
  domain::ProjectGitCommitResp resp;
  resp.Hash = HashText(id.id);
  resp.Short = resp.Hash.substr(0, 7);
  return resp;
}

zb::Result<domain::ProjectGitCommitResp> GitCommitIndex(const std::string& folder, const std::string& message) {
  zb::Result<Repository> repo = Repository::Open(folder);
  if (!repo) return zb::Fail(repo.error());
  zb::Result<domain::ProjectGitCommitResp> made = CommitIndexIn(repo->get(), message);
  // Only a failure of the commit gets the prefix; a folder that cannot be opened returns its own
  // error above.
  if (!made) return zb::Fail(zb::Error::Prefix(kPrefixCommit, made.error()));
  return made;
}

zb::Status GitPush(const ContextPtr& stop, const std::string& folder, const std::string& remote, Clock& clock) {
  // Opened only to reject an unusable folder with the library's error before a process starts; the
  // handle is closed again at the end of this statement.
  if (zb::Result<Repository> repo = Repository::Open(folder); !repo) return zb::Fail(repo.error());
  const std::string name = remote.empty() ? std::string(kDefaultRemote) : remote;
  // The current branch alone: a refspec of every local branch would publish
  // each agent's and each private branch with it.
  const Limited r = RunLimited(stop, folder, {"push", "--porcelain", std::string(kEndOfOptions), name, "HEAD"},
                               Capture::kStdout, clock);
  if (r.timed_out) return zb::Fail(zb::Errorf("{}: timed out after {}", kPrefixPush, FormatDuration(kGitTimeout)));
  if (!r.run.started || !r.run.status) return zb::Fail(zb::Errorf("{}: {}", kPrefixPush, FailureText(r.run)));
  // Porcelain ref lines are "<flag>\t<from>:<to>\t<summary>"; "=" is a ref
  // the remote already had.
  bool any_ref = false;
  // Starts true and is cleared by the first ref that changed, so it means something only together
  // with any_ref: output without ref lines must not be reported as up to date.
  bool all_current = true;
  for (std::string_view line : zb::Split(r.run.out, '\n')) {
    // Skips lines such as "To <url>" and "Done", whose second character is not a tab. A line
    // "=\trefs/heads/main:refs/heads/main\t[up to date]" passes and leaves all_current true.
    if (line.size() < 2 || line[1] != '\t') continue;
    any_ref = true;
    if (line[0] != '=') all_current = false;
  }
  if (any_ref && all_current) return zb::Fail(zb::Errorf("{}: {}", kPrefixPush, kUpToDate));
  return {};
}

zb::Status GitPull(const ContextPtr& stop, const std::string& folder, const std::string& remote, bool in_worktree,
                   Clock& clock, const std::vector<std::string>& settings) {
  const std::string name = remote.empty() ? std::string(kDefaultRemote) : remote;
  bool timed_out = false;
  // In a worktree a pull that brought nothing new is a plain success; the comparison of HEAD below
  // applies only outside one.
  if (in_worktree) return PullRun(stop, folder, name, clock, settings, timed_out);
  if (zb::Result<Repository> repo = Repository::Open(folder); !repo) return zb::Fail(repo.error());
  // HEAD is read before and after the pull, so "nothing new" is decided by the commit and does not
  // depend on the wording git prints.
  const std::string before = GitOutputDone(stop, folder, {"rev-parse", "HEAD"}, clock);
  if (zb::Status st = PullRun(stop, folder, name, clock, settings, timed_out); !st) return st;
  if (GitOutputDone(stop, folder, {"rev-parse", "HEAD"}, clock) == before) {
    return zb::Fail(zb::Errorf("{}: {}", kPrefixPull, kUpToDate));
  }
  return {};
}

// Asks git for the address a fetch from this remote would use, with the configured insteadOf
// rewrites applied and without contacting the remote. Errors carry the pull prefix.
zb::Result<std::string> GitFetchURL(const ContextPtr& stop, const std::string& folder, const std::string& remote,
                                    Clock& clock) {
  const Limited r =
      RunLimited(stop, folder, {"ls-remote", "--get-url", std::string(kEndOfOptions), remote}, Capture::kStdout, clock);
  const std::string url(zb::TrimSpace(r.run.out));
  if (r.timed_out) return zb::Fail(zb::Errorf("{}: timed out after {}", kPrefixPull, FormatDuration(kGitTimeout)));
  if (!r.run.started || !r.run.status || url.empty()) {
    return zb::Fail(zb::Errorf("{}: read the URL of {}: {}", kPrefixPull, zb::Quote(remote), FailureText(r.run)));
  }
  return url;
}

zb::Result<std::vector<domain::ProjectGitBranchInfo>> GitBranches(const std::string& folder) {
  zb::Result<Repository> repo = Repository::Open(folder);
  if (!repo) return zb::Fail(repo.error());
  OwnedRef head;
  // Fails when HEAD points to a branch without commits, and the whole listing fails with it. With
  // a detached HEAD the name is plain "HEAD", so no branch is marked current.
  if (git_repository_head(&head.p, repo->get()) != 0) return zb::Fail(LibError("HEAD"));
  const std::string head_name = git_reference_name(head.p);
  OwnedRefIter it;
  if (git_reference_iterator_new(&it.p, repo->get()) != 0) return zb::Fail(LibError("references"));
  std::vector<domain::ProjectGitBranchInfo> out;
  for (;;) {
    OwnedRef ref;
    const int rc = git_reference_next(&ref.p, it.p);
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return zb::Fail(LibError("references"));
    // Leaves out symbolic references such as refs/remotes/origin/HEAD, which only point to a
    // branch that is listed under its own name.
    if (git_reference_type(ref.p) != GIT_REFERENCE_DIRECT) continue;
    const std::string name = git_reference_name(ref.p);
    const bool local = name.starts_with("refs/heads/");
    const bool remote = name.starts_with("refs/remotes/");
    if (!local && !remote) continue;
    const git_oid* target = git_reference_target(ref.p);
    if (target == nullptr) continue;
    domain::ProjectGitBranchInfo b;
    // The lengths of "refs/heads/" and "refs/remotes/" are 11 and 13, so
    // "refs/remotes/origin/main" becomes "origin/main", and its Remote below becomes "origin".
    b.Name = name.substr(local ? 11 : 13);
    // Full reference names are compared, so a remote branch is not marked current for sharing a
    // short name with the local one.
    b.Current = name == head_name;
    b.Hash = HashText(target->id).substr(0, 7);
    b.IsRemote = remote;
    if (remote) {
      const std::size_t slash = b.Name.find('/');
      b.Remote = slash == std::string::npos ? std::string() : b.Name.substr(0, slash);
    }
    out.push_back(std::move(b));
  }
  return out;
}

zb::Status GitCheckout(const ContextPtr& stop, const std::string& folder, const std::string& branch, bool create,
                       bool in_worktree, Clock& clock) {
  if (!in_worktree) {
    if (zb::Result<Repository> repo = Repository::Open(folder); !repo) return zb::Fail(repo.error());
    // Outside a worktree this is the user's own checkout: any unstaged
    // change of a tracked file stops the switch, not only a conflicting one.
    const Limited dirty = RunLimited(stop, folder, {"diff", "--quiet"}, Capture::kNone, clock);
    // With --quiet git exits with 1 when files differ from the index, which arrives here as a
    // failed status. Staged changes and untracked files do not count, as a plain diff looks at
    // neither.
    if (!dirty.run.status) {
      // A timeout or a process that did not start says nothing about the files, so it is reported
      // as itself and not as unstaged changes.
      if (dirty.timed_out || !dirty.run.started) return Prefixed(kPrefixCheckout, dirty.run.status);
      return zb::Fail(zb::Errorf("{}: {}", kPrefixCheckout, kUnstagedChanges));
    }
  }
  // "switch" keeps the name a value ("-c" takes it as its argument, and
  // "--end-of-options" ends the options), which "checkout" of this git
  // version does not.
  std::vector<std::string> args = create ? std::vector<std::string>{"switch", "-c", branch}
                                         : std::vector<std::string>{"switch", std::string(kEndOfOptions), branch};
  return Prefixed(kPrefixCheckout, GitRunWithTimeout(kGitTimeout, stop, folder, args, clock).status);
}

zb::Status GitReset(const ContextPtr& stop, const std::string& folder, const std::vector<std::string>& paths,
                    Clock& clock) {
  if (zb::Result<Repository> repo = Repository::Open(folder); !repo) return zb::Fail(repo.error());
  // One limit covers every path of the call.
  auto [ctx, release] = GitCtxWithTimeout(kGitTimeout, stop, clock);
  // Each run uses the one context created above, so time spent on earlier paths is taken from what
  // later paths have left.
  auto run = [&](const std::vector<std::string>& args) {
    auto cmd = GitCmd(ctx, folder, args);
    return RunCommand(*cmd, Capture::kNone).status;
  };
  zb::Status result;
  if (paths.empty()) {
    // Without paths the whole index is set back to HEAD; files in the working tree keep their
    // content.
    result = run({"reset", "HEAD"});
  } else {
    for (const std::string& path : paths) {
      // One process per path lets the error name the path that failed. Paths before it stay
      // unstaged, and those after it are not tried.
      zb::Status st = run({"reset", "HEAD", "--", path});
      if (!st) {
        result = zb::Fail(
            zb::Wrapf(st.error(), "project.git_reset: reset {} failed: {}", zb::Quote(path), st.error().Text()));
        // Leaves the loop instead of returning, so that release() below is reached on failure too.
        break;
      }
    }
  }
  release();
  return result;
}

zb::Status GitStashSave(const ContextPtr& stop, const std::string& folder, const std::string& message, Clock& clock) {
  // With -u untracked files are stashed as well and disappear from the working tree until the
  // stash is popped.
  std::vector<std::string> args{"stash", "push", "-u"};
  // The message follows "-m" as its argument, so it may begin with "-". Without one git composes a
  // subject itself.
  if (!message.empty()) args.insert(args.end(), {"-m", message});
  return DirectRun(stop, folder, args, clock);
}

zb::Status GitStashPop(const ContextPtr& stop, const std::string& folder, std::int32_t index, Clock& clock) {
  std::vector<std::string> args{"stash", "pop"};
  // Doubled braces are how fmt writes literal ones, so index 2 gives "stash@{2}". For 0 or a
  // negative index no selector is passed and git takes the newest stash.
  if (index > 0) args.push_back(fmt::format("stash@{{{}}}", index));
  return DirectRun(stop, folder, args, clock);
}

// Dropping an entry renumbers the older ones: after index 1 is dropped, the former 2 is 1. Indexes
// from an earlier GitStashList are therefore stale after a drop or a successful pop.
zb::Status GitStashDrop(const ContextPtr& stop, const std::string& folder, std::int32_t index, Clock& clock) {
  std::vector<std::string> args{"stash", "drop"};
  if (index > 0) args.push_back(fmt::format("stash@{{{}}}", index));
  return DirectRun(stop, folder, args, clock);
}

std::vector<domain::ProjectGitStashInfo> GitStashList(const ContextPtr& stop, const std::string& folder, Clock& clock) {
  std::vector<domain::ProjectGitStashInfo> out;
  if (RefusedFolder(folder)) return out;
  // Every field ends in a NUL and no field can hold one, so a subject keeps
  // whatever it says; the subject goes last only for the reader's sake.
  const Limited r =
      RunLimited(stop, folder, {"stash", "list", "-z", "--format=%gd%x00%H%x00%at%x00%gs"}, Capture::kStdout, clock);
  // A failed run gives the same empty list as a repository without stashes; callers cannot tell
  // the two apart here.
  if (!r.run.started || !r.run.status) return out;
  const std::vector<std::string_view> fields = zb::Split(r.run.out, '\0');
  // Only whole groups of four are read, so a piece left after the last NUL or a record cut short
  // is ignored and fields[i + 3] stays in range.
  for (std::size_t i = 0; i + 4 <= fields.size(); i += 4) {
    std::string_view sel = fields[i];
    // Reduces "stash@{2}" to "2": seven characters in front, then the closing brace.
    if (sel.starts_with("stash@{")) sel.remove_prefix(7);
    if (sel.ends_with('}')) sel.remove_suffix(1);
    out.push_back({ParseInt32(sel), std::string(fields[i + 3]), std::string(fields[i + 1].substr(0, 7)),
                   std::string(fields[i + 2])});
  }
  return out;
}

zb::Result<std::vector<domain::ProjectGitRemoteInfo>> GitRemoteList(const std::string& folder) {
  zb::Result<Repository> repo = Repository::Open(folder);
  if (!repo) return zb::Fail(repo.error());
  // The configuration is walked without the library's pattern matching: in
  // the library as packaged every pattern that fails to match leaks its
  // match buffer, so listing remotes through it grows the process per call.
  OwnedConfig cfg;
  // A snapshot keeps the walk on one consistent state even if the configuration file is rewritten
  // meanwhile.
  if (git_repository_config_snapshot(&cfg.p, repo->get()) != 0) return zb::Fail(LibError("config"));
  git_config_iterator* raw = nullptr;
  if (git_config_iterator_new(&raw, cfg.p) != 0) return zb::Fail(LibError("config"));
  Owned<git_config_iterator, git_config_iterator_free> it;
  it.p = raw;
  std::vector<domain::ProjectGitRemoteInfo> out;
  git_config_entry* e = nullptr;
  int rc = 0;
  while ((rc = git_config_next(&e, it.p)) == 0) {
    // The entry belongs to the iterator and is valid only until the next step, so name and value
    // are copied into strings before the loop goes on.
    const std::string_view key = e->name;
    // Keys come lowercased in section and variable; the remote's name keeps
    // its case.
    if (!key.starts_with("remote.") || !key.ends_with(".url") || key.size() <= 11) continue;
    // "remote." has 7 characters and ".url" has 4. "remote.origin.url" has 17, so 6 are taken from
    // position 7: "origin". The size test above also rejects "remote.url", which satisfies both
    // text tests with one shared dot and would make the subtraction wrap around.
    const std::string name(key.substr(7, key.size() - 11));
    // A remote may have several url entries; they are gathered under one element, in the order the
    // configuration gives them.
    auto found = std::find_if(out.begin(), out.end(), [&](const auto& r) { return r.Name == name; });
    if (found == out.end()) found = out.insert(out.end(), domain::ProjectGitRemoteInfo{name, {}});
    // A key written without "=" has no value and is recorded as an empty URL.
    found->Urls.emplace_back(e->value != nullptr ? e->value : "");
  }
  if (rc != GIT_ITEROVER) return zb::Fail(LibError("config"));
  return out;
}

zb::Status GitRemoteAdd(const ContextPtr& stop, const std::string& folder, const std::string& name,
                        const std::string& url, Clock& clock) {
  if (zb::Result<Repository> repo = Repository::Open(folder); !repo) return zb::Fail(repo.error());
  // Refused before git runs, so the caller gets a clear message.
  if (url.empty()) return zb::Fail(zb::Errorf("{}: remote URL is empty", kPrefixRemoteAdd));
  // git's own command: the library's remote creation leaks on every call
  // in the version packaged (see GitRemoteList).
  return Prefixed(kPrefixRemoteAdd, GitRunWithTimeout(kGitTimeout, stop, folder,
                                                      {"remote", "add", std::string(kEndOfOptions), name, url}, clock)
                                        .status);
}

zb::Status GitRemoteRemove(const ContextPtr& stop, const std::string& folder, const std::string& name, Clock& clock) {
  if (zb::Result<Repository> repo = Repository::Open(folder); !repo) return zb::Fail(repo.error());
  return Prefixed(kPrefixRemoteRemove, GitRunWithTimeout(kGitTimeout, stop, folder,
                                                         {"remote", "remove", std::string(kEndOfOptions), name}, clock)
                                           .status);
}

// Returns an empty string for an unset key, a refused folder and a failed run alike. White space
// around the value is trimmed along with git's final newline.
std::string GitConfigGet(const ContextPtr& stop, const std::string& folder, const std::string& key, Clock& clock) {
  if (RefusedFolder(folder)) return {};
  const Limited r =
      RunLimited(stop, folder, {"config", "--get", std::string(kEndOfOptions), key}, Capture::kStdout, clock);
  if (!r.run.started || !r.run.status) return {};
  return std::string(zb::TrimSpace(r.run.out));
}

// Accepts exactly one dot with letters, digits or "-" on both sides and a letter first after the
// dot. "user.name" passes; "remote.origin.url" fails for its second dot, so keys with a subsection
// cannot be written through GitConfigSet.
bool ValidConfigKey(std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos || key.find('.', dot + 1) != std::string_view::npos) return false;
  const std::string_view section = key.substr(0, dot);
  const std::string_view name = key.substr(dot + 1);
  auto part = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
  };
  // part(name) comes before name[0] because it also rules out an empty name.
  return part(section) && part(name) && std::isalpha(static_cast<unsigned char>(name[0])) != 0;
}

bool AgentConfigKeyAllowed(std::string_view key) {
  // Settings of identity, line ends and merge style. Keys such as
  // core.hooksPath, core.fsmonitor, core.sshCommand, credential.helper or
  // alias.* name programs that every later git run would execute.
  static constexpr std::array<std::string_view, 9> kAllowed{"user.name", "user.email",   "core.autocrlf",
                                                            "core.eol",  "pull.rebase",  "pull.ff",
                                                            "merge.ff",  "push.default", "init.defaultbranch"};
  // Git ignores case in section and variable names, so "init.defaultBranch" has to match too.
  // Entries in kAllowed must therefore be written in lower case.
  const std::string lower = Lower(key);
  return std::find(kAllowed.begin(), kAllowed.end(), lower) != kAllowed.end();
}

// Applies three tests to the lowercased key: its section, the whole key, and how its last part
// ends. A hit in one of them is enough.
bool ConfigKeyNamesProgram(std::string_view key) {
  static constexpr std::array<std::string_view, 13> kSections{
      "alias",    "pager",   "credential", "include", "includeif", "gpg",      "sendemail",
      "instaweb", "browser", "man",        "guitool", "difftool",  "mergetool"};
  static constexpr std::array<std::string_view, 14> kKeys{"core.fsmonitor",
                                                          "core.hookspath",
                                                          "core.sshcommand",
                                                          "core.askpass",
                                                          "core.editor",
                                                          "core.pager",
                                                          "core.gitproxy",
                                                          "core.alternaterefscommand",
                                                          "core.virtualfilesystem",
                                                          "sequence.editor",
                                                          "diff.external",
                                                          "uploadpack.packobjectshook",
                                                          "web.browser",
                                                          "man.viewer"};
  // Compared as endings, not whole words: "myHelper" is caught by "helper". This may refuse a
  // harmless key, but it also covers variables that are not listed by name.
  static constexpr std::array<std::string_view, 12> kEndings{"command", "cmd",   "program",   "helper",
                                                             "editor",  "hook",  "hookspath", "pager",
                                                             "askpass", "proxy", "viewer",    "browser"};
  const std::string lower = Lower(key);
  const std::string_view k(lower);
  // A key without a dot counts as a section here, and further down as a name as well, because both
  // substr calls then return the whole text.
  const std::string_view section = k.substr(0, k.find('.'));
  if (std::find(kSections.begin(), kSections.end(), section) != kSections.end()) return true;
  if (std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end()) return true;
  const std::string_view name = k.substr(k.rfind('.') + 1);
  return std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view e) { return name.ends_with(e); });
}

// Checks the key's form first, then what the setter may write, then the scope, and only afterwards
// touches the file. A bad key is thus reported before an unsupported global request.
zb::Status GitConfigSet(const std::string& folder, const std::string& key, const std::string& value, bool global,
                        ConfigSetter setter) {
  zb::Result<Repository> repo = Repository::Open(folder);
  if (!repo) return zb::Fail(repo.error());
  OwnedConfig cfg;
  if (git_repository_config(&cfg.p, repo->get()) != 0) return zb::Fail(LibError("config"));
  if (!ValidConfigKey(key)) {
    return zb::Fail(
        zb::Errorf("{}: invalid config key {}: expected section.key format", kPrefixConfigSet, zb::Quote(key)));
  }
  // Agents are held to the short list of allowed keys and still go through the program test below.
  if (setter == ConfigSetter::kAgent && !AgentConfigKeyAllowed(key)) {
    return zb::Fail(zb::Errorf("{}: config key {} is not allowed for agents", kPrefixConfigSet, zb::Quote(key)));
  }
  // Every later git run would start what such a key names, as the user.
  if (setter != ConfigSetter::kAdministrator && ConfigKeyNamesProgram(key)) {
    return zb::Fail(zb::Errorf("{}: config key {} names a program; only an administrator may set it", kPrefixConfigSet,
                               zb::Quote(key)));
  }
  if (global) return zb::Fail(zb::Errorf("{}: global config not supported", kPrefixConfigSet));
  OwnedConfig local;
  // The combined configuration also covers levels shared by other repositories. Opening the local
  // level alone pins the write to this repository's own file.
  if (git_config_open_level(&local.p, cfg.p, GIT_CONFIG_LEVEL_LOCAL) != 0) {
    return zb::Fail(zb::Error::Prefix(kPrefixConfigSet, LibError("local config")));
  }
  // Each write rewrites the repository's file; writes from this process
  // are taken one at a time so that none fails on another's lock.
  static std::mutex write_mu;
  // One mutex serves all repositories, and it is held until the function returns, so the write is
  // finished before the next begins.
  std::lock_guard lk(write_mu);
  if (git_config_set_string(local.p, key.c_str(), value.c_str()) != 0) {
    return zb::Fail(zb::Error::Prefix(kPrefixConfigSet, LibError("write config")));
  }
  return {};
}

}  // namespace quillnest::git
