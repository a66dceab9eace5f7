// The diagnostics service: the list, its document, the watchdog, crash
// replay and the capability and service answers.
#include "pkg/actor/oracle/oracle.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/agentkit/bundle_tools.h"
#include "pkg/config/config.h"
#include "pkg/diagcrash/diagcrash.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/unsaved.h"
#include "pkg/util/sensitive_name.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/planner.h"
#include "wendrel/resource/registry.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::oracle {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// The stored document.
struct OracleState {
  // Oldest first: Append adds at the back and trims at the front, and the reading calls walk the
  // list backwards.
  std::vector<domain::Diagnostic> Diagnostics;
};
ZARVO_RECORD(OracleState, "oracle", ZARVO_FIELD(Diagnostics, "Diagnostics", R"(json:"diagnostics")"));

// What the watchdog reads of "wendrel.events.stats".
struct EventsStatsStoreSub {
  std::string ActorID;
  std::vector<std::string> Kinds;
  // Treated as a running total, not a count per reading: ReadDrops subtracts the previous total to
  // find what is new.
  std::uint64_t Dropped = 0;
  zs::Int BufferCap{};
};
ZARVO_RECORD(EventsStatsStoreSub, "oracle", ZARVO_FIELD(ActorID, "ActorID", R"(json:"actorId")"),
             ZARVO_FIELD(Kinds, "Kinds", R"(json:"kinds")"), ZARVO_FIELD(Dropped, "Dropped", R"(json:"dropped")"),
             ZARVO_FIELD(BufferCap, "BufferCap", R"(json:"bufferCap")"));
struct EventsStatsResult {
  std::vector<EventsStatsStoreSub> StoreSubs;
};
ZARVO_RECORD(EventsStatsResult, "oracle", ZARVO_FIELD(StoreSubs, "StoreSubs", R"(json:"storeSubs")"));

constexpr std::string_view kSeverityWarning = "warning";
constexpr std::string_view kSourceEventsStore = "events-store";
constexpr std::string_view kSeverityError = "error";
constexpr std::string_view kSourceCrash = "process.crash";
constexpr std::string_view kKindTool = "tool";
// A tick waits at most this long for its answer. It runs on diag_ops, the loop that also takes
// reports, so a longer wait could hold reports up.
constexpr auto kStatsDeadline = std::chrono::seconds(5);
// Bounds the planner calls behind capability discovery and service search, whose callers wait for
// the answer.
constexpr auto kFetchDeadline = std::chrono::seconds(15);
constexpr auto kKindAllowedLife = std::chrono::seconds(60);
constexpr auto kServiceListLife = std::chrono::seconds(10);

// A call's answer as T: the record itself, JSON bytes or text, or any other
// value through its JSON form.
template <class T>
zb::Result<T> DecodeAnswer(const zs::Any& answer) {
  // The cheapest form is tried first: an answer that already holds a T is copied out with no JSON
  // involved.
  if (const T* direct = answer.Get<T>()) return *direct;
  // A nil answer counts as an empty one, not as a failure, so callers see a default T with empty
  // lists.
  if (answer.IsNil()) return T{};
  std::string json;
  if (const zs::Bytes* b = answer.Get<zs::Bytes>()) {
    json = b->str();
  } else if (const std::string* s = answer.Get<std::string>()) {
    json = *s;
  } else {
    zb::Result<std::string> encoded = zarvo::transport::MarshalJSON(answer.Type(), answer.Data());
    if (!encoded) return zb::Fail(zb::Wrapf(encoded.error(), "re-encode stats envelope: {}", encoded.error()));
    json = std::move(*encoded);
  }
  T out;
  // Empty text is no valid JSON, and the parser would refuse it. It is taken as a default T, in
  // line with a nil answer.
  if (json.empty()) return out;
  zarvo::transport::JSONReadOptions read;
  read.mode = zarvo::transport::JSONMode::kClassic;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out, read); !st) return zb::Fail(st.error());
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
  // negative values, which bytes above 0x7f would give where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Comparing the sizes first spares the two lowered copies when the texts cannot match; lowering
// never changes a length.
bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// Text at or under the limit stays as it is. Longer text keeps its first kMaxRawData bytes and
// then gets the marker, so a cut entry is longer than the limit by the marker's length.
void CutRawData(std::string& raw) {
  if (raw.size() <= kMaxRawData) return;
  raw.resize(kMaxRawData);
  raw.append(kTruncatedMarker);
}

