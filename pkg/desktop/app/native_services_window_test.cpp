// The host's native services with a real main window on a virtual display,
// asked the way the page asks (its channel): what the host writes another
// program reads back, what another program put there the host reads, the
// choosers answer what was picked, or nothing when cancelled, a drag-out
// drops its files on another window; and a panic leaves its report, tells
// the page and shows the crash dialog once.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/archive/tar_writer.h"
#include "pkg/desktop/app/app.h"
#include "pkg/desktop/app/host_methods.h"
#include "pkg/desktop/app/host_services.h"
#include "pkg/desktop/app/plugin_seams.h"
#include "pkg/desktop/app/screenshot.h"
#include "pkg/desktop/native/crash.h"
#include "pkg/desktop/native/screen_capture.h"
#include "pkg/desktop/transport/testing/scripted_window.h"
#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/testing/virtual_display.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::app {
namespace {

namespace dt = quillnest::desktop::testing;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace wct = wendrel::concurrency::testing;
using persist::testing::TempDir;

constexpr std::string_view kOrigin = "http://127.0.0.1:18082";
constexpr auto kLimit = std::chrono::seconds(30);
// A 1x1 PNG.
constexpr std::string_view kPNGBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class HostDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::vector<std::string> missing = dt::MissingDisplayTools(); !missing.empty()) {
      GTEST_SKIP() << dt::SkipMessage(missing);
    }
    auto started = dt::VirtualDisplay::Start(dt::TestOutputDir("native_services_window_test"));
    ASSERT_TRUE(started) << started.error().Text();
    display = std::move(*started);
    display->Export();
  }
  void TearDown() override {
    // The file chooser connects this process to the display's session bus,
    // and GLib ends a process with SIGTERM once its session bus goes away,
    // as the bus does here first.
    std::signal(SIGTERM, SIG_IGN);
    display.reset();
  }
  static inline std::unique_ptr<dt::VirtualDisplay> display;
};
const auto* const kHostDisplay = ::testing::AddGlobalTestEnvironment(new HostDisplay);

// The main window's page records every event the host dispatches to it.
constexpr std::string_view kRecorderPage = R"(<!doctype html><html><head><title>main</title></head><body>
<script>
window.events = [];
const dispatch = window.dispatchEvent.bind(window);
window.dispatchEvent = (e) => { window.events.push([e.type, e.detail]); return dispatch(e); };
window.pageReady = true;
</script></body></html>)";

bool HaveXclip() { return dt::RunProgram({"sh", "-c", "command -v xclip"}).has_value(); }

// The visible X window titled `title`, or empty.
std::string VisibleWindow(const std::string& title) {
  auto found = HostDisplay::display->Xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!found || found->empty()) return "";
  return found->substr(0, found->find('\n'));
}

// What xclip reads from the clipboard as `target`.
zarvo::base::Result<std::string> Xclip(const std::string& target) {
  return dt::RunProgram({"xclip", "-selection", "clipboard", "-t", target, "-o"}, HostDisplay::display->Env());
}

// The call the page posts for `request`, written here as its method
// ("op"), its id and its params side by side.
std::string CallText(json::object request) {
  json::object call{{"method", request.at("op")}, {"id", request.at("id")}};
  request.erase("op");
  request.erase("id");
  call["params"] = std::move(request);
  return std::string(kHostCallPrefix) + json::serialize(call);
}

struct NativeServicesWindowTest : ::testing::Test {
  void SetUp() override {
    if (!HostDisplay::display) GTEST_SKIP();
    AppOptions o;
    o.runtime = std::make_shared<transport::AppRuntime>();
    o.print_stderr = [](std::string_view) {};
    o.allowed_origins = {std::string(kOrigin)};
    crash_handler = std::make_shared<native::CrashHandler>(CrashesDir(), nullptr, 4242);
    o.crash_handler = crash_handler;
    app = App::New(std::move(o));
    shell::Application::Options so;
    so.raw_message_handler = app->RawMessageHandler();
    auto made = shell::Application::New(std::move(so));
    ASSERT_TRUE(made) << made.error().Text();
    shell = *made;
    app->Bind(shell);
  }

