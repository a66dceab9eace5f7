// The agent document and the session files.
#include "pkg/actor/agent/session/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/persist/atomic_file.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/unsaved.h"
#include "pkg/tokenest/calibration.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::session {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
using zarvo::schema::RawJSON;

// The document's own records ------------------------------------------------

// planState as the document stores it.
struct DocPlan {
  std::string Task;
  std::string Status;
  std::string Title;
  std::string Plan;
  std::string PlanCardID;
  std::optional<domain::PlanPolicy> Policy;
  std::string RequestID;
  std::vector<domain::PlanTaskRef> PendingTasks;
  std::vector<domain::Task> ApprovedTasks;
};
ZARVO_RECORD(DocPlan, "agent", ZARVO_FIELD(Task, "Task", R"(json:"Task")"),
             ZARVO_FIELD(Status, "Status", R"(json:"Status")"), ZARVO_FIELD(Title, "Title", R"(json:"Title")"),
             ZARVO_FIELD(Plan, "Plan", R"(json:"Plan")"), ZARVO_FIELD(PlanCardID, "PlanCardID", R"(json:"PlanCardID")"),
             ZARVO_FIELD(Policy, "Policy", R"(json:"Policy")"),
             ZARVO_FIELD(RequestID, "RequestID", R"(json:"RequestID")"),
             ZARVO_FIELD(PendingTasks, "PendingTasks", R"(json:"pendingTasks,omitempty")"),
             ZARVO_FIELD(ApprovedTasks, "ApprovedTasks", R"(json:"approvedTasks,omitempty")"));

// pendingInteractionState as the document stores it.
struct DocPendingInteraction {
  std::string TurnID;
  std::string StepID;
  std::string RequestID;
  std::string Type;
  std::map<std::string, zarvo::schema::Any> Task;
};
ZARVO_RECORD(DocPendingInteraction, "agent", ZARVO_FIELD(TurnID, "TurnID", R"(json:"turnId,omitempty")"),
             ZARVO_FIELD(StepID, "StepID", R"(json:"stepId,omitempty")"),
             ZARVO_FIELD(RequestID, "RequestID", R"(json:"requestId,omitempty")"),
             ZARVO_FIELD(Type, "Type", R"(json:"type,omitempty")"),
             ZARVO_FIELD(Task, "Task", R"(json:"task,omitempty")"));

// The document as it is read: every key optional.
struct AgentDocument {
  std::vector<domain::AgentMessage> Mailbox;
  std::optional<domain::CompactionPolicy> CompactionPolicyOverride;
  tokenest::CalibrationSnapshot TokenCalibration;
  std::optional<domain::SessionGoal> Goal;
  std::map<std::string, domain::ThinkingLevel> ThinkingRegistry;
  std::optional<domain::RawSession> RawSession;
  std::vector<domain::AgentComponentMount> ComponentMounts;
  std::vector<domain::CardRef> CardRefs;
  std::vector<std::string> ProjectApprovals;
  std::string Title;
  DocPlan Plan;
  RawJSON Memory;
  std::optional<DocPendingInteraction> PendingInteraction;
  std::map<std::string, std::vector<domain::PendingSubmit>> PendingSubmits;
  std::string PermissionMode;
  std::string BoundAppID;
  std::string BoundAppPrompt;
  std::vector<std::string> BoundBundleCardIDs;
};
ZARVO_RECORD(AgentDocument, "agent", ZARVO_FIELD(Mailbox, "Mailbox", R"(json:"mailbox")"),
             ZARVO_FIELD(CompactionPolicyOverride, "CompactionPolicyOverride", R"(json:"compactionPolicyOverride")"),
             ZARVO_FIELD(TokenCalibration, "TokenCalibration", R"(json:"tokenCalibration")"),
             ZARVO_FIELD(Goal, "Goal", R"(json:"goal,omitempty")"),
             ZARVO_FIELD(ThinkingRegistry, "ThinkingRegistry", R"(json:"thinkingRegistry,omitempty")"),
             ZARVO_FIELD(RawSession, "RawSession", R"(json:"rawSession")"),
             ZARVO_FIELD(ComponentMounts, "ComponentMounts", R"(json:"componentMounts,omitempty")"),
             ZARVO_FIELD(CardRefs, "CardRefs", R"(json:"cardRefs,omitempty")"),
             ZARVO_FIELD(ProjectApprovals, "ProjectApprovals", R"(json:"projectApprovals,omitempty")"),
             ZARVO_FIELD(Title, "Title", R"(json:"title")"), ZARVO_FIELD(Plan, "Plan", R"(json:"plan,omitempty")"),
             ZARVO_FIELD(Memory, "Memory", R"(json:"memory,omitempty")"),
             ZARVO_FIELD(PendingInteraction, "PendingInteraction", R"(json:"pendingInteraction,omitempty")"),
             ZARVO_FIELD(PendingSubmits, "PendingSubmits", R"(json:"pendingSubmits,omitempty")"),
             ZARVO_FIELD(PermissionMode, "PermissionMode", R"(json:"permissionMode,omitempty")"),
             ZARVO_FIELD(BoundAppID, "BoundAppID", R"(json:"boundAppId,omitempty")"),
             ZARVO_FIELD(BoundAppPrompt, "BoundAppPrompt", R"(json:"boundAppPrompt,omitempty")"),
             ZARVO_FIELD(BoundBundleCardIDs, "BoundBundleCardIDs", R"(json:"boundBundleCardIds,omitempty")"));

// The turn index.
struct TurnIndex {
  std::optional<std::vector<std::string>> TurnIDs;  // none: no turns (written as null)
  std::int32_t ActiveHead = 0;
};
ZARVO_RECORD(TurnIndex, "agent", ZARVO_FIELD(TurnIDs, "TurnIDs", R"(json:"turnIds")"),
             ZARVO_FIELD(ActiveHead, "ActiveHead", R"(json:"activeHead")"));

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Every file kept here lies in the program's data folder, so each write
// says whether the folder took it: the page shows a notice while the folder
// refuses writes, until one goes through again.
zb::Status WriteDataFile(const std::string& path, std::string_view bytes) {
  zb::Status written = persist::WriteFileAtomic(path, bytes, kFileMode);
  persist::NoteDataFolderWrite(written);
  return written;
}
constexpr std::string_view kTurnsDir = "turns";
constexpr std::string_view kStepsDir = "steps";
constexpr std::string_view kSnapshotsDir = "snapshots";
constexpr std::string_view kRequestsDir = "requests";
constexpr std::string_view kIndexFile = "index.json";
constexpr std::string_view kLedgerFile = "ledger.jsonl";
constexpr std::string_view kStepLogExt = ".jsonl";
constexpr std::string_view kSnapshotExt = ".snapshot";

