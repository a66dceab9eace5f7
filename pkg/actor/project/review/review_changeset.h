// Review changesets: a frozen, read-only picture of what a workflow worker
// changed in its worktree (base and head, commits, changed and new files
// with their diffs, a test command's outcome), kept in the worker's task
// card and read by its parent agent or a developer, file by file in pages.
//
// The freeze stores a "preparing" placeholder at once and starts a
// generation on a runner job; at most four generations run in the whole
// process. The generation sends its result to its own project actor as the
// finalize call, which stores it only while it carries the agent's current
// generation number: every freeze and every clear raise that number, so a
// late result of a voided generation is dropped.
//
// Locks: `contents_mu_` guards the cached file texts; the tables' read locks
// are taken one at a time to copy a record. A card is read, edited and saved
// under its card-store title lock, so an edit another handler makes to the
// same card in between is never lost. No lock is held while git or the test
// command runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/project/review/review_changeset_carddata.h"
#include "pkg/domain/gen/project_review.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::persist {
class Persist;
}  // namespace quillnest::persist

namespace quillnest::project {

class WorktreeTables;

inline constexpr std::string_view kCallReviewChangeset = "project.review_changeset";
inline constexpr std::string_view kCallReviewFileContent = "project.review_file_content";
inline constexpr std::string_view kCallReviewChangesetFreeze = "project.review_changeset_freeze";
inline constexpr std::string_view kCallReviewChangesetFinalize = "project.review_changeset_finalize";
inline constexpr std::string_view kCallReviewChangesetClear = "project.review_changeset_clear";
inline constexpr std::string_view kReviewBindingPrefix = "review-binding-";

inline constexpr std::size_t kReviewTextCap = 524288;
inline constexpr std::size_t kReviewPreviewLines = 20;
inline constexpr std::size_t kReviewTestOutputLines = 100;
inline constexpr std::int32_t kReviewPageLines = 200;
inline constexpr int kReviewGenerationSlots = 4;

// The per-agent binding document.
struct ReviewBindingRecord {
  std::string TaskCardID;
  std::int32_t Gen = 0;
};
ZARVO_RECORD_DECLARE(ReviewBindingRecord);

// A counting semaphore whose waits are declared to the runner.
class ReviewSlots {
 public:
  explicit ReviewSlots(int n) : free_(n) {}
  void Acquire();
  void Release();
  // Generations started and not yet ended, waiting for a slot or running.
  void Enter();
  void Leave();
  int Pending() const;

 private:
  std::atomic<int> pending_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // guarded by mu_
};

// The process-wide slots every project's generations share.
ReviewSlots& ReviewGenerationSlots();

// What a generation collects: the summary and the texts the file pages read.
struct ReviewGeneration {
  domain::ProjectReviewChangesetSummaryResp summary;
  std::map<std::string, std::string> contents;
};

bool IsGeneratedFile(std::string_view path);
// Lines beginning with `sign` once, not twice.
std::int32_t CountDiffLines(std::string_view diff, char sign);
// The last `n` pieces between line breaks.
std::string TailLines(std::string_view text, std::size_t n);
// The first 20 pieces, with "\n..." when more follow.
std::string ReviewPreview(std::string_view text);
// The test command's limit for a requested one: 60 s for none, at most 300 s.
wendrel::concurrency::Duration ReviewTestLimit(std::int32_t timeout_ms);
// Go's rendering of a duration rounded to the millisecond.
std::string ReviewDuration(wendrel::concurrency::Duration d);

// Runs `sh -c command` in `folder` in a process group of its own that the
// limit kills; reading the output stops a second after the shell exits.
domain::ProjectReviewTestResult RunReviewTestCommand(const wendrel::concurrency::ContextPtr& parent,
                                                     const std::string& folder, const std::string& command,
                                                     wendrel::concurrency::Duration limit,
                                                     wendrel::concurrency::Clock& clock);

// Fails only when HEAD cannot be read.
zarvo::base::Result<ReviewGeneration> GenerateReviewChangesetSync(const wendrel::concurrency::ContextPtr& cancel,
                                                                  std::string_view agent_id, const std::string& folder,
                                                                  const std::string& base_branch,
                                                                  const std::string& test_command,
                                                                  wendrel::concurrency::Duration test_limit,
                                                                  wendrel::concurrency::Clock& clock);

// One page of `text`: `offset` counted from 1, `limit` lines (200 when 0).
domain::ProjectReviewFileContentResp PageReviewText(std::string_view text, std::int32_t offset, std::int32_t limit);

// The local time in RFC 3339 with its fraction (`nano`) or to the second.
std::string ReviewTimeText(const zarvo::base::Time& t, bool nano);

class ReviewChangesets {
 public:
  struct Deps {
    WorktreeTables* tables = nullptr;
    cards::FSCardStore* cards = nullptr;                     // may be null: nothing is stored
    persist::Persist* bindings = nullptr;                    // may be null: bindings read as empty
    std::function<zarvo::base::Result<std::string>()> root;  // the main repository
    wendrel::actor::ClockPtr clock;
  };
  explicit ReviewChangesets(Deps deps) : deps_(std::move(deps)) {}

  zarvo::base::Result<domain::ProjectReviewChangesetSummaryResp> Summary(const wendrel::actor::PureContextPtr& ctx,
                                                                         const domain::ProjectReviewChangesetReq& req);
  zarvo::base::Result<domain::ProjectReviewFileContentResp> FileContent(const wendrel::actor::PureContextPtr& ctx,
                                                                        const domain::ProjectReviewFileContentReq& req);
  zarvo::base::Status Freeze(const wendrel::actor::PureContextPtr& ctx, const domain::ProjectReviewChangesetReq& req);
  zarvo::base::Status Finalize(const domain::ProjectReviewChangesetFinalizeReq& req);
  zarvo::base::Status Clear(const domain::ProjectReviewChangesetReq& req);
  // Forgets a deleted agent's review state: its task card's changeset, its
  // binding document and its cached file texts. Never fails.
  void ReleaseAgent(const std::string& agent_id);

  std::pair<std::string, std::int32_t> LoadBinding(const std::string& agent_id);
  zarvo::base::Result<std::pair<std::string, std::string>> ResolveWorktreeForAgent(const std::string& agent_id);
  std::string ReviewBaseBranch(const std::string& worktree_id);
  zarvo::base::Status Authorize(const wendrel::actor::PureContextPtr& ctx, const std::string& agent_id,
                                const std::string& caller_agent_id);

 private:
  void SaveBinding(const std::string& agent_id, const std::string& task_card, std::int32_t gen);
  std::optional<ReviewChangesetCardData> ReadByTask(const std::string& task_card);
  void WriteCardData(const std::string& task_card, const ReviewChangesetCardData& data);
  void ClearCardData(const std::string& task_card);
  zarvo::base::Status FreezeWith(const wendrel::actor::PureContextPtr& ctx,
                                 const domain::ProjectReviewChangesetReq& req, const std::string& test_command);
  zarvo::base::Result<std::string> DeriveContent(const std::string& agent_id, const std::string& path, bool untracked,
                                                 const ReviewChangesetCardData& stored);
  wendrel::concurrency::Clock& Clock() const;

  const Deps deps_;
  std::shared_mutex contents_mu_;
  std::map<std::string, std::map<std::string, std::string>> contents_;  // agent -> path -> text; contents_mu_
};

}  // namespace quillnest::project