// Takes the request by value and moves its strings out. ID and Timestamp stay unset here because
// Append assigns both, so a reporter cannot choose them.
domain::Diagnostic FromReport(domain::OracleReportDiagnosticReq r) {
  domain::Diagnostic d;
  d.Severity = std::move(r.Severity);
  d.Source = std::move(r.Source);
  d.Message = std::move(r.Message);
  d.AgentID = std::move(r.AgentID);
  d.TurnID = std::move(r.TurnID);
  d.StepID = std::move(r.StepID);
  d.CallableID = std::move(r.CallableID);
  d.TargetService = std::move(r.TargetService);
  d.ToolUseID = std::move(r.ToolUseID);
  d.Input = std::move(r.Input);
  d.Output = std::move(r.Output);
  d.Unit = std::move(r.Unit);
  d.HttpStatus = r.HttpStatus;
  d.RawData = std::move(r.RawData);
  return d;
}

// The values are matched by position, so this list must keep the field order of
// domain::DiagnosticSummary. Two swapped string fields would still compile.
domain::DiagnosticSummary Summary(const domain::Diagnostic& d) {
  return domain::DiagnosticSummary{d.ID,     d.Severity, d.Source,     d.Message,       d.Timestamp, d.AgentID,
                                   d.TurnID, d.StepID,   d.CallableID, d.TargetService, d.ToolUseID, d.Input,
                                   d.Output, d.Unit,     d.HttpStatus, d.RawData};
}

// Zero and negative limits both mean that no limit was asked for. With a fallback of 50, for
// instance, 0 and -3 give 50 while 7 stays 7. There is no upper bound here; HandleList adds its
// own.
std::int32_t LimitOr(std::int32_t limit, std::int32_t fallback) { return limit < 1 ? fallback : limit; }

}  // namespace

ZARVO_RECORD_DEFINE(OracleEventsStatsTick, "oracle",
                    ZARVO_FIELD(Generation, "Generation", R"(json:"Generation,omitempty")"));

// Compares each subscriber's total with the one from the previous reading and warns only about
// growth. A total going from 5 to 8 gives "+3 (total 8", and a subscriber not seen before counts
// from 0. The caller must pass the returned baseline as `previous` next time, or the same drops
// are reported again.
DropReading ReadDrops(const std::map<std::string, std::uint64_t>& previous, const std::vector<StoreSubStat>& subs) {
  DropReading out;
  for (const StoreSubStat& s : subs) {
    // Written before the check below, so that quiet subscribers are remembered too. The baseline
    // starts empty on each reading, so a subscriber that is gone drops out of it.
    out.baseline[s.ActorID] = s.Dropped;
    const auto it = previous.find(s.ActorID);
    const std::uint64_t before = it == previous.end() ? 0 : it->second;
    // A total can be below the old one when a counter started again. Skipping that case also keeps
    // the unsigned subtraction below from wrapping round to a huge number.
    if (s.Dropped <= before) continue;
    out.warnings.push_back(
        fmt::format("subscriber fan-out dropped frames: actor={} kinds=[{}] +{} (total {}, bufferCap {})", s.ActorID,
                    fmt::join(s.Kinds, " "), s.Dropped - before, s.Dropped, s.BufferCap));
  }
  return out;
}

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.logs_dir = diagcrash::LogsDir();
  return o;
}

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Actor::Actor(Options options) : options_(std::move(options)) {}

Actor::~Actor() = default;

// Before OnInit has chosen a clock this falls back to the system time, so it can be called at any
// point in the actor's life.
zb::Time Actor::Now() const { return clock_ != nullptr ? clock_->Now() : zb::Time::Now(); }

// Store and document ------------------------------------------------------------

Status Actor::OpenStoreLocked() {
  if (store_) return {};
  Result<std::shared_ptr<persist::Persist>> store = persist::New(options_.store);
  if (!store) return zb::Fail(store.error());
  store_ = std::move(*store);
  return {};
}

Status Actor::Load() {
  // Held for the whole load, so no save can run between reading the document and publishing its
  // entries. Where both locks are needed, save_mu_ is taken before mu_, here as in Save.
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  // Without an ID there is no key to store under. doc_ then stays null, Save succeeds without
  // writing, and the diagnostics live in memory only.
  if (actor_id_.empty()) return {};
  if (!doc_) doc_ = std::make_unique<persist::document::Document>(std::string(kServiceName), store_, actor_id_);
  OracleState doc;
  // Only an unreadable document is an error. With any other outcome the load goes on with what
  // `doc` holds, which is an empty list if nothing was filled in.
  if (doc_->Load(persist::ValueRef::Of(doc), {}) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*doc_->Unreadable());
  }
  std::vector<std::shared_ptr<const domain::Diagnostic>> loaded;
  loaded.reserve(doc.Diagnostics.size());
  for (domain::Diagnostic& d : doc.Diagnostics)
    loaded.push_back(std::make_shared<const domain::Diagnostic>(std::move(d)));
  // The list is built outside mu_ and put in place in one step, so readers wait only for the move
  // and never see a half-loaded list.
  std::unique_lock lk(mu_);
  diagnostics_ = std::move(loaded);
  return {};
}