// The permission modes kept as given; any other is stored as "permission".
constexpr std::string_view kPermissionModes[] = {"auto", "yolo", "allow-all", "autopilot"};
constexpr std::string_view kPermissionModeDefault = "permission";
constexpr std::string_view kPlanPendingApproval = "pending_approval";
constexpr std::string_view kPlanRejected = "rejected";
constexpr std::string_view kPlanApprovalInteraction = "plan_approval";
constexpr std::string_view kScopeUser = "user";
constexpr std::string_view kThinkingKeySep = "::";

zb::Error SysError(std::string_view op, const std::string& path, int err) {
  return zb::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

zb::Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return zb::Fail(SysError("mkdir", dir, ENOTDIR));
  }
  if (zb::Status parent = MkdirAll(fs::path(dir).parent_path().string()); !parent) return parent;
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return zb::Fail(SysError("mkdir", dir, errno));
  return {};
}

// The whole file, or the errno of the failure.
zb::Result<std::string> ReadFile(const std::string& path, int* err_out = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err_out != nullptr) *err_out = errno;
    return zb::Fail(SysError("open", path, errno));
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      if (err_out != nullptr) *err_out = err;
      return zb::Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Appends bytes to a local file in one write, under the file's lock.
zb::Status AppendLocal(const std::string& path, std::string_view bytes) {
  if (zb::Status made = MkdirAll(fs::path(path).parent_path().string()); !made) return made;
  const auto path_lock = persist::PathLock(path);
  std::unique_lock lock(*path_lock);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return zb::Fail(SysError("open", path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return zb::Fail(SysError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

template <class T>
std::optional<std::string> EncodeText(const T& value) {
  zb::Result<std::string> json = persist::Encode(zarvo::transport::ConstValueRef::Of(value));
  if (!json) return std::nullopt;
  return std::move(*json);
}

// Whether two compaction records are alike in every field, and so encode
// alike. The record and its parts are plain data.
bool SameSegments(const std::vector<domain::ContextSegment>& a, const std::vector<domain::ContextSegment>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return std::tie(x.Kind, x.Tokens, x.StepIndex) == std::tie(y.Kind, y.Tokens, y.StepIndex);
  });
}

bool SameRound(const domain::CompactionRoundRecord& a, const domain::CompactionRoundRecord& b) {
  const bool ranges = std::equal(a.CompactedRanges.begin(), a.CompactedRanges.end(), b.CompactedRanges.begin(),
                                 b.CompactedRanges.end(), [](const auto& x, const auto& y) {
                                   return std::tie(x.SegmentIndex, x.Tokens) == std::tie(y.SegmentIndex, y.Tokens);
                                 });
  return ranges &&
         std::tie(a.Round, a.SourceStartIndex, a.SourceEndIndex, a.Level, a.CompactedMessageCount) ==
             std::tie(b.Round, b.SourceStartIndex, b.SourceEndIndex, b.Level, b.CompactedMessageCount) &&
         SameSegments(a.BeforeLayout, b.BeforeLayout) && SameSegments(a.AfterLayout, b.AfterLayout);
}

bool SameEvent(const domain::CompactionEvent& a, const domain::CompactionEvent& b) {
  return std::tie(a.TurnID, a.Trigger, a.BeforeTokens, a.AfterTokens, a.Unit.Model, a.Unit.Provider, a.Unit.ThinkLevel,
                  a.Level, a.CreatedAt, a.Seq, a.ContextWindowSize) ==
             std::tie(b.TurnID, b.Trigger, b.BeforeTokens, b.AfterTokens, b.Unit.Model, b.Unit.Provider,
                      b.Unit.ThinkLevel, b.Level, b.CreatedAt, b.Seq, b.ContextWindowSize) &&
         std::equal(a.Rounds.begin(), a.Rounds.end(), b.Rounds.begin(), b.Rounds.end(), SameRound);
}

template <class T>
bool DecodeText(std::string_view text, T& out) {
  return static_cast<bool>(persist::Decode(text, zarvo::transport::ValueRef::Of(out)));
}

// Whether a turn id can name a file of its own inside a session folder: turn
// ids can arrive with imported history, and one holding a separator or a
// dot name would reach outside it.
bool IsPlainFileName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Card references without empty ids, the first of each id kept, order kept.
std::vector<domain::CardRef> DedupCardRefs(const std::vector<domain::CardRef>& refs) {
  std::vector<domain::CardRef> out;
  std::set<std::string> seen;
  for (const domain::CardRef& r : refs) {
    if (r.ID.empty() || !seen.insert(r.ID).second) continue;
    out.push_back(r);
  }
  return out;
}

// Runs read(i) for every i below n on at most kMaxReaders runner jobs at
// once; each call fills only its own slot, and the caller waits for all, so
// the result does not depend on timing. A read that fails leaves its slot
// empty.
constexpr std::size_t kMaxReaders = 8;
template <class Read>
void ReadAll(std::size_t n, Read read) {
  const std::size_t workers = std::min(n, kMaxReaders);
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) read(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  // Shared with the jobs, which may still be leaving Done when Wait returns.
  auto done = std::make_shared<wendrel::concurrency::WaitGroup>();
  done->Add(static_cast<std::int64_t>(workers));
  for (std::size_t w = 0; w < workers; ++w) {
    wendrel::concurrency::DefaultRunner().Go([&next, &read, n, done] {
      try {
        for (std::size_t i = next++; i < n; i = next++) read(i);
      } catch (...) {
        // The slot stays empty: an unreadable file is left out.
      }
      done->Done();
    });
  }
  done->Wait();
}

void LogError(const wendrel::actor::ContextPtr& ctx, std::string_view message, const zb::Error& err,
              const std::string& actor_id) {
  if (ctx) ctx->Logger()->Error(message, {"error", err.Text(), "actorId", actor_id});
}

}  // namespace

// What a save encoded under the session lock, written after it is released.
struct SessionStorage::Pending {
  struct StepLine {
    std::string id;
    std::string turn_id;
    std::string line;
  };
  std::vector<StepLine> steps;
  std::string ledger;
  std::size_t ledger_end = 0;  // request records covered by `ledger`
  std::map<std::string, RawJSON> document;
  // Whether every member of `document` is the encoder's own text.
  bool document_encoded = true;
  // Whether the turn records changed since the turn files were last
  // written; when not, `turns` and `index` are empty and nothing is written.
  bool turns_changed = true;
  // Whether `turns` holds every turn (the record could not say which turns
  // changed since the last save), or only those that changed.
  bool all_turns = true;
  std::uint64_t turns_version = 0;
  std::vector<std::pair<std::string, std::string>> turns;  // id, text (in session order)
  std::optional<zb::Error> turn_encode_error;
  std::string index;                   // empty: the index stays as it is
  std::vector<std::string> index_ids;  // the turn ids `index` lists
};

namespace {

// The hooks of files without a memory graph: each does nothing.
SessionStorage::Hooks& NoStorageHooks() {
  static SessionStorage::Hooks none;
  return none;
}

}  // namespace

SessionStorage::SessionStorage(AgentSession& session, std::shared_ptr<persist::Persist> store, std::string base_dir,
                               Hooks* hooks)
    : session_(session),
      store_(std::move(store)),
      base_dir_(std::move(base_dir)),
      hooks_(hooks ? *hooks : NoStorageHooks()) {}

std::string SessionStorage::StoreBaseDir(persist::Persist& store, std::string_view actor_data_dir) {
  if (auto* pather = persist::As<persist::BasePather>(store)) return pather->BasePath();
  return (fs::path(actor_data_dir) / kAgentStorePrefix).string();
}

std::string SessionStorage::SessionDir() const { return (fs::path(base_dir_) / session_.Who().actor_id).string(); }
std::string SessionStorage::TurnsDir() const { return (fs::path(SessionDir()) / kTurnsDir).string(); }
std::string SessionStorage::StepsDir() const { return (fs::path(SessionDir()) / kStepsDir).string(); }
std::string SessionStorage::SnapshotsDir() const { return (fs::path(SessionDir()) / kSnapshotsDir).string(); }
std::string SessionStorage::RequestsDir() const { return (fs::path(SessionDir()) / kRequestsDir).string(); }

bool SessionStorage::Persists() const { return !session_.Who().child && !session_.Who().actor_id.empty(); }

std::string SessionStorage::DocumentLocation() const {
  const std::string& actor_id = session_.Who().actor_id;
  if (persist::As<persist::BasePather>(store_) != nullptr) {
    return (fs::path(base_dir_) / (actor_id + ".json")).string();
  }
  return fmt::format("{}/{}", kAgentStorePrefix, actor_id);
}

zb::Status SessionStorage::RefuseLoad(zb::Error err) {
  std::lock_guard save(save_mu_);
  if (!load_error_) load_error_ = err;
  return zb::Fail(std::move(err));
}

std::optional<zb::Error> SessionStorage::LoadError() const {
  std::lock_guard save(save_mu_);
  return load_error_;
}

namespace {

// The load's failure for one stored file: it names the file and keeps the cause.
zb::Error Unreadable(const std::string& where, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(kErrStoredFileUnreadable, where, cause.Text()), cause);
}

}  // namespace

