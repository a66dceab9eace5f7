// The crawler's calls, its stored documents and its start and stop.
#include "pkg/actor/crawl/crawl.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/crawl/task/start_config.h"
#include "pkg/config/config.h"
#include "pkg/netguard/netguard.h"
#include "pkg/persist/errors.h"
#include "pkg/persist/unsaved.h"
#include "pkg/pluginreach/pluginreach.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/text.h"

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

// One journal entry: a visit of `URL` (found at `Depth`) that queued
// `Queued`, or, with `Dropped`, an address that left the frontier unvisited.
struct PageEntry {
  std::string URL;
  std::int32_t Depth = 0;
  std::vector<std::string> Queued;
  std::vector<std::int32_t> QueuedDepth;
  std::optional<domain::BrowserCrawlPageResult> Result;
  bool Dropped = false;
  zb::Time At;
};
ZARVO_RECORD(PageEntry, "crawl", ZARVO_FIELD(URL, "URL", R"(json:"url")"),
             ZARVO_FIELD(Depth, "Depth", R"(json:"depth,omitempty")"),
             ZARVO_FIELD(Queued, "Queued", R"(json:"queued,omitempty")"),
             ZARVO_FIELD(QueuedDepth, "QueuedDepth", R"(json:"queued_depth,omitempty")"),
             ZARVO_FIELD(Result, "Result", R"(json:"result,omitempty")"),
             ZARVO_FIELD(Dropped, "Dropped", R"(json:"dropped,omitempty")"), ZARVO_FIELD(At, "At", R"(json:"at")"));

struct PagesChunk {
  std::vector<PageEntry> Entries;
};
ZARVO_RECORD(PagesChunk, "crawl", ZARVO_FIELD(Entries, "Entries", R"(json:"entries")"));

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

// A task's head: the task without its results, its lists as they were when
// the head was first written, and how many results sit in results documents
// (those stored before the journal). Older task documents are a `Task` at
// the top level and read as a head without "task".
// `Journal` numbers the journal that belongs to this head: a head written
// anew starts a fresh journal, so the old one is never replayed over it.
struct Head {
  Task T;
  std::int64_t BaseResults = 0;
  std::int64_t Journal = 0;
};
ZARVO_RECORD(Head, "crawl", ZARVO_FIELD(T, "Task", R"(json:"task")"),
             ZARVO_FIELD(BaseResults, "BaseResults", R"(json:"base_results")"),
             ZARVO_FIELD(Journal, "Journal", R"(json:"journal")"));

// The task's fields apart from its lists and results: cheap to copy
// however much the task holds.
Task SmallFields(const Task& t) {
  Task h;
  h.ID = t.ID;
  h.Cfg = t.Cfg;
  h.State = t.State;
  h.ResultCursor = t.ResultCursor;
  h.LoginWallURL = t.LoginWallURL;
  h.Error = t.Error;
  h.CreatedAt = t.CreatedAt;
  h.UpdatedAt = t.UpdatedAt;
  h.AnyAddress = t.AnyAddress;
  return h;
}

// The index names a task whose document is not there: the service cannot
// start with what the index promises, and writes neither document.
constexpr std::string_view kFmtTaskMissing =
    "{}: cannot start: {} cannot be read (the index {} names task {}, but the file does not exist); the index is "
    "left as it is: restore the file, then start again";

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
// The calls agents use as tools admit agents beside people and the system,
// and plug-ins granted the web capability (their calls carry role
// "plugin"), whose crawls are guarded as any but an administrator's.
Status CheckAgentOrHuman(const wa::PureContextPtr& ctx) {
  if (Role(ctx) == pluginreach::kPluginCallerRole) return {};
  return policy::RequireAgentOrHuman(Role(ctx));
}

zb::Error Wrap(const zb::Error& e, std::string_view prefix) { return zb::Wrapf(e, "{}: {}", prefix, e.Text()); }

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

// What the store holds of one task besides the state in its head: the lists
// the head carries, how many results are in results documents, and the
// journal's current chunk (written whole at each visit, at most
// kJournalChunk entries).
struct Actor::Stored {
  std::optional<std::vector<std::string>> crawled;
  std::vector<std::string> frontier;
  std::vector<std::int32_t> depth;
  std::int64_t base_results = 0;
  std::int64_t journal = 0;
  std::size_t chunk = 0;
  PagesChunk entries;
  bool stale = false;  // a journal write failed: the next write rewrites the task
};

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
std::string Actor::PagesDocName(const std::string& id, std::int64_t journal, std::size_t chunk) const {
  return fmt::format("{}-{}-pages-{}-{}", actor_id_, id, journal, chunk);
}

