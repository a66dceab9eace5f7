// The crawler: the system actor "crawl" that keeps every crawl task, serves
// the "crawl.*" calls and runs one crawl engine per running task. An engine
// visits its task's pages breadth first in a hidden browser window that it
// drives only through the browser registry's calls, and stops at a login
// wall so that the user can log in on the same profile (the hand-off).
//
// Guarantees:
//   - task ids are "crawl-N"; a number is never given out twice, across
//     restarts too; tasks are never deleted;
//   - every change of a task reaches the store before the next page is
//     loaded; a restart resumes every running task from its stored frontier;
//   - a task is "running" only while an engine runs it or until the next
//     start of the crawler (the registry was missing): an engine that faults
//     fails its task, and one that stops at a login wall gives up its
//     registration first, so "crawl.login_done" always starts a new one;
//   - the changing calls check the caller's role here, whatever the
//     runtime's visibility decided;
//   - a crawl that is not an administrator's never has its window load an
//     address that resolves to a local, private or this machine's own
//     address: its seeds are refused when it is asked for, a link is
//     dropped before it is loaded, and a page a redirect took there is
//     recorded as dropped, without its content. (The browser resolves the
//     names itself, so the check is made just before each load.)
//
// Stored form: the document named after the actor id holds the task ids and
// the next number. Each task has a head (its state, and the frontier and
// crawled addresses it had when the head was first written) and a journal
// of visits in chunks of `kJournalChunk`: one entry per visited page with the
// addresses it queued and its result. A page's progress is one write of the
// journal's current chunk, whatever the task holds already; a state change
// is one write of the head. A restart replays the journal over the head, so
// every queued address and every recorded result comes back. Tasks stored
// before the journal (whole lists in the task's document, results in
// chunks of their own, or every task inside the index) are read as they
// are and their head is written anew once.
//
// Concurrency: `save_mu_` orders writes to the store and is taken before
// `mu_`; `mu_` guards `tasks_`, `next_id_`, `seen_` and every task record
// and is never held across a store write or a call to another actor;
// `engines_mu_` guards `engines_` and `live_` and is taken after `mu_`,
// never before it.
// The actor stops only after every run has ended, so no run outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/actor/crawl/api.h"
#include "pkg/actor/crawl/task/task.h"
#include "pkg/domain/gen/browser.h"
#include "pkg/domain/gen/browseruse.h"
#include "pkg/domain/gen/crawl.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::crawl {

// Results per stored results document.
inline constexpr std::size_t kResultChunk = 100;
// Visits per journal chunk. A visit rewrites its chunk whole, so the chunk
// is kept short: a page's links and result make an entry of some kilobytes.
inline constexpr std::size_t kJournalChunk = 16;

// One entry of a task's stored journal (crawl.cpp).
struct PageEntry;

struct SubmitReq {
  Config Cfg;
};
ZARVO_RECORD_DECLARE(SubmitReq);
struct SubmitResp {
  Task T;
};
ZARVO_RECORD_DECLARE(SubmitResp);
struct ListResp {
  std::vector<Task> Tasks;
};
ZARVO_RECORD_DECLARE(ListResp);
struct GetReq {
  std::string ID;
};
ZARVO_RECORD_DECLARE(GetReq);
struct CancelReq {
  std::string ID;
  std::string Reason;
};
ZARVO_RECORD_DECLARE(CancelReq);
struct LoginDoneReq {
  std::string ID;
};
ZARVO_RECORD_DECLARE(LoginDoneReq);
struct UpdateReq {
  std::string ID;
  std::string CrawledURL;
  std::vector<std::string> Discovered;
  std::string State;
  std::string Error;
};
ZARVO_RECORD_DECLARE(UpdateReq);

struct Options {
  persist::PersistConfig store;
  // Local addresses a crawl that is not an administrator's may still load
  // (tests that serve pages on loopback); the program passes none.
  std::vector<std::string> allowed_addresses;
};

// The store "crawl" of the configured backend under the actors' data folder.
Options OptionsFromConfig();