zb::Status SessionStorage::AppendViaStore(const std::string& name, std::string_view bytes) {
  // The file backend appends to the very file under the base folder; any
  // other backend would keep the records where the loaders never look, so
  // they go to the local file instead.
  if (persist::As<persist::BasePather>(store_) != nullptr) {
    if (auto* appender = persist::As<persist::Appender>(store_)) return appender->Append(name, bytes);
  }
  return AppendLocal((fs::path(base_dir_) / name).string(), bytes);
}

// Writing ---------------------------------------------------------------------

zb::Status SessionStorage::SaveMailbox(const wendrel::actor::ContextPtr& ctx, UnchangedDocument unchanged) {
  if (!Persists()) return {};
  const std::string& actor_id = session_.Who().actor_id;
  std::lock_guard save(save_mu_);
  if (load_error_) {
    zb::Error refused = zb::Error::Wrap(fmt::format(kErrSaveRefusedAfterLoad, load_error_->Text()), *load_error_);
    LogError(ctx, kLogSaveMailboxFailed, refused, actor_id);
    return zb::Fail(std::move(refused));
  }

  // The memory checkpoint writes the graph's own files, so it runs before
  // the session lock is taken. A failed one keeps the last good manifest:
  // writing none would make the next start restore an empty graph.
  RawJSON memory;
  {
    std::lock_guard lock(session_.Mutex());
    memory = session_.Document().memory_persisted;
  }
  if (zb::Result<RawJSON> manifest = hooks_.MemoryCheckpoint(memory)) {
    memory = std::move(*manifest);
  } else {
    LogError(ctx, kLogMemoryCheckpointFailed, manifest.error(), actor_id);
  }
  const BoundApp bound = session_.GetBoundApp();

  Pending p;
  {
    std::lock_guard lock(session_.Mutex());
    SessionRecord& record = session_.Record();
    DocumentState& doc = session_.Document();
    doc.memory_persisted = memory;

    const auto& steps = record.Steps();
    if (settled_generation_ != record.StepsGeneration() || settled_steps_ > steps.size()) {
      settled_generation_ = record.StepsGeneration();
      settled_steps_ = 0;
    }
    {
      std::lock_guard persisted(steps_persisted_mu_);
      bool settled = true;
      for (std::size_t i = settled_steps_; i < steps.size(); ++i) {
        const domain::Step& s = steps[i];
        const bool loggable = IsPlainFileName(s.TurnID) && !IsCompactionStep(s);
        const bool logged = s.Closed && (!loggable || steps_persisted_.Contains(s.ID));
        if (settled && logged) settled_steps_ = i + 1;
        settled = settled && logged;
        if (!s.Closed || !loggable || logged) continue;
        if (std::optional<std::string> line = EncodeText(s)) p.steps.push_back({s.ID, s.TurnID, *line + "\n"});
      }
    }
    for (const domain::SessionRequestRecord& r : request_records_) {
      if (std::optional<std::string> line = EncodeText(r)) p.ledger += *line + "\n";
    }
    p.ledger_end = request_records_.size();

    // The document carries the open steps only; closed ones live in the
    // step logs. Until the start-up has rebuilt the step list, the live list
    // is not yet the whole story, so the loaded open steps stay as they are.
    if (steps_rebuilt_.load()) {
      std::vector<domain::Step> open;
      for (std::size_t i = settled_steps_; i < steps.size(); ++i) {
        if (!steps[i].Closed) open.push_back(steps[i]);
      }
      record.Raw().Steps = std::move(open);
    }

    const auto put = [&p](std::string key, const auto& value) {
      if (std::optional<std::string> json = EncodeText(value)) {
        p.document.emplace(std::move(key), RawJSON(std::move(*json)));
      }
    };
    const auto put_raw = [&p](std::string key, std::string json) {
      p.document.emplace(std::move(key), RawJSON(std::move(json)));
    };
    if (doc.mailbox.empty()) {
      put_raw("mailbox", "null");
    } else {
      put("mailbox", doc.mailbox);
    }
    if (doc.compaction_override) {
      put("compactionPolicyOverride", *doc.compaction_override);
    } else {
      put_raw("compactionPolicyOverride", "null");
    }
    put("tokenCalibration", doc.calibration ? doc.calibration->Snapshot() : tokenest::CalibrationSnapshot{});
    if (std::optional<std::string> raw = EncodeRawSession(record.Raw())) {
      p.document.emplace("rawSession", RawJSON(std::move(*raw)));
    }
    put("title", doc.title);
    if (!doc.card_refs && !doc.component_mounts.empty()) put("componentMounts", doc.component_mounts);
    // The manifest comes from elsewhere and may not be compact: it goes
    // through the encoder, as in the store. One the encoder refuses goes to
    // the store as it is, which refuses the save as it always did.
    if (!memory.text().empty()) {
      if (std::optional<std::string> json = EncodeText(memory)) {
        put_raw("memory", std::move(*json));
      } else {
        put_raw("memory", memory.text());
        p.document_encoded = false;
      }
    }
    if (!doc.plan.Status.empty()) {
      DocPlan plan{doc.plan.Task,      doc.plan.Status,       doc.plan.Title,
                   doc.plan.Plan,      doc.plan.PlanCardID,   doc.plan.Policy,
                   doc.plan.RequestID, doc.plan.PendingTasks, doc.plan.ApprovedTasks};
      put("plan", plan);
    }
    if (record.Raw().Goal) put("goal", *record.Raw().Goal);
    if (!doc.project_approvals.empty()) {
      put("projectApprovals", std::vector<std::string>(doc.project_approvals.begin(), doc.project_approvals.end()));
    }
    if (!doc.thinking_registry.empty()) put("thinkingRegistry", doc.thinking_registry);
    if (doc.card_refs && !doc.card_refs->empty()) put("cardRefs", DedupCardRefs(*doc.card_refs));
    if (doc.pending_interaction) {
      const PendingInteraction& pi = *doc.pending_interaction;
      put("pendingInteraction", DocPendingInteraction{pi.TurnID, pi.StepID, pi.RequestID, pi.Type, pi.Task});
    }
    if (!doc.pending_submits.empty()) put("pendingSubmits", doc.pending_submits);
    if (doc.permission_mode_override) put("permissionMode", doc.permission_mode);
    if (!bound.id.empty()) {
      put("boundAppId", bound.id);
      if (!bound.prompt.empty()) put("boundAppPrompt", bound.prompt);
      if (!bound.bundle_card_ids.empty()) put("boundBundleCardIds", bound.bundle_card_ids);
    }

    const TurnRecords& session = std::as_const(record).Turns();
    p.turns_version = std::as_const(record).TurnsVersion();
    p.turns_changed = turns_saved_version_ != p.turns_version;
    if (p.turns_changed) {
      // Since the last save, mostly the newest turns and the head changed:
      // only those are encoded, unless the record cannot tell which.
      std::optional<SessionRecord::TurnChanges> changes;
      if (turns_saved_version_) changes = std::as_const(record).TurnChangesSince(*turns_saved_version_);
      p.all_turns = !changes;
      const auto encode = [&p](const domain::Turn& t) {
        if (std::optional<std::string> text = EncodeText(t)) {
          p.turns.emplace_back(t.ID, std::move(*text));
        } else if (!p.turn_encode_error) {
          p.turn_encode_error = zb::Error(fmt::format("agent: encode turn {}", t.ID));
        }
      };
      if (changes) {
        for (std::size_t i : changes->turns) encode(session.Turns[i]);
      } else {
        for (const domain::Turn& t : session.Turns) encode(t);
      }
      if (!changes || changes->index) {
        TurnIndex index;
        if (!session.Turns.empty()) index.TurnIDs.emplace();
        // Read through the outlines: packed chunks stay packed.
        for (std::size_t i = 0; i < session.Turns.size(); ++i) {
          index.TurnIDs->push_back(std::string(OutlineAt(session.Turns, i).id));
        }
        index.ActiveHead = session.ActiveHead;
        p.index = EncodeText(index).value_or("{}");
        if (index.TurnIDs) p.index_ids = std::move(*index.TurnIDs);
      }
    }
  }

  std::optional<zb::Error> first;
  const auto note = [&](zb::Status st, std::string_view message) {
    if (st) return;
    LogError(ctx, message, st.error(), actor_id);
    if (!first) first = st.error();
  };
  note(RewriteStaleStepFiles(), kLogSaveStepsFailed);
  note(FlushClosedSteps(p), kLogSaveStepsFailed);
  note(FlushRequestRecords(p), kLogSaveStepsFailed);
  {
    const std::string text = DocumentText(p.document);
    const TextDigest digest = Digest(text);
    if (unchanged == UnchangedDocument::kWrite || document_saved_ != digest) {
      // The members' texts are the encoder's own output, which the store's
      // encoding leaves as it is: a store that takes the text saves it
      // without checking and copying the whole document again.
      auto* encoded = p.document_encoded ? persist::As<persist::EncodedSaver>(store_) : nullptr;
      zb::Status saved = encoded != nullptr ? encoded->SaveEncoded(actor_id, text) : store_->Save(actor_id, p.document);
      if (saved) {
        document_saved_ = digest;
      } else {
        document_saved_.reset();
      }
      note(std::move(saved), kLogSaveMailboxFailed);
    }
  }
  note(SaveTurns(p), kLogSaveTurnsFailed);
  if (first) return zb::Fail(std::move(*first));
  return {};
}

