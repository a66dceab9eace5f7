// Review changesets: the freeze, the generation, the finalize, the summary,
// the clear and the file pages (see review_changeset.h).
#include "pkg/actor/project/review/review_changeset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/fileops/listing.h"
#include "pkg/git/git_status.h"
#include "pkg/git/gitops.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/review/review_wing.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/exec/stream_fd.h"
#include "pkg/persist/persist.h"
#include "pkg/policy/roles.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/invoke/call.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

// The stored link between an agent and its task card, kept under kReviewBindingPrefix plus the
// agent id. Gen goes up by one with each freeze and each clear, which is how Finalize tells a
// current result from a late one.
ZARVO_RECORD_DEFINE(ReviewBindingRecord, "project", ZARVO_FIELD(TaskCardID, "TaskCardID", R"(json:"taskCardId")"),
                    ZARVO_FIELD(Gen, "Gen", R"(json:"gen")"));

namespace {

constexpr std::string_view kOpSummary = "project.review.changeset";
constexpr std::string_view kOpFreeze = "project.review.changeset_freeze";
constexpr std::string_view kOpFinalize = "project.review.changeset_finalize";
constexpr std::string_view kOpClear = "project.review.changeset_clear";
constexpr std::string_view kOpFile = "project.review.file_content";
constexpr std::string_view kErrNotCanonical =
    "{}: AgentActorId must be the child's canonical hex actor id (the \"actor:\" value from the workflow "
    "notification or workspace.list_agents), got {} \u2014 display names are accepted by "
    "workspace.agent_review/agent_terminate but not here";
constexpr std::string_view kErrNotParent =
    "project.review.changeset: only the direct parent agent may read this child's changeset";
constexpr std::string_view kErrUntrusted =
    "project.review.changeset: caller identity is not trusted (role={}) and no CallerAgentId was injected";
constexpr std::string_view kErrNeither = "project.review.changeset_finalize: neither ErrMsg nor Summary provided";

// Applies to each git command run through Git, not to a whole generation, which runs several of
// them for every changed file.
constexpr auto kGitLimit = std::chrono::seconds(120);
// Bounds the delivery of a finished generation to the actor. The generation slot stays taken
// during that time, so a stuck delivery would otherwise hold back the generations waiting for it.
constexpr auto kFinalizeLimit = std::chrono::seconds(30);
constexpr auto kDefaultTestLimit = std::chrono::seconds(60);
constexpr auto kMaxTestLimit = std::chrono::seconds(300);
// How long the pipe readers may go on after the shell itself has exited, before they are told to
// stop.
constexpr auto kDrainGrace = std::chrono::seconds(1);

zb::Status Required(std::string_view op) {
  return zb::Fail(zb::Error(fmt::format("{}: AgentActorID is required", op)));
}

// Accepts only an id that parses as canonical. The tables, the stored bindings and the contents
// map are all looked up by this exact string, so a display name would match nothing there.
zb::Status RequireCanonical(std::string_view op, std::string_view id) {
  if (zarvo::identity::ParseCanonicalID(id)) return {};
  return zb::Fail(zb::Error(fmt::format(kErrNotCanonical, op, zb::Quote(id))));
}

// Gives one piece more than there are separators, empty pieces included: "a\nb\n" gives "a", "b"
// and "", and an empty text gives one empty piece. The paging, tail and preview code counts on
// this.
std::vector<std::string> SplitOn(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Joins the half-open range from..to with line breaks between the lines and none after the last.
// The caller keeps to within the size; from equal to to gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

bool IsBlank(std::string_view s) { return zb::TrimSpace(s).empty(); }

std::int32_t CountNewlines(std::string_view s) {
  return static_cast<std::int32_t>(std::count(s.begin(), s.end(), '\n'));
}

// Sizes are reported as signed 32-bit numbers, so a file of 3 GiB is shown as 2147483647 bytes
// rather than wrapping to a negative value.
std::int32_t ClampSize(std::uintmax_t size) {
  return size > 2147483647u ? 2147483647 : static_cast<std::int32_t>(size);
}

// Git in the worktree under the fixed limit; the output also on failure.
git::GitRunResult Git(const wc::ContextPtr& cancel, const std::string& folder, std::vector<std::string> args,
                      wc::Clock& clock) {
  return git::GitRunWithTimeout(kGitLimit, cancel, folder, args, clock);
}

// Builds the list from two git logs: the first gives the abbreviated hash and the subject, the
// second the author and time. Failure is never reported: without the first log the list is empty,
// without the second the commits come back with no author or time.
std::vector<domain::ProjectReviewCommitInfo> CollectCommits(const wc::ContextPtr& cancel, const std::string& folder,
                                                            const std::string& start, wc::Clock& clock) {
  const std::string range = start + "..HEAD";
  git::GitRunResult r = Git(cancel, folder, {"log", "--oneline", "--no-decorate", range}, clock);
  // The range fails when its start does not exist, for example HEAD~50 in a history of ten
  // commits. The newest fifty commits are then listed without a range.
  if (!r.status) r = Git(cancel, folder, {"log", "--oneline", "--no-decorate", "-50"}, clock);
  if (!r.status) return {};
  std::vector<domain::ProjectReviewCommitInfo> out;
  for (const std::string& raw : SplitOn(zb::TrimSpace(r.output), '\n')) {
    std::string_view line = zb::TrimSpace(raw);
    std::size_t sp = line.find(' ');
    // A line without a space holds no subject and is skipped. From "a1b2c3d Fix the parser" the
    // hash is "a1b2c3d" and the message is "Fix the parser".
    if (line.empty() || sp == std::string_view::npos) continue;
    domain::ProjectReviewCommitInfo c;
    c.Hash = std::string(line.substr(0, sp));
    c.Short = c.Hash.substr(0, std::min<std::size_t>(7, c.Hash.size()));
    c.Message = std::string(line.substr(sp + 1));
    out.push_back(std::move(c));
  }
  if (out.empty()) return out;
  // Full hash, author name and author time in seconds, separated by tabs, one commit a line.
  git::GitRunResult meta = Git(cancel, folder, {"log", "--format=%H%x09%an%x09%at", range}, clock);
  if (!meta.status) return out;
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : SplitOn(zb::TrimSpace(meta.output), '\n')) {
    std::vector<std::string> f = SplitOn(line, '\t');
    if (f.size() >= 3) rows.push_back(std::move(f));
  }
  for (auto& c : out) {
    for (const auto& f : rows) {
      // The first log abbreviates its hashes and this one does not, so rows are matched by prefix:
      // "a1b2c3d" finds the row whose full hash begins with it.
      if (!f[0].starts_with(c.Hash)) continue;
      c.Author = f[1];
      char* end = nullptr;
      errno = 0;
      long long secs = std::strtoll(f[2].c_str(), &end, 10);
      // The time is set only if the whole field is a number in range; otherwise When stays empty
      // and the author is still kept.
      if (errno == 0 && end != f[2].c_str() && *end == '\0') c.When = ReviewTimeText(zb::Time::Unix(secs), false);
      break;
    }
  }
  return out;
}

// What CollectTracked hands back: the file entries, the diff text by path for those within the
// size cap, and the totals over all of them.
struct TrackedOut {
  std::vector<domain::ProjectReviewFileEntry> files;
  std::map<std::string, std::string> texts;
  domain::ProjectReviewChangesetStats stats;
};

// Turns a one-letter git status into the word shown to readers; an unknown letter passes through
// unchanged. Renames and copies carry a score, as in "R100", so the caller handles them before
// coming here.
std::string StatusWord(std::string_view token) {
  if (token == "A") return "added";
  if (token == "D") return "deleted";
  if (token == "M") return "modified";
  if (token == "T") return "type-changed";
  return std::string(token);
}

// Merges two sources into one map keyed by the current path: what was committed since the base,
// then what git status reports as uncommitted. Afterwards it diffs each path on its own. The
// ordered map gives one entry per path, sorted by path. Without a base the paths come from git
// status alone.
TrackedOut CollectTracked(const wc::ContextPtr& cancel, const std::string& folder, const std::string& base,
                          const std::string& status_out, wc::Clock& clock) {
  struct Change {
    std::string status, old_path;
  };
  std::map<std::string, Change> changes;
  if (!base.empty()) {
    git::GitRunResult r =
        Git(cancel, folder, {"diff", "--name-status", "-z", "--find-renames", base + "..HEAD"}, clock);
    if (r.status) {
      std::string_view out = r.output;
      while (!out.empty() && out.back() == '\0') out.remove_suffix(1);
      // With -z the fields are separated by zero bytes and paths are not quoted, so names with
      // spaces, tabs or line breaks come through whole.
      std::vector<std::string> fields = SplitOn(out, '\0');
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        if (f.empty()) continue;
        // A rename takes three fields, the status, the old path and the new one: "R100", "a.c",
        // "b.c" is stored under "b.c" with old path "a.c". The index moves on by two here and by
        // one more in the loop. A record cut short ends the parsing.
        if (f[0] == 'R' || f[0] == 'C') {
          if (i + 2 >= fields.size()) break;
          changes[fields[i + 2]] = {f[0] == 'R' ? "renamed" : "copied", fields[i + 1]};
          i += 2;
          continue;
        }
        if (i + 1 >= fields.size()) break;
        changes[fields[i + 1]] = {StatusWord(f), ""};
        ++i;
      }
    }
  }
  for (const git::PorcelainRecord& e : git::ParseGitPorcelainZ(status_out)) {
    // Untracked files are left to CollectUntracked, which parses the same status output.
    if (e.staging == "?" && e.worktree == "?") continue;
    // A path already known from the commits keeps its committed status; the uncommitted record
    // only fills in an old path that is still missing. A file added in a commit and then edited
    // therefore stays "added".
    if (auto it = changes.find(e.path); it != changes.end()) {
      if (it->second.old_path.empty()) it->second.old_path = e.old_path;
      continue;
    }
    std::string status = "modified";
    // The staged letter is tried first, then the worktree one, and the first known letter wins.
    // Staged "M" with worktree "D" gives "modified"; a blank staged letter with worktree "D" gives
    // "deleted". If neither is known, "modified" stands.
    for (const std::string& letter : {e.staging, e.worktree}) {
      if (letter == "A")
        status = "added";
      else if (letter == "D")
        status = "deleted";
      else if (letter == "M")
        status = "modified";
      else if (letter == "R")
        status = "renamed";
      else if (letter == "T")
        status = "type-changed";
      else
        continue;
      break;
    }
    changes[e.path] = {status, e.old_path};
  }
  TrackedOut out;
  const std::string committed_range = base.empty() ? "HEAD" : base + "..HEAD";
  for (const auto& [path, change] : changes) {
    domain::ProjectReviewFileEntry entry{path, change.status, change.old_path, false, false, 0};
    entry.IsBinary = fileops::IsBinaryFile((fs::path(folder) / path).string());
    entry.IsGenerated = IsGeneratedFile(path);
    // Binary files are listed with no diff and no line count, and FileContent later refuses to
    // page them.
    if (!entry.IsBinary) {
      git::GitRunResult committed = Git(
          cancel, folder, {"-c", "core.quotepath=false", "diff", "--find-renames", committed_range, "--", path}, clock);
      if (committed.status && !IsBlank(committed.output)) {
        entry.DiffLines = CountNewlines(committed.output);
        // A diff over the cap still counts in the numbers, but its text is not kept; when nothing
        // is stored for a path, FileContent derives the diff again on request.
        if (committed.output.size() <= kReviewTextCap) out.texts[path] = committed.output;
        out.stats.TotalDiffLines += entry.DiffLines;
        out.stats.AddedLines += CountDiffLines(committed.output, '+');
        out.stats.DeletedLines += CountDiffLines(committed.output, '-');
      }
      // Changes in the worktree that are not staged yet, which a diff between two commits does not
      // show. Their text follows the committed diff after a line break.
      git::GitRunResult loose = Git(cancel, folder, {"-c", "core.quotepath=false", "diff", "--", path}, clock);
      if (loose.status && !IsBlank(loose.output)) {
        const std::int32_t n = CountNewlines(loose.output);
        entry.DiffLines += n;
        out.stats.TotalDiffLines += n;
        std::string combined = committed.output + "\n" + loose.output;
        if (combined.size() <= kReviewTextCap) out.texts[path] = std::move(combined);
      }
    }
    out.files.push_back(std::move(entry));
  }
  out.stats.TrackedChanged = static_cast<std::int32_t>(out.files.size());
  return out;
}