Status Actor::Save() {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  if (!doc_) return {};
  OracleState doc;
  // The snapshot is taken while save_mu_ is held. Two saves therefore write in the order of their
  // snapshots, and an older list cannot replace a newer one in the store. Entries releases mu_
  // before the write, so reports and reads go on meanwhile.
  const std::vector<std::shared_ptr<const domain::Diagnostic>> entries = Entries();
  doc.Diagnostics.reserve(entries.size());
  for (const auto& d : entries) doc.Diagnostics.push_back(*d);
  return doc_->Save(persist::ConstValueRef::Of(doc));
}

// Tells whether the stored document exists but could not be read. OnStart and OnStop ask this
// before they touch what is on disk. Without a document the answer is false.
bool Actor::Unreadable() {
  std::lock_guard order(save_mu_);
  return doc_ && doc_->Unreadable();
}

// For callers with nobody to hand the error to. The entries stay in memory, so the next successful
// save writes them as well.
void Actor::SaveOrLog() {
  if (Status st = Save(); !st && logger_) logger_->Error("oracle: save state failed", {"error", st.error().Text()});
}

// Recording ----------------------------------------------------------------------

std::vector<std::shared_ptr<const domain::Diagnostic>> Actor::Entries() const {
  // Copies the pointers, not the records. The records are const and shared, so the returned list
  // stays valid and unchanged after the lock is gone, even when Append trims the oldest ones.
  std::shared_lock lk(mu_);
  return diagnostics_;
}

// Masks, cuts, stamps and keeps one diagnostic and returns the kept record. It neither saves nor
// emits: Record and ReplayCrashFiles do that, each in its own way.
std::shared_ptr<const domain::Diagnostic> Actor::Append(const wa::PureContextPtr& ctx, domain::Diagnostic d) {
  // Masked before anything keeps it: a panic's request, a tool's input and
  // output may hold passwords, tokens and a tool server's environment.
  d.RawData = util::RedactSensitiveJSON(d.RawData);
  d.Input = util::RedactSensitiveJSON(d.Input);
  d.Output = util::RedactSensitiveJSON(d.Output);
  // Cut only after masking, so the masking sees the whole JSON. Cut first, the text could end in
  // the middle of a value.
  CutRawData(d.RawData);
  d.ID = ctx->NewID().String();
  d.Timestamp = Now().UTC().FormatRFC3339Nano();
  auto kept = std::make_shared<const domain::Diagnostic>(std::move(d));
  std::unique_lock lk(mu_);
  diagnostics_.push_back(kept);
  // Drops as many of the oldest entries as are over the limit. That is one for a list that was
  // full, and more if a longer list was loaded from the store.
  if (diagnostics_.size() > kMaxDiagnostics) {
    diagnostics_.erase(diagnostics_.begin(),
                       diagnostics_.begin() + static_cast<std::ptrdiff_t>(diagnostics_.size() - kMaxDiagnostics));
  }
  return kept;
}

// The way in for reports and watchdog warnings. The event carries the kept record, so listeners
// see the masked text along with its ID and time. The result of the emit is ignored: a diagnostic
// is kept even if nobody could be told.
void Actor::Record(const wa::PureContextPtr& ctx, domain::Diagnostic d) {
  const std::shared_ptr<const domain::Diagnostic> kept = Append(ctx, std::move(d));
  (void)ctx->EmitEvent(kEventDiagnostic, zs::Any(*kept));
  SaveSoon(ctx);
}

// Gathers a burst of reports into one write. The first report schedules a save tick, and those
// that follow before it runs find save_pending_ set and return. HandleSaveTick then writes the
// whole list, later reports included.
void Actor::SaveSoon(const wa::PureContextPtr& ctx) {
  // The write runs on a task of its own (the save tick is stateless), so
  // that reports never queue behind it on diag_ops.
  wc::Duration wait{};
  {
    std::lock_guard lk(pace_mu_);
    if (save_pending_) return;  // the pending save takes this one along
    const wc::MonoTime now = clock_->MonotonicNow();
    // Waits out the rest of the interval since the last save. If kSaveEvery were 5 s and the last
    // save began 2 s ago, the wait would be 3 s. With no earlier save, or one long past, it stays
    // zero.
    if (last_save_ && now - *last_save_ < kSaveEvery) wait = kSaveEvery - (now - *last_save_);
    save_pending_ = true;
  }
  // Called with pace_mu_ released. If the tick cannot be scheduled, nothing will come to clear
  // save_pending_, and each later report would rely on a save that never runs. The flag is
  // therefore cleared here and the write is done at once, in the caller.
  if (Status st = ctx->After(wait, kCallSaveTick, zs::Any()); !st) {
    {
      std::lock_guard lk(pace_mu_);
      save_pending_ = false;
      last_save_ = clock_->MonotonicNow();
    }
    SaveOrLog();
  }
}