std::string SessionStorage::DocumentText(const std::map<std::string, RawJSON>& members) {
  // As the encoder writes a map: members in the byte order of their keys
  // (a std::map's own), no white space.
  std::size_t size = 2;
  for (const auto& [key, value] : members) size += key.size() + value.text().size() + 4;
  std::string text;
  text.reserve(size);
  text.push_back('{');
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text.push_back(',');
    zarvo::base::AppendJSONQuoted(text, key);
    text.push_back(':');
    text.append(value.text());
  }
  text.push_back('}');
  return text;
}

std::optional<std::string> SessionStorage::EncodeRawSession(domain::RawSession& raw) {
  if (raw.CompactionEvents.empty()) {
    event_texts_.clear();
    return EncodeText(raw);
  }
  // The rest of the record is encoded with an empty list in the records'
  // place; the fields before it hold no key of that name.
  std::optional<std::string> rest;
  {
    std::vector<domain::CompactionEvent> events = std::move(raw.CompactionEvents);
    raw.CompactionEvents.clear();
    struct Restore {
      domain::RawSession& raw;
      std::vector<domain::CompactionEvent>& events;
      ~Restore() { raw.CompactionEvents = std::move(events); }
    } restore{raw, events};
    rest = EncodeText(raw);
  }
  constexpr std::string_view kNoEvents = R"("CompactionEvents":[])";
  const std::size_t at = rest ? rest->find(kNoEvents) : std::string::npos;
  if (at == std::string::npos) {
    event_texts_.clear();
    return EncodeText(raw);
  }
  // Records are added at the end and dropped from the front, so the search
  // for a record's last text goes on from the one found before it.
  std::vector<std::pair<domain::CompactionEvent, std::string>> texts;
  texts.reserve(raw.CompactionEvents.size());
  std::size_t next = 0;
  std::string list = "[";
  for (const domain::CompactionEvent& e : raw.CompactionEvents) {
    std::size_t found = next;
    while (found < event_texts_.size() && !SameEvent(event_texts_[found].first, e)) ++found;
    if (found < event_texts_.size()) {
      texts.push_back(std::move(event_texts_[found]));
      next = found + 1;
    } else if (std::optional<std::string> text = EncodeText(e)) {
      texts.emplace_back(e, std::move(*text));
    } else {
      event_texts_.clear();
      return std::nullopt;
    }
    if (list.size() > 1) list.push_back(',');
    list += texts.back().second;
  }
  list.push_back(']');
  event_texts_ = std::move(texts);
  rest->replace(at + kNoEvents.size() - 2, 2, list);
  return rest;
}

