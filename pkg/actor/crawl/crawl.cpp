// The crawler's calls, its stored documents and its start and stop.
#include "pkg/actor/crawl/crawl.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/crawl/task/start_config.h"
#include "pkg/config/config.h"
#include "pkg/persist/errors.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/ref.h"

namespace quillnest::crawl {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

ZARVO_RECORD_DEFINE(SubmitReq, "crawl", ZARVO_FIELD(Cfg, "Config", R"(json:"config")"));
ZARVO_RECORD_DEFINE(SubmitResp, "crawl", ZARVO_FIELD(T, "Task", R"(json:"task")"));
ZARVO_RECORD_DEFINE(ListResp, "crawl", ZARVO_FIELD(Tasks, "Tasks", R"(json:"tasks")"));
ZARVO_RECORD_DEFINE(GetReq, "crawl", ZARVO_FIELD(ID, "ID", R"(json:"id")"));
ZARVO_RECORD_DEFINE(CancelReq, "crawl", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
                    ZARVO_FIELD(Reason, "Reason", R"(json:"reason,omitempty")"));
ZARVO_RECORD_DEFINE(LoginDoneReq, "crawl", ZARVO_FIELD(ID, "ID", R"(json:"id")"));
ZARVO_RECORD_DEFINE(UpdateReq, "crawl", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
                    ZARVO_FIELD(CrawledURL, "CrawledURL", R"(json:"crawled_url")"),
                    ZARVO_FIELD(Discovered, "Discovered", R"(json:"discovered,omitempty")"),
                    ZARVO_FIELD(State, "State", R"(json:"state,omitempty")"),
                    ZARVO_FIELD(Error, "Error", R"(json:"error,omitempty")"));

namespace {

// The stored index: the task ids in creation order and the next number.
// "tasks" is the older single-document form, read once and then written
// out as one document per task.
struct Index {
  std::vector<Task> Tasks;
  std::vector<std::string> IDs;
  std::int64_t NextID = 0;
};
ZARVO_RECORD(Index, "crawl", ZARVO_FIELD(Tasks, "Tasks", R"(json:"tasks,omitempty")"),
             ZARVO_FIELD(IDs, "IDs", R"(json:"task_ids")"), ZARVO_FIELD(NextID, "NextID", R"(json:"next_id")"));

struct ResultChunk {
  std::vector<domain::BrowserCrawlPageResult> Results;
};
ZARVO_RECORD(ResultChunk, "crawl", ZARVO_FIELD(Results, "Results", R"(json:"results")"));

constexpr std::string_view kCancelDescription =
    "Cancel a crawl task by TaskId. A running engine stops after the current page; a task suspended on a login "
    "wall (awaiting_login) also releases its hidden browser window.";
constexpr std::string_view kStartDescription =
    "Start a browser crawl task from an inline Config (seeds, mode, max pages, scope rules) — no card needed — or "
    "from a saved crawl card plus overrides. Returns the crawl TaskID; the crawl runs asynchronously — poll "
    "crawl.status and page through crawl.results.";
constexpr std::string_view kStartConfigParam =
    "Inline crawl configuration — sufficient on its own, no card required. Seeds (list of http(s) start URLs) is "
    "the only mandatory value; set InstanceID to reuse a mounted independent browser window. Others: MaxPages "
    "(default 100), MaxDepth (default 0, no depth limit; 1 follows links one step from the seeds), SameDomain, "
    "RateLimit (duration string e.g. \"500ms\"; a fraction of a second counts as a whole second), Mode "
    "(hidden_window | performance), Profile, ExtractSchema (v1: BrowserCrawlPageResult), ExtractSelectors.";
constexpr std::string_view kStartCardParam =
    "Optional raw markdown of a type: crawl definition card (frontmatter + body). Only for workflow/persistent "
    "crawls; prefer Config for quick crawls.";
constexpr std::string_view kStartOverridesParam =
    "Optional highest-priority merge over Card/Config before snapshotting; card-data keys in snake_case (e.g. "
    "same_domain).";
constexpr std::string_view kStatusDescription =
    "Get a crawl task's state (running / awaiting_login / done / failed / cancelled), crawled and frontier page "
    "counts, max pages, and the error string when failed.";
constexpr std::string_view kResultsDescription =
    "Fetch a crawl task's collected pages (URL, Title, Links, extracted Text), cursor-paginated (Cursor → "
    "NextCursor, default limit 50). Done=true when the crawl is finished and all pages have been read.";
constexpr std::string_view kHandoffDescription =
    "Open a visible, user-controllable browser window sharing the crawl task's hidden profile so the user can "
    "complete a login wall. Only valid while the task is in the awaiting_login state; after login the crawl "
    "resumes on the authenticated session.";

zs::Any S(std::string_view s) { return zs::Any(std::string(s)); }
zs::Any N(std::size_t n) { return zs::Any(static_cast<std::int64_t>(n)); }

std::string Role(const wa::PureContextPtr& ctx) { return ctx->Identity().Role.Text(); }

// People who run crawls: administrators and developers.
Status CheckDeveloper(const wa::PureContextPtr& ctx) { return policy::RequireDeveloper(Role(ctx)); }
// The calls agents use as tools admit agents beside people and the system.
Status CheckAgentOrHuman(const wa::PureContextPtr& ctx) { return policy::RequireAgentOrHuman(Role(ctx)); }

zb::Error Wrap(const zb::Error& e, std::string_view prefix) {
  return zb::Wrapf(e, "{}: {}", prefix, e.Text());
}

}  // namespace

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  return o;
}

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