void Actor::HandleSaveTick() {
  {
    std::lock_guard lk(pace_mu_);
    // Cleared before the write, not after it. A report that arrives while the document is being
    // written may have missed the snapshot, and it must be able to schedule a save of its own.
    save_pending_ = false;
    // Marks the start of the write, so a slow write counts towards the pause before the next one.
    last_save_ = clock_->MonotonicNow();
  }
  SaveOrLog();
}

// Hooks ------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  {
    std::lock_guard order(save_mu_);
    // A store that cannot be opened fails the hook itself, unlike an unreadable document further
    // down, which only marks the service failed.
    if (Status st = OpenStoreLocked(); !st) return st;
  }
  logger_ = ctx->Logger();
  // Has to be set before Load, which uses it as the document's key and loads nothing when it is
  // empty.
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  // A clock from the options is only pointed to, so its owner must keep it alive for as long as
  // the actor. The runtime's clock is held in runtime_clock_, which keeps the raw pointer valid.
  if (options_.clock != nullptr) {
    clock_ = options_.clock;
  } else {
    runtime_clock_ = ctx->Clock();
    clock_ = runtime_clock_.get();
  }
  // Starting empty would write over the kept diagnostics at the first
  // report: the service stays up failed, each call answering the cause.
  if (Status st = Load(); !st) {
    logger_->Error("oracle: load state failed", {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  actor_ctx_ = ctx;
  if (wa::RegistryPtr resources = ctx->Resources()) {
    // Optional: without the resource this stays empty, and the list and get calls answer from the
    // kept diagnostics alone.
    failed_actors_ = wendrel::resource::Get(*resources, wa::FailedActorsResource()).value_or(nullptr);
  }
  ctx->Logger()->Info("oracle: starting", {"id", actor_id_});
  // Comes before the registrations below that name this loop. Reports and stats ticks share it.
  if (Status st = ctx->RegisterSizedLoop(kLoopDiagOps, wa::kStateful, kDiagOpsQueue); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "oracle: register diag_ops loop: {}", st.error()));
  }
  const wa::RegisterOptions pub{wa::WithVisibility(wa::kVisibilityPublic)};
  // The capability and diagnostic reads change nothing; a report adds a
  // diagnostic to the kept ones, and the refresh drops a cache the next read
  // fills again.
  const wa::RegisterOptions pub_read{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  const wa::RegisterOptions pub_refresh{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("reversible")};
  const wa::RegisterOptions diag_ops{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating"),
                                     wa::WithLoop(std::string(kLoopDiagOps))};
  // Only the runtime's timer sends ticks: a tick from anyone else would
  // start a chain of its own.
  const wa::RegisterOptions tick_ops{wa::WithVisibility(wa::kVisibilityInternal),
                                     wa::WithLoop(std::string(kLoopDiagOps))};
  const wa::RegisterOptions internal{wa::WithVisibility(wa::kVisibilityInternal)};
  // Registers one call and names it in the error. Each failure below ends OnStart at once, so the
  // service is not exposed with only some of its calls.
  auto reg = [&](std::string_view call_id, std::string_view what, wa::Handler handler,
                 const wa::RegisterOptions& options) -> Status {
    if (Status st = ctx->Register(call_id, std::move(handler), options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "oracle: register {}: {}", what, st.error()));
    }
    return {};
  };
  if (Status st = reg(
          kCallCapabilityDiscover, "capability.discover",
          [this](const wa::PureContextPtr& c, domain::OracleCapabilityDiscoverReq req)
              -> Result<domain::OracleCapabilityDiscoverResp> { return HandleDiscover(c, req); },
          pub_read);
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallCapabilityExplain, "capability.explain",
          [](const wa::PureContextPtr&,
             domain::OracleCapabilityExplainReq req) -> Result<domain::OracleCapabilityExplainResp> {
            // The ID is checked for being empty and nothing else. An unknown ID still gets an
            // answer, with the mode "inline".
            if (req.ID.empty()) return zb::Fail(zb::Error(std::string(kErrIDRequired)));
            domain::OracleCapabilityExplainResp out;
            out.Summary = fmt::format("{} capability", req.ID);
            // The mode depends on the ID's text alone: "fork_x" gives "fork_child", "project.rm"
            // gives "confirm", and "project.read" gives "inline". A new call that needs
            // confirmation has to be added to the list below, or it is shown as "inline".
            if (req.ID.starts_with("fork_")) {
              out.ExpandMode = "fork_child";
            } else if (req.ID == "project.write" || req.ID == "project.edit" || req.ID == "project.rm" ||
                       req.ID == "project.shell_exec") {
              out.ExpandMode = "confirm";
            } else {
              out.ExpandMode = "inline";
            }
            out.WhenToUse = std::string(kWhenToUse);
            return out;
          },
          pub_read);
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallReportDiagnostic, "report_diagnostic",
          [this](const wa::ContextPtr& c, domain::OracleReportDiagnosticReq req) -> Status {
            Record(c, FromReport(std::move(req)));
            return {};
          },
          diag_ops);
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallEventsStatsTick, "events stats tick",
          [this](const wa::ContextPtr& c, OracleEventsStatsTick tick) -> Status {
            HandleTick(c, tick);
            return {};
          },
          tick_ops);
      !st) {
    return st;
  }
  // Starts the chain at 1, since HandleTick ignores generation 0. It follows the registration of
  // the tick call, so that the first tick finds its handler.
  tick_generation_.store(1);
  ScheduleTick(ctx, 1);
  // Registered without diag_ops, so a slow write does not hold up reports.
  if (Status st = reg(
          kCallSaveTick, "save tick",
          [this](const wa::PureContextPtr&) -> Status {
            HandleSaveTick();
            return {};
          },
          internal);
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallListDiagnostics, "list_diagnostics",
          [this](const wa::PureContextPtr&, domain::OracleListDiagnosticsReq req)
              -> Result<domain::OracleListDiagnosticsResp> { return HandleList(req); },
          pub_read);
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallGetDiagnostic, "get_diagnostic",
          [this](const wa::PureContextPtr&, domain::OracleGetDiagnosticReq req) -> Result<domain::Diagnostic> {
            return HandleGet(req);
          },
          pub_read);
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallSearchServices, "search_services",
          [this](const wa::PureContextPtr& c, domain::OracleSearchServicesReq req)
              -> Result<domain::OracleSearchServicesResp> { return HandleSearch(c, req); },
          pub_read);
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallRefreshCapabilityCache, "refresh_capability_cache",
          [this](const wa::PureContextPtr&) -> Status {
            std::lock_guard lk(cache_mu_);
            // Forgets the allowed calls of every agent kind. The service list has a cache of its
            // own, which is left alone and expires after kServiceListLife.
            kind_allowed_.clear();
            return {};
          },
          pub_refresh);
      !st) {
    return st;
  }
  // Has to come before the crash replay at the end of this method, which already emits this event.
  if (Status st = ctx->RegisterEventKind(kEventDiagnostic, zs::Any(domain::Diagnostic{}), pub); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "oracle: register event kind diagnostic: {}", st.error()));
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "oracle: expose service: {}", st.error()));
  }
  // Crash reports stay on disk until they can be kept.
  if (!Unreadable()) ReplayCrashFiles(ctx);
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  // A document that could not be read has nothing of this run to keep.
  if (Unreadable()) return {};
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