zb::Status SessionStorage::FlushClosedSteps(const Pending& pending) {
  const std::string& actor_id = session_.Who().actor_id;
  std::optional<zb::Error> first;
  for (const Pending::StepLine& s : pending.steps) {
    // Held across the append, so two saves never append one step twice.
    std::lock_guard lock(steps_persisted_mu_);
    if (steps_persisted_.Contains(s.id)) continue;
    const std::string name = fmt::format("{}/{}/{}{}", actor_id, kStepsDir, s.turn_id, kStepLogExt);
    // A failed append leaves the step unmarked: the next save tries again.
    zb::Status appended = AppendViaStore(name, s.line);
    if (appended) {
      steps_persisted_.Insert(s.id);
    } else if (!first) {
      first = appended.error();
    }
  }
  if (first) return zb::Fail(std::move(*first));
  return {};
}

zb::Status SessionStorage::FlushRequestRecords(const Pending& pending) {
  if (pending.ledger.empty()) return {};
  const std::string name = fmt::format("{}/{}/{}", session_.Who().actor_id, kRequestsDir, kLedgerFile);
  zb::Status appended = AppendViaStore(name, pending.ledger);
  if (appended) {
    // Records added since the save encoded its own stay behind them.
    std::lock_guard lock(session_.Mutex());
    request_records_.erase(
        request_records_.begin(),
        request_records_.begin() + static_cast<std::ptrdiff_t>(std::min(pending.ledger_end, request_records_.size())));
  }
  return appended;
}

SessionStorage::TextDigest SessionStorage::Digest(std::string_view text) {
  return TextDigest{text.size(), std::hash<std::string_view>{}(text)};
}

zb::Status SessionStorage::SaveTurns(const Pending& pending) {
  if (!pending.turns_changed) return {};
  turns_saved_version_.reset();
  const std::string dir = TurnsDir();
  if (zb::Status made = MkdirAll(dir); !made) return made;
  std::optional<zb::Error> first = pending.turn_encode_error;
  // Only the turns the record holds stay in the map, so it never outgrows
  // the session: a save of every turn makes it afresh, a save of the
  // changed turns alone (which removes none) updates it in place.
  zarvo::base::FlatStringMap<TextDigest> synced_now;
  zarvo::base::FlatStringMap<TextDigest>& synced_to = pending.all_turns ? synced_now : turn_sync_;
  for (const auto& [id, text] : pending.turns) {
    if (!IsPlainFileName(id)) {
      if (!first) first = zb::Error(fmt::format(kErrTurnIDNotFileName, zarvo::base::Quote(id)));
      continue;
    }
    const TextDigest digest = Digest(text);
    const TextDigest* synced = turn_sync_.Find(id);
    if (synced != nullptr && *synced == digest) {
      synced_to.InsertOrAssign(id, digest);
      continue;
    }
    zb::Status written = WriteDataFile((fs::path(dir) / (id + ".json")).string(), text);
    if (written) {
      synced_to.InsertOrAssign(id, digest);
    } else {
      // Kept as it was, so that the next save finds the file stale again.
      if (synced != nullptr && pending.all_turns) synced_now.InsertOrAssign(id, *synced);
      if (!first) first = written.error();
    }
  }
  if (pending.all_turns) {
    turn_sync_ = std::move(synced_now);
  } else if (!pending.index.empty()) {
    // Turns may have left the list (a discard drops the leading ones).
    const std::set<std::string_view> listed(pending.index_ids.begin(), pending.index_ids.end());
    turn_sync_.EraseIf([&listed](std::string_view id, const TextDigest&) { return !listed.contains(id); });
  }
  // The index is written whatever failed before it.
  zb::Status index;
  if (!pending.index.empty()) {
    index = WriteDataFile((fs::path(dir) / kIndexFile).string(), pending.index);
  }
  if (first) return zb::Fail(*first);
  if (index) turns_saved_version_ = pending.turns_version;
  return index;
}

// Loading ---------------------------------------------------------------------

