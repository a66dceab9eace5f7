// The page's requests to the desktop host that are not about browsers:
// linking a cloud account through the user's browser, the updates, the
// system clipboard, the file choosers and dragging files out of the page.
//
// They are methods of the host's one call channel (host_methods.h), which
// checks who asks and answers each call; the clipboard's content and the
// chosen paths come back as the call's result. The update status goes to
// the main window as "quillnest:update" after every change, and the
// login's tokens as "cloud-login:token", to the main window only.
//
// Threads: requests run on the runner job that handed the message over (a
// download blocks it while it runs). The clipboard and the file choosers
// are the window toolkit's: they are posted to the UI thread and answered
// from there, so no job waits while the clipboard's owner answers or a
// dialog is open. One file dialog is open at a time: a request while one
// is open is refused at once. A drag-out holds its job until the drag has
// ended (its temporary files go then); only one runs at a time. Events are
// dispatched from jobs of their own, never from the login server's I/O
// tasks or the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/desktop/app/host_methods.h"
#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/transport/transport_window.h"
#include "zarvo/base/error.h"

namespace quillnest::desktop::login {
class LoginCallback;
}
namespace quillnest::desktop::update {
class Updater;
}
namespace quillnest::desktop::native {
class DragOut;
}

namespace quillnest::desktop::app {

class Screenshots;

// The methods' names.
inline constexpr std::string_view kOpLoginOpen = "login.open";
inline constexpr std::string_view kOpUpdateStatus = "update.status";
inline constexpr std::string_view kOpUpdateCheck = "update.check";
inline constexpr std::string_view kOpUpdateDismiss = "update.dismiss";
inline constexpr std::string_view kOpUpdateDownload = "update.download";
inline constexpr std::string_view kOpUpdateInstall = "update.install";
inline constexpr std::string_view kOpUpdateReveal = "update.reveal";
inline constexpr std::string_view kOpClipboardRead = "clipboard.read";
inline constexpr std::string_view kOpClipboardWrite = "clipboard.write";
inline constexpr std::string_view kOpDialogOpenFile = "dialog.openFile";
inline constexpr std::string_view kOpDialogOpenFolder = "dialog.openFolder";
inline constexpr std::string_view kOpDialogSaveFile = "dialog.saveFile";
inline constexpr std::string_view kOpDragOutStart = "dragout.start";

// Fixed texts.
inline constexpr std::string_view kErrDialogBusy = "desktop: a file dialog is already open";

struct HostServicesOptions {
  // Quit when an installer has started, and run the clipboard and the
  // file choosers on its UI thread; may be null (those then fail with
  // "desktop: not started").
  std::shared_ptr<shell::Application> application;
  transport::TransportWindowPtr main_window;
  // Opens a page in the user's browser; empty: xdg-open.
  std::function<zarvo::base::Status(const std::string& url)> open_browser;
  // The update server; empty: QUILLNEST_UPDATE_BASE_URL or the built-in one.
  std::string update_base_url;
  // The origin of the application's pages: the screenshot overlay loads
  // its route from there.
  std::string page_origin;
  // The previous run's boot crash report for "crash.boot"; empty: none.
  std::string boot_crash_report_json;
  std::function<void(std::string_view level, std::string_view message, const std::map<std::string, std::string>&)> log;
};

class HostServices : public std::enable_shared_from_this<HostServices> {
 public:
  // Starts the update loop when this build checks for updates.
  static std::shared_ptr<HostServices> Start(HostServicesOptions options);
  ~HostServices();

  // Adds the login's, the updates' and the native services' methods.
  void RegisterHostMethods(HostMethods& methods);
  // Takes the screenshot overlay window's calls (true), which the main
  // window's table does not hear; false for any other window's message.
  bool HandleOverlayMessage(const transport::TransportWindowPtr& window, std::string_view message,
                            const transport::MessageOrigin& origin);
  // The stop hook: the login server and the update loop end.
  void Stop();

 private:
  explicit HostServices(HostServicesOptions options);
  void RegisterLoginMethods(HostMethods& methods);
  void RegisterUpdateMethods(HostMethods& methods);
  void RegisterNativeMethods(HostMethods& methods);
  // Runs a request of the window toolkit's on the UI thread; false
  // without an application or once its loop ended.
  bool PostToUI(std::function<void()> job);
  void Emit(std::string_view name, std::string data_json);

  const HostServicesOptions options_;
  std::shared_ptr<login::LoginCallback> login_;
  std::shared_ptr<update::Updater> updater_;
  std::shared_ptr<native::DragOut> drag_out_;
  std::shared_ptr<Screenshots> screenshots_;
  // Set while a file dialog is open, from its request until its answer.
  std::atomic<bool> dialog_open_{false};
};

}  // namespace quillnest::desktop::app
