// The page's login, update, clipboard and file chooser requests, and their
// events.
#include "pkg/desktop/app/host_services.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>

#include "pkg/config/config.h"
#include "pkg/desktop/app/app.h"
#include "pkg/desktop/app/boot_crash.h"
#include "pkg/desktop/app/screenshot.h"
#include "pkg/desktop/login/login.h"
#include "pkg/desktop/native/clipboard.h"
#include "pkg/desktop/native/drag_out.h"
#include "pkg/desktop/native/file_dialog.h"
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

bool RequestFlag(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// The filters of a file chooser request: [{"displayName", "pattern"}].
std::vector<native::FileFilter> RequestFilters(const json::object& o) {
  std::vector<native::FileFilter> out;
  const json::value* v = o.if_contains("filters");
  if (!v || !v->is_array()) return out;
  for (const json::value& f : v->get_array()) {
    if (!f.is_object()) continue;
    out.push_back({RequestText(f.get_object(), "displayName"), RequestText(f.get_object(), "pattern")});
  }
  return out;
}

std::string ClipboardJSON(const native::ClipboardContent& c) {
  return json::serialize(
      json::object{{"hasImage", c.has_image}, {"pngB64", c.png_b64}, {"hasText", c.has_text}, {"text", c.text}});
}

std::vector<std::string> RequestList(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const json::value& item : v->get_array())
    out.push_back(item.is_string() ? std::string(item.get_string()) : std::string());
  return out;
}

// Runs the system drag on the UI thread and waits until it has ended or
// the loop has gone.
zb::Status DragOnUI(const std::weak_ptr<shell::Application>& weak, const std::vector<std::string>& paths) {
  auto application = weak.lock();
  if (!application) return zb::Fail(std::string(shell::kErrNotStarted));
  struct Outcome {
    std::mutex mu;
    zb::Status status;  // guarded by mu
    wc::Signal ended;
  };
  auto outcome = std::make_shared<Outcome>();
  const bool posted = application->Post([paths, outcome] {
    native::StartSystemDrag(paths, [outcome](zb::Status st) {
      {
        std::lock_guard lk(outcome->mu);
        outcome->status = std::move(st);
      }
      outcome->ended.Notify();
    });
  });
  if (!posted) return zb::Fail(std::string(shell::kErrNotStarted));
  const auto gone = application->Ended().OnNotify([outcome] {
    {
      std::lock_guard lk(outcome->mu);
      outcome->status = zb::Fail(std::string(shell::kErrNotStarted));
    }
    outcome->ended.Notify();
  });
  {
    const wc::BlockingScope blocking;
    outcome->ended.Wait();
  }
  application->Ended().RemoveOnNotify(gone);
  std::lock_guard lk(outcome->mu);
  return outcome->status;
}