zb::Status SessionStorage::LoadMailbox(const wendrel::actor::ContextPtr& ctx) {
  const std::string& actor_id = session_.Who().actor_id;
  // A replacement cut by a kill is settled before anything is read.
  if (persist::As<persist::BasePather>(store_) != nullptr) {
    if (zb::Status st = RecoverImport(); !st) return RefuseLoad(st.error());
  }
  AgentDocument d;
  zb::Status loaded = Persists() ? store_->Load(actor_id, d) : zb::Status(zb::Fail(persist::ErrStateNotExist));
  if (!loaded) {
    if (loaded.error().Is(persist::ErrStateNotExist)) {
      if (!session_.Who().child && ctx) ctx->Logger()->Info(kLogNoPersistedState, {"actorId", actor_id});
    } else {
      zb::Error err = Unreadable(DocumentLocation(), loaded.error());
      LogError(ctx, kLogLoadMailboxFailed, err, actor_id);
      return RefuseLoad(std::move(err));
    }
  } else {
    std::lock_guard lock(session_.Mutex());
    DocumentState& doc = session_.Document();
    domain::RawSession& raw = session_.Record().Raw();
    doc.mailbox = std::move(d.Mailbox);
    doc.compaction_override = std::move(d.CompactionPolicyOverride);
    if (d.TokenCalibration.Count > 0) {
      if (!doc.calibration) doc.calibration = std::make_shared<tokenest::Calibration>();
      doc.calibration->Load(d.TokenCalibration);
    }
    if (!d.ThinkingRegistry.empty()) {
      std::map<std::string, domain::ThinkingLevel> registry;
      for (auto& [key, level] : d.ThinkingRegistry) {
        // Provider before the first "::", model after it; others are dropped.
        if (key.find(kThinkingKeySep) == std::string::npos) continue;
        registry.emplace(key, level);
      }
      doc.thinking_registry = std::move(registry);
    }
    if (d.RawSession) raw = std::move(*d.RawSession);
    if (d.Goal && !raw.Goal) raw.Goal = std::move(d.Goal);
    if (!d.CardRefs.empty()) {
      doc.card_refs = DedupCardRefs(d.CardRefs);
      doc.component_mounts.clear();
      for (const domain::CardRef& r : *doc.card_refs) {
        domain::AgentComponentMount m;
        m.MountID = r.ID;
        m.CardID = r.ID;
        m.Title = r.ID;
        m.Kind = r.Source;
        m.Enabled = !r.Disabled;
        m.Order = r.Order;
        m.Scope = r.Scope.empty() ? std::string(kScopeUser) : r.Scope;
        doc.component_mounts.push_back(std::move(m));
      }
    } else if (!d.ComponentMounts.empty()) {
      // The mounts stay as stored, metadata included; their first change
      // derives the card references, which are saved from then on.
      doc.component_mounts = std::move(d.ComponentMounts);
    }
    if (!d.ProjectApprovals.empty()) {
      doc.project_approvals = std::set<std::string>(d.ProjectApprovals.begin(), d.ProjectApprovals.end());
    }
    if (!d.Plan.Status.empty()) {
      doc.plan = PlanState{d.Plan.Task,   d.Plan.Status,    d.Plan.Title,        d.Plan.Plan,         d.Plan.PlanCardID,
                           d.Plan.Policy, d.Plan.RequestID, d.Plan.PendingTasks, d.Plan.ApprovedTasks};
    }
    doc.pending_interaction.reset();
    if (d.PendingInteraction) {
      DocPendingInteraction& pi = *d.PendingInteraction;
      doc.pending_interaction = PendingInteraction{pi.TurnID, pi.StepID, pi.RequestID, pi.Type, pi.Task};
    }
    if (!d.PendingSubmits.empty()) doc.pending_submits = std::move(d.PendingSubmits);
    if (!d.PermissionMode.empty()) {
      const bool known = std::find(std::begin(kPermissionModes), std::end(kPermissionModes), d.PermissionMode) !=
                         std::end(kPermissionModes);
      doc.permission_mode = known ? d.PermissionMode : std::string(kPermissionModeDefault);
      doc.permission_mode_override = true;
    }
    if (!d.BoundAppID.empty()) {
      session_.SetBoundApp(BoundApp{d.BoundAppID, d.BoundAppPrompt, d.BoundBundleCardIDs});
    }
    // A plan waiting for approval needs its question; without one it is
    // settled as rejected.
    doc.plan_approval_pending = false;
    if (doc.plan.Status == kPlanPendingApproval) {
      if (doc.pending_interaction && doc.pending_interaction->Type == kPlanApprovalInteraction) {
        doc.plan_approval_pending = true;
      } else {
        doc.plan.Status = std::string(kPlanRejected);
      }
    }
    doc.title = std::move(d.Title);
    doc.memory_persisted = std::move(d.Memory);
  }

  if (zb::Status turns = LoadTurns(); !turns) {
    LogError(ctx, kLogLoadMailboxFailed, turns.error(), actor_id);
    return turns;
  }
  if (zb::Status steps = CheckStepFiles(); !steps) {
    LogError(ctx, kLogLoadMailboxFailed, steps.error(), actor_id);
    return steps;
  }

  // A lock left by a run that stopped mid-compaction.
  std::optional<domain::CompactionLockState> orphan;
  {
    std::lock_guard lock(session_.Mutex());
    orphan = std::move(session_.Record().Raw().CompactionLock);
    session_.Record().Raw().CompactionLock.reset();
  }
  if (!orphan) return {};
  if (ctx) {
    ctx->Logger()->Warn(kLogOrphanedCompactionLock,
                        {"turnID", orphan->TurnID, "trigger", orphan->Trigger, "startedAt", orphan->StartedAt});
  }
  {
    domain::OracleReportDiagnosticReq report;
    report.Severity = "warn";
    report.Source = "compaction";
    report.Message = fmt::format(kDiagOrphanedCompactionLock, orphan->TurnID, orphan->Trigger, orphan->StartedAt);
    report.TurnID = orphan->TurnID;
    hooks_.ReportDiagnostic(ctx, report);
  }
  hooks_.CloseInterruptedCompaction(ctx, orphan->TurnID, orphan->Trigger);
  (void)SaveMailbox(ctx);  // a failure is logged; the next save makes up for it
  return {};
}

zb::Status SessionStorage::LoadTurns() {
  // Only a file that is not there is absent; any other failure to read it,
  // and any text that does not decode, stops the load.
  const std::string index_path = (fs::path(TurnsDir()) / kIndexFile).string();
  int index_err = 0;
  zb::Result<std::string> index_text = ReadFile(index_path, &index_err);
  if (!index_text) {
    if (index_err == ENOENT) return {};
    return RefuseLoad(Unreadable(index_path, index_text.error()));
  }
  TurnIndex index;
  if (zb::Status decoded = persist::Decode(*index_text, zarvo::transport::ValueRef::Of(index)); !decoded) {
    return RefuseLoad(Unreadable(index_path, decoded.error()));
  }
  struct Slot {
    std::optional<domain::Turn> turn;
    std::string text;
    std::optional<zb::Error> error;
  };
  const std::vector<std::string> ids = index.TurnIDs.value_or(std::vector<std::string>{});
  std::vector<Slot> slots(ids.size());
  const std::string dir = TurnsDir();
  ReadAll(ids.size(), [&](std::size_t i) {
    if (!IsPlainFileName(ids[i])) return;
    const std::string path = (fs::path(dir) / (ids[i] + ".json")).string();
    int err = 0;
    zb::Result<std::string> text = ReadFile(path, &err);
    if (!text) {
      if (err != ENOENT) slots[i].error = Unreadable(path, text.error());
      return;
    }
    domain::Turn t;
    if (zb::Status decoded = persist::Decode(*text, zarvo::transport::ValueRef::Of(t)); !decoded) {
      slots[i].error = Unreadable(path, decoded.error());
      return;
    }
    slots[i].turn = std::move(t);
    slots[i].text = std::move(*text);
  });
  for (Slot& slot : slots) {
    if (slot.error) return RefuseLoad(std::move(*slot.error));
  }
  std::vector<domain::Turn> turns;
  std::map<std::string, TextDigest> digests;
  for (Slot& slot : slots) {
    if (!slot.turn) continue;
    digests[slot.turn->ID] = Digest(slot.text);
    turns.push_back(std::move(*slot.turn));
  }
  {
    std::lock_guard save(save_mu_);
    for (auto& [id, digest] : digests) turn_sync_.InsertOrAssign(id, digest);
  }
  std::lock_guard lock(session_.Mutex());
  session_.Record().Turns().Turns = std::move(turns);
  session_.Record().SetActiveHead(index.ActiveHead);
  return {};
}

// Step logs -------------------------------------------------------------------

zb::Status SessionStorage::CheckStepFiles() {
  // The step rebuild reads the logs again once the session is restored;
  // this pass only makes sure each one can be read, so that a log that
  // cannot is never taken for an empty one.
  const std::string dir = StepsDir();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kStepLogExt)) names.push_back(name);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return RefuseLoad(Unreadable(dir, zb::Error(ec.message())));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::optional<zb::Error>> failed(names.size());
  ReadAll(names.size(), [&](std::size_t i) {
    const std::string path = (fs::path(dir) / names[i]).string();
    int err = 0;
    if (zb::Result<std::string> text = ReadFile(path, &err); !text && err != ENOENT) {
      failed[i] = Unreadable(path, text.error());
    }
  });
  for (std::optional<zb::Error>& f : failed) {
    if (f) return RefuseLoad(std::move(*f));
  }
  return {};
}

