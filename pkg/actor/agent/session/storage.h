// The agent's persisted state: one document per agent in the agent store
// (the store's document named by the agent's actor id) and, beside it, the
// agent's session folder:
//
//   <base>/<actorID>/turns/index.json         turn ids in session order, the head
//   <base>/<actorID>/turns/<turn id>.json     one turn record, replaced when its text changed
//   <base>/<actorID>/steps/<turn id>.jsonl    the turn's closed steps, one per line, appended
//   <base>/<actorID>/requests/ledger.jsonl    the model request records, appended
//   <base>/<actorID>/snapshots/<id>.snapshot  large tool results, written once
//
// The base folder is the store's own folder when it has one (the file
// backend), otherwise <actor data folder>/agent; loading always reads the
// files there. Step logs and the ledger are appended through the store when
// it is the file backend, and to those same local files with any other
// backend, so that what is written is what the loaders read.
//
// SaveMailbox is the only writer of the document and the turn files. It
// takes the writer lock (one save at a time), encodes everything under the
// session lock, releases it, and only then appends and writes; a failure is
// logged and returned, and the next save makes up for it. Files are private
// to their owner, as every store's are (folders 0700, files 0600).
//
// Loading reads the turn files and the step logs with up to 8 readers at
// once, each filling its own slot, joined in order. The document, the turn
// index or a listed turn file that exists but cannot be read or decoded is
// never taken for absent: the load fails naming it, and from then on every
// save of this session refuses, so what is stored stays as it is for the
// user to repair.
//
// A delegated child persists nothing, and an agent without an actor id
// writes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/gen/oracle.h"
#include "zarvo/base/error.h"
#include "zarvo/base/flat_string_map.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::persist {
class Persist;  // pkg/persist/persist.h
}  // namespace quillnest::persist

namespace quillnest::agent::session {

// The store prefix of the agent store.
inline constexpr std::string_view kAgentStorePrefix = "agent";

// Request and reply of the call "read_snapshot".
struct ReadSnapshotReq {
  std::string SnapshotID;
};
ZARVO_RECORD(ReadSnapshotReq, "agent", ZARVO_FIELD(SnapshotID, "SnapshotID", R"(json:"snapshotId")"));
struct ReadSnapshotResp {
  std::string Content;
};
ZARVO_RECORD(ReadSnapshotResp, "agent", ZARVO_FIELD(Content, "Content", R"(json:"content")"));

class SessionStorage {
 public:
  // What the session files reach of the agent (its core and memory). Every
  // method does nothing by default, as for files without a memory graph.
  class Hooks {
   public:
    virtual ~Hooks() = default;
    // The memory checkpoint: given the last manifest, checkpoints the memory
    // graph and returns the new manifest. By default there is no graph and
    // the manifest stays.
    virtual zarvo::base::Result<zarvo::schema::RawJSON> MemoryCheckpoint(const zarvo::schema::RawJSON& previous) {
      return previous;
    }
    // Closes a compaction that a previous run left open (the orphaned lock).
    virtual void CloseInterruptedCompaction(const wendrel::actor::ContextPtr& /*ctx*/, std::string_view /*turn_id*/,
                                            std::string_view /*trigger*/) {}
    // Sends a diagnostic report.
    virtual void ReportDiagnostic(const wendrel::actor::ContextPtr& /*ctx*/,
                                  const domain::OracleReportDiagnosticReq& /*report*/) {}
  };

  // `store` is the agent store; `base_dir` its base folder (StoreBaseDir).
  // `hooks` outlives the files; null: the do-nothing hooks.
  SessionStorage(AgentSession& session, std::shared_ptr<persist::Persist> store, std::string base_dir, Hooks* hooks);

  // The base folder of the session files: the store's own folder when it
  // offers one, otherwise <actor data folder>/agent.
  static std::string StoreBaseDir(persist::Persist& store, std::string_view actor_data_dir);

  std::string SessionDir() const;
  std::string TurnsDir() const;
  std::string StepsDir() const;
  std::string SnapshotsDir() const;
  std::string RequestsDir() const;