std::string PathsJSON(const std::vector<std::string>& paths) {
  json::array list;
  for (const std::string& p : paths) list.emplace_back(p);
  return json::serialize(json::object{{"paths", std::move(list)}});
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
  self->drag_out_ = std::make_shared<native::DragOut>(
      [app = std::weak_ptr<shell::Application>(self->options_.application)](const std::vector<std::string>& paths) {
        return DragOnUI(app, paths);
      });
  ScreenshotsOptions so;
  so.application = self->options_.application;
  so.page_origin = self->options_.allowed_origins.empty() ? std::string() : self->options_.allowed_origins.front();
  if (self->options_.log) {
    so.log_info = [log = self->options_.log](std::string_view message) { log("info", message, {}); };
  }
  self->screenshots_ = Screenshots::New(std::move(so));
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
  if (screenshots_->HandleRawMessage(window, message, origin)) return true;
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

void HostServices::Reply(const std::string& op, const std::string& id, const zb::Status& status,
                         std::string result_json) {
  const json::object reply{{"id", id}, {"op", op}, {"error", status ? std::string() : status.error().Text()}};
  std::string text = json::serialize(reply);
  if (status && !result_json.empty()) {
    // Spliced in as it is: a clipboard image runs to tens of megabytes,
    // not worth parsing back only to write it out again.
    text.pop_back();
    text += R"(,"result":)";
    text += result_json;
    text += '}';
  }
  Emit(kHostReplyEvent, std::move(text));
}

void HostServices::HandleOnUI(const std::string& op, const std::string& id, std::function<void()> job) {
  if (options_.application && options_.application->Post(std::move(job))) return;
  Reply(op, id, zb::Fail(std::string(shell::kErrNotStarted)));
}

void HostServices::Handle(std::string_view request) {
  boost::system::error_code ec;
  json::value v = json::parse(request, ec);
  if (ec || !v.is_object()) return;
  const json::object& o = v.get_object();
  const std::string op = RequestText(o, "op");
  const std::string id = RequestText(o, "id");
  std::weak_ptr<HostServices> weak = weak_from_this();

  if (op == kOpCrashBoot) return Reply(op, id, {}, BootCrashResult(options_.boot_crash_report_json));
  if (op == kOpScreenshotStart) {
    // The capture and the overlay window's making wait a moment.
    const wc::BlockingScope blocking;
    return screenshots_->Start([weak, op, id](zb::Result<std::string> r) {
      auto self = weak.lock();
      if (!self) return;
      zb::Status st;
      if (!r) st = zb::Fail(r.error());
      self->Reply(op, id, st, r ? std::move(*r) : std::string());
    });
  }
  if (op == kOpClipboardRead) {
    HandleOnUI(op, id, [weak, op, id] {
      native::ReadSystemClipboard([weak, op, id](native::ClipboardContent content) {
        if (auto self = weak.lock()) self->Reply(op, id, {}, ClipboardJSON(content));
      });
    });
    return;
  }
  if (op == kOpClipboardWrite) {
    auto checked = native::CheckClipboardWrite(RequestText(o, "pngB64"), RequestText(o, "text"));
    if (!checked) {
      Reply(op, id, zb::Fail(checked.error()));
      return;
    }
    HandleOnUI(op, id, [weak, op, id, write = std::move(*checked)] {
      zb::Status st = native::WriteSystemClipboard(write);
      if (auto self = weak.lock()) self->Reply(op, id, st);
    });
    return;
  }
  if (op == kOpDialogOpenFile || op == kOpDialogOpenFolder || op == kOpDialogSaveFile) {
    native::FileDialogRequest dialog;
    dialog.kind = op == kOpDialogOpenFile     ? native::FileDialogKind::kOpenFile
                  : op == kOpDialogOpenFolder ? native::FileDialogKind::kOpenFolder
                                              : native::FileDialogKind::kSaveFile;
    dialog.multiple = RequestFlag(o, "multiple");
    dialog.title = RequestText(o, "title");
    dialog.default_path = RequestText(o, "defaultPath");
    dialog.filters = RequestFilters(o);
    if (dialog_open_.exchange(true)) {
      Reply(op, id, zb::Fail(std::string(kErrDialogBusy)));
      return;
    }
    const bool posted = options_.application && options_.application->Post([weak, op, id, dialog = std::move(dialog)] {
      native::ShowFileDialog(dialog, [weak, op, id](std::vector<std::string> paths) {
        auto self = weak.lock();
        if (!self) return;
        self->dialog_open_ = false;
        self->Reply(op, id, {}, PathsJSON(paths));
      });
    });
    if (!posted) {
      dialog_open_ = false;
      Reply(op, id, zb::Fail(std::string(shell::kErrNotStarted)));
    }
    return;
  }

  const wc::BlockingScope blocking;
  zb::Status st;
  if (op == kOpDragOutStart) {
    native::DragOutRequest drag;
    drag.local_paths = RequestList(o, "localPaths");
    drag.archive_b64 = RequestText(o, "archiveB64");
    drag.archive_root = RequestText(o, "archiveRoot");
    st = drag_out_->Start(drag);
  } else if (op == "login.open") {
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
  Reply(op, id, st);
}

}  // namespace quillnest::desktop::app
