// The inspection wing: logs, panel console lines, DOM snapshots, and the
// process reports to the app manager.
#include "pkg/actor/pluginhost/inspect/inspect_wing.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "pkg/actor/interfacemanager/api.h"
#include "pkg/actor/pluginhost/core/plugin_core.h"
#include "pkg/actor/pluginhost/panel/panel_wing.h"
#include "pkg/domain/gen/appmanager_process.h"
#include "pkg/domain/gen/interfacemanager.h"
#include "pkg/domain/gen/pluginhost_plugindom.h"
#include "pkg/actor/pluginhost/api.h"
#include "pkg/pluginreach/pluginreach.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/id/identity.h"
#include "zarvo/base/text.h"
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
constexpr std::string_view kLogReportDropped =
    "pluginhost: appmanager service not available; process state report dropped";
constexpr std::string_view kLogOnlineDropped =
    "pluginhost: appmanager service not available; online notification dropped";

constexpr std::string_view kActionDomSnapshot = "request_plugin_dom_snapshot";
constexpr std::chrono::seconds kDomRequestTimeout{15};
constexpr std::chrono::seconds kDomWait{3};
constexpr std::chrono::milliseconds kDomPoll{50};
constexpr std::string_view kReasonNotFound = "plugin not found";
constexpr std::string_view kReasonNoInterfaceManager = "interfacemanager service not available";
constexpr std::string_view kReasonNoPlanner = "planner not available";
constexpr std::string_view kReasonRejected = "interface manager rejected request_plugin_dom_snapshot";
constexpr std::string_view kReasonTimedOut = "no panel mounted or snapshot timed out";

constexpr std::string_view kLogPluginLine = "plugin.log";
constexpr std::string_view kErrRecordCaller =
    "pluginhost: {}: only plug-in {} itself or an administrator may put its records";

// A plug-in's panel records (console lines, DOM snapshots) are read back
// by agents as the plug-in's own: only the plug-in itself (its calls carry
// role "plugin" and its id) or an administrator may put them.
Status MayPutRecords(const wa::PureContextPtr& c, std::string_view call_id, std::string_view plugin_id) {
  const wendrel::id::Identity who = c->Identity();
  if (who.Role.Text() == policy::kRoleAdmin) return {};
  if (!plugin_id.empty() && who.Role.Text() == pluginreach::kPluginCallerRole && who.Subject == plugin_id) return {};
  return zb::Fail(zb::Errorf(kErrRecordCaller, call_id, zb::Quote(plugin_id)));
}

std::string FrontendLevel(std::string_view level) {
  if (level == "debug" || level == "info" || level == "warn" || level == "error") return std::string(level);
  return "info";
}

}  // namespace

wa::Handler InspectWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallPluginLogs) {
    return [this](const wa::PureContextPtr&, domain::PluginLogsReq req) { return HandlePluginLogs(req); };
  }
  if (call_id == kCallPluginLogPut) {
    return [this](const wa::PureContextPtr& c, domain::PluginLogPutReq req) -> Result<domain::PluginLogsResp> {
      if (Status st = MayPutRecords(c, kCallPluginLogPut, req.PluginID); !st) return zb::Fail(st.error());
      return HandlePluginLogPut(req);
    };
  }
  if (call_id == kCallPluginDom) {
    return [this](const wa::PureContextPtr& c, domain::PluginDomReq req) { return HandlePluginDom(c, req); };
  }
  if (call_id == kCallPluginDomPut) {
    return [this](const wa::PureContextPtr& c, domain::PluginDomPutReq req) -> Result<domain::PluginDomPutResp> {
      if (Status st = MayPutRecords(c, kCallPluginDomPut, req.PluginID); !st) return zb::Fail(st.error());
      return HandlePluginDomPut(std::move(req));
    };
  }
  return {};
}