Status Actor::SaveIndexLocked() {
  if (Status st = OpenStoreLocked(); !st) return st;
  Index doc;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : tasks_) doc.IDs.push_back(t->ID);
    doc.NextID = next_id_;
  }
  if (!index_) return zb::Fail("crawl: no index before the actor has its id");
  return index_->Save(persist::ConstValueRef::Of(doc));
}

Status Actor::SaveIndex() {
  std::lock_guard order(save_mu_);
  return SaveIndexLocked();
}

Status Actor::SaveHeadLocked(const std::string& id) {
  if (Status st = OpenStoreLocked(); !st) return st;
  std::shared_ptr<Stored>& stored = stored_[id];
  if (stored && stored->stale) return RewriteLocked(id);
  Head head;
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(id);
    if (!t) return zb::Fail(zb::Error(fmt::format("task {:?} not found", id)));
    head.T = SmallFields(*t);
    if (!stored) {
      // A task new to the store: its head carries its lists as they are.
      stored = std::make_shared<Stored>();
      stored->crawled = t->CrawledURLs;
      stored->frontier = t->Frontier;
      stored->depth = t->FrontierDepth;
      stored->depth.resize(stored->frontier.size(), 0);
    }
  }
  head.T.CrawledURLs = stored->crawled;
  head.T.Frontier = stored->frontier;
  head.T.FrontierDepth = stored->depth;
  head.BaseResults = stored->base_results;
  head.Journal = stored->journal;
  return store_->Save(TaskDocName(id), head);
}

Status Actor::SaveTask(const std::string& id, bool index) {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  if (index) {
    if (Status st = SaveIndexLocked(); !st) return st;
  }
  return SaveHeadLocked(id);
}

Status Actor::RewriteLocked(const std::string& id) {
  if (Status st = OpenStoreLocked(); !st) return st;
  auto stored = std::make_shared<Stored>();
  const std::int64_t old_journal = stored_[id] ? stored_[id]->journal : -1;
  stored->journal = old_journal + 1;
  std::vector<ResultChunk> chunks;
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(id);
    if (!t) return zb::Fail(zb::Error(fmt::format("task {:?} not found", id)));
    stored->crawled = t->CrawledURLs;
    stored->frontier = t->Frontier;
    stored->depth = t->FrontierDepth;
    stored->depth.resize(stored->frontier.size(), 0);
    stored->base_results = static_cast<std::int64_t>(t->Results.size());
    for (std::size_t i = 0; i < t->Results.size(); i += kResultChunk) {
      ResultChunk c;
      c.Results.assign(t->Results.begin() + static_cast<std::ptrdiff_t>(i),
                       t->Results.begin() + static_cast<std::ptrdiff_t>(std::min(i + kResultChunk, t->Results.size())));
      chunks.push_back(std::move(c));
    }
  }
  // Results documents only ever grow at the end, so rewriting them leaves
  // what the current head reads of them unchanged.
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (Status st = store_->Save(ChunkDocName(id, k), chunks[k]); !st) return st;
  }
  std::shared_ptr<Stored> previous = std::move(stored_[id]);
  stored_[id] = stored;
  if (Status st = SaveHeadLocked(id); !st) {
    stored_[id] = std::move(previous);
    if (stored_[id]) stored_[id]->stale = true;
    return st;
  }
  // The new head names a new journal; the old one is no longer read.
  if (old_journal >= 0) {
    for (std::size_t k = 0;; ++k) {
      const std::string name = PagesDocName(id, old_journal, k);
      PagesChunk old;
      Status st = store_->Load(name, old);
      if (!st && st.error().Is(persist::ErrStateNotExist)) break;
      (void)store_->Delete(name);
    }
  }
  return {};
}

Status Actor::ReadLocked(const std::string& name, persist::ValueRef target) {
  persist::document::Document doc(std::string(kServiceName), store_, name);
  switch (doc.Load(target, {})) {
    case persist::document::Outcome::kAbsent: return zb::Fail(persist::ErrStateNotExist);
    case persist::document::Outcome::kUnreadable: return zb::Fail(*doc.Unreadable());
    case persist::document::Outcome::kLoaded: break;
  }
  return {};
}