// Reads at most cap bytes and shrinks the string to what was really read. A caller that must know
// whether a file is larger than its limit asks for one byte more and looks at the size.
std::optional<std::string> ReadWhole(const std::string& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(cap, '\0');
  in.read(out.data(), static_cast<std::streamsize>(cap));
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Lists the untracked entries of the status output, with a preview and the full text for small
// text files. Directories and entries that can no longer be examined are skipped. The result is
// sorted by path, whatever order git gave.
void CollectUntracked(const std::string& folder, const std::string& status_out,
                      std::vector<domain::ProjectReviewUntrackedFile>& list,
                      std::map<std::string, std::string>& texts) {
  for (const git::PorcelainRecord& e : git::ParseGitPorcelainZ(status_out)) {
    if (e.staging != "?" || e.worktree != "?" || e.path.empty()) continue;
    const std::string full = (fs::path(folder) / e.path).string();
    struct stat st {};
    // lstat describes the entry itself and not what a link points to, which is what lets the check
    // below recognise links.
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    domain::ProjectReviewUntrackedFile f;
    f.Path = e.path;
    f.Size = ClampSize(static_cast<std::uintmax_t>(st.st_size));
    // A link is listed, never followed: its target may lie anywhere.
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
      list.push_back(std::move(f));
      continue;
    }
    f.IsBinary = fileops::IsBinaryFile(full);
    f.IsText = !f.IsBinary && static_cast<std::uintmax_t>(st.st_size) <= kReviewTextCap;
    if (f.IsText) {
      // One byte beyond the cap is requested because the file may have grown since lstat. If that
      // extra byte arrives, the text is too long to store and only the preview is kept.
      if (std::optional<std::string> text = ReadWhole(full, kReviewTextCap + 1)) {
        f.Preview = ReviewPreview(*text);
        if (text->size() <= kReviewTextCap) texts[e.path] = std::move(*text);
      }
    }
    list.push_back(std::move(f));
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
}

// Keeps the last lines of a stream, never more than the cap in one line.
class LineTail {
 public:
  explicit LineTail(std::size_t n) : n_(n) {}
  // Pieces may break anywhere, even within a line, because the unfinished part is carried over to
  // the next call. Characters past the cap are dropped until the next line break.
  void Append(std::string_view piece) {
    for (char c : piece) {
      if (c == '\n') {
        lines_.push_back(std::move(partial_));
        // A string that was moved from has an unspecified value, so it is cleared before the next
        // line is collected in it.
        partial_.clear();
        if (lines_.size() > n_) lines_.pop_front();
      } else if (partial_.size() < kReviewTextCap) {
        partial_.push_back(c);
      }
    }
  }
  bool Empty() const { return lines_.empty() && partial_.empty(); }
  // The kept pieces between line breaks, the unfinished one last.
  std::string Text() const {
    std::vector<std::string> pieces(lines_.begin(), lines_.end());
    pieces.push_back(partial_);
    // The unfinished piece counts as one of the n_, even when it is empty. With n_ at 3 and the
    // input "a\nb\nc\n" the pieces are "a", "b", "c" and "", and the text is "b\nc\n".
    std::size_t from = pieces.size() > n_ ? pieces.size() - n_ : 0;
    return JoinLines(pieces, from, pieces.size());
  }

 private:
  std::size_t n_;
  std::deque<std::string> lines_;
  std::string partial_;
};

// State shared by RunReviewTestCommand and its two pipe readers. It is held through a shared
// pointer because the command may return its result while a reader is still winding down.
struct TestRun {
  std::mutex mu;
  LineTail out{kReviewTestOutputLines};  // guarded by mu
  LineTail err{kReviewTestOutputLines};  // guarded by mu
  exec::StopFd stop;
  std::atomic<int> readers_left{2};
  wc::Signal readers_done;
};

// Reads one pipe until it ends or the stop is raised. The mutex is taken for each piece and not
// during the read, so a quiet pipe does not hold up the other reader.
void ReadTestPipe(const std::shared_ptr<TestRun>& run, const exec::FdPtr& fd, bool err) {
  while (std::optional<std::string> piece = exec::ReadPiece(fd->get(), run->stop, 4096)) {
    std::lock_guard lock(run->mu);
    (err ? run->err : run->out).Append(*piece);
  }
  // fetch_sub returns the count from before the subtraction, so the reader that sees 1 is the last
  // of the two and gives the signal.
  if (run->readers_left.fetch_sub(1) == 1) run->readers_done.Notify();
}

}  // namespace