  // Sends one request through the channel's handler, on a job of its own
  // as the shell hands over what the page posted.
  void Ask(const json::object& request) {
    wc::DefaultRunner().Go([handler = app->RawMessageHandler(), window = main, text = CallText(request)] {
      handler(window, text, transport::MessageOrigin{std::string(kOrigin), std::string(kOrigin), true});
    });
  }
  // The reply to request `id`, once it came; null after kLimit.
  json::value Reply(const std::string& id, wc::Duration limit = kLimit) {
    json::value found;
    const std::string script =
        "(() => { const r = window.events.filter(x => x[0] === 'quillnest:host-reply')"
        ".map(x => typeof x[1] === 'string' ? JSON.parse(x[1]) : x[1]).filter(x => x.id === '" +
        id + "'); return r.length ? r[0] : null; })()";
    wct::Eventually(
        [&] {
          auto got = main->EvalJS(wc::Background(), script);
          if (!got || *got == "null") return false;
          found = json::parse(*got);
          return true;
        },
        limit);
    return found;
  }
  void Shot(const std::string& name) { (void)HostDisplay::display->Screenshot(name); }

  // The text entry shown in this process's window titled `title` (a file
  // chooser's location or name entry): its text and whether it holds the
  // keyboard focus. Nullopt when no such window shows one. Read on the UI
  // thread, which a file chooser leaves free.
  struct ShownEntry {
    std::string text;
    bool focused = false;
  };
  std::optional<ShownEntry> EntryOf(const std::string& title) {
    std::optional<ShownEntry> found;
    (void)shell->RunOnUI([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* l = windows; l != nullptr && !found; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        const char* t = gtk_window_get_title(GTK_WINDOW(w));
        if (t != nullptr && title == t && gtk_widget_get_visible(w)) found = ShownEntryIn(w);
      }
      g_list_free(windows);
    });
    return found;
  }
  static std::optional<ShownEntry> ShownEntryIn(GtkWidget* w) {
    if (GTK_IS_ENTRY(w) && gtk_widget_is_visible(w)) {
      return ShownEntry{gtk_entry_get_text(GTK_ENTRY(w)), gtk_widget_has_focus(w) != 0};
    }
    if (!GTK_IS_CONTAINER(w)) return std::nullopt;
    std::optional<ShownEntry> found;
    // forall, not foreach: a chooser's entries are among its internal children.
    gtk_container_forall(
        GTK_CONTAINER(w),
        [](GtkWidget* child, gpointer data) {
          auto* out = static_cast<std::optional<ShownEntry>*>(data);
          if (!*out) *out = ShownEntryIn(child);
        },
        &found);
    return found;
  }

  // Runs `body` on a job once the main window shows the recorder page,
  // while this thread runs the loop; the loop ends with the body.
  void WithMain(const std::function<void()>& body) {
    const wc::Signal done;
    wc::DefaultRunner().Go([&] {
      struct Quit {
        std::shared_ptr<shell::Application> shell;
        wc::Signal done;
        ~Quit() {
          shell->Quit();
          done.Notify();
        }
      } quit{shell, done};
      shell::WindowOptions wo;
      wo.name = std::string(kMainWindowName);
      wo.title = "host-main";
      wo.geometry = shell::Geometry{0, 0, 900, 700, false};
      wo.message_origins = {std::string(kOrigin)};
      auto made = shell->NewWindow(std::move(wo));
      ASSERT_TRUE(made) << made.error().Text();
      main = *made;
      app->SetMainWindow(main);
      main->LoadHTML(std::string(kRecorderPage), std::string(kOrigin) + "/");
      ASSERT_TRUE(wct::Eventually(
          [&] {
            auto ready = main->EvalJS(wc::Background(), "window.pageReady === true");
            return ready && *ready == "true";
          },
          kLimit));
      body();
      main->Close();
    });
    shell->Run();
    done.Wait();
  }

  std::string CrashesDir() const { return dir.path() + "/crashes"; }

  TempDir dir;
  std::shared_ptr<native::CrashHandler> crash_handler;
  std::shared_ptr<App> app;
  std::shared_ptr<shell::Application> shell;
  shell::WindowPtr main;
};