Status Actor::LoadTaskLocked(const std::string& id, std::shared_ptr<Task>& out, bool& rewrite) {
  Head head;
  if (Status st = ReadLocked(TaskDocName(id), persist::ValueRef::Of(head)); !st) {
    if (!st.error().Is(persist::ErrStateNotExist)) return st;
    const persist::document::Document task(std::string(kServiceName), store_, TaskDocName(id));
    return zb::Fail(fmt::format(kFmtTaskMissing, kServiceName, task.Location(), index_->Location(), zb::Quote(id)));
  }
  auto stored = std::make_shared<Stored>();
  auto t = std::make_shared<Task>();
  std::size_t want_results = 0;  // how many results documents hold; all of them when older
  bool older = head.T.ID.empty();
  if (older) {
    if (Status st = ReadLocked(TaskDocName(id), persist::ValueRef::Of(*t)); !st) return st;
    want_results = static_cast<std::size_t>(-1);
    rewrite = true;
  } else {
    *t = std::move(head.T);
    want_results = static_cast<std::size_t>(std::max<std::int64_t>(head.BaseResults, 0));
  }
  t->Results.clear();
  for (std::size_t k = 0; t->Results.size() < want_results; ++k) {
    ResultChunk chunk;
    Status st = ReadLocked(ChunkDocName(id, k), persist::ValueRef::Of(chunk));
    if (!st) {
      if (st.error().Is(persist::ErrStateNotExist)) break;
      return st;
    }
    t->Results.insert(t->Results.end(), std::make_move_iterator(chunk.Results.begin()),
                      std::make_move_iterator(chunk.Results.end()));
  }
  if (!older) t->Results.resize(std::min(t->Results.size(), want_results));
  t->AlignDepths();
  stored->crawled = t->CrawledURLs;
  stored->frontier = t->Frontier;
  stored->depth = t->FrontierDepth;
  stored->base_results = static_cast<std::int64_t>(t->Results.size());
  stored->journal = older ? -1 : head.Journal;
  if (!older) {
    for (std::size_t k = 0;; ++k) {
      PagesChunk chunk;
      Status st = ReadLocked(PagesDocName(id, stored->journal, k), persist::ValueRef::Of(chunk));
      if (!st) {
        if (st.error().Is(persist::ErrStateNotExist)) break;
        return st;
      }
      for (const PageEntry& e : chunk.Entries) {
        if (e.Dropped) {
          t->DropFromFrontier(e.URL);
        } else {
          t->ReplayCrawl(e.URL, e.Queued, e.QueuedDepth);
          if (e.Result) t->Results.push_back(*e.Result);
        }
        if (e.At > t->UpdatedAt) t->UpdatedAt = e.At;
      }
      stored->chunk = k;
      stored->entries = std::move(chunk);
    }
  }
  stored_[id] = std::move(stored);
  out = std::move(t);
  return {};
}

Status Actor::Load() {
  std::vector<std::shared_ptr<Task>> loaded;
  std::vector<std::string> rewrite;
  std::int64_t next_id = 0;
  bool single_document = false;
  {
    std::lock_guard order(save_mu_);
    if (Status st = OpenStoreLocked(); !st) return st;
    if (actor_id_.empty()) return {};  // no document before the actor has its id
    if (!index_) index_ = std::make_unique<persist::document::Document>(std::string(kServiceName), store_, actor_id_);
    Index idx;
    if (index_->Load(persist::ValueRef::Of(idx), {}) == persist::document::Outcome::kUnreadable) {
      return zb::Fail(*index_->Unreadable());
    }
    next_id = idx.NextID;
    stored_.clear();
    for (auto& t : idx.Tasks) {
      t.AlignDepths();
      rewrite.push_back(t.ID);
      loaded.push_back(std::make_shared<Task>(std::move(t)));
      single_document = true;
    }
    for (const auto& id : idx.IDs) {
      std::shared_ptr<Task> t;
      bool older = false;
      if (Status st = LoadTaskLocked(id, t, older); !st) return st;
      if (older) rewrite.push_back(id);
      loaded.push_back(std::move(t));
    }
  }
  {
    std::lock_guard lk(mu_);
    tasks_ = std::move(loaded);
    next_id_ = next_id;
    seen_.clear();
  }
  state_loaded_ = true;
  if (rewrite.empty()) return {};
  // Older forms are written once in the current one.
  std::lock_guard order(save_mu_);
  for (const auto& id : rewrite) {
    if (Status st = RewriteLocked(id); !st) return st;
  }
  if (single_document) return SaveIndexLocked();
  return {};
}

