// The page's requests to the desktop host that are not about browsers:
// linking a cloud account through the user's browser, the updates, the
// system clipboard, the file choosers and dragging files out of the page.
//
// The page sends them over the main window's own message channel
// ("quillnest-native-host:" followed by one JSON request {"op", "id", ...});
// requests from any other window, from a frame or from an origin the
// application's pages do not come from are ignored. Each request is
// answered by the event "quillnest:host-reply" {"id", "op", "error"} to the
// main window, with "result" beside them for the requests that answer
// something (the clipboard's content, the chosen paths); the update status
// goes there as "quillnest:update" after every change, and the login's
// tokens as "cloud-login:token", to the main window only.
//
// Threads: requests run on the runner job that handed the message over (a
// download blocks it while it runs). The clipboard and the file choosers
// are the window toolkit's: they are posted to the UI thread and answered
// from there, so no job waits while the clipboard's owner answers or a
// dialog is open. One file dialog is open at a time: a request while one
// is open is refused at once. A drag-out holds its job until the drag has
// ended (its temporary files go then); only one runs at a time. Events are dispatched from jobs of their own, never from
// the login server's I/O tasks or the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr std::string_view kHostRequestPrefix = "quillnest-native-host:";
inline constexpr std::string_view kHostReplyEvent = "quillnest:host-reply";

// The requests' names.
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
  std::vector<std::string> allowed_origins;
  // Opens a page in the user's browser; empty: xdg-open.
  std::function<zarvo::base::Status(const std::string& url)> open_browser;
  // The update server; empty: QUILLNEST_UPDATE_BASE_URL or the built-in one.
  std::string update_base_url;
  // The previous run's boot crash report for "crash.boot"; empty: none.
  std::string boot_crash_report_json;
  std::function<void(std::string_view level, std::string_view message, const std::map<std::string, std::string>&)>
      log;
};

class HostServices : public std::enable_shared_from_this<HostServices> {
 public:
  // Starts the update loop when this build checks for updates.
  static std::shared_ptr<HostServices> Start(HostServicesOptions options);
  ~HostServices();

  // Takes a raw message when it is one of these requests.
  bool HandleRawMessage(const transport::TransportWindowPtr& window, std::string_view message,
                        const transport::MessageOrigin& origin);
  // The stop hook: the login server and the update loop end.
  void Stop();

 private:
  explicit HostServices(HostServicesOptions options);
  void Handle(std::string_view request);
  // Runs a request of the window toolkit's on the UI thread, or answers
  // "desktop: not started" without an application or once its loop ended.
  void HandleOnUI(const std::string& op, const std::string& id, std::function<void()> job);
  void Reply(const std::string& op, const std::string& id, const zarvo::base::Status& status,
             std::string result_json = {});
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