std::vector<domain::Step> SessionStorage::ParseStepFile(const std::string& path) {
  std::vector<domain::Step> out;
  zb::Result<std::string> text = ReadFile(path);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    domain::Step step;
    if (DecodeText(line, step)) out.push_back(std::move(step));
  }
  return out;
}

std::vector<domain::Step> SessionStorage::LoadStepFiles() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(StepsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kStepLogExt)) names.push_back(name);
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  std::vector<std::vector<domain::Step>> slots(names.size());
  const std::string dir = StepsDir();
  ReadAll(names.size(), [&](std::size_t i) { slots[i] = ParseStepFile((fs::path(dir) / names[i]).string()); });
  std::vector<domain::Step> steps;
  for (std::vector<domain::Step>& part : slots) std::move(part.begin(), part.end(), std::back_inserter(steps));
  std::stable_sort(steps.begin(), steps.end(),
                   [](const domain::Step& a, const domain::Step& b) { return a.Seq < b.Seq; });
  return steps;
}

zb::Result<std::map<std::string, std::string, std::less<>>> SessionStorage::EncodeStepLogs(
    const std::set<std::string, std::less<>>& turns, std::vector<std::string>* logged) const {
  std::map<std::string, std::string, std::less<>> texts;
  for (const std::string& turn : turns) texts.emplace(turn, std::string());
  std::lock_guard lock(session_.Mutex());
  for (const domain::Step& s : session_.Record().Steps()) {
    auto it = texts.find(s.TurnID);
    if (it == texts.end() || IsCompactionStep(s)) continue;
    std::optional<std::string> line = EncodeText(s);
    if (!line) return zb::Fail(fmt::format("agent: encode step {}", s.ID));
    it->second += *line + "\n";
    if (logged) logged->push_back(s.ID);
  }
  return texts;
}

zb::Status SessionStorage::WriteStepLog(std::string_view turn_id, std::string_view text) const {
  const std::string dir = StepsDir();
  if (zb::Status made = MkdirAll(dir); !made) return made;
  const std::string path = (fs::path(dir) / (std::string(turn_id) + std::string(kStepLogExt))).string();
  if (text.empty()) {
    const auto path_lock = persist::PathLock(path);
    std::unique_lock lock(*path_lock);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return zb::Fail(SysError("remove", path, ec.value()));
    return {};
  }
  return WriteDataFile(path, text);
}

zb::Status SessionStorage::RewriteStepFile(std::string_view turn_id) {
  if (!IsPlainFileName(turn_id)) return zb::Fail(fmt::format(kErrTurnIDNotFileName, zarvo::base::Quote(turn_id)));
  zb::Result<std::map<std::string, std::string, std::less<>>> texts =
      EncodeStepLogs(std::set<std::string, std::less<>>{std::string(turn_id)});
  if (!texts) return zb::Fail(texts.error());
  return WriteStepLog(turn_id, texts->begin()->second);
}

zb::Status SessionStorage::RewriteStepFilesForSteps(const std::vector<std::size_t>& step_indices,
                                                    std::vector<std::string>* logged) {
  std::set<std::string, std::less<>> turns;
  {
    std::lock_guard lock(session_.Mutex());
    const auto& steps = session_.Record().Steps();
    for (std::size_t i : step_indices) {
      if (i < steps.size() && !steps[i].TurnID.empty()) turns.insert(steps[i].TurnID);
    }
  }
  const auto stale = [&] {
    std::lock_guard lock(stale_logs_mu_);
    stale_logs_.insert(turns.begin(), turns.end());
  };
  for (const std::string& turn : turns) {
    if (!IsPlainFileName(turn)) {
      stale();
      return zb::Fail(fmt::format(kErrTurnIDNotFileName, zarvo::base::Quote(turn)));
    }
  }
  // Every log from one pass over the list: a long session's list holds
  // every step it ever had, and a pass per turn cost a walk of it each.
  zb::Result<std::map<std::string, std::string, std::less<>>> texts = EncodeStepLogs(turns, logged);
  if (!texts) {
    stale();
    return zb::Fail(texts.error());
  }
  for (const auto& [turn, text] : *texts) {
    if (zb::Status st = WriteStepLog(turn, text); !st) {
      stale();
      return st;
    }
  }
  return {};
}

zb::Status SessionStorage::RewriteStaleStepFiles() {
  std::set<std::string> stale;
  {
    std::lock_guard lock(stale_logs_mu_);
    stale.swap(stale_logs_);
  }
  std::optional<zb::Error> first;
  std::set<std::string> failed;
  for (const std::string& turn : stale) {
    if (zb::Status st = RewriteStepFile(turn); !st) {
      failed.insert(turn);
      if (!first) first = st.error();
    }
  }
  if (!first) return {};
  {
    std::lock_guard lock(stale_logs_mu_);
    stale_logs_.merge(failed);
  }
  return zb::Fail(std::move(*first));
}

void SessionStorage::TakeBackSteps(const std::vector<domain::Step>& withdrawn) {
  if (!Persists() || withdrawn.empty()) return;
  // Held so that no save that encoded them before they left appends them
  // again after the rewrite.
  std::lock_guard save(save_mu_);
  if (load_error_) return;  // what is stored stays as it is
  std::set<std::string> turns;
  {
    std::lock_guard lock(steps_persisted_mu_);
    for (const domain::Step& s : withdrawn) {
      if (steps_persisted_.Erase(s.ID)) turns.insert(s.TurnID);
    }
  }
  for (const std::string& turn : turns) {
    if (!RewriteStepFile(turn)) {
      std::lock_guard lock(stale_logs_mu_);
      stale_logs_.insert(turn);
    }
  }
}

void SessionStorage::MarkStepsPersisted(const std::vector<std::string>& step_ids) {
  std::lock_guard lock(steps_persisted_mu_);
  for (const std::string& id : step_ids) steps_persisted_.Insert(id);
}

void SessionStorage::ClearStepFiles() {
  {
    std::lock_guard lock(steps_persisted_mu_);
    steps_persisted_.Clear();
  }
  std::error_code ignored;
  fs::remove_all(StepsDir(), ignored);
}

// Staged replacement -----------------------------------------------------------

namespace {

constexpr std::string_view kImportingExt = ".importing";
constexpr std::string_view kImportedExt = ".imported";

// Flushes a folder's entries (the renames in it) to stable storage.
void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

zb::Status RenameInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  if (ec) return zb::Fail(fmt::format("agent: remove {}: {}", to.string(), ec.message()));
  fs::rename(from, to, ec);
  if (ec) return zb::Fail(fmt::format("agent: rename {} to {}: {}", from.string(), to.string(), ec.message()));
  return {};
}

}  // namespace