// Whether an observed page asks for a login: its address holds "/login",
// its title "login" or "sign in" (any case), or it has a password field.
bool IsLoginWall(const domain::BrowserPageObservation* obs);
// The page record of an observation; selectors "title" and "text" pick the
// element whose text replaces the title or the text (the first "h1").
std::optional<domain::BrowserCrawlPageResult> ExtractPageResult(
    const domain::BrowserPageObservation* obs, const std::map<std::string, zarvo::schema::Any>& selectors);

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

  // A page's progress, as the engine records it after each visit: the
  // visit in the task and one entry in its journal. `depth` < 0 looks the
  // address up in the frontier (a seed's depth when it is not queued).
  // Safe from any thread.
  zarvo::base::Status RecordVisit(const std::string& id, const std::string& url, const std::vector<std::string>& links,
                                  std::int32_t depth, const std::optional<domain::BrowserCrawlPageResult>& result);

 private:
  struct Engine {
    wendrel::concurrency::Signal stop;      // set to make the run end at its next step
    wendrel::concurrency::Signal finished;  // set as the run's last act
  };

  // Store ------------------------------------------------------------------
  struct Stored;                          // what the store holds of one task besides its state
  zarvo::base::Status OpenStoreLocked();  // REQUIRES: save_mu_ held
  // Writes the index (with `index`) and the task's head. Takes save_mu_,
  // then mu_ briefly to copy the small fields.
  zarvo::base::Status SaveTask(const std::string& id, bool index);
  zarvo::base::Status SaveIndex();
  zarvo::base::Status SaveIndexLocked();                      // REQUIRES: save_mu_ held
  zarvo::base::Status SaveHeadLocked(const std::string& id);  // REQUIRES: save_mu_ held
  // Writes every result of the task in results documents and a head whose
  // lists are the task's current ones. REQUIRES: save_mu_ held.
  zarvo::base::Status RewriteLocked(const std::string& id);
  // Reads one task document: ErrStateNotExist when absent, the cause naming
  // its file when it cannot be read. REQUIRES: save_mu_ held.
  zarvo::base::Status ReadLocked(const std::string& name, persist::ValueRef target);
  // Reads task `id` the index names; a missing task document fails with the
  // cause naming its file. REQUIRES: save_mu_ held, index_ made.
  zarvo::base::Status LoadTaskLocked(const std::string& id, std::shared_ptr<Task>& out, bool& rewrite);
  std::string TaskDocName(const std::string& id) const;
  std::string ChunkDocName(const std::string& id, std::size_t chunk) const;
  std::string PagesDocName(const std::string& id, std::int64_t journal, std::size_t chunk) const;
  // Adds an entry to the task's journal. REQUIRES: save_mu_ held.
  zarvo::base::Status AppendLocked(const std::string& id, PageEntry entry);
  // Journals that the popped `url` left the frontier without a visit.
  zarvo::base::Status RecordDrop(const std::string& id, const std::string& url);

  // Tasks --------------------------------------------------------------------
  Task* FindLocked(const std::string& id);  // REQUIRES: mu_ held
  zarvo::base::Result<Task> Create(std::string_view call, Config cfg, bool any_address);
  // Whether a crawl that is not an administrator's may load `url`; the
  // error names the refused address.
  zarvo::base::Status MayLoad(std::string_view url) const;
  // The seeds of a crawl asked for by `ctx`'s caller, checked unless it is
  // an administrator; true: the crawl may load any address.
  zarvo::base::Result<bool> ScreenSeeds(const wendrel::actor::PureContextPtr& ctx, std::string_view call,
                                        const Config& cfg) const;

  // Engine (engine.cpp) -------------------------------------------------------
  void StartEngine(const std::string& id);
  void StopEngine(const std::string& id);
  void RunTask(std::string id, std::shared_ptr<Engine> engine);
  void RunSteps(const std::string& id, const std::shared_ptr<Engine>& engine, bool& owns_window,
                std::string& instance_id);
  // Drops the registration of `engine` when it is still the task's.
  void Deregister(const std::string& id, const std::shared_ptr<Engine>& engine);
  std::string StateOf(const std::string& id);
  std::size_t CrawledCount(const std::string& id);
  std::optional<Task::Next> PopFrontier(const std::string& id);
  zarvo::base::Status MarkAwaitingLogin(const std::string& id, const std::string& url);
  void MarkDone(const std::string& id);
  void MarkFailed(const std::string& id, const std::string& reason);

  // Browser registry ----------------------------------------------------------
  zarvo::base::Result<domain::BrowserInstance> CreateBrowserInstanceRaw(const domain::BrowserInstanceConfig& cfg);
  zarvo::base::Result<std::string> CreateBrowserInstance(const Config& cfg, const std::string& id);
  void CloseBrowserInstance(const std::string& id);
  void RemoveBrowserInstance(const std::string& id);
  domain::BrowserUseResp UseBrowser(const std::string& instance_id, domain::BrowserUseReq req);

  // Calls ----------------------------------------------------------------------
  zarvo::base::Result<SubmitResp> HandleSubmit(const wendrel::actor::ContextPtr& ctx, const SubmitReq& req);
  zarvo::base::Result<ListResp> HandleList();
  zarvo::base::Result<Task> HandleGet(const GetReq& req);
  zarvo::base::Result<Task> HandleCancel(const wendrel::actor::ContextPtr& ctx, const CancelReq& req);
  zarvo::base::Result<Task> HandleLoginDone(const wendrel::actor::ContextPtr& ctx, const LoginDoneReq& req);
  zarvo::base::Result<Task> HandleUpdate(const UpdateReq& req);
  zarvo::base::Result<domain::BrowserCrawlStartResp> HandleStart(const wendrel::actor::ContextPtr& ctx,
                                                                 const domain::BrowserCrawlStartReq& req);
  zarvo::base::Result<domain::BrowserCrawlStatusResp> HandleStatus(const domain::BrowserCrawlStatusReq& req);
  zarvo::base::Result<domain::BrowserCrawlResultsResp> HandleResults(const domain::BrowserCrawlResultsReq& req);
  zarvo::base::Result<domain::BrowserCrawlHandoffResp> HandleHandoff(const wendrel::actor::ContextPtr& ctx,
                                                                     const domain::BrowserCrawlHandoffReq& req);

  const Options options_;
  std::string actor_id_;              // set by OnInit
  wendrel::actor::LoggerPtr logger_;  // set by OnInit
  wendrel::actor::ContextPtr ctx_;    // set by OnStart; the engines' calls run under it
  std::atomic<bool> state_loaded_{false};

  std::mutex save_mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_
  // The index document, which names the tasks' documents; guarded by
  // save_mu_, made by the first load that knows the actor's id.
  std::unique_ptr<persist::document::Document> index_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Task>> tasks_;  // guarded by mu_; creation order
  std::int64_t next_id_ = 0;                  // guarded by mu_
  // Per task, once built: its crawled and queued addresses, so that a visit
  // need not gather them again. Guarded by mu_.
  std::map<std::string, std::unordered_set<std::string>> seen_;
  std::map<std::string, std::shared_ptr<Stored>> stored_;  // guarded by save_mu_

  std::mutex engines_mu_;
  std::map<std::string, std::shared_ptr<Engine>> engines_;  // guarded by engines_mu_; registered per task
  std::vector<std::shared_ptr<Engine>> live_;               // guarded by engines_mu_; every run not yet ended
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::crawl