// Watchdog ----------------------------------------------------------------------

void Actor::ScheduleTick(const wa::PureContextPtr& ctx, std::uint64_t generation) {
  // Sends one tick, not a repeating timer: the chain lives on because HandleTick calls this again.
  // If scheduling fails, the error is logged and the chain ends until the next OnStart.
  if (Status st =
          ctx->After(options_.events_stats_every, kCallEventsStatsTick, zs::Any(OracleEventsStatsTick{generation}));
      !st) {
    ctx->Logger()->Error("oracle: schedule events stats tick failed", {"err", st.error().Text()});
  }
}

void Actor::HandleTick(const wa::ContextPtr& ctx, const OracleEventsStatsTick& tick) {
  // A tick of an older chain ends it; the current one moves the chain on,
  // so that exactly one tick is ever pending.
  std::uint64_t current = tick.Generation;
  // The exchange succeeds for one tick per generation. With the counter at 1, tick 1 moves it to 2
  // and goes on, and a second tick 1 finds 2 and stops. A failed exchange overwrites `current`,
  // which is why the comparison value is a copy.
  if (current == 0 || !tick_generation_.compare_exchange_strong(current, current + 1)) return;
  // Scheduled before the stats are fetched, so that none of the early returns below can break the
  // chain.
  ScheduleTick(ctx, tick.Generation + 1);

  const wa::PlannerPtr planner = ctx->Planner();
  const wa::RefPtr root = ctx->Root();
  if (!planner || !root) return;
  // The limit derives from the actor's lifecycle, so stopping the actor also ends the wait. It is
  // released as soon as the answer is in.
  auto [limit, release] = wc::WithTimeout(ctx->Lifecycle(), kStatsDeadline, *clock_);
  zb::Result<zs::Any> answer =
      planner->Call(limit, root, kCallEventsStats, zs::Any(std::map<std::string, zs::Any>{})).Await();
  release();
  // No warning for a missed reading. last_store_drops_ stays as it was, so the next good reading
  // still counts the drops from this gap.
  if (!answer) return;
  zb::Result<EventsStatsResult> stats = DecodeAnswer<EventsStatsResult>(*answer);
  if (!stats) {
    ctx->Logger()->Warn("oracle: decode events stats failed", {"err", stats.error().Text()});
    return;
  }
  std::vector<StoreSubStat> subs;
  subs.reserve(stats->StoreSubs.size());
  for (EventsStatsStoreSub& s : stats->StoreSubs) {
    subs.push_back({std::move(s.ActorID), std::move(s.Kinds), s.Dropped, static_cast<std::int64_t>(s.BufferCap)});
  }
  // Only a decoded answer gets this far, so a failed reading cannot wipe the baseline. No lock is
  // taken, since ticks run on the stateful diag_ops loop.
  DropReading reading = ReadDrops(last_store_drops_, subs);
  last_store_drops_ = std::move(reading.baseline);
  for (std::string& message : reading.warnings) {
    domain::Diagnostic d;
    d.Severity = std::string(kSeverityWarning);
    d.Source = std::string(kSourceEventsStore);
    d.Message = std::move(message);
    Record(ctx, std::move(d));
  }
}