// Store ----------------------------------------------------------------------

Status Actor::OpenStoreLocked() {
  if (store_) return {};
  Result<std::shared_ptr<persist::Persist>> store = persist::New(options_.store);
  if (!store) return zb::Fail(store.error());
  store_ = std::move(*store);
  return {};
}

std::string Actor::TaskDocName(const std::string& id) const { return actor_id_ + "-" + id; }
std::string Actor::ChunkDocName(const std::string& id, std::size_t chunk) const {
  return fmt::format("{}-{}-results-{}", actor_id_, id, chunk);
}

Status Actor::SaveIndex() {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  Index doc;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : tasks_) doc.IDs.push_back(t->ID);
    doc.NextID = next_id_;
  }
  return store_->Save(actor_id_, doc);
}

Status Actor::SaveTask(const std::string& id, bool index) {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  Index idx;
  Task state;
  ResultChunk chunk;
  std::size_t chunk_no = 0;
  bool has_chunk = false;
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(id);
    if (!t) return zb::Fail(zb::Error(fmt::format("task {:?} not found", id)));
    if (index) {
      for (const auto& x : tasks_) idx.IDs.push_back(x->ID);
      idx.NextID = next_id_;
    }
    // The state without its results, and the chunk the last result is in.
    std::vector<domain::BrowserCrawlPageResult> results;
    results.swap(t->Results);
    state = *t;
    t->Results.swap(results);
    if (!t->Results.empty()) {
      has_chunk = true;
      chunk_no = (t->Results.size() - 1) / kResultChunk;
      chunk.Results.assign(t->Results.begin() + static_cast<std::ptrdiff_t>(chunk_no * kResultChunk),
                           t->Results.end());
    }
  }
  if (index) {
    if (Status st = store_->Save(actor_id_, idx); !st) return st;
  }
  if (Status st = store_->Save(TaskDocName(id), state); !st) return st;
  if (has_chunk) return store_->Save(ChunkDocName(id, chunk_no), chunk);
  return {};
}