Status Actor::Save() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : tasks_) ids.push_back(t->ID);
  }
  std::lock_guard order(save_mu_);
  if (Status st = SaveIndexLocked(); !st) return st;
  for (const auto& id : ids) {
    if (Status st = SaveHeadLocked(id); !st) return st;
  }
  return {};
}

Status Actor::RecordVisit(const std::string& id, const std::string& url, const std::vector<std::string>& links,
                          std::int32_t depth, const std::optional<domain::BrowserCrawlPageResult>& result) {
  // save_mu_ first: journal entries are written in the order they were
  // applied to the task, so a replay rebuilds the same frontier.
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  PageEntry entry;
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(id);
    if (!t) return zb::Fail(zb::Error(fmt::format("task {:?} not found", id)));
    t->AlignDepths();
    if (depth < 0) {
      depth = 0;
      for (std::size_t i = 0; i < t->Frontier.size(); ++i) {
        if (t->Frontier[i] == url) {
          depth = t->FrontierDepth[i];
          break;
        }
      }
    }
    auto seen = seen_.find(id);
    if (seen == seen_.end()) {
      std::unordered_set<std::string> s;
      if (t->CrawledURLs) s.insert(t->CrawledURLs->begin(), t->CrawledURLs->end());
      s.insert(t->Frontier.begin(), t->Frontier.end());
      seen = seen_.emplace(id, std::move(s)).first;
    }
    const std::size_t queued = t->RecordCrawlResult(url, links, depth, result, &seen->second);
    entry.URL = url;
    entry.Depth = depth;
    entry.Queued.assign(t->Frontier.end() - static_cast<std::ptrdiff_t>(queued), t->Frontier.end());
    entry.QueuedDepth.assign(t->FrontierDepth.end() - static_cast<std::ptrdiff_t>(queued), t->FrontierDepth.end());
    entry.Result = result;
    entry.At = t->UpdatedAt;
  }
  return AppendLocked(id, std::move(entry));
}

Status Actor::AppendLocked(const std::string& id, PageEntry entry) {
  std::shared_ptr<Stored>& stored = stored_[id];
  // Unknown to the store, or its journal missed an entry: the task's
  // record has everything, written whole.
  if (!stored || stored->stale) return RewriteLocked(id);
  if (stored->entries.Entries.size() >= kJournalChunk) {
    ++stored->chunk;
    stored->entries.Entries.clear();
  }
  stored->entries.Entries.push_back(std::move(entry));
  Status st = store_->Save(PagesDocName(id, stored->journal, stored->chunk), stored->entries);
  if (!st) {
    stored->entries.Entries.pop_back();
    stored->stale = true;
  }
  return st;
}