TEST_F(NativeServicesWindowTest, WhatTheHostWritesAnotherProgramReadsBack) {
  if (!HaveXclip()) GTEST_SKIP() << "xclip is not installed";
  const std::string png = *zarvo::base::Base64Decode(kPNGBase64);
  WithMain([&] {
    // The page posts this one itself: the whole way from its channel.
    const std::string text = "notes — 第二行\nline two";
    const std::string post =
        "window.postMessage({quillnestRaw: true, text: " +
        json::serialize(json::value(CallText({{"op", "clipboard.write"}, {"id", "w1"}, {"text", text}}))) +
        "}, location.origin); true";
    ASSERT_TRUE(main->EvalJS(wc::Background(), post));
    json::value reply = Reply("w1");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply.at("error"), "");
    EXPECT_EQ(Xclip("UTF8_STRING").value_or("?"), text);

    // An image and a text together: both are offered.
    Ask({{"op", "clipboard.write"}, {"id", "w2"}, {"pngB64", kPNGBase64}, {"text", "caption"}});
    reply = Reply("w2");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply.at("error"), "");
    EXPECT_EQ(Xclip("image/png").value_or("?"), png);
    EXPECT_EQ(Xclip("UTF8_STRING").value_or("?"), "caption");
    // Converted for a program that wants another format.
    EXPECT_TRUE(Xclip("image/bmp").value_or("").starts_with("BM"));

    // Bytes that are no PNG leave the clipboard as it was.
    Ask({{"op", "clipboard.write"}, {"id", "w3"}, {"pngB64", zarvo::base::Base64Encode("GIF89a not a png")}});
    reply = Reply("w3");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply.at("error"), "clipboard.write: pngB64 is not a PNG image");
    EXPECT_EQ(Xclip("UTF8_STRING").value_or("?"), "caption");

    // And the host reads its own content as any reader would.
    Ask({{"op", "clipboard.read"}, {"id", "r0"}});
    reply = Reply("r0");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply.at("result"), json::parse(R"({"hasImage":true,"pngB64":")" + std::string(kPNGBase64) +
                                              R"(","hasText":true,"text":"caption"})"));
  });
}

