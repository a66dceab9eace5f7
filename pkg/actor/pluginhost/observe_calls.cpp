// The observation calls (logs, panel console lines, DOM snapshots) and the
// process reports to the app manager.
#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/interfacemanager/api.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/domain/gen/appmanager_process.h"
#include "pkg/domain/gen/interfacemanager.h"
#include "pkg/domain/gen/pluginhost_plugindom.h"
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
  domain::InterfaceManagerControlReq control;
  control.Action = std::string(kActionDomSnapshot);
  control.AppID = req.PluginID;
  Result<zarvo::schema::Any> answer =
      planner->Call(limit, manager, interfacemanager::kCallControl, zarvo::schema::Any(control)).Await();
  if (!answer) {
    release();
    resp.Reason = fmt::format("interfacemanager.control request_plugin_dom_snapshot failed: {}", answer.error().Text());
    return resp;
  }
  if (const auto* decided = answer->Get<domain::InterfaceManagerControlResp>(); decided && !decided->Accepted) {
    release();
    resp.Reason = decided->Error.empty() ? std::string(kReasonRejected) : decided->Error;
    return resp;
  }
  // Only a snapshot taken after the page was asked counts: an older one
  // may show a panel that has changed or gone since.
  const zb::Time asked = clock->Now();
  const std::int64_t asked_ms = asked.UnixMilli();
  for (;;) {
    if (std::optional<observe::DomSnapshot> got = observer_->Dom(req.PluginID); got && got->Ts >= asked_ms) {
      resp.Found = true;
      resp.Snapshot = std::move(got->Snapshot);
      resp.CapturedAt = got->Ts;
      break;
    }
    if (clock->Now() > asked.Add(kDomWait) || limit->Err()) {
      resp.Reason = std::string(kReasonTimedOut);
      break;
    }
    const wc::BlockingScope blocking;
    clock->Sleep(kDomPoll);
  }
  release();
  return resp;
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