Status Actor::Load() {
  std::vector<std::shared_ptr<Task>> loaded;
  std::int64_t next_id = 0;
  bool migrate = false;
  {
    std::lock_guard order(save_mu_);
    if (Status st = OpenStoreLocked(); !st) return st;
    Index idx;
    if (Status st = persist::LoadOrZero(*store_, actor_id_, idx); !st) return st;
    next_id = idx.NextID;
    for (auto& t : idx.Tasks) {
      t.AlignDepths();
      loaded.push_back(std::make_shared<Task>(std::move(t)));
      migrate = true;
    }
    for (const auto& id : idx.IDs) {
      auto t = std::make_shared<Task>();
      if (Status st = store_->Load(TaskDocName(id), *t); !st) return st;
      for (std::size_t k = 0;; ++k) {
        ResultChunk chunk;
        Status st = store_->Load(ChunkDocName(id, k), chunk);
        if (!st) {
          if (st.error().Is(persist::ErrStateNotExist)) break;
          return st;
        }
        t->Results.insert(t->Results.end(), std::make_move_iterator(chunk.Results.begin()),
                          std::make_move_iterator(chunk.Results.end()));
      }
      t->AlignDepths();
      loaded.push_back(std::move(t));
    }
  }
  {
    std::lock_guard lk(mu_);
    tasks_ = std::move(loaded);
    next_id_ = next_id;
  }
  state_loaded_ = true;
  if (migrate) return Save();
  return {};
}

Status Actor::Save() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : tasks_) ids.push_back(t->ID);
  }
  if (Status st = SaveIndex(); !st) return st;
  for (const auto& id : ids) {
    // Every chunk, not only the last: a migrated task has none stored yet.
    std::lock_guard order(save_mu_);
    Task state;
    std::vector<ResultChunk> chunks;
    {
      std::lock_guard lk(mu_);
      Task* t = FindLocked(id);
      if (!t) continue;
      std::vector<domain::BrowserCrawlPageResult> results;
      results.swap(t->Results);
      state = *t;
      t->Results.swap(results);
      for (std::size_t i = 0; i < t->Results.size(); i += kResultChunk) {
        ResultChunk c;
        c.Results.assign(t->Results.begin() + static_cast<std::ptrdiff_t>(i),
                         t->Results.begin() + static_cast<std::ptrdiff_t>(std::min(i + kResultChunk, t->Results.size())));
        chunks.push_back(std::move(c));
      }
    }
    if (Status st = store_->Save(TaskDocName(id), state); !st) return st;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      if (Status st = store_->Save(ChunkDocName(id, k), chunks[k]); !st) return st;
    }
  }
  return {};
}

Task* Actor::FindLocked(const std::string& id) {
  for (auto& t : tasks_) {
    if (t->ID == id) return t.get();
  }
  return nullptr;
}