// A plug-in's clipboard and file chooser calls, as the plug-in host's
// bridge makes them, reach the window's clipboard and chooser: what the
// plug-in writes another program reads back, what another program put
// there the plug-in reads, and a cancelled chooser answers no path.
TEST_F(NativeServicesWindowTest, APluginsClipboardAndChooserCallsReachTheWindow) {
  if (!HaveXclip()) GTEST_SKIP() << "xclip is not installed";
  pluginhost::SetDesktopSeams(PluginDesktopSeams(shell));
  struct SeamsReset {
    ~SeamsReset() { pluginhost::SetDesktopSeams({}); }
  } reset;
  const std::string text_file = dir.path() + "/put.txt";
  std::ofstream(text_file, std::ios::binary) << "put by xclip";
  WithMain([&] {
    EXPECT_EQ(pluginhost::HandleDesktopCall("clipboard.write", R"({"text":"from a plug-in"})").value_or("?"), "{}");
    EXPECT_EQ(Xclip("UTF8_STRING").value_or("?"), "from a plug-in");
    const zarvo::base::Result<std::string> refused =
        pluginhost::HandleDesktopCall("clipboard.write", R"({"pngB64":"R0lGODlh"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "pluginhost: clipboard.write: pngB64 is not a PNG image");

    // xclip stays in the foreground, owning the clipboard, until killed.
    auto owner = dt::ChildProcess::Start({"xclip", "-quiet", "-selection", "clipboard", "-i", text_file},
                                         HostDisplay::display->Env(), dir.path(), dir.path() + "/xclip.log");
    ASSERT_TRUE(owner) << owner.error().Text();
    std::string read;
    ASSERT_TRUE(wct::Eventually(
        [&] {
          read = pluginhost::HandleDesktopCall("clipboard.read", "{}").value_or("?");
          return read.find("put by xclip") != std::string::npos;
        },
        kLimit))
        << read;
    EXPECT_EQ(json::parse(read), json::parse(R"({"hasImage":false,"hasText":true,"text":"put by xclip"})"));

    // The chooser, cancelled: no path. The call waits on its own job, as a
    // plug-in's call does on its task.
    std::mutex mu;
    std::optional<std::string> answer;  // guarded by mu
    const wc::Signal answered;
    wc::DefaultRunner().Go([&] {
      zarvo::base::Result<std::string> got =
          pluginhost::HandleDesktopCall("dialog.openFile", R"({"title":"Plug-in pick"})");
      {
        std::lock_guard lk(mu);
        answer = got ? *got : "!" + got.error().Text();
      }
      answered.Notify();
    });
    std::string window;
    ASSERT_TRUE(wct::Eventually([&] { return !(window = VisibleWindow("Plug-in pick")).empty(); }, kLimit));
    ASSERT_TRUE(HostDisplay::display->Xdotool({"windowactivate", "--sync", window}));
    Shot("plugin-dialog");
    ASSERT_TRUE(HostDisplay::display->Xdotool({"key", "Escape"}));
    ASSERT_TRUE(answered.WaitFor(kLimit));
    std::lock_guard lk(mu);
    EXPECT_EQ(answer, R"({"paths":[]})");
  });
}

// A 1x1 red BMP: 14 bytes of file header, 40 of info header, one padded row.
std::string OnePixelBMP() {
  std::string b = "BM";
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le(58, 4), le(0, 4), le(54, 4);
  le(40, 4), le(1, 4), le(1, 4), le(1, 2), le(24, 2), le(0, 4), le(4, 4), le(2835, 4), le(2835, 4), le(0, 4), le(0, 4);
  b += std::string("\x00\x00\xff\x00", 4);
  return b;
}

TEST_F(NativeServicesWindowTest, TheHostReadsWhatAnotherProgramPut) {
  if (!HaveXclip()) GTEST_SKIP() << "xclip is not installed";
  const std::string text_file = dir.path() + "/text.txt";
  const std::string png_file = dir.path() + "/image.png";
  const std::string bmp_file = dir.path() + "/image.bmp";
  std::ofstream(text_file, std::ios::binary) << "from xclip ✓";
  std::ofstream(png_file, std::ios::binary) << *zarvo::base::Base64Decode(kPNGBase64);
  std::ofstream(bmp_file, std::ios::binary) << OnePixelBMP();
  const struct {
    std::string name;
    std::vector<std::string> xclip_args;
    std::string target;  // what xclip offers once it owns the clipboard
    std::string result;  // empty: checked below
  } cases[] = {
      {"text",
       {"-i", text_file},
       "UTF8_STRING",
       R"({"hasImage":false,"pngB64":"","hasText":true,"text":"from xclip ✓"})"},
      {"png",
       {"-t", "image/png", "-i", png_file},
       "image/png",
       R"({"hasImage":true,"pngB64":")" + std::string(kPNGBase64) + R"(","hasText":false,"text":""})"},
      // Another image format comes converted to PNG.
      {"bmp", {"-t", "image/bmp", "-i", bmp_file}, "image/bmp", ""},
  };
  WithMain([&] {
    int n = 0;
    for (const auto& c : cases) {
      // xclip stays in the foreground, owning the clipboard, until killed.
      std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard"};
      argv.insert(argv.end(), c.xclip_args.begin(), c.xclip_args.end());
      auto owner = dt::ChildProcess::Start(argv, HostDisplay::display->Env(), dir.path(), dir.path() + "/xclip.log");
      ASSERT_TRUE(owner) << owner.error().Text();
      ASSERT_TRUE(wct::Eventually(
          [&] {
            auto targets = Xclip("TARGETS");
            return targets && targets->find(c.target) != std::string::npos;
          },
          kLimit))
          << c.name;
      const std::string id = "r" + std::to_string(++n);
      Ask({{"op", "clipboard.read"}, {"id", id}});
      const json::value reply = Reply(id);
      ASSERT_NE(reply, nullptr) << c.name;
      EXPECT_EQ(reply.at("error"), "") << c.name;
      if (!c.result.empty()) {
        EXPECT_EQ(reply.at("result"), json::parse(c.result)) << c.name;
        continue;
      }
      const json::value& result = reply.at("result");
      EXPECT_EQ(result.at("hasImage"), true);
      EXPECT_EQ(result.at("hasText"), false);
      const std::string png = zarvo::base::Base64Decode(result.at("pngB64").as_string()).value_or("");
      ASSERT_GE(png.size(), 24u);
      EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      // IHDR's width and height, big-endian: one pixel each way.
      EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x01\0\0\0\x01", 8));
    }
  });
}

// Each dialog is found by its title on the display and driven with the
// keyboard, as a user would.
TEST_F(NativeServicesWindowTest, FileChoosersAnswerThePickedPathsOrNothingWhenCancelled) {
  const std::string picked = dir.path() + "/picked.txt";
  std::ofstream(picked) << "x";
  const struct {
    std::string name;
    json::object request;
    std::vector<std::vector<std::string>> keys;  // xdotool commands after the window is active
    std::vector<std::string> paths;
    std::string pasted = {};  // a path pasted into the location entry, then Return (instead of `keys`)
  } cases[] = {
      {"open cancelled by Escape",
       {{"op", "dialog.openFile"}, {"title", "Pick one"}, {"multiple", true}},
       {{"key", "Escape"}},
       {}},
      {"folder closed by the window manager",
       {{"op", "dialog.openFolder"}, {"title", "Pick a folder"}},
       {{"key", "alt+F4"}},
       {}},
      {"open a pasted path",
       {{"op", "dialog.openFile"},
        {"title", "Pick a file"},
        {"filters", json::array{json::object{{"displayName", "Text"}, {"pattern", "*.txt; *.md"}}}}},
       {},
       {picked},
       /*pasted=*/picked},
      // The name is filled in, yet a cancelled save answers nothing.
      {"save cancelled by Escape",
       {{"op", "dialog.saveFile"}, {"title", "Save nothing"}, {"defaultPath", dir.path() + "/unsaved.md"}},
       {{"sleep", "0.5"}, {"key", "Escape"}},
       {}},
      {"save under the suggested name",
       {{"op", "dialog.saveFile"}, {"title", "Save notes"}, {"defaultPath", dir.path() + "/notes.md"}},
       {{"sleep", "0.5"}, {"key", "Return"}},
       {dir.path() + "/notes.md"}},
  };
  WithMain([&] {
    int n = 0;
    for (const auto& c : cases) {
      const std::string id = "d" + std::to_string(++n);
      json::object request = c.request;
      request["id"] = id;
      Ask(request);
      const std::string title(request.at("title").as_string());
      std::string window;
      ASSERT_TRUE(wct::Eventually([&] { return !(window = VisibleWindow(title)).empty(); }, kLimit)) << c.name;
      ASSERT_TRUE(HostDisplay::display->Xdotool({"windowactivate", "--sync", window})) << c.name;
      Shot("dialog-" + std::to_string(n));
      if (n == 1) {
        // One dialog at a time: a second while this one is open is refused.
        Ask({{"op", "dialog.openFolder"}, {"id", "busy"}});
        const json::value busy = Reply("busy");
        ASSERT_NE(busy, nullptr);
        EXPECT_EQ(busy.at("error"), "desktop: a file dialog is already open");
      }
      // A dialog a failed case leaves open would hold up the cases and
      // tests after it: it is closed, as its title bar's close would.
      struct CloseIfLeft {
        std::string title;
        ~CloseIfLeft() {
          if (!VisibleWindow(title).empty()) {
            (void)dt::RunProgram({"wmctrl", "-F", "-c", title}, HostDisplay::display->Env());
          }
        }
      } close_if_left{title};
      // On a busy machine GTK drops keys that reach the dialog before its
      // widgets are realized, and the dialog then waits: the keys go again
      // while no reply came. A path is pasted into the location entry once
      // the entry shows and has the focus, and Return goes only once the
      // entry holds the whole path.
      auto& display = *HostDisplay::display;
      const auto entry_is = [&](const std::function<bool(const ShownEntry&)>& want) {
        return wct::Eventually(
            [&] {
              const std::optional<ShownEntry> e = EntryOf(title);
              return e && want(*e);
            },
            std::chrono::seconds(5));
      };
      json::value reply;
      for (int attempt = 0; attempt < 4 && reply == nullptr; ++attempt) {
        if (attempt > 0) (void)display.Xdotool({"windowactivate", "--sync", window});
        if (c.pasted.empty()) {
          for (const auto& keys : c.keys) ASSERT_TRUE(display.Xdotool(keys)) << c.name;
        } else {
          if (const std::optional<ShownEntry> now = EntryOf(title); !now || !now->focused) {
            // The same key hides the entry it shows: looked at again next time.
            ASSERT_TRUE(display.Xdotool({"key", "ctrl+l"})) << c.name;
            if (!entry_is([](const ShownEntry& e) { return e.focused; })) continue;
          }
          // Pasted rather than typed key by key: the entry looks up and
          // completes what it holds while the keys come, and on a busy
          // machine typed paths came out cut short.
          ASSERT_TRUE(shell->RunOnUI([&] {
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), c.pasted.c_str(), -1);
          })) << c.name;
          ASSERT_TRUE(display.Xdotool({"key", "ctrl+a", "ctrl+v"})) << c.name;
          if (!entry_is([&](const ShownEntry& e) { return e.text == c.pasted; })) continue;
          // Return right after the text changed finds the chooser still
          // looking the path up, and it then does nothing.
          ASSERT_TRUE(display.Xdotool({"sleep", "0.5", "key", "Return"})) << c.name;
        }
        reply = Reply(id, std::chrono::seconds(10));
      }
      if (reply == nullptr) {
        const std::optional<ShownEntry> left = EntryOf(title);
        FAIL() << c.name << ": no reply; the dialog's entry shows "
               << (left ? "\"" + left->text + "\"" : std::string("nothing"));
      }
      EXPECT_EQ(reply.at("error"), "") << c.name;
      json::array paths;
      for (const std::string& p : c.paths) paths.emplace_back(p);
      EXPECT_EQ(reply.at("result"), (json::object{{"paths", paths}})) << c.name;
      EXPECT_TRUE(wct::Eventually([&] { return VisibleWindow(title).empty(); }, kLimit)) << c.name;
    }
  });
}