  // Whether a save writes a document that is what this storage last wrote.
  // A save that must show the store takes writes (a turn's, a change's)
  // writes it always; the saves of an ending agent need not.
  enum class UnchangedDocument { kWrite, kSkip };
  // Writes closed steps, new ledger records, the memory checkpoint, the
  // document and the changed turn files with the index, and answers the
  // first failure (the refusal, after a failed load). `ctx` may be null:
  // then failures are not logged.
  zarvo::base::Status SaveMailbox(const wendrel::actor::ContextPtr& ctx,
                                  UnchangedDocument unchanged = UnchangedDocument::kWrite);
  // Loads the document, then the turns, then settles an orphaned compaction
  // lock. Runs inside the start-up, before any handler. Fails, naming the
  // file, when a stored file exists but cannot be read or decoded.
  zarvo::base::Status LoadMailbox(const wendrel::actor::ContextPtr& ctx);
  // Reads the turn index and the turn files into the session; fails as
  // LoadMailbox does, leaving the session's turns untouched.
  zarvo::base::Status LoadTurns();
  // Makes sure every step log can be read; fails as LoadMailbox does,
  // naming the first log that cannot.
  zarvo::base::Status CheckStepFiles();
  // The failure of the load, once one failed; saves refuse while it is set.
  std::optional<zarvo::base::Error> LoadError() const;

  // Every step log's steps, ordered by Seq (stable across files in name order).
  std::vector<domain::Step> LoadStepFiles() const;
  // One step log's steps in file order; lines that do not decode are skipped.
  static std::vector<domain::Step> ParseStepFile(const std::string& path);
  // Rewrites one turn's step log from the live step list (open and discarded
  // steps included, compaction steps left out); removes it when none is left.
  zarvo::base::Status RewriteStepFile(std::string_view turn_id);
  // Rewrites the logs a refused rewrite left stale; a turn whose rewrite
  // fails again stays stale. Call without the session lock.
  zarvo::base::Status RewriteStaleStepFiles();
  // Rewrites the logs of every turn that owns one of the steps at these
  // indices of the live step list (a discarded turn group); the first
  // failure ends it, and leaves those turns' logs to the next save to
  // rewrite from the live list, so that a log the disk refused never keeps
  // steps the record no longer discards, nor the reverse. When `logged` is
  // given, it receives the id of every step the rewritten logs hold, in
  // list order.
  zarvo::base::Status RewriteStepFilesForSteps(const std::vector<std::size_t>& step_indices,
                                               std::vector<std::string>* logged = nullptr);
  // Takes steps the session withdrew back out of their logs (a turn taken
  // back because the store refused its save, which may have appended its
  // steps before it failed): they count as unwritten again, and the logs
  // that held them are rewritten from the live list, which no longer does.
  // A log the disk refuses to rewrite is left to the next save. Waits for a
  // save in flight. Call without the session lock, once the steps have left
  // the live list.
  void TakeBackSteps(const std::vector<domain::Step>& withdrawn);
  // Records that these steps are in their logs already (the step rebuild).
  void MarkStepsPersisted(const std::vector<std::string>& step_ids);
  // Forgets which steps are in their logs and removes the step folder with
  // every log (a failure to remove is ignored): the session's steps start
  // afresh (a cleared or replaced session).
  void ClearStepFiles();
  // A whole replacement of the session (an import) lands whole or not at
  // all. NewImportStaging gives a storage of the same session that writes
  // into a staging folder beside the session's (<base>/<actorID>.importing),
  // or null when the store is not the file store this storage's folder
  // belongs to. Its SaveMailbox writes the document, every turn file and
  // every closed step's log there; CommitImportStaging then marks it
  // complete with one rename (<actorID>.imported) and moves the document,
  // the turns and the step logs into place, the request ledger and the
  // snapshots staying as they are. On failure before that rename the
  // staging folder is removed and nothing stored has changed.
  std::unique_ptr<SessionStorage> NewImportStaging() const;
  zarvo::base::Status CommitImportStaging(SessionStorage& staged);
  // At start, before the document is read: a complete replacement a cut
  // left half moved is finished, an incomplete one is removed.
  zarvo::base::Status RecoverImport();
  // Called by the step rebuild once the live step list holds the stored open
  // steps: from then on the document's open steps come from the live list.
  // Before it, a save keeps the open steps as they were loaded.
  void MarkStepsRebuilt() { steps_rebuilt_.store(true); }

  // The request ledger. Memory holds only the records no save has appended
  // to the ledger file yet: a long session adds one or two a turn, and
  // nothing reads them back but RequestRecords.
  void LoadRequestRecords();
  void AddRequestRecord(domain::SessionRequestRecord record);
  // The ledger's records (each id once, the first kept) and then those not
  // yet written.
  std::vector<domain::SessionRequestRecord> RequestRecords() const;

  // Large-read snapshots.
  zarvo::base::Status SaveSnapshot(std::string_view id, std::string_view bytes);
  zarvo::base::Result<std::string> LoadSnapshot(std::string_view id) const;
  // The handler of "read_snapshot" (stateless: it reads one file).
  zarvo::base::Result<ReadSnapshotResp> HandleReadSnapshot(const ReadSnapshotReq& req) const;

