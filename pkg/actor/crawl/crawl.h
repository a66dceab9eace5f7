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
//     runtime's visibility decided.
//
// Stored form: the document named after the actor id holds the task ids and
// the next number; each task has a document of its own, its results in
// documents of `kResultChunk` pages, so that saving a page's progress writes
// the task's state and one chunk, not every result of every task.
//
// Concurrency: `save_mu_` orders writes to the store and is taken before
// `mu_`; `mu_` guards `tasks_`, `next_id_` and every task record and is
// never held across a store write or a call to another actor; `engines_mu_`
// guards `engines_` and `live_` and is taken after `mu_`, never before it.
// The actor stops only after every run has ended, so no run outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/crawl/api.h"
#include "pkg/actor/crawl/task/task.h"
#include "pkg/domain/gen/browser.h"
#include "pkg/domain/gen/browseruse.h"
#include "pkg/domain/gen/crawl.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::crawl {

// Pages per stored results document.
inline constexpr std::size_t kResultChunk = 100;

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

 private:
  struct Engine {
    wendrel::concurrency::Signal stop;      // set to make the run end at its next step
    wendrel::concurrency::Signal finished;  // set as the run's last act
  };

  // Store ------------------------------------------------------------------
  zarvo::base::Status OpenStoreLocked();  // REQUIRES: save_mu_ held
  // Writes the index (with `index`) and the task's state and its last
  // results chunk. Takes save_mu_, then mu_ briefly to copy.
  zarvo::base::Status SaveTask(const std::string& id, bool index);
  zarvo::base::Status SaveIndex();
  std::string TaskDocName(const std::string& id) const;
  std::string ChunkDocName(const std::string& id, std::size_t chunk) const;

  // Tasks --------------------------------------------------------------------
  Task* FindLocked(const std::string& id);  // REQUIRES: mu_ held
  zarvo::base::Result<Task> Create(std::string_view call, Config cfg);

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
  zarvo::base::Status RecordResult(const std::string& id, const std::string& url, const std::vector<std::string>& links,
                                   std::int32_t depth, const std::optional<domain::BrowserCrawlPageResult>& result);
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
  std::string actor_id_;                     // set by OnInit
  wendrel::actor::LoggerPtr logger_;         // set by OnInit
  wendrel::actor::ContextPtr ctx_;           // set by OnStart; the engines' calls run under it
  std::atomic<bool> state_loaded_{false};

  std::mutex save_mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Task>> tasks_;  // guarded by mu_; creation order
  std::int64_t next_id_ = 0;                  // guarded by mu_

  std::mutex engines_mu_;
  std::map<std::string, std::shared_ptr<Engine>> engines_;  // guarded by engines_mu_; registered per task
  std::vector<std::shared_ptr<Engine>> live_;                // guarded by engines_mu_; every run not yet ended
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::crawl