// A window of the test's own that takes dropped file lists, and notes for
// each dropped path whether it was there when it landed.
struct DropTarget {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> dropped;  // guarded by mu

  static void OnReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                         guint time, gpointer data) {
    auto* self = static_cast<DropTarget*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    std::lock_guard lk(self->mu);
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
      gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
      std::error_code ec;
      self->dropped.emplace_back(path ? path : *u, path != nullptr && fs::exists(path, ec));
      g_free(path);
    }
    g_strfreev(uris);
    gtk_drag_finish(context, TRUE, FALSE, time);
  }
  std::vector<std::pair<std::string, bool>> Dropped() {
    std::lock_guard lk(mu);
    return dropped;
  }
};

std::string Archive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive::TarWriter writer([&](std::string_view bytes) -> zarvo::base::Status {
    out.append(bytes);
    return {};
  });
  for (const auto& [name, content] : files) EXPECT_TRUE(archive::WriteEntry(writer, name, 0644, false, content));
  EXPECT_TRUE(writer.Close());
  return out;
}

// The pointer is pressed on the main window, as when the page asks, and
// let go over the other window.
TEST_F(NativeServicesWindowTest, ADragOutDropsItsFilesOnAnotherWindowAndCleansUp) {
  const std::string local = dir.path() + "/report.txt";
  std::ofstream(local) << "report";
  DropTarget target;
  GtkWidget* window = nullptr;
  WithMain([&] {
    ASSERT_TRUE(shell->RunOnUI([&] {
      window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window), "drop-target");
      gtk_window_set_default_size(GTK_WINDOW(window), 400, 400);
      gtk_window_move(GTK_WINDOW(window), 1100, 100);
      GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add_uri_targets(targets, 0);
      gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
      gtk_drag_dest_set_target_list(window, targets);
      gtk_target_list_unref(targets);
      g_signal_connect(window, "drag-data-received", G_CALLBACK(&DropTarget::OnReceived), &target);
      gtk_widget_show_all(window);
    }));
    std::string target_id;
    ASSERT_TRUE(wct::Eventually([&] { return !(target_id = VisibleWindow("drop-target")).empty(); }, kLimit));
    const std::string main_id = VisibleWindow("host-main");
    ASSERT_FALSE(main_id.empty());
    auto& display = *HostDisplay::display;
    ASSERT_TRUE(display.Xdotool({"windowactivate", "--sync", main_id}));
    ASSERT_TRUE(display.Xdotool({"mousemove", "--window", main_id, "200", "200", "mousedown", "1"}));

    // The drag-outs' temporary folders, which a drag carrying an archive
    // makes once it holds the drag.
    auto drag_folders = [] {
      std::vector<std::string> out;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        if (e.path().filename().string().starts_with("quillnest-dragout-")) out.push_back(e.path().string());
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<std::string> folders_before = drag_folders();
    Ask({{"op", "dragout.start"},
         {"id", "g1"},
         {"localPaths", json::array{json::value(local)}},
         {"archiveB64", zarvo::base::Base64Encode(Archive({{"a.txt", "a"}, {"sub/b.txt", "b"}}))},
         {"archiveRoot", "changes"}});
    // Once the first holds the drag, a second is refused at once. Both are
    // jobs of their own: on a busy machine a fixed head start was not always
    // enough, the second took the drag and waited for the drop. So the
    // second goes once the first's folder is there.
    ASSERT_TRUE(wct::Eventually([&] { return drag_folders() != folders_before; }, kLimit));
    json::value busy;
    ASSERT_TRUE(wct::Eventually(
        [&] {
          static int n = 0;
          const std::string id = "g2-" + std::to_string(++n);
          Ask({{"op", "dragout.start"}, {"id", id}, {"localPaths", json::array{json::value(local)}}});
          busy = Reply(id, std::chrono::seconds(5));
          return busy != nullptr && busy.at("error") == "desktop: a drag-out is already in progress";
        },
        kLimit))
        << busy;
    EXPECT_EQ(Reply("g1", std::chrono::milliseconds(0)), nullptr);

    for (const char* x : {"300", "700", "1150", "1250"})
      ASSERT_TRUE(display.Xdotool({"mousemove", x, "250", "sleep", "0.2"}));
    Shot("drag-over-target");
    ASSERT_TRUE(display.Xdotool({"mouseup", "1"}));

    const json::value done = Reply("g1");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done.at("error"), "");
    const auto dropped = target.Dropped();
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0], std::make_pair(local, true));
    const fs::path extracted(dropped[1].first);
    EXPECT_EQ(extracted.filename(), "changes");
    EXPECT_TRUE(extracted.parent_path().filename().string().starts_with("quillnest-dragout-"));
    EXPECT_TRUE(dropped[1].second) << "the archive's folder was there when it landed";
    EXPECT_FALSE(fs::exists(extracted.parent_path())) << "the temporary folder is gone afterwards";
    EXPECT_TRUE(fs::exists(local));
    shell->RunOnUI([&] { gtk_widget_destroy(window); });
  });
}