// Life cycle -------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnInit(ctx); !st) return st;
  logger_ = ctx->Logger();
  {
    std::lock_guard order(save_mu_);
    if (Status st = OpenStoreLocked(); !st) return st;
  }
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  if (Status st = Load(); !st) {
    logger_->Error("crawl: load state failed", {S("error"), S(st.error().Text())});
    state_loaded_ = true;  // start empty; the next save overwrites the document
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStop(ctx); !st) return st;
  // Every run ends at its next step (a registry call in flight ends within
  // the window operator's time limit); none may outlive the actor.
  std::vector<std::shared_ptr<Engine>> live;
  {
    std::lock_guard lk(engines_mu_);
    engines_.clear();
    live = live_;
  }
  for (auto& e : live) e->stop.Notify();
  for (auto& e : live) e->finished.Wait();
  if (!state_loaded_) return {};
  return SaveIndex();
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  ctx_ = ctx;
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> running;
  std::size_t count = 0;
  {
    std::lock_guard lk(mu_);
    count = tasks_.size();
    for (const auto& t : tasks_) {
      if (t->State == kStateRunning) running.push_back({t->ID, {t->Frontier.size(), t->CrawledCount()}});
    }
  }
  logger_->Info("crawl: starting", {S("id"), S(actor_id_), S("tasks"), N(count)});
  const wa::RegisterOption admin = wa::WithVisibility(wa::kVisibilityAdmin);
  const wa::RegisterOption pub = wa::WithVisibility(wa::kVisibilityPublic);
  const wa::RegisterOption internal = wa::WithVisibility(wa::kVisibilityInternal);
  const struct {
    std::string_view id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  } calls[] = {
      {kCallSubmit, "submit", [this](const wa::ContextPtr& c, SubmitReq r) { return HandleSubmit(c, r); }, {admin}},
      {kCallList, "list", [this](const wa::PureContextPtr&) { return HandleList(); }, {pub}},
      {kCallGet, "get", [this](const wa::PureContextPtr&, GetReq r) { return HandleGet(r); }, {pub}},
      {kCallCancel, "cancel", [this](const wa::ContextPtr& c, CancelReq r) { return HandleCancel(c, r); },
       {admin, wa::WithDescription(std::string(kCancelDescription))}},
      {kCallLoginDone, "login_done",
       [this](const wa::ContextPtr& c, LoginDoneReq r) { return HandleLoginDone(c, r); }, {admin}},
      {kCallUpdate, "update", [this](const wa::ContextPtr&, UpdateReq r) { return HandleUpdate(r); }, {internal}},
      {kCallStart, "start",
       [this](const wa::ContextPtr& c, domain::BrowserCrawlStartReq r) { return HandleStart(c, r); },
       {pub, wa::WithDescription(std::string(kStartDescription)),
        wa::WithParams({{"Config", std::string(kStartConfigParam)},
                        {"Card", std::string(kStartCardParam)},
                        {"Overrides", std::string(kStartOverridesParam)}})}},
      {kCallStatus, "status",
       [this](const wa::PureContextPtr&, domain::BrowserCrawlStatusReq r) { return HandleStatus(r); },
       {pub, wa::WithDescription(std::string(kStatusDescription))}},
      {kCallResults, "results",
       [this](const wa::PureContextPtr&, domain::BrowserCrawlResultsReq r) { return HandleResults(r); },
       {pub, wa::WithDescription(std::string(kResultsDescription))}},
      {kCallHandoff, "handoff",
       [this](const wa::ContextPtr& c, domain::BrowserCrawlHandoffReq r) { return HandleHandoff(c, r); },
       {admin, wa::WithDescription(std::string(kHandoffDescription))}},
  };
  for (const auto& c : calls) {
    if (Status st = ctx->Register(c.id, c.handler, c.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "crawl: register {}: {}", c.what, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "crawl: expose crawl domain: {}", st.error().Text()));
  }
  for (const auto& [id, sizes] : running) {
    logger_->Info("crawl: resuming", {S("id"), S(id), S("frontier"), N(sizes.first), S("crawled"), N(sizes.second)});
    StartEngine(id);
  }
  return {};
}

// Calls ------------------------------------------------------------------------

Result<Task> Actor::Create(std::string_view call, Config cfg) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = fmt::format("crawl-{}", next_id_++);
    tasks_.push_back(std::make_shared<Task>(NewTask(id, std::move(cfg))));
  }
  if (Status st = SaveTask(id, true); !st) {
    {
      std::lock_guard lk(mu_);
      std::erase_if(tasks_, [&](const auto& t) { return t->ID == id; });
      --next_id_;
    }
    return zb::Fail(zb::Wrapf(st.error(), "{}: save failed: {}", call, st.error().Text()));
  }
  Task copy;
  {
    std::lock_guard lk(mu_);
    copy = *FindLocked(id);
  }
  return copy;
}

Result<SubmitResp> Actor::HandleSubmit(const wa::ContextPtr& ctx, const SubmitReq& req) {
  if (Status st = CheckDeveloper(ctx); !st) return zb::Fail(st.error());
  if (Status st = req.Cfg.Validate(); !st) return zb::Fail(st.error());
  Result<Task> made = Create(kCallSubmit, req.Cfg);
  if (!made) return zb::Fail(made.error());
  logger_->Info("crawl: submit", {S("id"), S(made->ID), S("state"), S(made->State), S("mode"), S(made->Cfg.Mode)});
  StartEngine(made->ID);
  return SubmitResp{std::move(*made)};
}

