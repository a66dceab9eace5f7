// The observation calls (logs, panel console lines, DOM snapshots) and the
// process reports to the app manager.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "pkg/actor/interfacemanager/api.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/domain/gen/appmanager_process.h"
#include "pkg/domain/gen/interfacemanager.h"
#include "pkg/domain/gen/pluginhost_plugindom.h"
#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/invoke/call.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

namespace {

constexpr std::string_view kAppManagerService = "appmanager";
constexpr std::string_view kCallReportProcessState = "appmanager.report_process_state";
constexpr std::string_view kCallPluginhostOnline = "appmanager.pluginhost_online";
constexpr std::chrono::seconds kReportTimeout{15};
constexpr std::string_view kLogReportDropped = "pluginhost: appmanager service not available; process state report dropped";
constexpr std::string_view kLogOnlineDropped = "pluginhost: appmanager service not available; online notification dropped";

constexpr std::string_view kActionDomSnapshot = "request_plugin_dom_snapshot";
constexpr std::chrono::seconds kDomRequestTimeout{15};
constexpr std::chrono::seconds kDomWait{3};
constexpr std::chrono::milliseconds kDomPoll{50};
constexpr std::string_view kReasonNotFound = "plugin not found";
constexpr std::string_view kReasonNoInterfaceManager = "interfacemanager service not available";
constexpr std::string_view kReasonNoPlanner = "planner not available";
constexpr std::string_view kReasonRejected = "interface manager rejected request_plugin_dom_snapshot";
constexpr std::string_view kReasonTimedOut = "no panel mounted or snapshot timed out";

std::string FrontendLevel(std::string_view level) {
  if (level == "debug" || level == "info" || level == "warn" || level == "error") return std::string(level);
  return "info";
}

}  // namespace

domain::PluginLogsResp Actor::HandlePluginLogs(const domain::PluginLogsReq& req) const {
  domain::PluginLogsResp resp;
  resp.PluginID = req.PluginID;
  const observe::LogSnapshot logs = observer_->Logs(req.PluginID, req.Limit);
  const observe::ProcessInfo process = observer_->Process(req.PluginID);
  resp.Generation = static_cast<std::int32_t>(observer_->Generation(req.PluginID));
  if (logs.Found) {
    resp.Dropped = static_cast<std::int32_t>(logs.Dropped);
    for (const auto& e : logs.Entries) {
      resp.Entries.push_back(domain::PluginLogEntry{e.Time.FormatRFC3339Nano(), e.Level, e.Source, e.Message});
    }
  }
  resp.ProcessState = process.State;
  resp.Crash = process.Crash;
  return resp;
}

domain::PluginLogsResp Actor::HandlePluginLogPut(const domain::PluginLogPutReq& req) {
  // The panel's console lines go to the ring only, not the program's log.
  observer_->Append(req.PluginID, FrontendLevel(req.Level), observe::kSourceFrontend, req.Message);
  domain::PluginLogsResp resp;
  resp.PluginID = req.PluginID;
  return resp;
}

bool Actor::PluginExists(const std::string& plugin_id) const {
  std::shared_lock lk(mu_);
  for (const PluginDescriptor& d : plugins_) {
    if (d.ID == plugin_id) return true;
  }
  return false;
}

namespace {

// One "plugin_dom" request waiting for the page's snapshot. The wait is a
// chain of timer ticks, so it holds no thread; it ends once, with the
// snapshot, the time-out or the end of its context (the call's time limit
// or the actor's stop), and then releases its context.
class DomWait : public std::enable_shared_from_this<DomWait> {
 public:
  using Done = std::function<void(domain::PluginDomResp)>;

  DomWait(std::shared_ptr<observe::Observer> observer, wa::ClockPtr clock, std::string plugin_id,
          wc::ContextPtr limit, wc::CancelFunc release, Done done)
      : observer_(std::move(observer)),
        clock_(std::move(clock)),
        plugin_id_(std::move(plugin_id)),
        limit_(std::move(limit)),
        release_(std::move(release)),
        done_(std::move(done)) {}

  // The interface manager's answer to the control call.
  void Controlled(const Result<zarvo::schema::Any>& answer) {
    if (!answer) {
      Finish(Reason(fmt::format("interfacemanager.control request_plugin_dom_snapshot failed: {}",
                                answer.error().Text())));
      return;
    }
    if (const auto* decided = answer->Get<domain::InterfaceManagerControlResp>(); decided && !decided->Accepted) {
      Finish(Reason(decided->Error.empty() ? std::string(kReasonRejected) : decided->Error));
      return;
    }
    // Only a snapshot taken after the page was asked counts: an older one
    // may show a panel that has changed or gone since.
    asked_ = clock_->Now();
    Poll();
  }

 private:
  domain::PluginDomResp Reason(std::string reason) const {
    domain::PluginDomResp resp;
    resp.PluginID = plugin_id_;
    resp.Reason = std::move(reason);
    return resp;
  }

