// The page's login, update, clipboard, file chooser and drag-out methods,
// and their events.
#include "pkg/desktop/app/host_services.h"

#include <algorithm>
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
namespace zs = zarvo::schema;

namespace {

// The methods' requests and results.
struct LoginOpenParams {
  std::string Url;
};
ZARVO_RECORD(LoginOpenParams, "desktop", ZARVO_FIELD(Url, "Url", R"(json:"url")"));

struct ClipboardWriteParams {
  std::string PngB64;
  std::string Text;
};
ZARVO_RECORD(ClipboardWriteParams, "desktop", ZARVO_FIELD(PngB64, "PngB64", R"(json:"pngB64")"),
             ZARVO_FIELD(Text, "Text", R"(json:"text")"));

struct ClipboardResult {
  bool HasImage = false;
  std::string PngB64;
  bool HasText = false;
  std::string Text;
};
ZARVO_RECORD(ClipboardResult, "desktop", ZARVO_FIELD(HasImage, "HasImage", R"(json:"hasImage")"),
             ZARVO_FIELD(PngB64, "PngB64", R"(json:"pngB64")"), ZARVO_FIELD(HasText, "HasText", R"(json:"hasText")"),
             ZARVO_FIELD(Text, "Text", R"(json:"text")"));

// A chooser's filter: {"displayName", "pattern"}.
struct FileFilterParams {
  std::string DisplayName;
  std::string Pattern;
};
ZARVO_RECORD(FileFilterParams, "desktop", ZARVO_FIELD(DisplayName, "DisplayName", R"(json:"displayName")"),
             ZARVO_FIELD(Pattern, "Pattern", R"(json:"pattern")"));

struct FileDialogParams {
  bool Multiple = false;
  std::string Title;
  std::string DefaultPath;
  std::vector<FileFilterParams> Filters;
};
ZARVO_RECORD(FileDialogParams, "desktop", ZARVO_FIELD(Multiple, "Multiple", R"(json:"multiple")"),
             ZARVO_FIELD(Title, "Title", R"(json:"title")"),
             ZARVO_FIELD(DefaultPath, "DefaultPath", R"(json:"defaultPath")"),
             ZARVO_FIELD(Filters, "Filters", R"(json:"filters")"));

struct PathsResult {
  std::vector<std::string> Paths;
};
ZARVO_RECORD(PathsResult, "desktop", ZARVO_FIELD(Paths, "Paths", R"(json:"paths")"));

struct DragOutParams {
  std::vector<std::string> LocalPaths;
  std::string ArchiveB64;
  std::string ArchiveRoot;
};
ZARVO_RECORD(DragOutParams, "desktop", ZARVO_FIELD(LocalPaths, "LocalPaths", R"(json:"localPaths")"),
             ZARVO_FIELD(ArchiveB64, "ArchiveB64", R"(json:"archiveB64")"),
             ZARVO_FIELD(ArchiveRoot, "ArchiveRoot", R"(json:"archiveRoot")"));

ClipboardResult ClipboardOf(const native::ClipboardContent& c) {
  return ClipboardResult{c.has_image, c.png_b64, c.has_text, c.text};
}

zb::Result<NoResult> Done(const zb::Status& st) {
  if (!st) return zb::Fail(st.error());
  return NoResult{};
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

}  // namespace

std::shared_ptr<HostServices> HostServices::Start(HostServicesOptions options) {
  auto self = std::shared_ptr<HostServices>(new HostServices(std::move(options)));
  std::weak_ptr<HostServices> weak = self;
  auto emit = [weak](std::string_view name, std::string data) {
    if (auto s = weak.lock()) s->Emit(name, std::move(data));
  };

  login::LoginCallbackOptions lo;
  lo.web_url = config::QuillnestWebURL();
  lo.open_browser = self->options_.open_browser ? self->options_.open_browser : [](const std::string& url) {
    return update::StartDetached("xdg-open", {url});
  };
  self->login_ = login::LoginCallback::New(std::move(lo));
  self->login_->Bind(emit);

  const version::Info& info = version::Get();
  update::UpdaterOptions uo;
  const char* base = std::getenv(std::string(update::kBaseURLEnv).c_str());
  uo.base_url = update::BaseURL(!self->options_.update_base_url.empty() ? self->options_.update_base_url
                                : base                                  ? base
                                                                        : "");
  uo.public_version = info.PublicVersion;
  uo.build_channel = info.Channel;
  uo.checks_allowed = GetFeatureFlags(info.BuildType)["autoUpdate"];
  uo.publish = [emit](std::string status) { emit(update::kUpdateEventName, std::move(status)); };
  uo.log = self->options_.log ? [log = self->options_.log](std::string_view level, std::string_view message,
                                                           const update::LogFields& f) { log(level, message, f); }
                              : std::function<void(std::string_view, std::string_view, const update::LogFields&)>();
  uo.reveal = [](const std::string& path) { return native::RevealInFileManager(path); };
  uo.quit = [app = std::weak_ptr<shell::Application>(self->options_.application)] {
    if (auto a = app.lock()) a->Quit();
  };
  self->updater_ = update::Updater::New(std::move(uo));
  self->updater_->StartLoop();
  self->drag_out_ =
      std::make_shared<native::DragOut>([app = std::weak_ptr<shell::Application>(self->options_.application)](
                                            const std::vector<std::string>& paths) { return DragOnUI(app, paths); });
  ScreenshotsOptions so;
  so.application = self->options_.application;
  so.page_origin = self->options_.page_origin;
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

bool HostServices::PostToUI(std::function<void()> job) {
  return options_.application && options_.application->Post(std::move(job));
}

bool HostServices::HandleOverlayMessage(const transport::TransportWindowPtr& window, std::string_view message,
                                        const transport::MessageOrigin& origin) {
  return screenshots_->HandleRawMessage(window, message, origin);
}

void HostServices::RegisterHostMethods(HostMethods& methods) {
  RegisterLoginMethods(methods);
  RegisterUpdateMethods(methods);
  RegisterNativeMethods(methods);
}

void HostServices::RegisterLoginMethods(HostMethods& methods) {
  std::weak_ptr<HostServices> weak = weak_from_this();
  methods.Register<LoginOpenParams>(kOpLoginOpen, [weak](const LoginOpenParams& p) -> zb::Result<NoResult> {
    auto self = weak.lock();
    if (!self) return zb::Fail(std::string(shell::kErrNotStarted));
    const wc::BlockingScope blocking;
    return Done(self->login_->OpenSystemLogin(p.Url));
  });
}

void HostServices::RegisterUpdateMethods(HostMethods& methods) {
  std::weak_ptr<HostServices> weak = weak_from_this();
  // Each runs on the calling job, which a download blocks while it runs.
  auto updates = [weak](std::function<zb::Status(HostServices&)> run) {
    return [weak, run = std::move(run)](const NoParams&) -> zb::Result<NoResult> {
      auto self = weak.lock();
      if (!self) return zb::Fail(std::string(shell::kErrNotStarted));
      const wc::BlockingScope blocking;
      return Done(run(*self));
    };
  };
  methods.Register<NoParams>(kOpUpdateStatus, updates([](HostServices& s) -> zb::Status {
                               s.Emit(update::kUpdateEventName, update::StatusJSON(s.updater_->GetUpdateStatus()));
                               return {};
                             }));
  methods.Register<NoParams>(kOpUpdateCheck, updates([](HostServices& s) -> zb::Status {
                               s.updater_->CheckUpdate();
                               return {};
                             }));
  methods.Register<NoParams>(kOpUpdateDismiss, updates([](HostServices& s) -> zb::Status {
                               s.updater_->DismissUpdate();
                               return {};
                             }));
  methods.Register<NoParams>(kOpUpdateDownload, updates([](HostServices& s) -> zb::Status {
                               if (auto r = s.updater_->DownloadUpdate(); !r) return zb::Fail(r.error());
                               return {};
                             }));
  methods.Register<NoParams>(kOpUpdateInstall, updates([](HostServices& s) { return s.updater_->InstallUpdate(); }));
  methods.Register<NoParams>(kOpUpdateReveal,
                             updates([](HostServices& s) { return s.updater_->RevealUpdateInFolder(); }));
}

void HostServices::RegisterNativeMethods(HostMethods& methods) {
  std::weak_ptr<HostServices> weak = weak_from_this();

  methods.Register<NoParams, zs::RawJSON>(kOpCrashBoot, [weak](const NoParams&) -> zb::Result<zs::RawJSON> {
    auto self = weak.lock();
    if (!self) return zb::Fail(std::string(shell::kErrNotStarted));
    return zs::RawJSON(BootCrashResult(self->options_.boot_crash_report_json));
  });

  // Answered once the user chose a region or gave up, from the overlay's
  // calls (HandleOverlayMessage).
  methods.RegisterLater<NoParams, zs::RawJSON>(kOpScreenshotStart, RunOn::kCallingJob,
                                               [weak](NoParams, Answer<zs::RawJSON> answer) {
                                                 auto self = weak.lock();
                                                 if (!self) return answer(zb::Fail(std::string(shell::kErrNotStarted)));
                                                 // The capture and the overlay window's making wait a moment.
                                                 const wc::BlockingScope blocking;
                                                 self->screenshots_->Start([answer](zb::Result<std::string> r) {
                                                   if (!r) return answer(zb::Fail(r.error()));
                                                   answer(zs::RawJSON(std::move(*r)));
                                                 });
                                               });

  methods.RegisterLater<NoParams, ClipboardResult>(
      kOpClipboardRead, RunOn::kUIThread, [](NoParams, Answer<ClipboardResult> answer) {
        native::ReadSystemClipboard([answer](native::ClipboardContent content) { answer(ClipboardOf(content)); });
      });

  // The write's checks come first, on the calling job; only a write that
  // passes them goes to the UI thread.
  methods.RegisterLater<ClipboardWriteParams>(
      kOpClipboardWrite, RunOn::kCallingJob, [weak](ClipboardWriteParams p, Answer<NoResult> answer) {
        auto self = weak.lock();
        if (!self) return answer(zb::Fail(std::string(shell::kErrNotStarted)));
        auto checked = native::CheckClipboardWrite(p.PngB64, p.Text);
        if (!checked) return answer(zb::Fail(checked.error()));
        const bool posted = self->PostToUI(
            [answer, write = std::move(*checked)] { answer(Done(native::WriteSystemClipboard(write))); });
        if (!posted) answer(zb::Fail(std::string(shell::kErrNotStarted)));
      });

  // The choosers: one dialog at a time, refused on the calling job while
  // one is open; the dialog itself runs on the UI thread.
  const std::pair<std::string_view, native::FileDialogKind> choosers[] = {
      {kOpDialogOpenFile, native::FileDialogKind::kOpenFile},
      {kOpDialogOpenFolder, native::FileDialogKind::kOpenFolder},
      {kOpDialogSaveFile, native::FileDialogKind::kSaveFile},
  };
  for (const auto& [op, kind] : choosers) {
    methods.RegisterLater<FileDialogParams, PathsResult>(
        op, RunOn::kCallingJob, [weak, kind](FileDialogParams p, Answer<PathsResult> answer) {
          auto self = weak.lock();
          if (!self) return answer(zb::Fail(std::string(shell::kErrNotStarted)));
          native::FileDialogRequest dialog;
          dialog.kind = kind;
          dialog.multiple = p.Multiple;
          dialog.title = p.Title;
          dialog.default_path = p.DefaultPath;
          for (FileFilterParams& f : p.Filters)
            dialog.filters.push_back({std::move(f.DisplayName), std::move(f.Pattern)});
          if (self->dialog_open_.exchange(true)) return answer(zb::Fail(std::string(kErrDialogBusy)));
          const bool posted = self->PostToUI([weak, answer, dialog = std::move(dialog)] {
            native::ShowFileDialog(dialog, [weak, answer](std::vector<std::string> paths) {
              if (auto me = weak.lock()) me->dialog_open_ = false;
              answer(PathsResult{std::move(paths)});
            });
          });
          if (!posted) {
            self->dialog_open_ = false;
            answer(zb::Fail(std::string(shell::kErrNotStarted)));
          }
        });
  }

  // Holds the calling job until the drag has ended.
  methods.Register<DragOutParams>(kOpDragOutStart, [weak](const DragOutParams& p) -> zb::Result<NoResult> {
    auto self = weak.lock();
    if (!self) return zb::Fail(std::string(shell::kErrNotStarted));
    const wc::BlockingScope blocking;
    native::DragOutRequest drag;
    drag.local_paths = p.LocalPaths;
    drag.archive_b64 = p.ArchiveB64;
    drag.archive_root = p.ArchiveRoot;
    return Done(self->drag_out_->Start(drag));
  });
}

}  // namespace quillnest::desktop::app