Result<domain::BrowserCrawlStartResp> Actor::HandleStart(const wa::ContextPtr& ctx,
                                                         const domain::BrowserCrawlStartReq& req) {
  if (Status st = CheckAgentOrHuman(ctx); !st) return zb::Fail(st.error());
  Result<Config> cfg = ResolveStartConfig(req);
  if (!cfg) return zb::Fail(Wrap(cfg.error(), kCallStart));
  if (Status st = cfg->Validate(); !st) return zb::Fail(st.error());
  Result<Task> made = Create(kCallStart, std::move(*cfg));
  if (!made) return zb::Fail(made.error());
  logger_->Info("crawl.start", {S("id"), S(made->ID), S("mode"), S(made->Cfg.Mode), S("max_pages"),
                                zs::Any(static_cast<std::int64_t>(made->Cfg.MaxPages))});
  StartEngine(made->ID);
  return domain::BrowserCrawlStartResp{.TaskID = made->ID};
}

Result<ListResp> Actor::HandleList() {
  ListResp resp;
  std::lock_guard lk(mu_);
  for (const auto& t : tasks_) resp.Tasks.push_back(*t);
  return resp;
}

Result<Task> Actor::HandleGet(const GetReq& req) {
  std::lock_guard lk(mu_);
  if (Task* t = FindLocked(req.ID)) return *t;
  return zb::Fail(zb::Error(fmt::format("crawl.get: task {:?} not found", req.ID)));
}

Result<domain::BrowserCrawlStatusResp> Actor::HandleStatus(const domain::BrowserCrawlStatusReq& req) {
  std::lock_guard lk(mu_);
  Task* t = FindLocked(req.TaskID);
  if (!t) return zb::Fail(zb::Error(fmt::format("crawl.status: task {:?} not found", req.TaskID)));
  domain::BrowserCrawlStatusResp r;
  r.State = t->State;
  r.Crawled = static_cast<std::int32_t>(t->CrawledCount());
  r.Frontier = static_cast<std::int32_t>(t->Frontier.size());
  r.MaxPages = t->Cfg.MaxPages;
  r.Error = t->Error;
  return r;
}

Result<domain::BrowserCrawlResultsResp> Actor::HandleResults(const domain::BrowserCrawlResultsReq& req) {
  std::lock_guard lk(mu_);
  Task* t = FindLocked(req.TaskID);
  if (!t) return zb::Fail(zb::Error(fmt::format("crawl.results: task {:?} not found", req.TaskID)));
  const std::int64_t n = static_cast<std::int64_t>(t->Results.size());
  const std::int64_t start = std::clamp<std::int64_t>(req.Cursor, 0, n);
  const std::int64_t limit = req.Limit <= 0 ? 50 : req.Limit;
  const std::int64_t end = std::min(n, start + limit);
  domain::BrowserCrawlResultsResp r;
  r.Results.assign(t->Results.begin() + start, t->Results.begin() + end);
  r.NextCursor = static_cast<std::int32_t>(end);
  r.Done = t->IsTerminal() && end >= n;
  return r;
}

Result<Task> Actor::HandleCancel(const wa::ContextPtr& ctx, const CancelReq& req) {
  if (Status st = CheckAgentOrHuman(ctx); !st) return zb::Fail(st.error());
  bool was_awaiting = false;
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(req.ID);
    if (!t) return zb::Fail(zb::Error(fmt::format("crawl.cancel: task {:?} not found", req.ID)));
    was_awaiting = t->State == kStateAwaitingLogin;
    if (Status st = t->Cancel(req.Reason); !st) return zb::Fail(st.error());
  }
  if (Status st = SaveTask(req.ID, false); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "crawl.cancel: save failed: {}", st.error().Text()));
  }
  StopEngine(req.ID);
  if (was_awaiting) RemoveBrowserInstance(req.ID);
  logger_->Info("crawl: cancel", {S("id"), S(req.ID)});
  std::lock_guard lk(mu_);
  return *FindLocked(req.ID);
}