 private:
  struct Pending;  // what a save encoded under the session lock (storage.cpp)

  bool Persists() const;
  // Where the document is kept, for messages: its file, or its name in the store.
  std::string DocumentLocation() const;
  // Records a failed load and returns it.
  zarvo::base::Status RefuseLoad(zarvo::base::Error err);
  zarvo::base::Status AppendViaStore(const std::string& name, std::string_view bytes);
  zarvo::base::Status FlushClosedSteps(const Pending& pending);
  zarvo::base::Status FlushRequestRecords(const Pending& pending);
  zarvo::base::Status SaveTurns(const Pending& pending);
  // The step log text of each of these turns as the live list holds it now
  // (empty: the turn has no step to log), in one pass over the list under
  // the session lock; the ids of the steps encoded go to `logged` when given.
  zarvo::base::Result<std::map<std::string, std::string, std::less<>>> EncodeStepLogs(
      const std::set<std::string, std::less<>>& turns, std::vector<std::string>* logged = nullptr) const;
  // Writes one turn's step log from its encoded text; removes it when the
  // text is empty.
  zarvo::base::Status WriteStepLog(std::string_view turn_id, std::string_view text) const;
  // The raw session as JSON, with the texts of its compaction records taken
  // from the last save where a record is as it was then.
  // REQUIRES: save_mu_ and the session's lock held.
  std::optional<std::string> EncodeRawSession(domain::RawSession& raw);
  struct TextDigest;
  static TextDigest Digest(std::string_view text);
  // The document's text from its members' texts, as the store's encoding
  // writes it when each text is compact JSON from that same encoding.
  static std::string DocumentText(const std::map<std::string, zarvo::schema::RawJSON>& members);

  AgentSession& session_;
  const std::shared_ptr<persist::Persist> store_;
  const std::string base_dir_;
  Hooks& hooks_;

  // What a turn file holds, in a few bytes instead of its text: its length
  // and a 64-bit hash of it.
  struct TextDigest {
    std::size_t size = 0;
    std::uint64_t hash = 0;
    friend bool operator==(const TextDigest&, const TextDigest&) = default;
  };

  mutable std::mutex save_mu_;  // one save at a time; guards the members below up to load_error_
  // Turn id -> digest of the text last read from or written to its file,
  // for the turns the record holds now. Held flat, as are the persisted
  // step ids below: an entry a turn or a step, made among each turn's
  // passing data, would otherwise keep that data's pages resident.
  zarvo::base::FlatStringMap<TextDigest> turn_sync_;
  // The records' TurnsVersion that the turn files and the index were last
  // written from in full; a save that finds it again writes no turn file.
  std::optional<std::uint64_t> turns_saved_version_;
  // The digest of the document as this storage last wrote it; a save with
  // UnchangedDocument::kSkip that encodes the same document writes nothing
  // (a stopping agent saves twice, and an idle one has nothing new: a
  // thousand of them stopped spent most of the stop on synced rewrites of
  // unchanged files). Cleared by a failed write, so that the next save
  // writes again.
  std::optional<TextDigest> document_saved_;
  // The raw session's compaction records at the last save, in their order,
  // each with its JSON text. A record holds its rounds' layouts (some tens
  // of kilobytes) and is not changed once made but for its number, yet each
  // of a turn's saves encoded every record of the session again.
  std::vector<std::pair<domain::CompactionEvent, std::string>> event_texts_;
  std::optional<zarvo::base::Error> load_error_;  // a failed load: every save refuses

  mutable std::mutex steps_persisted_mu_;
  zarvo::base::FlatStringSet steps_persisted_;  // guarded by steps_persisted_mu_
  // The turns whose step log a refused rewrite left behind the live list;
  // each save rewrites them first. Guarded by stale_logs_mu_, which is never
  // held across the rewrite.
  std::mutex stale_logs_mu_;
  std::set<std::string> stale_logs_;
  // The leading steps of the live list that no save has to look at again:
  // closed, and in their log or never to be logged (closed steps stay
  // closed). Valid for one generation of the step list; guarded by save_mu_.
  std::size_t settled_steps_ = 0;
  std::uint64_t settled_generation_ = 0;

  // The request records not yet in the ledger file; guarded by the session lock.
  std::vector<domain::SessionRequestRecord> request_records_;
  std::atomic<bool> steps_rebuilt_{false};
};

}  // namespace quillnest::agent::session
