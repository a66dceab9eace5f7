// The page's login and update requests, and their events.
#include "pkg/desktop/app/host_services.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>

#include "pkg/config/config.h"
#include "pkg/desktop/app/app.h"
#include "pkg/desktop/login/login.h"
#include "pkg/desktop/native/reveal.h"
#include "pkg/desktop/update/launch.h"
#include "pkg/desktop/update/update.h"
#include "pkg/version/buildinfo.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;
namespace json = boost::json;

namespace {

std::string RequestText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::shared_ptr<HostServices> HostServices::Start(HostServicesOptions options) {
  auto self = std::shared_ptr<HostServices>(new HostServices(std::move(options)));
  std::weak_ptr<HostServices> weak = self;
  auto emit = [weak](std::string_view name, std::string data) {
    if (auto s = weak.lock()) s->Emit(name, std::move(data));
  };

  login::LoginCallbackOptions lo;
  lo.web_url = config::QuillnestWebURL();
  lo.open_browser = self->options_.open_browser
                        ? self->options_.open_browser
                        : [](const std::string& url) { return update::StartDetached("xdg-open", {url}); };
  self->login_ = login::LoginCallback::New(std::move(lo));
  self->login_->Bind(emit);

  const version::Info& info = version::Get();
  update::UpdaterOptions uo;
  const char* base = std::getenv(std::string(update::kBaseURLEnv).c_str());
  uo.base_url = update::BaseURL(!self->options_.update_base_url.empty() ? self->options_.update_base_url
                                : base                                   ? base
                                                                         : "");
  uo.public_version = info.PublicVersion;
  uo.build_channel = info.Channel;
  uo.checks_allowed = GetFeatureFlags(info.BuildType)["autoUpdate"];
  uo.publish = [emit](std::string status) { emit(update::kUpdateEventName, std::move(status)); };
  uo.log = self->options_.log
               ? [log = self->options_.log](std::string_view level, std::string_view message,
                                            const update::LogFields& f) { log(level, message, f); }
               : std::function<void(std::string_view, std::string_view, const update::LogFields&)>();
  uo.reveal = [](const std::string& path) { return native::RevealInFileManager(path); };
  uo.quit = [app = std::weak_ptr<shell::Application>(self->options_.application)] {
    if (auto a = app.lock()) a->Quit();
  };
  self->updater_ = update::Updater::New(std::move(uo));
  self->updater_->StartLoop();
  return self;
}

HostServices::HostServices(HostServicesOptions options) : options_(std::move(options)) {}

HostServices::~HostServices() { Stop(); }

void HostServices::Stop() {
  if (login_) login_->Stop();
  if (updater_) updater_->Stop();
}

void HostServices::Emit(std::string_view name, std::string data_json) {
  // Dispatching may wait for the page; the callers (the login server's I/O
  // task, a download's progress) must not.
  wc::Go([window = options_.main_window, name = std::string(name), data = std::move(data_json)]() mutable {
    window->DispatchEvent(name, std::move(data));
  });
}

bool HostServices::HandleRawMessage(const transport::TransportWindowPtr& window, std::string_view message,
                                    const transport::MessageOrigin& origin) {
  if (!message.starts_with(kHostRequestPrefix)) return false;
  // Only the application's own page in the main window may ask.
  if (!window || window->Name() != options_.main_window->Name() || !origin.main_frame) return true;
  if (std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin.page_origin) ==
      options_.allowed_origins.end()) {
    return true;
  }
  message.remove_prefix(kHostRequestPrefix.size());
  Handle(message);
  return true;
}

void HostServices::Handle(std::string_view request) {
  boost::system::error_code ec;
  json::value v = json::parse(request, ec);
  if (ec || !v.is_object()) return;
  const json::object& o = v.get_object();
  const std::string op = RequestText(o, "op");
  const std::string id = RequestText(o, "id");
  const wc::BlockingScope blocking;
  zb::Status st;
  if (op == "login.open") {
    st = login_->OpenSystemLogin(RequestText(o, "url"));
  } else if (op == "update.status") {
    Emit(update::kUpdateEventName, update::StatusJSON(updater_->GetUpdateStatus()));
  } else if (op == "update.check") {
    updater_->CheckUpdate();
  } else if (op == "update.dismiss") {
    updater_->DismissUpdate();
  } else if (op == "update.download") {
    if (auto r = updater_->DownloadUpdate(); !r) st = zb::Fail(r.error());
  } else if (op == "update.install") {
    st = updater_->InstallUpdate();
  } else if (op == "update.reveal") {
    st = updater_->RevealUpdateInFolder();
  } else {
    return;
  }
  json::object reply{{"id", id}, {"op", op}, {"error", st ? std::string() : st.error().Text()}};
  Emit(kHostReplyEvent, json::serialize(reply));
}

}  // namespace quillnest::desktop::app