// Pure helpers ---------------------------------------------------------------

void ReviewSlots::Acquire() {
  // Waits until a slot is free and takes it. The blocking scope is opened only when there is
  // something to wait for. Each Acquire needs one Release.
  std::unique_lock lock(mu_);
  if (free_ == 0) {
    const wc::BlockingScope blocking;
    cv_.wait(lock, [&] { return free_ > 0; });
  }
  --free_;
}

// Pending counts the generations from the moment they are asked for until they have left,
// including those still waiting for a slot. It is independent of free_, so Enter and Leave must be
// paired on their own.
void ReviewSlots::Enter() { pending_.fetch_add(1); }
void ReviewSlots::Leave() { pending_.fetch_sub(1); }
int ReviewSlots::Pending() const { return pending_.load(); }

void ReviewSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // One slot came free, so one waiter is enough. It is woken after the lock is dropped and can
  // take the mutex at once.
  cv_.notify_one();
}

// One set of slots for the whole process, shared by all ReviewChangesets objects. It is never
// destroyed, since a background generation may still give back its slot while the program is
// exiting.
ReviewSlots& ReviewGenerationSlots() {
  static zb::NoDestructor<ReviewSlots> slots(kReviewGenerationSlots);
  return *slots;
}

// Looks for the markers anywhere in the lower-cased path, not just at its end: "API.PB.GO"
// matches, and so does "app.min.js.map".
bool IsGeneratedFile(std::string_view path) {
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view m :
       {".gen.go", ".gen.ts", ".pb.go", ".pb.ts", "_gen.go", "_gen.ts", ".generated.go", ".min.js", ".min.css"}) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// Counts lines that begin with the sign unless the next character is the same sign, which leaves
// out the "+++" and "---" file headers. For "+++ b/x", "+one", "-two" and the sign '+' the count
// is 1.
std::int32_t CountDiffLines(std::string_view diff, char sign) {
  std::int32_t n = 0;
  for (const std::string& line : SplitOn(diff, '\n')) {
    if (!line.empty() && line[0] == sign && !(line.size() > 1 && line[1] == sign)) ++n;
  }
  return n;
}

// A final line break makes an empty last piece that counts: the last 2 of "a\nb\n" are "b" and "",
// giving "b\n".
std::string TailLines(std::string_view text, std::size_t n) {
  std::vector<std::string> pieces = SplitOn(text, '\n');
  if (pieces.size() <= n) return std::string(text);
  return JoinLines(pieces, pieces.size() - n, pieces.size());
}

// A text of up to kReviewPreviewLines pieces is returned unchanged; a longer one is cut there and
// ends with a line holding "...".
std::string ReviewPreview(std::string_view text) {
  std::vector<std::string> pieces = SplitOn(text, '\n');
  if (pieces.size() <= kReviewPreviewLines) return std::string(text);
  return JoinLines(pieces, 0, kReviewPreviewLines) + "\n...";
}

// Zero or a negative value means the default of 60 seconds, and anything above 300 seconds is cut
// to that: 400000 ms gives 300 seconds.
wc::Duration ReviewTestLimit(std::int32_t timeout_ms) {
  if (timeout_ms <= 0) return kDefaultTestLimit;
  return std::min<wc::Duration>(std::chrono::milliseconds(timeout_ms), kMaxTestLimit);
}

// Rounds to whole milliseconds before formatting, so 1234.6 ms is shown as 1235 ms and no finer
// digits appear.
std::string ReviewDuration(wc::Duration d) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return git::FormatDuration(std::chrono::duration_cast<wc::Duration>(ms));
}