std::unique_ptr<SessionStorage> SessionStorage::NewImportStaging() const {
  auto* pather = persist::As<persist::BasePather>(store_);
  if (!Persists() || pather == nullptr || pather->BasePath() != base_dir_) return nullptr;
  const std::string staging = (fs::path(base_dir_) / (session_.Who().actor_id + std::string(kImportingExt))).string();
  std::error_code ignored;
  fs::remove_all(staging, ignored);  // a refused attempt's
  auto staged = std::make_unique<SessionStorage>(session_, persist::NewFSPersist(staging), staging, nullptr);
  // The staging folder starts empty: every closed step is written there.
  staged->MarkStepsRebuilt();
  return staged;
}

zb::Status SessionStorage::CommitImportStaging(SessionStorage& staged) {
  const std::string& actor_id = session_.Who().actor_id;
  std::lock_guard save(save_mu_);
  const fs::path staging = staged.base_dir_;
  const fs::path ready = fs::path(base_dir_) / (actor_id + std::string(kImportedExt));
  // Both folders exist in a complete staging, so that a missing one later
  // means it has been moved already.
  for (const std::string& dir : {staged.TurnsDir(), staged.StepsDir()}) {
    if (zb::Status st = MkdirAll(dir); !st) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      return st;
    }
    SyncDir(dir);
  }
  SyncDir(staged.SessionDir());
  SyncDir(staging.string());
  std::error_code ec;
  fs::remove_all(ready, ec);
  fs::rename(staging, ready, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return zb::Fail(fmt::format("agent: rename {} to {}: {}", staging.string(), ready.string(), ec.message()));
  }
  SyncDir(base_dir_);
  // From here on the replacement is decided: a cut is finished at the next
  // start.
  {
    std::scoped_lock lock(steps_persisted_mu_, staged.steps_persisted_mu_);
    steps_persisted_ = staged.steps_persisted_;
  }
  document_saved_.reset();
  turns_saved_version_.reset();
  return RecoverImport();
}

zb::Status SessionStorage::RecoverImport() {
  if (!Persists()) return {};
  const std::string& actor_id = session_.Who().actor_id;
  std::error_code ec;
  // Never completed: the stored session is as it was before.
  fs::remove_all(fs::path(base_dir_) / (actor_id + std::string(kImportingExt)), ec);
  const fs::path ready = fs::path(base_dir_) / (actor_id + std::string(kImportedExt));
  if (!fs::is_directory(ready, ec)) return {};
  const fs::path staged_session = ready / actor_id;
  if (zb::Status st = MkdirAll(SessionDir()); !st) return st;
  for (std::string_view sub : {kTurnsDir, kStepsDir}) {
    const fs::path from = staged_session / sub;
    if (!fs::exists(from, ec)) continue;  // moved before the cut
    const fs::path to = fs::path(SessionDir()) / sub;
    if (zb::Status st = RenameInto(from, to); !st) return st;
    // A session without turns or steps keeps no empty folder for them.
    if (fs::is_empty(to, ec)) fs::remove(to, ec);
  }
  SyncDir(SessionDir());
  const fs::path doc = ready / (actor_id + ".json");
  if (fs::exists(doc, ec)) {
    fs::rename(doc, fs::path(base_dir_) / (actor_id + ".json"), ec);
    if (ec) return zb::Fail(fmt::format("agent: rename {}: {}", doc.string(), ec.message()));
    SyncDir(base_dir_);
  }
  fs::remove_all(ready, ec);
  return {};
}

// Request ledger ------------------------------------------------------------

namespace {

// The ledger file's records, each id once (the first kept): the ledger is
// never rewritten, so a record appended twice stays in the file.
std::vector<domain::SessionRequestRecord> ReadLedger(const std::string& path) {
  std::vector<domain::SessionRequestRecord> records;
  zb::Result<std::string> text = ReadFile(path);
  if (!text) return records;
  std::set<std::string, std::less<>> seen;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = zarvo::base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    domain::SessionRequestRecord r;
    if (!DecodeText(line, r) || r.ID.empty() || !seen.insert(r.ID).second) continue;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

void SessionStorage::LoadRequestRecords() {
  // What the ledger holds stays there; a start begins with nothing to write.
  std::lock_guard save(save_mu_);
  std::lock_guard lock(session_.Mutex());
  request_records_.clear();
}

void SessionStorage::AddRequestRecord(domain::SessionRequestRecord record) {
  std::lock_guard lock(session_.Mutex());
  request_records_.push_back(std::move(record));
}

std::vector<domain::SessionRequestRecord> SessionStorage::RequestRecords() const {
  // Under save_mu_, no save moves records from memory to the file meanwhile.
  std::lock_guard save(save_mu_);
  std::vector<domain::SessionRequestRecord> records;
  if (Persists()) records = ReadLedger((fs::path(RequestsDir()) / kLedgerFile).string());
  std::lock_guard lock(session_.Mutex());
  records.insert(records.end(), request_records_.begin(), request_records_.end());
  return records;
}

// Snapshots -------------------------------------------------------------------

zb::Status SessionStorage::SaveSnapshot(std::string_view id, std::string_view bytes) {
  if (session_.Who().child) return {};
  const std::string dir = SnapshotsDir();
  if (zb::Status made = MkdirAll(dir); !made) {
    return zb::Fail(zb::Error::Wrap(fmt::format(kErrMkdirSnapshots, made.error().Text()), made.error()));
  }
  const std::string path = (fs::path(dir) / (std::string(id) + std::string(kSnapshotExt))).string();
  if (zb::Status written = WriteDataFile(path, bytes); !written) {
    return zb::Fail(zb::Error::Wrap(fmt::format(kErrWriteSnapshot, written.error().Text()), written.error()));
  }
  return {};
}

zb::Result<std::string> SessionStorage::LoadSnapshot(std::string_view id) const {
  // The id names a file inside the snapshots folder and nowhere else.
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return zb::Fail(fmt::format(kErrSnapshotNotFound, id));
  }
  const std::string path = (fs::path(SnapshotsDir()) / (std::string(id) + std::string(kSnapshotExt))).string();
  int err = 0;
  zb::Result<std::string> bytes = ReadFile(path, &err);
  if (bytes) return bytes;
  if (err == ENOENT || err == ENOTDIR) return zb::Fail(fmt::format(kErrSnapshotNotFound, id));
  return zb::Fail(zb::Error::Wrap(fmt::format(kErrReadSnapshot, bytes.error().Text()), bytes.error()));
}

zb::Result<ReadSnapshotResp> SessionStorage::HandleReadSnapshot(const ReadSnapshotReq& req) const {
  zb::Result<std::string> bytes = LoadSnapshot(req.SnapshotID);
  if (!bytes) return zb::Fail(bytes.error());
  return ReadSnapshotResp{std::move(*bytes)};
}

}  // namespace quillnest::agent::session