Result<Task> Actor::HandleLoginDone(const wa::ContextPtr& ctx, const LoginDoneReq& req) {
  if (Status st = CheckDeveloper(ctx); !st) return zb::Fail(st.error());
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(req.ID);
    if (!t) return zb::Fail(zb::Error(fmt::format("crawl.login_done: task {:?} not found", req.ID)));
    if (Status st = t->LoginDone(); !st) return zb::Fail(st.error());
  }
  if (Status st = SaveTask(req.ID, false); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "crawl.login_done: save failed: {}", st.error().Text()));
  }
  CloseBrowserInstance(req.ID);
  StartEngine(req.ID);
  logger_->Info("crawl: login_done", {S("id"), S(req.ID)});
  std::lock_guard lk(mu_);
  return *FindLocked(req.ID);
}

Result<Task> Actor::HandleUpdate(const UpdateReq& req) {
  std::int32_t cursor = 0;
  std::string state;
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(req.ID);
    if (!t) return zb::Fail(zb::Error(fmt::format("crawl.update: task {:?} not found", req.ID)));
    if (!req.CrawledURL.empty()) {
      // The depth of the address when it is queued, else a seed's.
      std::int32_t depth = 0;
      t->AlignDepths();
      for (std::size_t i = 0; i < t->Frontier.size(); ++i) {
        if (t->Frontier[i] == req.CrawledURL) {
          depth = t->FrontierDepth[i];
          break;
        }
      }
      t->RecordCrawl(req.CrawledURL, req.Discovered, depth);
    }
    if (!req.State.empty() && req.State != t->State) {
      if (Status st = t->Transition(req.State, req.Error); !st) return zb::Fail(st.error());
    }
    cursor = t->ResultCursor;
    state = t->State;
  }
  if (Status st = SaveTask(req.ID, false); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "crawl.update: save failed: {}", st.error().Text()));
  }
  logger_->Info("crawl: update", {S("id"), S(req.ID), S("state"), S(state), S("cursor"), zs::Any(cursor)});
  std::lock_guard lk(mu_);
  return *FindLocked(req.ID);
}

Result<domain::BrowserCrawlHandoffResp> Actor::HandleHandoff(const wa::ContextPtr& ctx,
                                                             const domain::BrowserCrawlHandoffReq& req) {
  if (Status st = CheckAgentOrHuman(ctx); !st) return zb::Fail(st.error());
  std::string url;
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(req.TaskID);
    if (!t) return zb::Fail(zb::Error(fmt::format("crawl.handoff: task {:?} not found", req.TaskID)));
    if (t->State != kStateAwaitingLogin) {
      return zb::Fail(zb::Error(
          fmt::format("crawl.handoff: task {:?} is not awaiting_login (state={})", req.TaskID, t->State)));
    }
    url = !t->LoginWallURL.empty() ? t->LoginWallURL : (t->Cfg.Seeds.empty() ? "" : t->Cfg.Seeds.front());
  }
  domain::BrowserInstanceConfig cfg;
  cfg.ID = req.TaskID;
  cfg.Name = "crawl-handoff-" + req.TaskID;
  cfg.URL = url;
  cfg.Open = true;
  cfg.Mode = "window";
  cfg.Hidden = false;
  cfg.State.Width = 1024;
  cfg.State.Height = 768;
  cfg.State.URL = url;
  cfg.State.Title = cfg.Name;
  if (Result<domain::BrowserInstance> made = CreateBrowserInstanceRaw(cfg); !made) {
    return zb::Fail(Wrap(made.error(), kCallHandoff));
  }
  logger_->Info("crawl: handoff", {S("id"), S(req.TaskID), S("url"), S(url)});
  return domain::BrowserCrawlHandoffResp{.Accepted = true, .InstanceID = req.TaskID, .URL = url};
}

}  // namespace quillnest::crawl