// Shows the time in the machine's local zone, with the offset that held at that very instant, so
// times on either side of a clock change each get their own offset.
std::string ReviewTimeText(const zb::Time& t, bool nano) {
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  ::localtime_r(&secs, &local);
  zb::Time shown = t.In(static_cast<std::int32_t>(local.tm_gmtoff));
  return nano ? shown.FormatRFC3339Nano() : shown.FormatRFC3339();
}

domain::ProjectReviewFileContentResp PageReviewText(std::string_view text, std::int32_t offset, std::int32_t limit) {
  std::vector<std::string> pieces = SplitOn(text, '\n');
  // The empty piece after a final line break is not a line: "a\nb\n" has two lines, and an empty
  // text has none.
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  const std::size_t n = pieces.size();
  const std::int32_t first = offset >= 1 ? offset : 1;
  const std::size_t skip = std::min<std::size_t>(static_cast<std::size_t>(first - 1), n);
  const std::size_t want = static_cast<std::size_t>(limit >= 1 ? limit : kReviewPageLines);
  const std::size_t end = std::min(n, skip + want);
  domain::ProjectReviewFileContentResp r;
  r.Content = JoinLines(pieces, skip, end);
  r.StartLine = first;
  r.NumLines = static_cast<std::int32_t>(end - skip);
  r.TotalLines = static_cast<std::int32_t>(n);
  r.Truncated = end < n;
  return r;
}

// Runs the command through sh in the given folder and reports its end, its time and the tail of
// its output. Failures, including a shell that cannot be started, are told in the result and not
// as an error, so a changeset is completed whatever the tests do. An empty command is marked as
// skipped.
domain::ProjectReviewTestResult RunReviewTestCommand(const wc::ContextPtr& parent, const std::string& folder,
                                                     const std::string& command, wc::Duration limit, wc::Clock& clock) {
  domain::ProjectReviewTestResult r;
  if (command.empty()) {
    r.Skipped = true;
    return r;
  }
  r.Command = command;
  if (limit < std::chrono::nanoseconds(1)) limit = kDefaultTestLimit;
  auto [run_ctx, cancel] = wc::WithTimeout(parent ? parent : wc::Background(), limit, clock);
  // Cancels the run's context on every way out of the function, the early returns included.
  struct Cancel {
    const wc::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  std::unique_ptr<util::ProcessCommand> cmd = util::CommandContext(run_ctx, "sh", {"-c", command});
  cmd->dir = folder;
  cmd->new_process_group = true;
  int out_pipe[2], err_pipe[2];
  const wc::MonoTime started_at = clock.MonotonicNow();
  // Close-on-exec keeps these ends out of other processes started at the same moment. One that
  // inherited a write end would hold the pipe open, and the readers would not see its end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.ExitCode = -1;
    r.Output = std::strerror(errno);
    return r;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.ExitCode = -1;
    r.Output = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  const exec::FdPtr out_read = std::make_shared<exec::OwnedFd>(out_pipe[0]);
  const exec::FdPtr err_read = std::make_shared<exec::OwnedFd>(err_pipe[0]);
  cmd->stdout_fd = out_pipe[1];
  cmd->stderr_fd = err_pipe[1];
  // The parent's copies of the write ends are closed right after the start, whether it worked or
  // not. While the parent held them, the readers would never reach the end of the pipes.
  const zb::Status started = cmd->Start();
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!started) {
    r.ExitCode = -1;
    r.Output = started.error().Text();
    r.Duration = ReviewDuration(clock.MonotonicNow() - started_at);
    return r;
  }
  auto run = std::make_shared<TestRun>();
  // Both pipes are drained while the command runs. If they were read only after Wait, a command
  // that fills a pipe would block on its write and never exit.
  wc::Go([run, fd = out_read] { ReadTestPipe(run, fd, false); });
  wc::Go([run, fd = err_read] { ReadTestPipe(run, fd, true); });
  zb::Status waited;
  {
    const wc::BlockingScope blocking;
    waited = cmd->Wait();
  }
  // A child left in the background may hold the pipes open.
  if (!run->readers_done.WaitFor(kDrainGrace, clock)) run->stop.Raise();
  r.Duration = ReviewDuration(clock.MonotonicNow() - started_at);
  {
    // After a stop the readers may still be appending, so the output is read under the lock.
    std::lock_guard lock(run->mu);
    // Standard output is shown only when nothing came on standard error.
    r.Output = run->err.Empty() ? run->out.Text() : run->err.Text();
  }
  r.Success = waited.has_value();
  r.ExitCode = r.Success ? 0 : cmd->ExitCode();
  // The timeout message is given only if the run's own context has ended while the caller's has
  // not; a generation cancelled from above is not reported as a slow test.
  if (!r.Success && run_ctx->Err() && !(parent && parent->Err())) {
    r.ErrorMsg = fmt::format("test timed out after {}", git::FormatDuration(limit));
  }
  return r;
}

// Gathers the whole changeset in the calling thread. Only an unreadable HEAD is an error; every
// other git step that fails leaves its part empty. Without a base branch or a merge base the
// Baseline stays empty, and the commits are taken from the last fifty.
zb::Result<ReviewGeneration> GenerateReviewChangesetSync(const wc::ContextPtr& cancel, std::string_view agent_id,
                                                         const std::string& folder, const std::string& base_branch,
                                                         const std::string& test_command, wc::Duration test_limit,
                                                         wc::Clock& clock) {
  std::string merge_base;
  if (!base_branch.empty()) {
    git::GitRunResult r = Git(cancel, folder, {"merge-base", base_branch, "HEAD"}, clock);
    if (r.status) merge_base = std::string(zb::TrimSpace(r.output));
  }
  zb::Result<std::string> head = git::GitRevParseHead(folder, clock);
  if (!head) return zb::Fail(head.error());
  ReviewGeneration g;
  domain::ProjectReviewChangesetSummaryResp& s = g.summary;
  s.AgentActorID = std::string(agent_id);
  s.Status = std::string(kReviewStatusReady);
  s.Baseline = merge_base;
  s.Head = *head;
  if (zb::Result<std::string> b = git::GitBranchShowCurrent(folder, clock)) s.Branch = *b;
  if (zb::Result<bool> d = git::GitWorktreeHasUncommitted(folder, clock)) s.IsDirty = *d;
  s.Commits = CollectCommits(cancel, folder, merge_base.empty() ? "HEAD~50" : merge_base, clock);
  // The status is taken once and given to both collectors, so tracked and untracked files come
  // from the same moment.
  git::GitRunResult status = Git(cancel, folder, {"status", "-z", "--porcelain"}, clock);
  const std::string status_out = status.status ? status.output : std::string();
  TrackedOut tracked = CollectTracked(cancel, folder, merge_base, status_out, clock);
  s.Files = std::move(tracked.files);
  g.contents = std::move(tracked.texts);
  if (status.status) CollectUntracked(folder, status_out, s.UntrackedFiles, g.contents);
  s.Stats = tracked.stats;
  // Must follow the assignment of the tracked totals, which overwrites the whole struct.
  s.Stats.Untracked = static_cast<std::int32_t>(s.UntrackedFiles.size());
  // Tests run after the files are collected, so what the command writes into the worktree does not
  // show up in the changeset.
  s.TestResult = RunReviewTestCommand(cancel, folder, test_command, test_limit, clock);
  s.GeneratedAt = ReviewTimeText(clock.Now(), true);
  return g;
}