domain::PluginLogsResp InspectWing::HandlePluginLogs(const domain::PluginLogsReq& req) const {
  domain::PluginLogsResp resp;
  resp.PluginID = req.PluginID;
  const observe::LogSnapshot logs = core_.observer_->Logs(req.PluginID, req.Limit);
  const observe::ProcessInfo process = core_.observer_->Process(req.PluginID);
  resp.Generation = static_cast<std::int32_t>(core_.observer_->Generation(req.PluginID));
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

domain::PluginLogsResp InspectWing::HandlePluginLogPut(const domain::PluginLogPutReq& req) {
  // The panel's console lines go to the ring only, not the program's log.
  core_.observer_->Append(req.PluginID, FrontendLevel(req.Level), observe::kSourceFrontend, req.Message);
  domain::PluginLogsResp resp;
  resp.PluginID = req.PluginID;
  return resp;
}

namespace {

// One "plugin_dom" request waiting for the page's snapshot. The wait is a
// chain of timer ticks, so it holds no thread; it ends once, with the
// snapshot, the time-out or the end of its context (the call's time limit
// or the actor's stop), and then releases its context.
class DomWait : public std::enable_shared_from_this<DomWait> {
 public:
  using Done = std::function<void(domain::PluginDomResp)>;

  DomWait(std::shared_ptr<observe::Observer> observer, wa::ClockPtr clock, std::string plugin_id, wc::ContextPtr limit,
          wc::CancelFunc release, Done done)
      : observer_(std::move(observer)),
        clock_(std::move(clock)),
        plugin_id_(std::move(plugin_id)),
        limit_(std::move(limit)),
        release_(std::move(release)),
        done_(std::move(done)) {}

  // The interface manager's answer to the control call.
  void Controlled(const Result<zarvo::schema::Any>& answer) {
    if (!answer) {
      Finish(Reason(
          fmt::format("interfacemanager.control request_plugin_dom_snapshot failed: {}", answer.error().Text())));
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

domain::PluginDomResp InspectWing::HandlePluginDom(const wa::PureContextPtr& ctx, const domain::PluginDomReq& req) {
  domain::PluginDomResp resp;
  resp.PluginID = req.PluginID;
  if (!core_.PluginExists(req.PluginID)) {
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
  const wa::ClockPtr clock = core_.clock_ ? core_.clock_ : ctx->Clock();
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
  auto wait =
      std::make_shared<DomWait>(core_.observer_, clock, req.PluginID, limit, std::move(release), std::move(done));
  domain::InterfaceManagerControlReq control;
  control.Action = std::string(kActionDomSnapshot);
  control.AppID = req.PluginID;
  planner->Call(limit, manager, interfacemanager::kCallControl, zarvo::schema::Any(control))
      .AsCallback([wait](Result<zarvo::schema::Any> r) { wait->Controlled(r); });
  if (answer) return resp;  // ignored: the answer comes later
  const wc::BlockingScope blocking;
  return here->get_future().get();
}

Result<domain::PluginDomPutResp> InspectWing::HandlePluginDomPut(domain::PluginDomPutReq req) {
  if (Status st = core_.observer_->PutDom(req.PluginID, std::move(req.Snapshot), req.Ts); !st)
    return zb::Fail(st.error());
  return domain::PluginDomPutResp{};
}

void InspectWing::OnTransition(const std::string& plugin_id, std::string_view state, std::string_view crash,
                               std::string_view http_addr) {
  if (!core_.actor_ctx_) return;
  wa::RefPtr manager = core_.actor_ctx_->LookupService(kAppManagerService);
  if (!manager) {
    core_.actor_ctx_->Logger()->Debug(kLogReportDropped, {"plugin", plugin_id, "state", std::string(state)});
    return;
  }
  domain::AppManagerReportProcessStateReq req;
  req.PluginID = plugin_id;
  req.State = std::string(state);
  req.CrashCause = std::string(crash);
  req.HttpAddr = std::string(http_addr);
  // The secret only passes through to the app manager; it is never logged.
  if (state == observe::kStateRunning) req.SessionSecret = core_.LiveOnLoadSecret(plugin_id);
  auto [ctx, cancel] = wc::WithTimeout(core_.actor_ctx_->Lifecycle(), kReportTimeout);
  // Sent without waiting: a slow app manager never holds up a transport.
  if (Result<wa::CallPtr> call = manager->Invoke(ctx, kCallReportProcessState, req); call && *call) {
    (void)(*call)->Close();
  }
  cancel();
}

void InspectWing::NotifyAppManagerOnline() {
  wa::RefPtr manager = core_.actor_ctx_->LookupService(kAppManagerService);
  if (!manager) {
    core_.actor_ctx_->Logger()->Debug(kLogOnlineDropped);
    return;
  }
  auto [ctx, cancel] = wc::WithTimeout(core_.actor_ctx_->Lifecycle(), kReportTimeout);
  if (Result<wa::CallPtr> call = manager->Invoke(ctx, kCallPluginhostOnline, domain::AppManagerPluginhostOnlineReq{});
      call && *call) {
    (void)(*call)->Close();
  }
  cancel();
}

void InspectWing::LogLine(const std::string& plugin_id, std::int64_t generation, int level, std::string_view message) {
  if (!core_.actor_ctx_) return;
  const wa::LoggerPtr logger = core_.actor_ctx_->Logger();
  const wa::LogArgs fields{"plugin", plugin_id, "generation", generation, "msg", std::string(message)};
  switch (level) {
    case observe::kLevelDebug: logger->Debug(kLogPluginLine, fields); break;
    case observe::kLevelInfo: logger->Info(kLogPluginLine, fields); break;
    case observe::kLevelWarn: logger->Warn(kLogPluginLine, fields); break;
    default: logger->Error(kLogPluginLine, fields);
  }
}

void InspectWing::DetachProxy(const std::string& plugin_id) { panel_.DetachProxy(plugin_id); }

}  // namespace quillnest::pluginhost