Status Actor::RecordDrop(const std::string& id, const std::string& url) {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  PageEntry entry;
  entry.URL = url;
  entry.Dropped = true;
  entry.At = zb::Time::Now();
  return AppendLocked(id, std::move(entry));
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
  // Starting empty would write over the tasks at the first change: the
  // service stays up failed, each call answering the cause, and nothing is
  // saved (state_loaded_ stays false).
  if (Status st = Load(); !st) {
    logger_->Error("crawl: load state failed", {S("error"), S(st.error().Text())});
    return ctx->MarkFailed(st.error());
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
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, SaveIndex());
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
  const wa::RegisterOption reads = wa::WithEffect("none");
  // A crawl drives a browser through outside sites, logging in where asked.
  const wa::RegisterOption drives = wa::WithEffect("irreversible");
  const struct {
    std::string_view id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  } calls[] = {
      {kCallSubmit, "submit", [this](const wa::ContextPtr& c, SubmitReq r) { return HandleSubmit(c, r); }, {admin}},
      {kCallList, "list", [this](const wa::PureContextPtr&) { return HandleList(); }, {pub, reads}},
      {kCallGet, "get", [this](const wa::PureContextPtr&, GetReq r) { return HandleGet(r); }, {pub, reads}},
      {kCallCancel,
       "cancel",
       [this](const wa::ContextPtr& c, CancelReq r) { return HandleCancel(c, r); },
       {admin, wa::WithDescription(std::string(kCancelDescription))}},
      {kCallLoginDone,
       "login_done",
       [this](const wa::ContextPtr& c, LoginDoneReq r) { return HandleLoginDone(c, r); },
       {admin}},
      {kCallUpdate, "update", [this](const wa::ContextPtr&, UpdateReq r) { return HandleUpdate(r); }, {internal}},
      {kCallStart,
       "start",
       [this](const wa::ContextPtr& c, domain::BrowserCrawlStartReq r) { return HandleStart(c, r); },
       {pub, drives, wa::WithDescription(std::string(kStartDescription)),
        wa::WithParams({{"Config", std::string(kStartConfigParam)},
                        {"Card", std::string(kStartCardParam)},
                        {"Overrides", std::string(kStartOverridesParam)}})}},
      {kCallStatus,
       "status",
       [this](const wa::PureContextPtr&, domain::BrowserCrawlStatusReq r) { return HandleStatus(r); },
       {pub, reads, wa::WithDescription(std::string(kStatusDescription))}},
      {kCallResults,
       "results",
       [this](const wa::PureContextPtr&, domain::BrowserCrawlResultsReq r) { return HandleResults(r); },
       {pub, reads, wa::WithDescription(std::string(kResultsDescription))}},
      {kCallHandoff,
       "handoff",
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

Status Actor::MayLoad(std::string_view url) const {
  return netguard::CheckURL(url, netguard::AddressGuard(options_.allowed_addresses));
}

Result<bool> Actor::ScreenSeeds(const wa::PureContextPtr& ctx, std::string_view call, const Config& cfg) const {
  if (Role(ctx) == policy::kRoleAdmin) return true;
  for (const std::string& seed : cfg.Seeds) {
    if (Status st = MayLoad(seed); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "{}: seed {}: {}", call, zb::Quote(seed), st.error().Text()));
    }
  }
  return false;
}

Result<Task> Actor::Create(std::string_view call, Config cfg, bool any_address) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = fmt::format("crawl-{}", next_id_++);
    auto task = std::make_shared<Task>(NewTask(id, std::move(cfg)));
    task->AnyAddress = any_address;
    tasks_.push_back(std::move(task));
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
  Result<bool> any_address = ScreenSeeds(ctx, kCallSubmit, req.Cfg);
  if (!any_address) return zb::Fail(any_address.error());
  Result<Task> made = Create(kCallSubmit, req.Cfg, *any_address);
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
  Result<bool> any_address = ScreenSeeds(ctx, kCallStart, *cfg);
  if (!any_address) return zb::Fail(any_address.error());
  Result<Task> made = Create(kCallStart, std::move(*cfg), *any_address);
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
  bool changed = false;
  std::int32_t cursor = 0;
  std::string state;
  {
    std::lock_guard lk(mu_);
    if (!FindLocked(req.ID)) return zb::Fail(zb::Error(fmt::format("crawl.update: task {:?} not found", req.ID)));
  }
  // A visit is one journal entry (its depth: the address's in the
  // frontier, else a seed's); only a change of state rewrites the head.
  if (!req.CrawledURL.empty()) {
    if (Status st = RecordVisit(req.ID, req.CrawledURL, req.Discovered, -1, std::nullopt); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "crawl.update: save failed: {}", st.error().Text()));
    }
  }
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(req.ID);
    if (!t) return zb::Fail(zb::Error(fmt::format("crawl.update: task {:?} not found", req.ID)));
    if (!req.State.empty() && req.State != t->State) {
      if (Status st = t->Transition(req.State, req.Error); !st) return zb::Fail(st.error());
      changed = true;
    }
    cursor = t->ResultCursor;
    state = t->State;
  }
  if (Status st = changed || req.CrawledURL.empty() ? SaveTask(req.ID, false) : Status{}; !st) {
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
      return zb::Fail(
          zb::Error(fmt::format("crawl.handoff: task {:?} is not awaiting_login (state={})", req.TaskID, t->State)));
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