// The project actor's side -----------------------------------------------------

wc::Clock& ReviewChangesets::Clock() const { return deps_.clock ? *deps_.clock : wc::RealClock(); }

// Returns an empty card and generation 0 when there is no store or no readable record, so the
// first freeze of an agent gets generation 1.
std::pair<std::string, std::int32_t> ReviewChangesets::LoadBinding(const std::string& agent_id) {
  if (!deps_.bindings) return {};
  ReviewBindingRecord rec;
  if (!deps_.bindings->Load(std::string(kReviewBindingPrefix) + agent_id, rec)) return {};
  return {rec.TaskCardID, rec.Gen};
}

void ReviewChangesets::SaveBinding(const std::string& agent_id, const std::string& task_card, std::int32_t gen) {
  if (!deps_.bindings) return;
  (void)deps_.bindings->Save(std::string(kReviewBindingPrefix) + agent_id, ReviewBindingRecord{task_card, gen});
}

// Goes from agent to worktree id and from there to its path, and refuses a worktree that is not
// active. The two locks are taken one after the other and never together, so no lock order arises
// here. The caller gets copies and needs no lock afterwards.
zb::Result<std::pair<std::string, std::string>> ReviewChangesets::ResolveWorktreeForAgent(const std::string& agent_id) {
  WorktreeTables& t = *deps_.tables;
  std::string id;
  {
    std::shared_lock lock(t.binding_mu);
    auto it = t.agent_worktree.find(agent_id);
    if (it == t.agent_worktree.end()) {
      return zb::Fail(zb::Error(fmt::format("agent {} is not bound to a worktree", zb::Quote(agent_id))));
    }
    id = it->second;
  }
  std::shared_lock lock(t.worktree_parent_mu);
  auto it = t.worktrees.find(id);
  if (it == t.worktrees.end()) {
    return zb::Fail(zb::Error(fmt::format("worktree {} for agent {} not found", zb::Quote(id), zb::Quote(agent_id))));
  }
  if (it->second.Status != "active") {
    return zb::Fail(zb::Error(fmt::format("worktree {} is {}, not active", zb::Quote(id), it->second.Status)));
  }
  return std::pair{id, it->second.Path};
}

// The branch checked out in the parent worktree comes first, so that a nested worktree is compared
// with the work it grew from. The root's default branch serves when there is no parent or its
// branch cannot be read. If both are lacking, the result is empty.
std::string ReviewChangesets::ReviewBaseBranch(const std::string& worktree_id) {
  std::string candidate;
  if (deps_.root) {
    if (zb::Result<std::string> root = deps_.root()) {
      if (zb::Result<std::string> b = git::DefaultBranch(*root, Clock())) candidate = *b;
    }
  }
  std::string parent_path;
  {
    std::shared_lock lock(deps_.tables->worktree_parent_mu);
    auto it = deps_.tables->worktrees.find(worktree_id);
    if (it != deps_.tables->worktrees.end() && !it->second.ParentWorktreeID.empty()) {
      auto parent = deps_.tables->worktrees.find(it->second.ParentWorktreeID);
      if (parent != deps_.tables->worktrees.end()) parent_path = parent->second.Path;
    }
  }
  // The parent's path was copied under the lock, so git runs here without holding up others who
  // need the table.
  if (!parent_path.empty()) {
    zb::Result<std::string> b = git::GitBranchShowCurrent(parent_path, Clock());
    if (b && !b->empty()) return *b;
  }
  return candidate;
}

// Two ways in: a role that passes RequireDeveloper, or the agent recorded as the child's direct
// parent. A grandparent is refused, as is a caller for a child with no recorded parent.
zb::Status ReviewChangesets::Authorize(const wa::PureContextPtr& ctx, const std::string& agent_id,
                                       const std::string& caller_agent_id) {
  const std::string role = ctx ? ctx->Identity().Role.Text() : std::string();
  if (policy::RequireDeveloper(role)) return {};
  if (!caller_agent_id.empty()) {
    // Only the calling actor may name itself: any other caller could name
    // the parent and read the child's files.
    if (caller_agent_id != CallerID(ctx)) return zb::Fail(zb::Error(std::string(kErrNotParent)));
    std::string parent;
    {
      std::shared_lock lock(deps_.tables->worktree_parent_mu);
      auto it = deps_.tables->agent_parent.find(agent_id);
      if (it != deps_.tables->agent_parent.end()) parent = it->second;
    }
    if (!parent.empty() && parent == caller_agent_id) return {};
    return zb::Fail(zb::Error(std::string(kErrNotParent)));
  }
  return zb::Fail(zb::Error(fmt::format(kErrUntrusted, zb::Quote(role))));
}

std::optional<ReviewChangesetCardData> ReviewChangesets::ReadByTask(const std::string& task_card) {
  if (task_card.empty() || !deps_.cards) return std::nullopt;
  zb::Result<cards::CardRecord> card = deps_.cards->Get(task_card);
  if (!card) return std::nullopt;
  return ReadReviewChangesetCardData(*card);
}

// Changes only the changeset's field in the card's raw text. The title lock is held from the read
// to the save, because an edit made between them by another holder of that lock would be
// overwritten. Data that cannot be encoded, or a card that cannot be read, leaves the card as it
// was.
void ReviewChangesets::WriteCardData(const std::string& task_card, const ReviewChangesetCardData& data) {
  if (task_card.empty() || !deps_.cards) return;
  zb::Result<std::string> json = EncodeReviewCardData(data);
  if (!json) return;
  cards::FSCardStore& store = *deps_.cards;
  std::lock_guard lock(store.LockTitle(task_card));
  zb::Result<cards::CardRecord> card = store.Get(task_card);
  if (!card) return;
  const std::string text = workflowgraph::SetCardDataFieldInRaw(card->Raw, kReviewChangesetKey, *json);
  cards::CardRecord next = cards::DecodeCard(task_card, cards::EnsureCardMeta(task_card, text, Clock().Now()));
  (void)store.SaveLocked(next);
}

void ReviewChangesets::ClearCardData(const std::string& task_card) {
  if (task_card.empty() || !deps_.cards) return;
  cards::FSCardStore& store = *deps_.cards;
  std::lock_guard lock(store.LockTitle(task_card));
  zb::Result<cards::CardRecord> card = store.Get(task_card);
  if (!card) return;
  const std::string text = workflowgraph::RemoveCardDataFieldInRaw(card->Raw, kReviewChangesetKey);
  // Nothing was stored on the card, so it is not rewritten.
  if (text == card->Raw) return;
  cards::CardRecord next = cards::DecodeCard(task_card, cards::EnsureCardMeta(task_card, text, Clock().Now()));
  (void)store.SaveLocked(next);
}

