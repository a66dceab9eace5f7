// Plug-ins' clipboard and file chooser calls on the window's thread.
#include "pkg/desktop/app/plugin_seams.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "pkg/desktop/native/clipboard.h"
#include "pkg/desktop/native/file_dialog.h"
#include "pkg/desktop/shell/shell.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace ps = pluginhost;

namespace {

// Builds the clipboard and file chooser functions for the plug-in host, handing the native work to
// the window's thread while the calling thread waits. That work goes through AskOnUI, for the
// choosers by way of Choose: it posts the work, then sleeps until an answer arrives or the
// window's loop ends. The functions share just a weak reference to the application, so work asked
// for after it is gone fails with the text below. None may be called on the window's thread
// itself, which would then wait for work that it alone can run.
constexpr std::string_view kErrNotStarted = "desktop: not started";

// Runs `start` on the window's thread and waits until it hands over its
// answer through the function it is given, or until the loop ends.
// `mu` guards the answer, which the window's thread writes and this thread
// reads once `done` is raised.
template <typename T>
zb::Result<T> AskOnUI(const std::weak_ptr<shell::Application>& weak,
                      std::function<void(std::function<void(T)>)> start) {
  // The strong reference lasts for the whole call, so the application and its Ended signal outlive
  // the wait below.
  const std::shared_ptr<shell::Application> application = weak.lock();
  if (!application) return zb::Fail(zb::Error(std::string(kErrNotStarted)));
  struct Shared {
    std::mutex mu;
    std::optional<T> answer;  // guarded by mu
    wc::Signal done;
  };
  // Held in common by this call, the posted work and the end handler, because an answer may still
  // come after this call has returned and must then find the state in place.
  auto shared = std::make_shared<Shared>();
  const bool posted = application->Post([shared, start = std::move(start)] {
    start([shared](T value) {
      {
        std::lock_guard lk(shared->mu);
        shared->answer = std::move(value);
      }
      shared->done.Notify();
    });
  });
  if (!posted) return zb::Fail(zb::Error(std::string(kErrNotStarted)));
  // Work that was accepted but not run before the loop ended would never answer; this second
  // source of the signal ends the wait then.
  const auto ended = application->Ended().OnNotify([shared] { shared->done.Notify(); });
  {
    const wc::BlockingScope blocking;
    shared->done.Wait();
  }
  // The handler holds the shared state, so leaving it registered would add one more for each call
  // made while the application lives.
  application->Ended().RemoveOnNotify(ended);
  std::lock_guard lk(shared->mu);
  // The signal does not say which of its two sources raised it, so the answer itself decides: one
  // that came in before the loop ended is still returned.
  if (!shared->answer) return zb::Fail(zb::Error(std::string(kErrNotStarted)));
  return std::move(*shared->answer);
}

// The native services' refusals name their call ("clipboard.write: ..."),
// which the plug-in host names again in front of them.
zb::Error Bare(const zb::Error& e, std::string_view call) {
  std::string_view text = e.Text();
  const std::string prefix = std::string(call) + ": ";
  // For the call "clipboard.write", the text "clipboard.write: too large" becomes "too large"; a
  // text without that prefix passes unchanged.
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return zb::Error(std::string(text));
}

std::vector<native::FileFilter> Filters(const std::vector<ps::DialogFileFilter>& in) {
  std::vector<native::FileFilter> out;
  out.reserve(in.size());
  for (const ps::DialogFileFilter& f : in) out.push_back({f.DisplayName, f.Pattern});
  return out;
}

zb::Result<std::vector<std::string>> Choose(const std::weak_ptr<shell::Application>& application,
                                            native::FileDialogRequest request) {
  return AskOnUI<std::vector<std::string>>(
      application, [request = std::move(request)](std::function<void(std::vector<std::string>)> done) {
        native::ShowFileDialog(request, std::move(done));
      });
}

}  // namespace

ps::DesktopSeams PluginDesktopSeams(const std::shared_ptr<shell::Application>& window_app) {
  // The seams do not keep the window's application alive.
  const std::weak_ptr<shell::Application> application = window_app;
  ps::DesktopSeams seams;
  seams.clipboard_reader = [application]() -> zb::Result<ps::ClipboardContent> {
    zb::Result<native::ClipboardContent> got = AskOnUI<native::ClipboardContent>(
        application,
        [](std::function<void(native::ClipboardContent)> done) { native::ReadSystemClipboard(std::move(done)); });
    if (!got) return zb::Fail(got.error());
    return ps::ClipboardContent{got->has_image, std::move(got->png_b64), got->has_text, std::move(got->text)};
  };
  seams.clipboard_writer = [application](const std::string& png_b64, const std::string& text) -> zb::Status {
    // Checked on the calling thread, so a refused write never reaches the window's thread and is
    // refused even when the application is gone.
    zb::Result<native::ClipboardWrite> checked = native::CheckClipboardWrite(png_b64, text);
    if (!checked) return zb::Fail(Bare(checked.error(), "clipboard.write"));
    // Two layers: the outer result fails when the window's thread gave no answer, the inner status
    // when the write itself failed. The outer error is the fixed not-started text, so only the
    // inner one goes through Bare.
    zb::Result<zb::Status> wrote =
        AskOnUI<zb::Status>(application, [write = std::move(*checked)](std::function<void(zb::Status)> done) {
          done(native::WriteSystemClipboard(write));
        });
    if (!wrote) return zb::Fail(wrote.error());
    if (!*wrote) return zb::Fail(Bare(wrote->error(), "clipboard.write"));
    return {};
  };
  seams.file_picker = [application](bool multiple, const std::string& title,
                                    const std::vector<ps::DialogFileFilter>& filters) {
    native::FileDialogRequest request;
    request.kind = native::FileDialogKind::kOpenFile;
    request.multiple = multiple;
    request.title = title;
    request.filters = Filters(filters);
    return Choose(application, std::move(request));
  };
  seams.folder_picker = [application](const std::string& title) {
    native::FileDialogRequest request;
    request.kind = native::FileDialogKind::kOpenFolder;
    request.title = title;
    return Choose(application, std::move(request));
  };
  seams.file_save_picker = [application](const std::string& title, const std::string& default_path,
                                         const std::vector<ps::DialogFileFilter>& filters) -> zb::Result<std::string> {
    native::FileDialogRequest request;
    request.kind = native::FileDialogKind::kSaveFile;
    request.title = title;
    request.default_path = default_path;
    request.filters = Filters(filters);
    zb::Result<std::vector<std::string>> paths = Choose(application, std::move(request));
    if (!paths) return zb::Fail(paths.error());
    // An empty list is a success with an empty string, which the caller can tell from a failed
    // call; of several paths only the first counts.
    return paths->empty() ? std::string() : paths->front();
  };
  return seams;
}

}  // namespace quillnest::desktop::app