// Two panics on jobs (as the runner's panic hook hands them over): one
// report, one event, one dialog, and the second returns only once the
// dialog is closed.
TEST_F(NativeServicesWindowTest, TwoPanicsShowOneCrashDialogAndTellThePageOnce) {
  WithMain([&] {
    native::PanicDetails first{"stack one", "index out of range", zarvo::base::Time::Now(), "all stacks"};
    const wc::Signal first_done, second_done;
    wc::DefaultRunner().Go([&] {
      crash_handler->Handle(first);
      first_done.Notify();
    });
    const std::string title(native::kCrashDialogTitle);
    std::string dialog;
    ASSERT_TRUE(wct::Eventually([&] { return !(dialog = VisibleWindow(title)).empty(); }, kLimit));
    wc::DefaultRunner().Go([&] {
      crash_handler->Handle({"stack two", "second panic", zarvo::base::Time::Now(), ""});
      second_done.Notify();
    });
    Shot("crash-dialog");
    EXPECT_FALSE(first_done.WaitFor(std::chrono::milliseconds(300))) << "the dialog waits to be closed";
    EXPECT_FALSE(second_done.IsSet());

    ASSERT_TRUE(HostDisplay::display->Xdotool({"windowactivate", "--sync", dialog, "key", "Return"}));
    ASSERT_TRUE(first_done.WaitFor(kLimit));
    ASSERT_TRUE(second_done.WaitFor(kLimit));
    EXPECT_TRUE(wct::Eventually([&] { return VisibleWindow(title).empty(); }, kLimit));

    auto events = main->EvalJS(wc::Background(),
                               "JSON.stringify(window.events.filter(x => x[0] === 'quillnest:crash')"
                               ".map(x => typeof x[1] === 'string' ? JSON.parse(x[1]) : x[1]))");
    ASSERT_TRUE(events) << events.error().Text();
    const json::value crashes = json::parse(json::parse(*events).as_string());
    ASSERT_EQ(crashes.as_array().size(), 1u) << crashes;
    EXPECT_EQ(crashes.at(0).at("error"), "index out of range");
    EXPECT_EQ(crashes.at(0).at("stack"), "stack one");
    EXPECT_EQ(crashes.at(0).at("time"), json::value(first.time.FormatRFC3339Nano()));
    const auto records = native::ScanCrashRecords(CrashesDir());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, 4242);
    EXPECT_EQ(records[0].kind, "panic");
  });
}