// Crash replay --------------------------------------------------------------------

void Actor::ReplayCrashFiles(const wa::ContextPtr& ctx) {
  const wa::LoggerPtr log = ctx->Logger();
  zb::Result<std::vector<std::string>> pending = diagcrash::Pending(options_.logs_dir);
  if (!pending) {
    log->Error("oracle: scan crash files failed", {"error", pending.error().Text()});
    return;
  }
  if (pending->empty()) return;
  log->Info("oracle: replaying crash reports", {"count", static_cast<std::int64_t>(pending->size())});
  // Each file stands alone: a failure is logged and the loop goes on, so one bad report does not
  // block those after it.
  for (const std::string& path : *pending) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // An empty file is not an error here. Copying no characters sets the fail bit of `text`, not
    // of `in`, and the crash is kept with empty text.
    if (!in || in.bad()) {
      log->Error("oracle: read crash file failed", {"file", path, "error", std::string("cannot read file")});
      continue;
    }
    diagcrash::CrashBody body = diagcrash::SplitCrashBody(std::move(text).str());
    domain::Diagnostic d;
    d.Severity = std::string(kSeverityError);
    d.Source = std::string(kSourceCrash);
    // Copied, not moved, because the log line at the end still needs the header.
    d.Message = body.header;
    d.CallableID = std::string(kSourceCrash);
    d.RawData = std::move(body.body);
    // Uses Append instead of Record: the save has to happen now and its result has to be known
    // before the file may be marked, while Record would leave it to a later tick.
    const std::shared_ptr<const domain::Diagnostic> kept = Append(ctx, std::move(d));
    (void)ctx->EmitEvent(kEventDiagnostic, zs::Any(*kept));
    // Saved before the file moves: once moved, the document is the crash's
    // only record. A failed save leaves the file for the next start.
    if (Status st = Save(); !st) {
      log->Error("oracle: save state failed", {"error", st.error().Text()});
      continue;
    }
    if (Status st = diagcrash::MarkReplayed(path); !st) {
      log->Error("oracle: mark crash file replayed failed", {"file", path, "error", st.error().Text()});
      continue;
    }
    log->Warn("oracle: replayed crash report",
              {"file", std::filesystem::path(path).filename().string(), "header", body.header});
  }
}

// Reading calls --------------------------------------------------------------------

std::vector<domain::Diagnostic> Actor::FailedActorDiagnostics() const {
  std::vector<domain::Diagnostic> out;
  if (!failed_actors_) return out;
  const std::vector<wa::FailedActor> failed = failed_actors_();
  for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
    domain::Diagnostic d;
    // The prefix marks the ID as one of these made-up entries, which is how HandleGet knows to
    // look here.
    d.ID = fmt::format("{}{}", kFailedActorIDPrefix, it->ID.String());
    d.Severity = std::string(kSeverityError);
    d.Source = it->Type;
    d.Message = it->Cause.Text();
    d.Timestamp = it->Since.UTC().FormatRFC3339Nano();
    out.push_back(std::move(d));
  }
  return out;
}