zb::Status ReviewChangesets::Freeze(const wa::PureContextPtr& ctx, const domain::ProjectReviewChangesetReq& req) {
  return FreezeWith(ctx, req, req.TestCommand);
}

// Marks the changeset as preparing and returns at once, while the generation runs in the
// background and comes back through Finalize. An agent without an active worktree has nothing to
// freeze, which is no error. The test command is a parameter of its own because Summary withholds
// it from some callers.
zb::Status ReviewChangesets::FreezeWith(const wa::PureContextPtr& ctx, const domain::ProjectReviewChangesetReq& req,
                                        const std::string& test_command) {
  if (req.AgentActorID.empty()) return Required(kOpFreeze);
  if (zb::Status st = RequireCanonical(kOpFreeze, req.AgentActorID); !st) return st;
  zb::Result<std::pair<std::string, std::string>> wt = ResolveWorktreeForAgent(req.AgentActorID);
  if (!wt || wt->first.empty()) return {};
  auto [bound_card, gen] = LoadBinding(req.AgentActorID);
  const std::string task_card = req.TaskCardID.empty() ? bound_card : req.TaskCardID;
  if (!req.ForceRefresh && !task_card.empty()) {
    std::optional<ReviewChangesetCardData> stored = ReadByTask(task_card);
    // Only a ready changeset of this same agent is reused; a failed one, or one still preparing,
    // is started afresh under a new generation.
    if (stored && stored->Status == kReviewStatusReady && stored->AgentActorID == req.AgentActorID) return {};
  }
  const std::int32_t next_gen = gen + 1;
  // Binding and placeholder get the new generation before the background work starts, since
  // Finalize compares the result with both. With generation 3 stored, this freeze is number 4, and
  // a result still on its way for 3 is dropped.
  SaveBinding(req.AgentActorID, task_card, next_gen);
  const std::string now = ReviewTimeText(Clock().Now(), true);
  ReviewChangesetCardData placeholder;
  placeholder.Status = std::string(kReviewStatusPreparing);
  placeholder.FrozenAt = now;
  placeholder.Generation = next_gen;
  placeholder.AgentActorID = req.AgentActorID;
  WriteCardData(task_card, placeholder);

  const std::string base = ReviewBaseBranch(wt->first);
  const wc::Duration limit = ReviewTestLimit(req.TestTimeoutMs);

  wa::RefPtr self = ctx ? ctx->Self() : nullptr;
  wc::ContextPtr life = ctx ? ctx->Lifecycle() : wc::Background();
  wa::ClockPtr clock = deps_.clock;
  // Counted here and not in the background task, so Pending already includes this generation when
  // the freeze returns.
  ReviewGenerationSlots().Enter();
  // The task takes copies of all it needs and keeps neither the request nor this object, as it
  // outlives the call.
  wc::Go([self, life, clock, agent = req.AgentActorID, worktree = wt->first, task_card, next_gen, folder = wt->second,
          base, test_command, limit, now] {
    wc::Clock& c = clock ? *clock : wc::RealClock();
    domain::ProjectReviewChangesetFinalizeReq fin;
    fin.AgentActorID = agent;
    fin.TaskCardID = task_card;
    fin.WorktreeID = worktree;
    fin.Generation = next_gen;
    // The slot is held until the result has been delivered, so that a slot
    // free again means its result has been applied or dropped.
    ReviewSlots& slots = ReviewGenerationSlots();
    // Waiting for a slot happens in the background, so a freeze does not block its caller when all
    // slots are taken.
    slots.Acquire();
    struct Release {
      ReviewSlots& s;
      ~Release() {
        s.Release();
        s.Leave();
      }
    } release{slots};
    zb::Result<ReviewGeneration> g = GenerateReviewChangesetSync(life, agent, folder, base, test_command, limit, c);
    if (!g) {
      fin.ErrMsg = g.error().Text();
    } else {
      g->summary.WorktreeID = worktree;
      // The time of the freeze replaces the time at which the generation ended, so the finished
      // changeset carries the same time as its placeholder.
      g->summary.GeneratedAt = now;
      fin.Summary = std::move(g->summary);
      fin.FileContents = std::move(g->contents);
    }
    // Without an actor context there is nobody to deliver to, and the result is discarded.
    if (!self) return;
    auto [call_ctx, cancel] = wc::WithTimeout(life, kFinalizeLimit, c);
    // The result goes back as a call to the actor instead of being written from this thread, so it
    // is applied by the actor's own Finalize handler.
    if (zb::Result<wa::CallPtr> call = self->Invoke(call_ctx, kCallReviewChangesetFinalize, fin)) {
      const wc::BlockingScope blocking;
      (void)(*call)->Final(call_ctx);
    }
    cancel();
  });
  return {};
}

// Applies a background result if it is still wanted. A result that has been overtaken is dropped
// without an error, since nothing went wrong for its sender.
zb::Status ReviewChangesets::Finalize(const domain::ProjectReviewChangesetFinalizeReq& req) {
  if (req.AgentActorID.empty()) return Required(kOpFinalize);
  auto [bound_card, gen] = LoadBinding(req.AgentActorID);
  const std::string task_card = req.TaskCardID.empty() ? bound_card : req.TaskCardID;
  std::optional<ReviewChangesetCardData> stored = ReadByTask(task_card);
  // Only a placeholder of the same agent may be filled in. A changeset that is already ready, was
  // cleared or belongs to another agent by now stays untouched.
  if (!stored || stored->Status != kReviewStatusPreparing || stored->AgentActorID != req.AgentActorID) return {};
  // The generation must match the card and the binding. A freeze numbered 4 followed by a clear
  // leaves 5 in the binding, so the result for 4 is dropped. Generation 0 skips this check.
  if (req.Generation != 0 && (req.Generation != stored->Generation || req.Generation != gen)) return {};
  if (!req.WorktreeID.empty()) {
    zb::Result<std::pair<std::string, std::string>> wt = ResolveWorktreeForAgent(req.AgentActorID);
    // The agent has been bound to another worktree since the freeze, so this result describes the
    // wrong files.
    if (wt && wt->first != req.WorktreeID) return {};
  }
  if (!req.ErrMsg.empty()) {
    ReviewChangesetCardData failed;
    failed.Status = std::string(kReviewStatusFailed);
    failed.ErrorMsg = req.ErrMsg;
    failed.FrozenAt = ReviewTimeText(Clock().Now(), false);
    failed.AgentActorID = req.AgentActorID;
    WriteCardData(task_card, failed);
    return {};
  }
  if (!req.Summary) return zb::Fail(zb::Error(std::string(kErrNeither)));
  WriteCardData(task_card, SummaryToCardData(*req.Summary, req.Generation));
  if (!req.FileContents.empty()) {
    std::unique_lock lock(contents_mu_);
    contents_[req.AgentActorID] = req.FileContents;
  }
  return {};
}