// A PNG's width and height from its header.
std::pair<int, int> PNGSize(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {-1, -1};
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

// The capture covers the screen at its full size, and the window list has
// the main window where it is, numbered from the top without gaps.
TEST_F(NativeServicesWindowTest, TheCaptureCoversTheScreenAndListsItsWindows) {
  WithMain([&] {
    auto screen = native::CaptureScreen();
    ASSERT_TRUE(screen) << screen.error().Text();
    EXPECT_EQ(screen->width, 1600);
    EXPECT_EQ(screen->height, 1000);
    EXPECT_EQ(screen->rgba.size(), 1600u * 1000u * 4u);
    std::vector<native::WindowInfo> windows;
    ASSERT_TRUE(wct::Eventually(
        [&] {
          auto listed = native::CaptureWindows();
          if (!listed) return false;
          windows = *listed;
          return std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.Title == "host-main"; });
        },
        kLimit));
    for (std::size_t i = 0; i < windows.size(); ++i) EXPECT_EQ(windows[i].ZOrder, static_cast<int>(i));
    const auto main_info =
        *std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.Title == "host-main"; });
    EXPECT_EQ(main_info.Width, 900);
    EXPECT_EQ(main_info.Height, 700);

    struct Case {
      int x, y, width, height;
      std::string error;
    } cases[] = {
        {10, 20, 120, 80, ""},
        {1500, 900, 100, 100, ""},
        {1501, 900, 100, 100, "invalid region 100x100"},
        {0, 0, 0, 5, "invalid region 0x5"},
    };
    for (const Case& c : cases) {
      auto crop = native::CropImage(*screen, c.x, c.y, c.width, c.height);
      ASSERT_EQ(crop.has_value(), c.error.empty()) << c.x << "," << c.y;
      if (!crop) {
        EXPECT_EQ(crop.error().Text(), c.error);
        continue;
      }
      auto png = native::EncodePNG(*crop);
      ASSERT_TRUE(png) << png.error().Text();
      EXPECT_EQ(PNGSize(*png), std::make_pair(c.width, c.height));
    }
  });
}