Result<domain::OracleListDiagnosticsResp> Actor::HandleList(const domain::OracleListDiagnosticsReq& req) {
  std::optional<zb::Time> since;
  if (!req.Since.empty()) {
    // A Since that does not parse is dropped without an error, and the list then comes back
    // unfiltered by time.
    if (Result<zb::Time> t = zb::Time::ParseRFC3339(req.Since)) since = *t;
  }
  // The entries are shared, not copied: only what the page asks for is
  // copied, once, into the answer. The failed actors come first: they are
  // failing now.
  const std::vector<domain::Diagnostic> failing = FailedActorDiagnostics();
  const std::vector<std::shared_ptr<const domain::Diagnostic>> entries = Entries();
  // Holds plain pointers into `failing` and `entries`. Both stay alive and unchanged to the end of
  // the method, and `entries` shares ownership, so a trim by Append meanwhile cannot free a
  // record.
  std::vector<const domain::Diagnostic*> newest_first;
  newest_first.reserve(failing.size() + entries.size());
  for (const domain::Diagnostic& d : failing) newest_first.push_back(&d);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) newest_first.push_back(it->get());
  const std::string source = Lower(req.Source);
  std::vector<const domain::Diagnostic*> kept;
  for (const domain::Diagnostic* entry : newest_first) {
    const domain::Diagnostic& d = *entry;
    // An empty filter lets everything pass, and the filters that are set must all match. Severity
    // ignores case, Source matches any part of the text ignoring case, and the agent and turn IDs
    // must be equal.
    if (!req.Severity.empty() && !EqualFold(d.Severity, req.Severity)) continue;
    if (!source.empty() && Lower(d.Source).find(source) == std::string::npos) continue;
    if (!req.AgentID.empty() && d.AgentID != req.AgentID) continue;
    if (!req.TurnID.empty() && d.TurnID != req.TurnID) continue;
    if (since) {
      // An entry from exactly the Since time is kept, and so is one whose own timestamp cannot be
      // parsed.
      if (Result<zb::Time> at = zb::Time::ParseRFC3339(d.Timestamp); at && *at < *since) continue;
    }
    kept.push_back(&d);
  }
  // A page holds at most 200 items: a limit of 500 becomes 200, and 0 becomes the default.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::int32_t>(LimitOr(req.Limit, kDefaultLimit), 200));
  // A negative offset counts as none.
  const std::size_t start =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int32_t>(req.Offset, 0)), kept.size());
  // The offset was held to the list's size, so the range is valid even past the end. With 7
  // matches, offset 5 and limit 10 give the items 5 and 6, and offset 9 gives an empty page.
  const std::size_t end = std::min(start + limit, kept.size());
  domain::OracleListDiagnosticsResp out;
  out.Items.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) out.Items.push_back(Summary(*kept[i]));
  return out;
}

Result<domain::Diagnostic> Actor::HandleGet(const domain::OracleGetDiagnosticReq& req) {
  // An actor that has recovered since the list was read is not found here. The search then goes on
  // through the kept entries and ends in the not-found error.
  if (req.ID.starts_with(kFailedActorIDPrefix)) {
    for (domain::Diagnostic& d : FailedActorDiagnostics()) {
      if (d.ID == req.ID) return std::move(d);
    }
  }
  const std::vector<std::shared_ptr<const domain::Diagnostic>> entries = Entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if ((*it)->ID == req.ID) return **it;
  }
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrNotFound), zb::Quote(req.ID))));
}

// Capabilities and services ------------------------------------------------------------

std::vector<std::string> Actor::AllowedCallables(const wa::PureContextPtr& ctx, const std::string& kind) {
  {
    // Not held during the remote call below. Two callers may therefore fetch the same kind at
    // once, and the later answer simply replaces the earlier one.
    std::lock_guard lk(cache_mu_);
    if (auto it = kind_allowed_.find(kind);
        it != kind_allowed_.end() && it->second.fetched_at.Add(kKindAllowedLife) > Now()) {
      return it->second.allowed;
    }
  }
  const wa::PlannerPtr planner = ctx->Planner();
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!planner || !workspace) return {};
  auto [limit, release] = wc::WithTimeout(ctx->Lifecycle(), kFetchDeadline, *clock_);
  zb::Result<zs::Any> answer =
      planner->Call(limit, workspace, kCallGetAgentKindConfig, zs::Any(domain::WorkspaceGetAgentKindConfigReq{kind}))
          .Await();
  release();
  if (!answer) return {};
  zb::Result<domain::AgentKindConfig> config = DecodeAnswer<domain::AgentKindConfig>(*answer);
  if (!config) return {};
  std::vector<std::string> allowed = agentkit::CallableIDsForBundles(config->DefaultBundleIDs);
  std::lock_guard lk(cache_mu_);
  kind_allowed_[kind] = KindEntry{allowed, Now()};
  return allowed;
}