  void Poll() {
    if (std::optional<observe::DomSnapshot> got = observer_->Dom(plugin_id_); got && got->Ts >= asked_.UnixMilli()) {
      domain::PluginDomResp resp;
      resp.PluginID = plugin_id_;
      resp.Found = true;
      resp.Snapshot = std::move(got->Snapshot);
      resp.CapturedAt = got->Ts;
      Finish(std::move(resp));
      return;
    }
    if (clock_->Now() > asked_.Add(kDomWait) || limit_->Err()) {
      Finish(Reason(std::string(kReasonTimedOut)));
      return;
    }
    (void)clock_->AfterFunc(kDomPoll, [self = shared_from_this()] { self->Poll(); });
  }

  void Finish(domain::PluginDomResp resp) {
    release_();
    done_(std::move(resp));
  }

  const std::shared_ptr<observe::Observer> observer_;
  const wa::ClockPtr clock_;
  const std::string plugin_id_;
  const wc::ContextPtr limit_;
  const wc::CancelFunc release_;
  const Done done_;
  zb::Time asked_;  // set once, before the first poll; the ticks run one after another
};

}  // namespace

domain::PluginDomResp Actor::HandlePluginDom(const wa::PureContextPtr& ctx, const domain::PluginDomReq& req) {
  domain::PluginDomResp resp;
  resp.PluginID = req.PluginID;
  if (!PluginExists(req.PluginID)) {
    resp.Reason = std::string(kReasonNotFound);
    return resp;
  }
  const wa::RefPtr manager = ctx->LookupService(interfacemanager::kServiceName);
  if (!manager) {
    resp.Reason = std::string(kReasonNoInterfaceManager);
    return resp;
  }
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) {
    resp.Reason = std::string(kReasonNoPlanner);
    return resp;
  }
  const wa::ClockPtr clock = clock_ ? clock_ : ctx->Clock();
  auto [limit, release] = wc::WithTimeout(ctx->Lifecycle(), kDomRequestTimeout, *clock);
  // The call is answered when the wait ends; where it cannot be answered
  // later, this thread waits for that end instead.
  auto answer = wa::AnswerLaterAs<domain::PluginDomResp>();
  std::shared_ptr<std::promise<domain::PluginDomResp>> here;
  DomWait::Done done;
  if (answer) {
    done = [answer](domain::PluginDomResp r) { answer(std::move(r)); };
  } else {
    here = std::make_shared<std::promise<domain::PluginDomResp>>();
    done = [here](domain::PluginDomResp r) { here->set_value(std::move(r)); };
  }
  auto wait = std::make_shared<DomWait>(observer_, clock, req.PluginID, limit, std::move(release), std::move(done));
  domain::InterfaceManagerControlReq control;
  control.Action = std::string(kActionDomSnapshot);
  control.AppID = req.PluginID;
  planner->Call(limit, manager, interfacemanager::kCallControl, zarvo::schema::Any(control))
      .AsCallback([wait](Result<zarvo::schema::Any> r) { wait->Controlled(r); });
  if (answer) return resp;  // ignored: the answer comes later
  const wc::BlockingScope blocking;
  return here->get_future().get();
}

Result<domain::PluginDomPutResp> Actor::HandlePluginDomPut(domain::PluginDomPutReq req) {
  if (Status st = observer_->PutDom(req.PluginID, std::move(req.Snapshot), req.Ts); !st) return zb::Fail(st.error());
  return domain::PluginDomPutResp{};
}

std::string Actor::LiveOnLoadSecret(const std::string& plugin_id) const {
  std::shared_lock lk(mu_);
  auto it = doc_.ArtifactLoads.find(plugin_id);
  if (it == doc_.ArtifactLoads.end()) return {};
  return OnLoadConfigSecret(it->second.OnLoadConfig.view());
}

void Actor::ReportProcessStateToAppManager(const std::string& plugin_id, std::string_view state,
                                           std::string_view crash, std::string_view http_addr) {
  if (!actor_ctx_) return;
  wa::RefPtr manager = actor_ctx_->LookupService(kAppManagerService);
  if (!manager) {
    actor_ctx_->Logger()->Debug(kLogReportDropped, {"plugin", plugin_id, "state", std::string(state)});
    return;
  }
  domain::AppManagerReportProcessStateReq req;
  req.PluginID = plugin_id;
  req.State = std::string(state);
  req.CrashCause = std::string(crash);
  req.HttpAddr = std::string(http_addr);
  // The secret only passes through to the app manager; it is never logged.
  if (state == observe::kStateRunning) req.SessionSecret = LiveOnLoadSecret(plugin_id);
  auto [ctx, cancel] = wc::WithTimeout(actor_ctx_->Lifecycle(), kReportTimeout);
  // Sent without waiting: a slow app manager never holds up a transport.
  if (Result<wa::CallPtr> call = manager->Invoke(ctx, kCallReportProcessState, req); call && *call) {
    (void)(*call)->Close();
  }
  cancel();
}

void Actor::NotifyAppManagerOnline() {
  wa::RefPtr manager = actor_ctx_->LookupService(kAppManagerService);
  if (!manager) {
    actor_ctx_->Logger()->Debug(kLogOnlineDropped);
    return;
  }
  auto [ctx, cancel] = wc::WithTimeout(actor_ctx_->Lifecycle(), kReportTimeout);
  if (Result<wa::CallPtr> call = manager->Invoke(ctx, kCallPluginhostOnline, domain::AppManagerPluginhostOnlineReq{});
      call && *call) {
    (void)(*call)->Close();
  }
  cancel();
}

}  // namespace quillnest::pluginhost