// Answers from the card if it holds a changeset of this agent, whatever its status; a failed one
// is therefore returned as failed until a refresh is forced. Otherwise it starts a freeze and
// answers "preparing" right away, and the caller asks again later.
zb::Result<domain::ProjectReviewChangesetSummaryResp> ReviewChangesets::Summary(
    const wa::PureContextPtr& ctx, const domain::ProjectReviewChangesetReq& req) {
  if (req.AgentActorID.empty()) return zb::Fail(Required(kOpSummary).error());
  if (zb::Status st = RequireCanonical(kOpSummary, req.AgentActorID); !st) return zb::Fail(st.error());
  if (zb::Status st = Authorize(ctx, req.AgentActorID, req.CallerAgentID); !st) return zb::Fail(st.error());
  const std::string task_card = req.TaskCardID.empty() ? LoadBinding(req.AgentActorID).first : req.TaskCardID;
  auto mine = [&]() -> std::optional<ReviewChangesetCardData> {
    std::optional<ReviewChangesetCardData> d = ReadByTask(task_card);
    // Several agents can come to use the same task card, so the stored changeset counts only if it
    // names this agent.
    if (d && d->AgentActorID == req.AgentActorID) return d;
    return std::nullopt;
  };
  if (!req.ForceRefresh) {
    if (std::optional<ReviewChangesetCardData> d = mine()) return CardDataToSummaryResp(req.AgentActorID, *d);
  }
  const std::string role = ctx ? ctx->Identity().Role.Text() : std::string();
  // A parent agent may have the changeset refreshed, but the shell command in its request is
  // ignored; only a role that passes RequireDeveloper gets it run.
  const std::string test_command = policy::RequireDeveloper(role) ? req.TestCommand : std::string();
  if (req.ForceRefresh) {
    if (zb::Status st = FreezeWith(ctx, req, test_command); !st) return zb::Fail(st.error());
  }
  if (!mine()) {
    if (zb::Status st = FreezeWith(ctx, req, test_command); !st) return zb::Fail(st.error());
  }
  domain::ProjectReviewChangesetSummaryResp r;
  r.AgentActorID = req.AgentActorID;
  r.GeneratedAt = ReviewTimeText(Clock().Now(), true);
  r.Status = std::string(kReviewStatusPreparing);
  return r;
}

zb::Status ReviewChangesets::Clear(const domain::ProjectReviewChangesetReq& req) {
  if (req.AgentActorID.empty()) return Required(kOpClear);
  auto [bound_card, gen] = LoadBinding(req.AgentActorID);
  const std::string task_card = req.TaskCardID.empty() ? bound_card : req.TaskCardID;
  // Raising the generation makes a result still being generated too old for Finalize. Otherwise it
  // could bring back what is being cleared here.
  SaveBinding(req.AgentActorID, task_card, gen + 1);
  if (std::optional<ReviewChangesetCardData> d = ReadByTask(task_card); d && d->AgentActorID == req.AgentActorID) {
    ClearCardData(task_card);
  }
  std::unique_lock lock(contents_mu_);
  contents_.erase(req.AgentActorID);
  return {};
}

void ReviewChangesets::ReleaseAgent(const std::string& agent_id) {
  // Must be read before the binding is deleted below, as nothing else here tells which card the
  // agent used.
  const std::string task_card = LoadBinding(agent_id).first;
  // A changeset another agent froze on the same card since is not this
  // agent's to drop.
  if (std::optional<ReviewChangesetCardData> d = ReadByTask(task_card);
      d && (d->AgentActorID.empty() || d->AgentActorID == agent_id)) {
    ClearCardData(task_card);
  }
  if (deps_.bindings) (void)deps_.bindings->Delete(std::string(kReviewBindingPrefix) + agent_id);
  std::unique_lock lock(contents_mu_);
  contents_.erase(agent_id);
}

// Rebuilds the text of one file when none is held in memory. Untracked files are read from the
// worktree as they are now, while tracked ones are diffed again between the stored revisions. The
// agent must still have an active worktree.
zb::Result<std::string> ReviewChangesets::DeriveContent(const std::string& agent_id, const std::string& path,
                                                        bool untracked, const ReviewChangesetCardData& stored) {
  zb::Result<std::pair<std::string, std::string>> wt = ResolveWorktreeForAgent(agent_id);
  if (!wt)
    return zb::Fail(
        zb::Wrapf(wt.error(), "{}: worktree unavailable for {}: {}", kOpFile, zb::Quote(agent_id), wt.error().Text()));
  const std::string& folder = wt->second;
  if (untracked) {
    auto refuse = [&](std::string why) {
      const zb::Error cause(std::move(why));
      return zb::Fail(zb::Wrapf(cause, "{}: read untracked file {}: {}", kOpFile, zb::Quote(path), cause.Text()));
    };
    const fs::path rel(path);
    if (rel.is_absolute()) return refuse("path is absolute");
    // Normalising first lets "a/../b" pass as "b", while "../x" keeps its ".." and is refused.
    for (const auto& part : rel.lexically_normal()) {
      if (part == "..") return refuse("path leaves the worktree");
    }
    // The file's real location, links resolved, must stay in the worktree.
    std::error_code ec;
    // The worktree's own path may run through links too, so both sides are resolved before they
    // are compared.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return refuse(ec.message());
    const fs::path real = fs::canonical(fs::path(folder) / rel, ec);
    if (ec) return refuse(ec.message());
    // Compares whole path components, not characters: with the root /w/a the file /w/ab/x stops
    // matching at "ab" and is refused, although its text begins with the root's.
    const auto [r_end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r_end != root.end()) return refuse("path leaves the worktree");
    std::optional<std::string> text = ReadWhole(real.string(), kReviewTextCap);
    if (!text) return refuse(std::strerror(errno));
    return *text;
  }
  for (const std::string* rev : {&stored.Baseline, &stored.Head}) {
    // The revisions come from the card's text. One that begins with a dash would be taken by git
    // as an option and not as a revision.
    if (rev->starts_with("-")) {
      const zb::Error cause(fmt::format("revision {} looks like an option", zb::Quote(*rev)));
      return zb::Fail(zb::Wrapf(cause, "{}: derive diff for {}: {}", kOpFile, zb::Quote(path), cause.Text()));
    }
  }
  const std::string range = stored.Baseline.empty() ? stored.Head : stored.Baseline + ".." + stored.Head;
  // There is no context to cancel this with, so the fixed git limit alone bounds it.
  git::GitRunResult r =
      Git(nullptr, folder, {"-c", "core.quotepath=false", "diff", "--find-renames", range, "--", path}, Clock());
  if (!r.status)
    return zb::Fail(
        zb::Wrapf(r.status.error(), "{}: derive diff for {}: {}", kOpFile, zb::Quote(path), r.status.error().Text()));
  return r.output;
}