Result<domain::OracleCapabilityDiscoverResp> Actor::HandleDiscover(const wa::PureContextPtr& ctx,
                                                                   const domain::OracleCapabilityDiscoverReq& req) {
  if (req.AgentKind.empty()) return zb::Fail(zb::Error(std::string(kErrAgentKindRequired)));
  const std::vector<std::string> allowed = AllowedCallables(ctx, req.AgentKind);
  // Holds views into `allowed`, so that vector must outlive the set and stay unchanged.
  const std::set<std::string_view> allowed_set(allowed.begin(), allowed.end());
  const std::size_t limit = static_cast<std::size_t>(LimitOr(req.Limit, kDefaultLimit));
  domain::OracleCapabilityDiscoverResp out;
  std::set<std::string_view> seen;
  for (const std::string& name : req.AvailableToolNames) {
    if (out.Items.size() >= limit) break;
    // Skips names already seen and names the kind may not use. Skipped names do not count towards
    // the limit, and the results keep the order of the request.
    if (!seen.insert(name).second || !allowed_set.contains(name)) continue;
    const std::size_t dot = name.rfind('.');
    domain::CapabilityCandidate c;
    c.Kind = std::string(kKindTool);
    c.ID = name;
    // The part after the last dot: "project.shell_exec" gives "shell_exec", and a name without a
    // dot is used whole.
    c.Name = dot == std::string::npos ? name : name.substr(dot + 1);
    c.RelevanceScore = 1.0F;
    c.Rationale = fmt::format("Allowed for {}", req.AgentKind);
    out.Items.push_back(std::move(c));
  }
  return out;
}

// Returns the full, unfiltered list, so that one cached copy serves every query. Unlike
// AllowedCallables it passes failures on to the caller. They leave the cache as it was, so the
// next call tries again.
Result<std::vector<domain::ServiceInfo>> Actor::ServiceList(const wa::PureContextPtr& ctx) {
  {
    std::lock_guard lk(cache_mu_);
    if (services_fetched_ && services_fetched_->Add(kServiceListLife) > Now()) return services_;
  }
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return zb::Fail(zb::Error(std::string(kErrNoPlanner)));
  auto [limit, release] = wc::WithTimeout(ctx->Lifecycle(), kFetchDeadline, *clock_);
  zb::Result<zs::Any> answer =
      planner->Call(limit, ctx->Root(), kCallListServices, zs::Any(domain::RuntimeListServicesReq{})).Await();
  release();
  if (!answer) {
    return zb::Fail(zb::Error::Wrap(fmt::format("{}{}", kErrListServices, answer.error().Text()), answer.error()));
  }
  zb::Result<domain::RuntimeListServicesResp> resp = DecodeAnswer<domain::RuntimeListServicesResp>(*answer);
  if (!resp) {
    return zb::Fail(zb::Error::Wrap(fmt::format("{}{}", kErrDecodeListServices, resp.error().Text()), resp.error()));
  }
  std::lock_guard lk(cache_mu_);
  // Copied into the cache first, because the return below moves the items out of the answer.
  services_ = resp->Items;
  services_fetched_ = Now();
  return std::move(resp->Items);
}

Result<domain::OracleSearchServicesResp> Actor::HandleSearch(const wa::PureContextPtr& ctx,
                                                             const domain::OracleSearchServicesReq& req) {
  Result<std::vector<domain::ServiceInfo>> list = ServiceList(ctx);
  if (!list) return zb::Fail(list.error());
  const std::string query = Lower(req.Query);
  const std::size_t limit = static_cast<std::size_t>(LimitOr(req.Limit, kDefaultLimit));
  domain::OracleSearchServicesResp out;
  // Holds copies of the names, not views, because the loop moves matching services into the answer
  // and a view into a moved name could dangle.
  std::set<std::string> seen;
  for (domain::ServiceInfo& s : *list) {
    if (out.Items.size() >= limit) break;
    if (!seen.insert(s.Name).second) continue;
    // Matches any part of the name, ignoring case, and an empty query matches every service.
    if (!query.empty() && Lower(s.Name).find(query) == std::string::npos) continue;
    // Moving is fine here, since ServiceList handed over a list of its own and the cached one is
    // not touched.
    out.Items.push_back(std::move(s));
  }
  return out;
}

}  // namespace quillnest::oracle