// "screenshot.start" opens the full-screen "Screenshot" window over the
// captured screen; its page (stood in for here on its channel) gets the
// capture and chooses a region, which answers the start as a PNG of that
// size, or gives up, which answers an empty result; the window goes
// either way. A second start while one runs is refused.
TEST_F(NativeServicesWindowTest, AScreenshotAnswersTheChosenRegionOrNothing) {
  WithMain([&] {
    auto overlay = std::make_shared<transport::testing::ScriptedWindow>(std::string(kScreenshotWindowName));
    const auto from_overlay = [&](const json::object& request) {
      wc::DefaultRunner().Go([handler = app->RawMessageHandler(), overlay, text = CallText(request)] {
        handler(overlay, text, transport::MessageOrigin{std::string(kOrigin), std::string(kOrigin), true});
      });
    };
    const auto overlay_reply = [&](std::size_t n) {
      auto events = overlay->AwaitEvents(n);
      if (events.size() < n) return json::value(nullptr);
      return json::parse(events[n - 1].data_json);
    };

    // Nothing to show before a start.
    from_overlay({{"op", "screenshot.data"}, {"id", "d0"}});
    EXPECT_EQ(overlay_reply(1).at("error"), "desktop: no screenshot in progress");

    Ask({{"op", "screenshot.start"}, {"id", "s1"}});
    std::string shown;
    ASSERT_TRUE(wct::Eventually([&] { return !(shown = VisibleWindow("Screenshot")).empty(); }, kLimit));
    auto geometry = HostDisplay::display->Xdotool({"getwindowgeometry", shown});
    ASSERT_TRUE(geometry);
    EXPECT_NE(geometry->find("Geometry: 1600x1000"), std::string::npos) << *geometry;
    Ask({{"op", "screenshot.start"}, {"id", "s2"}});
    json::value busy = Reply("s2");
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy.at("error"), "desktop: a screenshot is already in progress");

    from_overlay({{"op", "screenshot.data"}, {"id", "d1"}});
    json::value data = overlay_reply(2);
    ASSERT_TRUE(data.is_object()) << data;
    EXPECT_EQ(data.at("error"), "");
    EXPECT_EQ(data.at("result").at("width"), 1600);
    EXPECT_EQ(data.at("result").at("height"), 1000);
    EXPECT_EQ(PNGSize(*zarvo::base::Base64Decode(data.at("result").at("pngB64").as_string())),
              std::make_pair(1600, 1000));
    const json::array& listed = data.at("result").at("windows").as_array();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const json::value& w) {
      return w.at("Title") == "host-main";
    })) << data.at("result").at("windows");
    Shot("screenshot-overlay");

    // Outside the screen: refused, and the overlay stays for another try.
    from_overlay({{"op", "screenshot.finish"}, {"id", "f0"}, {"x", 1590}, {"y", 0}, {"width", 20}, {"height", 20}});
    EXPECT_EQ(overlay_reply(3).at("error"), "invalid region 20x20");
    from_overlay({{"op", "screenshot.finish"}, {"id", "f1"}, {"x", 100}, {"y", 50}, {"width", 320}, {"height", 200}});
    json::value chosen = Reply("s1");
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen.at("error"), "");
    EXPECT_EQ(PNGSize(*zarvo::base::Base64Decode(chosen.at("result").at("pngB64").as_string())),
              std::make_pair(320, 200));
    EXPECT_EQ(chosen.at("result").at("screenWidth"), 1600);
    EXPECT_TRUE(wct::Eventually([&] { return VisibleWindow("Screenshot").empty(); }, kLimit));

    Ask({{"op", "screenshot.start"}, {"id", "s3"}});
    ASSERT_TRUE(wct::Eventually([&] { return !VisibleWindow("Screenshot").empty(); }, kLimit));
    from_overlay({{"op", "screenshot.finish"}, {"id", "f2"}, {"cancel", true}});
    json::value cancelled = Reply("s3");
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(cancelled.at("error"), "");
    EXPECT_EQ(cancelled.at("result"), json::object());
    EXPECT_TRUE(wct::Eventually([&] { return VisibleWindow("Screenshot").empty(); }, kLimit));
  });
}

}  // namespace
}  // namespace quillnest::desktop::app