// Serves a page of one file, and only of a file listed in the agent's ready changeset; other paths
// in the worktree are refused. The card gives the list and the status, the contents map gives the
// text, and DeriveContent fills in what the map lacks.
zb::Result<domain::ProjectReviewFileContentResp> ReviewChangesets::FileContent(
    const wa::PureContextPtr& ctx, const domain::ProjectReviewFileContentReq& req) {
  if (req.AgentActorID.empty()) return zb::Fail(Required(kOpFile).error());
  if (zb::Status st = RequireCanonical(kOpFile, req.AgentActorID); !st) return zb::Fail(st.error());
  if (req.FilePath.empty()) return zb::Fail(zb::Error(fmt::format("{}: FilePath is required", kOpFile)));
  if (zb::Status st = Authorize(ctx, req.AgentActorID, req.CallerAgentID); !st) return zb::Fail(st.error());
  std::optional<ReviewChangesetCardData> stored = ReadByTask(LoadBinding(req.AgentActorID).first);
  if (!stored || stored->AgentActorID != req.AgentActorID) {
    return zb::Fail(zb::Error(fmt::format("{}: no changeset for agent {}; call review.changeset first", kOpFile,
                                          zb::Quote(req.AgentActorID))));
  }
  if (stored->Status != kReviewStatusReady) {
    return zb::Fail(zb::Error(fmt::format("{}: changeset is {}, not ready", kOpFile, stored->Status)));
  }
  std::string status;
  bool binary = false, generated = false, found = false, untracked = false;
  if (stored->Files) {
    for (const auto& f : *stored->Files) {
      if (f.Path != req.FilePath) continue;
      status = f.Status, binary = f.IsBinary, generated = f.IsGenerated, found = true;
      break;
    }
  }
  if (!found) {
    for (const auto& f : stored->UntrackedFiles) {
      if (f.Path != req.FilePath) continue;
      // A link is never read: its target may lie anywhere on the disk.
      status = "untracked", binary = f.IsBinary, found = true, untracked = true;
      break;
    }
  }
  if (!found)
    return zb::Fail(zb::Error(fmt::format("{}: file {} not found in changeset", kOpFile, zb::Quote(req.FilePath))));
  if (binary) return zb::Fail(zb::Error(fmt::format("{}: file {} is binary", kOpFile, zb::Quote(req.FilePath))));
  // The text is copied under the shared lock, so that paging and, if needed, git run without
  // holding up a Finalize or a Clear.
  std::optional<std::string> text;
  {
    std::shared_lock lock(contents_mu_);
    if (auto a = contents_.find(req.AgentActorID); a != contents_.end()) {
      if (auto p = a->second.find(req.FilePath); p != a->second.end()) text = p->second;
    }
  }
  if (!text) {
    zb::Result<std::string> derived = DeriveContent(req.AgentActorID, req.FilePath, untracked, *stored);
    if (!derived) return zb::Fail(derived.error());
    text = std::move(*derived);
  }
  domain::ProjectReviewFileContentResp r = PageReviewText(*text, req.Offset, req.Limit);
  r.FilePath = req.FilePath;
  r.Status = status;
  r.IsGenerated = generated;
  return r;
}

// Registration -------------------------------------------------------------------

void ReviewWing::AppendHandlers(std::vector<Registration>& out) {
  // The handlers share ownership of this object with review_, so it lives as long as any of them.
  // It holds plain pointers into the core and a callback through this wing, so both must outlive
  // the handlers.
  auto review = std::make_shared<ReviewChangesets>(
      ReviewChangesets::Deps{&core_.tables_, core_.store_.get(), core_.persist_store_.get(),
                             [this] { return core_.RootPath(); }, core_.clock_});
  review_ = review;
  out.push_back(
      {kCallReviewChangeset,
       [review](const wa::PureContextPtr& c, domain::ProjectReviewChangesetReq r) { return review->Summary(c, r); },
       {wa::WithDescription(
            "Generate or retrieve a frozen, read-only changeset summary for a workflow child agent's worktree. "
            "Includes baseline/HEAD, commit list, tracked file status with diff metadata, untracked file summaries, "
            "rename/deletion detection, binary/generated markers, and test results. Only the child's direct parent "
            "agent or a trusted human/admin may call this."),
        wa::WithParams({{"AgentActorId", "The child agent whose changeset to read."},
                        {"ForceRefresh", "Re-generate the changeset even if a cached snapshot exists."}})}});
  out.push_back({kCallReviewFileContent,
                 [review](const wa::PureContextPtr& c, domain::ProjectReviewFileContentReq r) {
                   return review->FileContent(c, r);
                 },
                 {wa::WithDescription(
                      "Read paginated file content from a frozen review changeset. For tracked modified files, "
                      "returns the unified diff; for untracked files, returns the full content. Large outputs are "
                      "paginated via Offset/Limit."),
                  wa::WithParams({{"AgentActorId", "The child agent whose changeset file to read."},
                                  {"FilePath", "File path within the child's worktree."},
                                  {"Offset", "Line offset (1-based) for pagination. Omit for start of file."},
                                  {"Limit", "Maximum lines to return (default 200)."}})}});
  out.push_back(
      {kCallReviewChangesetFreeze,
       [review](const wa::PureContextPtr& c, domain::ProjectReviewChangesetReq r) { return review->Freeze(c, r); },
       {wa::WithDescription("Internal: start background changeset generation for a workflow child entering pending "
                            "review; registers a \"preparing\" placeholder immediately. Called by the agent's turn "
                            "engine, not by models."),
        wa::WithParams({{"AgentActorId", "The child agent whose changeset to freeze."},
                        {"ForceRefresh", "Re-generate even if a ready snapshot exists."},
                        {"TestCommand",
                         "Optional shell command for test execution during freeze. Empty = skip tests. Human "
                         "callers only."},
                        {"TestTimeoutMs", "Test timeout in ms (default 60000, max 300000)."},
                        {"TaskCardId", "Bound task card ID for custom-data projection."}})}});
  out.push_back(
      {kCallReviewChangesetFinalize,
       [review](const wa::PureContextPtr&, domain::ProjectReviewChangesetFinalizeReq r) { return review->Finalize(r); },
       {wa::WithDescription("Internal: apply the background changeset generation's result on the project "
                            "actor. Sent by the generation to its own actor.")}});
  out.push_back(
      {kCallReviewChangesetClear,
       [review](const wa::PureContextPtr&, domain::ProjectReviewChangesetReq r) { return review->Clear(r); },
       {wa::WithDescription(
           "Internal: drop the cached changeset for an agent. Called by workspace after approve/reject to free "
           "memory.")}});
}

}  // namespace quillnest::project
