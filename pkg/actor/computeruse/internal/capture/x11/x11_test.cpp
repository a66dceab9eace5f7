// The X11 backend against a real X server: Xvfb at 1920 x 1080 with
// openbox, small GTK windows (testdata/) that record the input they get,
// and xdotool, xclip and wmctrl looking from outside.
#include "pkg/actor/computeruse/internal/capture/x11/x11.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/computeruse/internal/capture/a11y/atspi/atspi.h"
#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"
#include "pkg/actor/computeruse/internal/capture/x11/xlib.h"
#include "pkg/desktop/testing/virtual_display.h"

namespace quillnest::computeruse::internal::capture::x11 {
namespace {

namespace dt = quillnest::desktop::testing;
using namespace std::chrono_literals;

// An absolute path, because tests compare against it: ProcessesByNameAndPid resolves it with
// canonical() and expects the same executable path, and two tests expect the process name python3.
constexpr const char* kPython = "/usr/bin/python3";

// Started by a backend as its accessibility helper (a copy of its own
// executable, as the desktop program's is), this program serves as one
// and does nothing else.
const int kServedAsHelper = [] {
  // This runs while static objects are initialised, before main. A process started as the helper
  // therefore exits here with the helper's own status, before GoogleTest runs anything. It stands
  // above kEnvironment, and objects in one source file are initialised in order, so a helper does
  // not register the display environment either.
  if (a11y::HelperRequested(std::getenv(a11y::kHelperEnv))) std::exit(a11y::atspi::RunHelperProcess());
  return 0;
}();

// Owns the one virtual display that the tests share. It is static so that TestWindow and the tests
// reach it without a handle. A null display means that none was started, which X11ServerLossTest
// checks for itself because it does not use the fixture.
class DisplayEnvironment : public ::testing::Environment {
 public:
  // Collects the missing tools first and skips with the whole list, so one run names everything
  // that has to be installed. A missing tool is a skip, while a display that fails to start with
  // the tools present is a failure.
  void SetUp() override {
    std::vector<std::string> missing = dt::MissingDisplayTools();
    for (const char* p : {"xclip", "wmctrl"}) {
      // `command -v` prints where a program is found and nothing when it is not. A failed run is
      // turned into empty text too, so both outcomes count as missing.
      if (dt::RunProgram({"sh", "-c", std::string("command -v ") + p}).value_or("").empty()) missing.emplace_back(p);
    }
    if (!std::filesystem::exists(kPython)) missing.emplace_back(kPython);
    if (!missing.empty()) GTEST_SKIP() << dt::SkipMessage(missing);
    auto started = dt::VirtualDisplay::Start(dt::TestOutputDir("computeruse_x11_test"), "1920x1080x24");
    ASSERT_TRUE(started) << started.error().Text();
    display = std::move(*started);
    // Has to happen before a test opens a connection: Backend::Open and XClient both find their
    // server through this process's $DISPLAY, not through an argument.
    display->Export();
  }
  // Ends the display while the program is still running normally, instead of leaving it to the
  // destruction of static objects after main.
  void TearDown() override { display.reset(); }
  static inline std::unique_ptr<dt::VirtualDisplay> display;
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. Being a
// namespace-scope constant, it is registered before main runs the tests.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Polls `done` until it holds or a generous limit passes: the window
// manager and the test windows act on their own time.
bool Eventually(const std::function<bool()>& done) {
  // The steady clock is used so that a change of the system time can neither shorten nor stretch
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the limit. If `done` was false at 14.99 s, the 20 ms sleep ends past 15 s
  // and the loop stops; without this call a condition met during that sleep would be reported as a
  // failure.
  return done();
}

// A file that does not exist yet gives an empty list rather than an error, which lets WaitFor
// start polling before the window has created its log.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A test window (testdata/input_window.py) and what it recorded.
class TestWindow {
 public:
  // Starts the script and returns once its log holds a line starting with "ready ". The title also
  // names the log files, so two windows open at once need different titles. Returns null when the
  // process cannot be started, which callers have to check; a window that does not get ready is
  // recorded as a failure but still returned.
  static std::unique_ptr<TestWindow> Open(const std::string& title, const std::string& kind = "normal") {
    auto w = std::unique_ptr<TestWindow>(new TestWindow());
    const std::string dir = DisplayEnvironment::display->OutputDir();
    w->log_ = dir + "/" + title + ".events";
    // A log left by an earlier run would already hold a ready line, and WaitFor would then return
    // before the new window exists.
    std::filesystem::remove(w->log_);
    std::vector<std::string> argv{kPython, "testdata/input_window.py", title, w->log_, kind};
    // The accessibility window is a script of its own and takes no kind argument, so the whole
    // argument list is replaced.
    if (kind == "a11y") argv = {kPython, "testdata/a11y_window.py", title, w->log_};
    auto child = dt::ChildProcess::Start(argv, DisplayEnvironment::display->Env(),
                                         std::filesystem::current_path().string(), dir + "/" + title + ".log");
    // EXPECT is used with an explicit return because the ASSERT macros return nothing and do not
    // compile in a function that returns a value.
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return nullptr;
    w->child_ = std::move(*child);
    EXPECT_TRUE(w->WaitFor("ready ")) << title << " never showed";
    // The log is read once, after the ready line was seen, so the lines that give the areas must
    // be in it by then. Lines with another first word are passed over here.
    for (const std::string& line : ReadLines(w->log_)) {
      std::istringstream in(line);
      std::string what;
      in >> what;
      if (what == "ready") in >> w->xid_;
      // Picks the rectangle that the line describes, or null for lines that carry no area. An area
      // that the script does not report keeps its default value.
      Rectangle* r = what == "pad" ? &w->pad_ : what == "entry" ? &w->entry_ : what == "label" ? &w->label_ : nullptr;
      if (r != nullptr) {
        // The script reports a position and a size, while Rect takes two corners. A line "pad 100
        // 50 200 80" becomes the rectangle from (100, 50) to (300, 130).
        std::int64_t x, y, width, height;
        in >> x >> y >> width >> height;
        *r = Rect(x, y, x + width, y + height);
      }
    }
    return w;
  }

  // Waits until a line recorded after the first `skip` starts with
  // `prefix`.
  bool WaitFor(const std::string& prefix, std::size_t skip = 0) {
    // Reads the whole log again on each poll and counts lines from its start, so `skip` has to be
    // a value that Count() returned for this same window. Without it, an event from an earlier
    // step could satisfy the wait.
    return Eventually([&] {
      const std::vector<std::string> lines = ReadLines(log_);
      for (std::size_t i = skip; i < lines.size(); ++i) {
        // rfind with position 0 can match at the start of the line only, so this is a prefix test
        // that does not search the rest of the line.
        if (lines[i].rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  // The recorded lines after the first `skip`, keeping those that start with
  // one of `kinds`.
  std::vector<std::string> Events(std::size_t skip, const std::vector<std::string>& kinds) {
    // Reads the log once without waiting. Callers that expect events first wait for the last one
    // with WaitFor, or the list could be cut short. A line that matched two of the kinds would be
    // listed twice, so the prefixes passed together should not overlap.
    std::vector<std::string> out;
    const std::vector<std::string> lines = ReadLines(log_);
    for (std::size_t i = skip; i < lines.size(); ++i) {
      for (const std::string& k : kinds) {
        if (lines[i].rfind(k, 0) == 0) out.push_back(lines[i]);
      }
    }
    return out;
  }
  // Taken just before an action, this is the mark that separates its events from earlier ones:
  // with 12 lines recorded, passing 12 as `skip` starts at the thirteenth.
  std::size_t Count() { return ReadLines(log_).size(); }

  std::int64_t Xid() const { return xid_; }
  pid_t Pid() const { return child_->Pid(); }
  dt::ChildProcess& Child() { return *child_; }
  // The midpoint in screen coordinates, which is what the backend's pointer methods take. The
  // division is on integers, so edges at 100 and 201 give 150.
  Point PadCentre() const { return {(pad_.Min.X + pad_.Max.X) / 2, (pad_.Min.Y + pad_.Max.Y) / 2}; }
  const Rectangle& Pad() const { return pad_; }
  const Rectangle& Entry() const { return entry_; }
  const Rectangle& Label() const { return label_; }
  Point EntryCentre() const { return {(entry_.Min.X + entry_.Max.X) / 2, (entry_.Min.Y + entry_.Max.Y) / 2}; }

 private:
  TestWindow() = default;
  // Pid() and Child() dereference this without a check. That holds because Open hands out a window
  // only after the process was started.
  std::unique_ptr<dt::ChildProcess> child_;
  std::string log_;
  // The X window id from the ready line. It stays 0, which the backend refuses as a window id,
  // when no such line was read.
  std::int64_t xid_ = 0;
  Rectangle pad_, entry_, label_;
};

// Gives each test a backend of its own, so the pointer trail, the last frame and the element
// numbering start afresh; several tests count on exact values there. The X server is shared,
// however, and so are its pointer position, clipboard and root colour. That is why tests that
// paint the root finish by painting it black.
class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Backend::Open();
    ASSERT_TRUE(opened) << opened.error().Text();
    backend_ = std::move(*opened);
  }
  void TearDown() override {
    // The pointer is null when Open failed in SetUp, since GoogleTest calls TearDown even then. A
    // test may have closed the backend already; closing it again succeeds, as
    // ClosedBackendRefusesWork checks.
    if (backend_ != nullptr) (void)backend_->Close();
  }

  // Clicks the window's entry so that keys go to it.
  void FocusEntry(TestWindow& w) {
    // Brings the window forward first, so that the click lands on its entry and not on a window
    // covering it. The click adds a point to the pointer trail, which matters to a test that
    // counts points. A failed assertion leaves this helper only; the calling test goes on.
    ASSERT_TRUE(backend_->FocusWindow(w.Xid()));
    const Point e = w.EntryCentre();
    ASSERT_TRUE(backend_->Click(e.X, e.Y, "left"));
    // The window manager gives the focus in its own time. Keys sent before the window is in the
    // foreground could go to another window.
    ASSERT_TRUE(Eventually([&] {
      auto info = backend_->WindowInfo(w.Xid());
      return info && info->IsForeground;
    }));
  }

  // Runs xclip on the CLIPBOARD selection as an independent client. A failure comes back as text
  // starting with "error: ", so the comparison in the test fails and shows the reason.
  std::string Xclip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = dt::RunProgram(argv, DisplayEnvironment::display->Env());
    return out ? *out : "error: " + out.error().Text();
  }

  std::unique_ptr<Backend> backend_;
};

TEST_F(X11Test, ButtonsByNameAndUnknownOnes) {
  auto w = TestWindow::Open("buttons");
  ASSERT_NE(w, nullptr);
  const Point p = w->PadCentre();
  const std::size_t before = w->Count();
  // X numbers the buttons 1 for left, 2 for middle and 3 for right. Names are taken in either
  // case, and an empty name means the left button. The left click comes last so that its release
  // shows that the earlier events are in the log.
  ASSERT_TRUE(backend_->Click(p.X, p.Y, "RIGHT"));
  ASSERT_TRUE(backend_->Click(p.X, p.Y, "Middle"));
  ASSERT_TRUE(backend_->Click(p.X, p.Y, ""));
  ASSERT_TRUE(w->WaitFor("button-release 1"));
  EXPECT_EQ(w->Events(before, {"button-"}),
            (std::vector<std::string>{"button-press 3", "button-release 3", "button-press 2", "button-release 2",
                                      "button-press 1", "button-release 1"}));
  // An unknown name is refused with an error instead of falling back to the left button, and the
  // message repeats the name as given.
  Status bad = backend_->Click(p.X, p.Y, "double");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown button: double");
  // A refused click records no trail point.
  EXPECT_EQ(backend_->Base().GetCursorTrail(100).size(), 3u);
  // Checked after the refused click: the pointer is still where the last accepted click left it.
  auto at = backend_->CursorPosition();
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, p);
}

TEST_F(X11Test, DragPressesMovesAndReleases) {
  auto w = TestWindow::Open("drag");
  ASSERT_NE(w, nullptr);
  const Point p = w->PadCentre();
  const std::size_t before = w->Count();
  // Both ends lie near the centre of the pad, so that the press and the release are recorded by
  // the same widget.
  ASSERT_TRUE(backend_->Drag(p.X - 50, p.Y, p.X + 50, p.Y + 20, "left"));
  ASSERT_TRUE(w->WaitFor("button-release 1"));
  EXPECT_EQ(w->Events(before, {"button-"}), (std::vector<std::string>{"button-press 1", "button-release 1"}));
  // GetCursorTrail(1) returns the newest point. After a drag that is its end, not the place where
  // the button went down.
  EXPECT_EQ(backend_->Base().GetCursorTrail(1), (std::vector<Point>{{p.X + 50, p.Y + 20}}));
  EXPECT_EQ(*backend_->CursorPosition(), (Point{p.X + 50, p.Y + 20}));
}

TEST_F(X11Test, ScrollTurnsTheWheelsOncePerNotch) {
  auto w = TestWindow::Open("wheels");
  ASSERT_NE(w, nullptr);
  const Point p = w->PadCentre();
  const std::size_t before = w->Count();
  // A positive dy turns the wheel down, and each notch is an event of its own, so 2 gives two
  // "scroll down" lines.
  ASSERT_TRUE(backend_->Scroll(p.X, p.Y, 0, 2));
  // With both directions in one call the vertical turn is sent first: (-1, -1) arrives as "scroll
  // up" and then "scroll left".
  ASSERT_TRUE(backend_->Scroll(p.X, p.Y, -1, -1));
  // Nothing at all for no turn: no event, no trail point.
  ASSERT_TRUE(backend_->Scroll(p.X + 5, p.Y + 5, 0, 0));
  // The trail has a point per call and not per notch: the first call turned two notches and the
  // second turned one on either axis, yet two points are recorded.
  EXPECT_EQ(backend_->Base().GetCursorTrail(100), (std::vector<Point>{p, p}));
  ASSERT_TRUE(backend_->Scroll(p.X, p.Y, 1, 0));  // the marker that the rest arrived
  ASSERT_TRUE(w->WaitFor("scroll right"));
  EXPECT_EQ(w->Events(before, {"scroll "}),
            (std::vector<std::string>{"scroll down", "scroll down", "scroll up", "scroll left", "scroll right"}));
}

TEST_F(X11Test, KeysWithModifiersArriveInOrder) {
  auto w = TestWindow::Open("keys");
  ASSERT_NE(w, nullptr);
  FocusEntry(*w);
  const std::size_t before = w->Count();
  ASSERT_TRUE(backend_->KeyPress("F12", {"ctrl", "shift"}));
  // Modifiers go down in the order given and come up in reverse around the key, so the first one
  // pressed, Control_L, is released last. Its release marks the end of the sequence.
  ASSERT_TRUE(w->WaitFor("key-release Control_L"));
  EXPECT_EQ(w->Events(before, {"key-"}),
            (std::vector<std::string>{"key-press Control_L", "key-press Shift_L", "key-press F12", "key-release F12",
                                      "key-release Shift_L", "key-release Control_L"}));
  // A new mark is needed here, because the log already holds a "key-release Shift_L" from the
  // first key press and the next wait would end at once.
  const std::size_t after = w->Count();
  // KeyDown leaves both the modifier and the key held, and KeyUp releases the key before the
  // modifier. Because shift is still down for both events of the key, the window sees "A" and not
  // "a".
  ASSERT_TRUE(backend_->KeyDown("a", {"shift"}));
  ASSERT_TRUE(backend_->KeyUp("a", {"shift"}));
  ASSERT_TRUE(w->WaitFor("key-release Shift_L", after));
  EXPECT_EQ(w->Events(after, {"key-"}),
            (std::vector<std::string>{"key-press Shift_L", "key-press A", "key-release A", "key-release Shift_L"}));
}

TEST_F(X11Test, RefusesUnknownKeysAndModifiersBeforeSending) {
  struct Case {
    std::string key;
    std::vector<std::string> modifiers;
    std::string error;
  };
  // Names are matched as given, so a combined "ctrl+c" or a leading space is unknown. The key is
  // checked before the modifiers: with "ctrl+c" and "hyper" both unknown, the error names the key.
  // In the last case "ctrl" is accepted and "Control" is the one refused.
  for (const Case& c : std::vector<Case>{{"ctrl+c", {}, "unknown key: ctrl+c"},
                                         {" enter", {}, "unknown key:  enter"},
                                         {"f25", {}, "unknown key: f25"},
                                         {"ctrl+c", {"hyper"}, "unknown key: ctrl+c"},
                                         {"c", {"ctrl", "Control"}, "unknown modifier: Control"}}) {
    Status s = backend_->KeyPress(c.key, c.modifiers);
    ASSERT_FALSE(s) << c.key;
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST_F(X11Test, TypesCharactersTheKeyboardLacks) {
  auto w = TestWindow::Open("typing");
  ASSERT_NE(w, nullptr);
  FocusEntry(*w);
  // Mixes a plain letter with an emoji, so one call has to send both kinds in the right order.
  ASSERT_TRUE(backend_->Type("a\U0001F600"));
  ASSERT_TRUE(w->WaitFor("text a\U0001F600")) << "the entry holds no a and U+1F600";
  const std::size_t typing = w->Count();
  // Adds to what the entry already holds, which is why the next wait names the whole text. Ending
  // in "!" makes the last events predictable: the release of exclam, then that of shift.
  ASSERT_TRUE(backend_->Type(" Zé€!"));
  ASSERT_TRUE(w->WaitFor("text a\U0001F600 Zé€!"));
  // The text shows on the last key's press; that key's release and its
  // shift's may reach the window after it, and must not be counted among
  // the keys pressed next.
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> keys = w->Events(typing, {"key-"});
    // The size is tested first because the sizes are unsigned: with fewer than two lines, size() -
    // 2 would wrap round to a huge index.
    return keys.size() >= 2 && keys.back() == "key-release Shift_L" && keys[keys.size() - 2] == "key-release exclam";
  })) << "the typing's last keys were not released";
  const std::size_t before = w->Count();
  // "ENTER" and "return" are two names for one key, in either case, and both reach the window as
  // Return.
  ASSERT_TRUE(backend_->KeyPress("ENTER", {}));
  ASSERT_TRUE(backend_->KeyPress("return", {}));
  ASSERT_TRUE(backend_->KeyPress("f1", {}));  // the marker that both arrived
  ASSERT_TRUE(w->WaitFor("key-release F1", before));
  EXPECT_EQ(w->Events(before, {"key-"}),
            (std::vector<std::string>{"key-press Return", "key-release Return", "key-press Return",
                                      "key-release Return", "key-press F1", "key-release F1"}));
}

TEST_F(X11Test, TrailKeepsTheNewestHundredMoves) {
  // With 150 moves and room for 100 points, moves 1 to 50 drop out. The oldest point left is move
  // 51, at (510, 255).
  for (int i = 1; i <= 150; ++i) ASSERT_TRUE(backend_->MoveCursor(i * 10, i * 5));
  const std::vector<Point> trail = backend_->Base().GetCursorTrail(500);
  ASSERT_EQ(trail.size(), 100u);
  EXPECT_EQ(trail.front(), (Point{510, 255}));
  // A smaller count takes from the newest end but keeps the oldest first: moves 148, 149 and 150.
  EXPECT_EQ(backend_->Base().GetCursorTrail(3), (std::vector<Point>{{1480, 740}, {1490, 745}, {1500, 750}}));
  EXPECT_EQ(*backend_->CursorPosition(), (Point{1500, 750}));
  // Asks a separate program, so the check does not rest on what the backend says about its own
  // pointer. In --shell form xdotool prints one NAME=value per line.
  auto outside = dt::RunProgram({"xdotool", "getmouselocation", "--shell"}, DisplayEnvironment::display->Env());
  ASSERT_TRUE(outside);
  EXPECT_NE(outside->find("X=1500\nY=750\n"), std::string::npos) << *outside;
}

TEST_F(X11Test, ListsApplicationWindowsAndFilters) {
  auto notes = TestWindow::Open("Quillnest NOTES probe");
  auto tool = TestWindow::Open("notes toolbox", "utility");
  ASSERT_NE(notes, nullptr);
  ASSERT_NE(tool, nullptr);
  // An empty filter lists application windows only. The loop checks the rules for each entry, and
  // looks closer only at the window this test opened, since others may be on the screen.
  auto all = backend_->FilteredWindows({});
  ASSERT_TRUE(all) << all.error().Text();
  bool found = false;
  for (const auto& info : *all) {
    EXPECT_NE(info.ID, tool->Xid()) << "a tool window is no application window";
    EXPECT_GE(info.Bounds.Dx(), 10);
    EXPECT_GE(info.Bounds.Dy(), 10);
    EXPECT_TRUE(info.IsVisible);
    if (info.ID != notes->Xid()) continue;
    found = true;
    EXPECT_EQ(info.Title, "Quillnest NOTES probe");
    EXPECT_EQ(info.PID, notes->Pid());
    EXPECT_EQ(info.ProcessName, "python3");
  }
  EXPECT_TRUE(found);
  auto plain = backend_->Windows();
  ASSERT_TRUE(plain);
  // Windows() has to agree with an empty filter.
  EXPECT_EQ(plain->size(), all->size());

  // wmctrl lists the same windows, the tool window among them.
  auto listed = dt::RunProgram({"wmctrl", "-l"}, DisplayEnvironment::display->Env());
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find("Quillnest NOTES probe"), std::string::npos);

  WindowFilter by_title;
  // Titles match on a part of the text in either case, so "note" fits both "Quillnest NOTES probe"
  // and "notes toolbox". One result shows that the utility window is left out by its type, not by
  // its title.
  by_title.TitlePattern = "note";
  auto titled = backend_->FilteredWindows(by_title);
  ASSERT_TRUE(titled);
  ASSERT_EQ(titled->size(), 1u);
  EXPECT_EQ(titled->front().ID, notes->Xid());
  WindowFilter invisible = by_title;
  // The same title filter now returns both windows, because IncludeInvisible also brings back
  // windows that are not application windows.
  invisible.IncludeInvisible = true;
  auto with_tools = backend_->FilteredWindows(invisible);
  ASSERT_TRUE(with_tools);
  EXPECT_EQ(with_tools->size(), 2u);

  WindowFilter by_process;
  // The process name matches on a part in either case, as PYTHON does for python3. Both test
  // windows run python3, so the process id tells them apart.
  by_process.ProcessName = "PYTHON";
  by_process.PID = tool->Pid();
  auto own = backend_->FilteredWindows(by_process);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty()) << "the tool window is left out";
  by_process.PID = notes->Pid();
  own = backend_->FilteredWindows(by_process);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);

  WindowFilter at_point;
  // The tool window or a window of another test may lie over the same spot. Focusing the notes
  // window first and then polling gives the window manager time to bring it to the top.
  at_point.AtPoint = notes->PadCentre();
  ASSERT_TRUE(backend_->FocusWindow(notes->Xid()));
  ASSERT_TRUE(Eventually([&] {
    auto hit = backend_->FilteredWindows(at_point);
    return hit && hit->size() == 1 && hit->front().ID == notes->Xid();
  }));
  WindowFilter foreground;
  foreground.ForegroundOnly = true;
  EXPECT_TRUE(Eventually([&] {
    auto front = backend_->FilteredWindows(foreground);
    return front && front->size() == 1 && front->front().ID == notes->Xid();
  }));
  // The foreground window is still the notes window, whose title has no "toolbox" in it. The
  // filter must give nothing rather than fall back to the foreground window.
  foreground.TitlePattern = "toolbox";
  auto unmatched = backend_->FilteredWindows(foreground);
  ASSERT_TRUE(unmatched);
  EXPECT_TRUE(unmatched->empty()) << "the foreground window must match the filter too";
}

TEST_F(X11Test, DescribesOneWindow) {
  auto w = TestWindow::Open("details");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(backend_->FocusWindow(w->Xid()));
  ASSERT_TRUE(Eventually([&] {
    auto info = backend_->WindowInfo(w->Xid());
    return info && info->IsForeground;
  }));
  auto info = backend_->WindowInfo(w->Xid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Title, "details");
  EXPECT_EQ(info->State, "normal");
  EXPECT_FALSE(info->IsTopmost);
  EXPECT_FALSE(info->ClassName.empty());
  EXPECT_EQ(info->PID, w->Pid());
  // Zero is refused as an argument, with a message of its own, unlike an id that no window has,
  // which fails in the request to the server.
  EXPECT_EQ(backend_->WindowInfo(0).error().Text(), "invalid windowID");
  // X resource ids leave the top three bits clear, so this number cannot name a window. The
  // request for it fails on the server, and the error must come back as a result.
  auto gone = backend_->WindowInfo(0x7ffffff0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "XGetWindowAttributes: XGetWindowAttributes failed");
  // The failed request leaves no error behind for the next one.
  EXPECT_TRUE(backend_->WindowInfo(w->Xid()));
  // The outer rectangle holds what the window itself reports of its
  // client area, and the title bar above it.
  const Rectangle pad = w->Pad(), entry = w->Entry();
  // The sides and the bottom may touch the client area, because a frame need not have a border
  // there. The top must lie strictly above it, because the title bar takes up space.
  EXPECT_LE(info->Bounds.Min.X, pad.Min.X);
  EXPECT_LT(info->Bounds.Min.Y, pad.Min.Y) << "openbox draws a title bar";
  EXPECT_GE(info->Bounds.Max.X, entry.Max.X);
  EXPECT_GE(info->Bounds.Max.Y, entry.Max.Y);
}

TEST_F(X11Test, WindowStatesByName) {
  auto w = TestWindow::Open("states");
  ASSERT_NE(w, nullptr);
  // Returns the error text when the window cannot be read, so a failed wait prints either the last
  // state or the reason.
  auto state = [&] {
    auto info = backend_->WindowInfo(w->Xid());
    return info ? info->State : info.error().Text();
  };
  // The words that set a state are verbs, accepted in either case and with spaces around them. The
  // words read back are "maximized", "minimized" and "normal".
  ASSERT_TRUE(backend_->SetWindowState(w->Xid(), " Maximize "));
  ASSERT_TRUE(Eventually([&] { return state() == "maximized"; })) << state();
  // The window manager marks the window maximized and resizes it in two
  // steps, so the new size may come a moment after the state.
  const auto width = [&] {
    auto info = backend_->WindowInfo(w->Xid());
    // -1 stands for a failed reading and cannot satisfy the check for at least 1900, so the poll
    // simply tries again.
    return info ? info->Bounds.Dx() : -1;
  };
  EXPECT_TRUE(Eventually([&] { return width() >= 1900; })) << width();
  ASSERT_TRUE(backend_->SetWindowState(w->Xid(), "restore"));
  ASSERT_TRUE(Eventually([&] { return state() == "normal"; })) << state();
  ASSERT_TRUE(backend_->SetWindowState(w->Xid(), "MINIMIZE"));
  ASSERT_TRUE(Eventually([&] { return state() == "minimized"; })) << state();
  // Focusing a minimised window also restores it.
  ASSERT_TRUE(backend_->FocusWindow(w->Xid()));
  ASSERT_TRUE(Eventually([&] { return state() == "normal"; })) << state();

  // A state as it is read back is not a word that sets one: "maximized" is refused although
  // "Maximize" was accepted.
  Status bad = backend_->SetWindowState(w->Xid(), "maximized");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown window state: maximized");
  // The four operations share the rule for id 0. The values passed to MoveWindow are usable ones,
  // so the id alone is the reason for its refusal.
  for (Status zero : {backend_->SetWindowState(0, "restore"), backend_->FocusWindow(0),
                      backend_->MoveWindow(0, 1, 1, 1, 1), backend_->CloseWindow(0)}) {
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().Text(), "invalid windowID");
  }
}

TEST_F(X11Test, MoveWindowKeepsWhatIsZero) {
  auto w = TestWindow::Open("mover");
  ASSERT_NE(w, nullptr);
  // Returns a copy, since the Result it is taken from is gone at the end of the expression. It
  // reads through that Result without a check, so the window has to exist for as long as this is
  // used.
  auto bounds = [&] { return backend_->WindowInfo(w->Xid())->Bounds; };
  const Rectangle start = bounds();
  // A position of (0, 0) stands for "keep the position", so this call changes the size alone.
  // Sizes are those of the outer rectangle that WindowInfo reports, decorations included.
  ASSERT_TRUE(backend_->MoveWindow(w->Xid(), 0, 0, 600, 450));
  ASSERT_TRUE(Eventually([&] { return bounds().Dx() == 600 && bounds().Dy() == 450; })) << FormatRect(bounds());
  EXPECT_EQ(bounds().Min, start.Min) << "a position of (0, 0) does not move";
  // The reverse case: a size of 0 by 0 keeps the 600 by 450 set just before, while the window
  // moves.
  ASSERT_TRUE(backend_->MoveWindow(w->Xid(), 300, 200, 0, 0));
  ASSERT_TRUE(Eventually([&] { return bounds().Min == (Point{300, 200}); })) << FormatRect(bounds());
  EXPECT_EQ(bounds().Dx(), 600);
  EXPECT_EQ(bounds().Dy(), 450);
}

TEST_F(X11Test, CloseWindowAsksTheWindow) {
  auto w = TestWindow::Open("closer");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(backend_->CloseWindow(w->Xid()));
  ASSERT_TRUE(w->WaitFor("close"));
  // The window recorded the request and then ended by itself. Status 0 shows an orderly exit,
  // where a killed process would not give one.
  EXPECT_EQ(w->Child().Wait(10s), 0);
}

TEST_F(X11Test, ProcessesByNameAndPid) {
  auto w = TestWindow::Open("process");
  ASSERT_NE(w, nullptr);
  // Spaces around the name are dropped and the case is ignored; the rest matches a part of the
  // name, so " Python " finds python3.
  auto found = backend_->Processes(" Python ", 0);
  ASSERT_TRUE(found);
  bool seen = false;
  for (const ProcessInfo& p : *found) {
    EXPECT_NE(p.Name.find("python"), std::string::npos) << p.Name;
    if (p.PID != w->Pid()) continue;
    seen = true;
    EXPECT_EQ(p.Name, "python3");
    // The test program started the window's process directly, so it is the parent.
    EXPECT_EQ(p.ParentPID, getpid());
    // /proc gives the real path of an executable with links followed, while kPython may itself be
    // a link. canonical() resolves it the same way before comparing.
    EXPECT_EQ(p.ExePath, std::filesystem::canonical(kPython).string());
  }
  EXPECT_TRUE(seen);
  auto by_pid = backend_->Processes("", w->Pid());
  ASSERT_TRUE(by_pid);
  ASSERT_EQ(by_pid->size(), 1u);
  EXPECT_EQ(by_pid->front().PID, w->Pid());
  auto both = backend_->Processes("bash", w->Pid());
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->empty()) << "both filters must match";
}

TEST_F(X11Test, ClipboardWritesOnlyTheFirstPresentFormat) {
  auto image = std::make_shared<RGBAImage>();
  image->Bounds = Rect(0, 0, 3, 2);
  // Six opaque pixels with red values 0, 40, 80, 120, 160 and 200. Because they differ, swapped
  // rows or columns would show, and the largest still fits in a byte.
  for (int i = 0; i < 6; ++i) image->Pix.insert(image->Pix.end(), {static_cast<std::uint8_t>(40 * i), 7, 9, 255});
  ClipboardData both;
  both.Image = image;
  both.Text = "not this";
  ASSERT_TRUE(backend_->SetClipboardData(both));
  // TARGETS asks the selection's owner which formats it offers. The image must be there and the
  // text must not, although both were given.
  const std::string targets = Xclip({"-t", "TARGETS", "-o"});
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
  auto back = backend_->GetClipboardData();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Kind, "image");
  ASSERT_NE(back->Image, nullptr);
  // An exact comparison is possible because PNG is lossless.
  EXPECT_EQ(back->Image->Pix, image->Pix);
  EXPECT_EQ(back->Image->Bounds, image->Bounds);

  ClipboardData kind_only;
  // Kind by itself carries nothing to write, so it is refused like empty data.
  kind_only.Kind = "text";
  Status none = backend_->SetClipboardData(kind_only);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "clipboard: no data provided");
  ClipboardData empty_image;
  empty_image.Image = std::make_shared<RGBAImage>();
  Status empty = backend_->SetClipboardData(empty_image);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "clipboard: empty image");
  EXPECT_NE(Xclip({"-t", "TARGETS", "-o"}).find("image/png"), std::string::npos) << "a refused write leaves it";
}

TEST_F(X11Test, ClipboardTextFilesAndHtml) {
  ASSERT_TRUE(backend_->SetClipboard("héllo clipboard"));
  EXPECT_EQ(Xclip({"-o"}), "héllo clipboard");
  EXPECT_EQ(*backend_->GetClipboard(), "héllo clipboard");

  // A text longer than 1,048,576 UTF-16 units reads as its first ones.
  std::string longer(1048574, 'x');
  // Each emoji takes two UTF-16 units and four UTF-8 bytes. The text is 1,048,574 + 4 units long,
  // so the limit of 1,048,576 falls exactly between the two: the first is kept whole and the
  // second is dropped.
  longer += "\U0001F600\U0001F600";
  ASSERT_TRUE(backend_->SetClipboard(longer));
  const std::string capped = backend_->GetClipboard().value_or("");
  EXPECT_EQ(capped.size(), 1048574u + 4u);
  EXPECT_EQ(capped.substr(1048574), "\U0001F600");

  ClipboardData files;
  // Paths are tidied before they are written, so "/tmp/../tmp/two" becomes "/tmp/two". In the list
  // a space becomes %20 and each line ends in CR LF; reading turns them back into plain paths.
  files.Files = {"/tmp/a dir/one.txt", "/tmp/../tmp/two"};
  ASSERT_TRUE(backend_->SetClipboardData(files));
  EXPECT_EQ(Xclip({"-t", "text/uri-list", "-o"}), "file:///tmp/a%20dir/one.txt\r\nfile:///tmp/two\r\n");
  auto read = backend_->GetClipboardData();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Kind, "files");
  EXPECT_EQ(read->Files, (std::vector<std::string>{"/tmp/a dir/one.txt", "/tmp/two"}));

  ClipboardData html;
  html.HTML = "<b>abc</b>";
  ASSERT_TRUE(backend_->SetClipboardData(html));
  EXPECT_EQ(Xclip({"-t", "text/html", "-o"}), "<b>abc</b>");
  EXPECT_EQ(backend_->GetClipboardData()->Kind, "html");
  EXPECT_EQ(*backend_->GetClipboard(), "") << "HTML alone is no text";
}

TEST_F(X11Test, ReadsWhatAnotherClientPutThere) {
  // xclip keeps serving in the background until the selection is taken.
  auto put = dt::RunProgram({"sh", "-c", "printf %s 'from xclip' | xclip -selection clipboard -i >/dev/null 2>&1"},
                            DisplayEnvironment::display->Env());
  // printf %s adds no line end, so the text can be compared exactly. The output of xclip goes to
  // /dev/null so that the copy left in the background does not hold the shell's output open.
  ASSERT_TRUE(put) << put.error().Text();
  // Polled because the background copy may take the selection a moment after the shell has
  // returned.
  ASSERT_TRUE(Eventually([&] { return backend_->GetClipboard().value_or("") == "from xclip"; }));
  EXPECT_EQ(backend_->GetClipboardData()->Kind, "text");

  const std::string dir = DisplayEnvironment::display->OutputDir();
  const std::string ready = dir + "/clipboard.ready";
  // A ready file left by an earlier run would end the wait below before the new owner has the
  // selection.
  std::filesystem::remove(ready);
  auto owner = dt::ChildProcess::Start(
      {kPython, "testdata/clipboard_owner.py", "copied words", "<p>copied words</p>", ready},
      DisplayEnvironment::display->Env(), std::filesystem::current_path().string(), dir + "/clipboard_owner.log");
  ASSERT_TRUE(owner) << owner.error().Text();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
  auto data = backend_->GetClipboardData();
  ASSERT_TRUE(data);
  // The owner offers text and HTML together, which is reported as "mixed" with both fields filled.
  EXPECT_EQ(data->Kind, "mixed");
  EXPECT_EQ(data->Text, "copied words");
  EXPECT_EQ(data->HTML, "<p>copied words</p>");
  // Taking the selection ends the other owner.
  ASSERT_TRUE(backend_->SetClipboard("mine"));
  EXPECT_EQ((*owner)->Wait(10s), 0);
}

TEST_F(X11Test, RegisteredAsTheBackendNewMakes) {
  // The registration is global to the program, so it is taken back as soon as the two backends
  // exist. This is done before the first assertion, so a failure cannot leave it in place for
  // later tests.
  Register();
  auto first = New();
  auto second = New();
  RegisterBackend(nullptr);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second);
  EXPECT_NE(first->get(), second->get()) << "a new backend each time";
  EXPECT_EQ((*first)->Capabilities().Backend, "x11");
  ASSERT_TRUE((*first)->MoveCursor(33, 44));
  // The other backend's connection sees the move once the server has
  // taken it.
  EXPECT_TRUE(Eventually([&] { return (*second)->CursorPosition().value_or(Point{}) == Point{33, 44}; }));
  auto frame = (*first)->Capture({});
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(frame->EncodingFormat, "jpeg");
  EXPECT_TRUE((*first)->Close());
  EXPECT_TRUE((*second)->Close());
}

TEST_F(X11Test, ClosedBackendRefusesWork) {
  ASSERT_TRUE(backend_->Close());
  EXPECT_FALSE(backend_->MoveCursor(1, 1));
  EXPECT_FALSE(backend_->SetClipboard("x"));
  // A second Close has nothing left to do and reports success. The fixture's TearDown relies on
  // this when it closes the backend once more.
  EXPECT_TRUE(backend_->Close());
}

// Direct requests to the test's display that the backend does not make:
// monitors, the root window's colour, a root property.
class XClient {
 public:
  // Opens the server named by $DISPLAY on a connection separate from the backend's. The pointer is
  // null when that fails, and only the destructor checks for it; the other methods need a working
  // connection.
  XClient() : dpy_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Display* Dpy() const { return dpy_; }
  Window Root() const { return DefaultRootWindow(dpy_); }

  // Splits the screen into two monitors side by side, "left" primary. The
  // left one takes the screen's output, which hides the monitor the server
  // made for it.
  void SplitScreen() {
    int n = 0;
    XRRMonitorInfo* existing = XRRGetMonitors(dpy_, Root(), 1, &n);
    // Takes the first output of the first active monitor. 0 means no output, in which case
    // AddMonitor creates the left monitor without one.
    RROutput output = existing != nullptr && n > 0 && existing[0].noutput > 0 ? existing[0].outputs[0] : 0;
    if (existing != nullptr) XRRFreeMonitors(existing);
    AddMonitor("left", 0, 0, 960, 1080, 127, true, output);
    AddMonitor("right", 960, 0, 960, 1080, 0, false, 0);
    // Waits until the server has handled the requests. There is no order between requests on two
    // connections, so a backend opened next could otherwise still see the old monitors. The other
    // drawing methods here end in XSync for the same reason.
    XSync(dpy_, 0);
  }
  void JoinScreen() {
    // Removes both monitors by name; the names must be the ones SplitScreen used.
    for (const char* name : {"left", "right"}) XRRDeleteMonitor(dpy_, Root(), XInternAtom(dpy_, name, 0));
    XSync(dpy_, 0);
  }
  void PaintRoot(unsigned long rgb) {
    XSetWindowBackground(dpy_, Root(), rgb);
    // Setting the background changes no pixel on the screen by itself. Clearing repaints the root
    // with it, which also wipes rectangles drawn by FillRoot, so a test draws those after this
    // call.
    XClearWindow(dpy_, Root());
    XSync(dpy_, 0);
  }
  // Fills a rectangle of the root window with a colour.
  void FillRoot(int x, int y, int w, int h, unsigned long rgb) { Fill(Root(), x, y, w, h, rgb); }
  void Fill(Window target, int x, int y, int w, int h, unsigned long rgb) {
    // Coordinates are relative to the target window. The colour is passed as a pixel value,
    // 0xRRGGBB on this 24-bit display. The rectangle is drawing and not background, so clearing
    // the window removes it.
    GC gc = XCreateGC(dpy_, target, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, target, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, 0);
  }
  // A plain window of one colour at (x, y), shown at once: no window
  // manager places or decorates it.
  Window ShowPlainWindow(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = 1;
    attrs.background_pixel = rgb;
    Window win = XCreateWindow(dpy_, Root(), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, nullptr, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy_, win);
    XSync(dpy_, 0);
    return win;
  }

 private:
  void AddMonitor(const char* name, int x, int y, int w, int h, int mm_width, bool primary, RROutput output) {
    XRRMonitorInfo m{};
    m.name = XInternAtom(dpy_, name, 0);
    m.primary = primary ? 1 : 0;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    // One value serves for both dimensions. 0 means that the physical size is unknown, which the
    // test of the right monitor uses to get the default DPI.
    m.mwidth = mm_width;
    m.mheight = mm_width;
    m.noutput = output != 0 ? 1 : 0;
    // Points at the parameter itself, which lives until XRRSetMonitor below has returned.
    m.outputs = output != 0 ? &output : nullptr;
    XRRSetMonitor(dpy_, Root(), &m);
  }
  Display* dpy_;
};

// The channels are ints rather than bytes, which leaves -1 free to mark an image that could not be
// decoded; no real pixel equals it.
struct Rgba {
  int r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
// Takes coordinates relative to the frame, not the screen, in rows of four bytes per pixel. In a
// frame 1920 wide, (1900, 1070) is at (1070 * 1920 + 1900) * 4 = 8,225,200. There is no range
// check, so the point must lie inside the frame.
Rgba PixelAt(const Frame& f, std::int64_t x, std::int64_t y) {
  const std::size_t o = static_cast<std::size_t>((y * f.Bounds.Dx() + x) * 4);
  return {f.RawPixels[o], f.RawPixels[o + 1], f.RawPixels[o + 2], f.RawPixels[o + 3]};
}

TEST_F(X11Test, DisplaysFromMonitorsAndOutOfRangeTakesTheFirst) {
  XClient x;
  x.SplitScreen();
  // Opened between the split and the join because this backend is the one meant to see two
  // monitors. The screen is joined again before the result is checked, so a failed open does not
  // leave it split for later tests.
  auto opened = Backend::Open();
  x.JoinScreen();
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<Backend> two = std::move(*opened);
  auto displays = two->Displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_EQ((*displays)[0].Name, "left");
  EXPECT_EQ((*displays)[0].Bounds, Rect(0, 0, 960, 1080));
  EXPECT_TRUE((*displays)[0].IsPrimary);
  // 127 mm are 5 inches, and 960 pixels over 5 inches make 192 per inch.
  EXPECT_DOUBLE_EQ((*displays)[0].DPI, 192.0) << "960 pixels over 127 mm";
  EXPECT_EQ((*displays)[1].Bounds, Rect(960, 0, 1920, 1080));
  EXPECT_DOUBLE_EQ((*displays)[1].DPI, 96.0) << "no size: 96";
  EXPECT_EQ((*displays)[1].RefreshRate, 60);
  // The list was read once: the monitors' removal is not seen.
  EXPECT_EQ(two->Displays()->size(), 2u);

  CaptureOptions far;
  // The valid numbers are 0 and 1. A number past the end gives display 0 instead of an error, and
  // the frame reports the display really used.
  far.DisplayID = 5;
  auto frame = two->Capture(far);
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(frame->DisplayID, 0);
  EXPECT_EQ(frame->Bounds, Rect(0, 0, 960, 1080));
  CaptureOptions right;
  right.DisplayID = 1;
  frame = two->Capture(right);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->DisplayID, 1);
  EXPECT_EQ(frame->Bounds, Rect(960, 0, 1920, 1080));
  (void)two->Close();
}

TEST_F(X11Test, CapturesTheScreenInRgbaWithRegionsAtTheirGivenSize) {
  XClient x;
  x.PaintRoot(0x336699);
  CaptureOptions whole;
  whole.DisableCompression = true;
  auto frame = backend_->Capture(whole);
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(frame->Bounds, Rect(0, 0, 1920, 1080));
  EXPECT_EQ(frame->EncodingFormat, "raw");
  // Without compression the encoded data is the pixel buffer itself: 1920 * 1080 pixels of 4
  // bytes.
  EXPECT_EQ(frame->Data, frame->RawPixels);
  EXPECT_EQ(frame->RawPixels.size(), 1920u * 1080u * 4u);
  EXPECT_EQ(PixelAt(*frame, 1900, 1070), (Rgba{0x33, 0x66, 0x99, 255}));

  struct Case {
    const char* name;
    Rectangle region;
    Rectangle want;
  };
  const Case cases[] = {
      {"empty region: the display", Rect(50, 50, 50, 90), Rect(0, 0, 1920, 1080)},
      {"inside", Rect(100, 200, 164, 232), Rect(100, 200, 164, 232)},
      {"beyond the screen's edge", Rect(1900, 1060, 1940, 1100), Rect(1900, 1060, 1940, 1100)},
  };
  for (const Case& c : cases) {
    CaptureOptions o;
    o.Mode = kCaptureRegion;
    o.Region = c.region;
    o.EncodeFormat = "png";
    auto f = backend_->Capture(o);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
    // The frame keeps the region as asked, even where it leaves the screen: from 1900 to 1940 it
    // is still 40 wide, so the buffer holds 40 * 40 * 4 = 6400 bytes. An empty region, 50 to 50
    // here, means the whole display.
    EXPECT_EQ(f->Bounds, c.want) << c.name;
    EXPECT_EQ(f->RawPixels.size(), static_cast<std::size_t>(c.want.Dx() * c.want.Dy() * 4)) << c.name;
    EXPECT_EQ(f->EncodingFormat, "png") << c.name;
    EXPECT_EQ(f->DisplayID, 0) << c.name;
  }
  CaptureOptions edge;
  edge.Mode = kCaptureRegion;
  edge.Region = Rect(1900, 1060, 1940, 1100);
  auto f = backend_->Capture(edge);
  ASSERT_TRUE(f);
  // (5, 5) in this frame is (1905, 1065) on the screen, and (30, 30) below is (1930, 1090), beyond
  // both edges. The part past the screen is opaque black, not transparent.
  EXPECT_EQ(PixelAt(*f, 5, 5), (Rgba{0x33, 0x66, 0x99, 255})) << "on the screen";
  EXPECT_EQ(PixelAt(*f, 30, 30), (Rgba{0, 0, 0, 255})) << "past the screen: black";

  CaptureOptions bad;
  bad.EncodeFormat = "gif";
  EXPECT_EQ(backend_->Capture(bad).error().Text(), "unsupported encode format: gif");
  x.PaintRoot(0);
}

TEST_F(X11Test, PointerMarkerAndGridAreDrawnWhereAsked) {
  XClient x;
  x.PaintRoot(0);
  ASSERT_TRUE(backend_->MoveCursor(500, 400));
  CaptureOptions o;
  o.Mode = kCaptureRegion;
  o.Region = Rect(400, 300, 700, 600);
  o.DisableCompression = true;
  // The pointer at (500, 400) is at (100, 100) in this region. Its position is reported even when
  // the marker is not asked for: CursorValid says that the position is known, HasCursor that the
  // marker was drawn.
  auto plain = backend_->Capture(o);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->HasCursor);
  EXPECT_TRUE(plain->CursorValid);
  EXPECT_EQ(plain->CursorPos, (Point{500, 400}));
  EXPECT_EQ(PixelAt(*plain, 105, 100), (Rgba{0, 0, 0, 255}));

  o.IncludeCursor = true;
  auto marked = backend_->Capture(o);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->HasCursor);
  // Green at alpha 200 over black, a few pixels off the pointer; nothing
  // past the radius of 8.
  const Rgba ring = PixelAt(*marked, 105, 100);
  EXPECT_EQ(ring.r, 0);
  EXPECT_EQ(ring.g, 200);
  EXPECT_EQ(ring.b, 0);
  EXPECT_EQ(PixelAt(*marked, 110, 100), (Rgba{0, 0, 0, 255}));

  o.IncludeCursor = false;
  o.Annotate.DrawGrid = true;
  o.Annotate.GridSize = 50;
  auto grid = backend_->Capture(o);
  ASSERT_TRUE(grid);
  // (50, 20) lies on the vertical line at x = 50. The next point, (75, 45), is off the lines at
  // multiples of 50 in both directions.
  EXPECT_GT(PixelAt(*grid, 50, 20).r, 0) << "a grid line every 50 pixels";
  EXPECT_EQ(PixelAt(*grid, 75, 45), (Rgba{0, 0, 0, 255})) << "inside a cell";
}

// The shared segment outlives each capture: grabs of other sizes after it
// (smaller, wider, the whole screen again) still come out whole and
// current, with nothing of an earlier grab left in them.
TEST_F(X11Test, CapturesOfChangingSizesStayWholeAcrossTheReusedSegment) {
  XClient x;
  x.PaintRoot(0x102030);
  x.FillRoot(200, 100, 50, 40, 0xff0000);
  struct Case {
    const char* name;
    Rectangle region;     // empty: the whole display
    unsigned long paint;  // the root's colour before this capture
  };
  const Case cases[] = {
      {"whole screen", Rectangle{}, 0x102030},
      {"a small region", Rect(180, 90, 260, 150), 0x102030},
      {"wider and shorter", Rect(0, 110, 1920, 130), 0x405060},
      {"whole screen again", Rectangle{}, 0x708090},
      {"the small region again", Rect(180, 90, 260, 150), 0x102030},
  };
  for (const Case& c : cases) {
    x.PaintRoot(c.paint);
    // PaintRoot has just wiped the block, so it is drawn again for each case.
    x.FillRoot(200, 100, 50, 40, 0xff0000);
    CaptureOptions o;
    o.Mode = c.region.Empty() ? kCaptureDisplay : kCaptureRegion;
    o.Region = c.region;
    o.EncodeFormat = "raw";
    auto f = backend_->Capture(o);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
    // The expected bounds are worked out apart from the frame, and the sample points below are
    // shifted by their corner. In the region starting at (180, 90), the screen point (200, 110) is
    // at (20, 20).
    const Rectangle want = c.region.Empty() ? Rect(0, 0, 1920, 1080) : c.region;
    ASSERT_EQ(f->Bounds, want) << c.name;
    ASSERT_EQ(f->RawPixels.size(), static_cast<std::size_t>(want.Dx() * want.Dy() * 4)) << c.name;
    const Rgba background{static_cast<int>(c.paint >> 16), static_cast<int>((c.paint >> 8) & 0xff),
                          static_cast<int>(c.paint & 0xff), 255};
    // The red block's corners, and the background just past them and at
    // the frame's last pixel.
    EXPECT_EQ(PixelAt(*f, 200 - want.Min.X, 110 - want.Min.Y), (Rgba{255, 0, 0, 255})) << c.name;
    EXPECT_EQ(PixelAt(*f, 249 - want.Min.X, 129 - want.Min.Y), (Rgba{255, 0, 0, 255})) << c.name;
    EXPECT_EQ(PixelAt(*f, 250 - want.Min.X, 110 - want.Min.Y), background) << c.name;
    EXPECT_EQ(PixelAt(*f, want.Dx() - 1, want.Dy() - 1), background) << c.name;
  }
  x.PaintRoot(0);
}

// An unchanged screen is taken from the last frame instead of the server;
// whatever was drawn meanwhile, on the root or in a window, by whichever
// client, is in the next capture all the same, and a frame with the
// pointer marker drawn in never stands for the plain screen.
TEST_F(X11Test, CapturesAfterDrawingSeeItWhetherOrNotTheScreenWasGrabbedAgain) {
  XClient x;
  x.PaintRoot(0x000040);
  // Set by the step that shows the window and used by later ones through a reference, so the order
  // of the steps matters.
  Window win = 0;
  struct Step {
    const char* name;
    std::function<void()> act;  // before a plain capture of the whole screen
    Point at;
    Rgba want;
  };
  const std::vector<Step> steps = {
      {"first capture", [] {}, {10, 10}, {0, 0, 0x40, 255}},
      {"nothing drawn", [] {}, {10, 10}, {0, 0, 0x40, 255}},
      {"drawn on the root", [&] { x.FillRoot(0, 0, 40, 40, 0xff0000); }, {10, 10}, {255, 0, 0, 255}},
      {"a window shown", [&] { win = x.ShowPlainWindow(300, 300, 100, 100, 0x00ff00); }, {350, 350}, {0, 255, 0, 255}},
      {"drawn in the window", [&] { x.Fill(win, 0, 0, 100, 100, 0x0000ff); }, {350, 350}, {0, 0, 255, 255}},
      {"the window gone",
       [&] {
         XDestroyWindow(x.Dpy(), win);
         XSync(x.Dpy(), 0);
       },
       {350, 350},
       {0, 0, 0x40, 255}},
      {"drawn, then input read the events",
       [&] {
         x.FillRoot(100, 0, 40, 40, 0xffff00);
         // The input operation makes the backend use its connection between the drawing and the
         // capture. A sign of the drawing that arrives meanwhile must still lead to a fresh
         // picture.
         ASSERT_TRUE(backend_->MoveCursor(900, 900));
       },
       {110, 10},
       {255, 255, 0, 255}},
      {"drawn, then another region grabbed",
       [&] {
         x.FillRoot(200, 0, 40, 40, 0x00ffff);
         CaptureOptions region;
         region.Mode = kCaptureRegion;
         // This region does not hold the new drawing. Capturing it must not make the whole screen
         // count as up to date.
         region.Region = Rect(1000, 1000, 1100, 1050);
         ASSERT_TRUE(backend_->Capture(region));
       },
       {210, 10},
       {0, 255, 255, 255}},
      {"after a frame with the pointer marker",
       [&] {
         // The pointer is put on the very point sampled afterwards, so a marker left in a reused
         // picture would show there.
         ASSERT_TRUE(backend_->MoveCursor(600, 600));
         CaptureOptions marked;
         marked.IncludeCursor = true;
         ASSERT_TRUE(backend_->Capture(marked));
       },
       {600, 600},
       {0, 0, 0x40, 255}},
      {"nothing drawn since", [] {}, {600, 600}, {0, 0, 0x40, 255}},
  };
  Bytes before;
  for (const Step& step : steps) {
    step.act();
    CaptureOptions plain;
    plain.EncodeFormat = "raw";
    auto f = backend_->Capture(plain);
    ASSERT_TRUE(f) << step.name << ": " << f.error().Text();
    EXPECT_EQ(PixelAt(*f, step.at.X, step.at.Y), step.want) << step.name;
    EXPECT_EQ(backend_->GetLastFrame()->FrameIndex, f->FrameIndex) << step.name << ": every capture is stored";
    // The second step has the first one's pixels to compare with. The other steps are judged by
    // their sample point alone.
    if (std::string_view(step.name) == "nothing drawn") {
      EXPECT_EQ(f->RawPixels, before) << step.name;
    }
    before = f->RawPixels;
  }
  x.PaintRoot(0);
}

// The encoded image of an unchanged screen is the one made for the frame
// before, in the format and quality asked for; a drawing, another format
// or quality, or a pointer marker gets an image of its own.
TEST_F(X11Test, EncodedImagesFollowTheScreenTheFormatAndTheQuality) {
  XClient x;
  x.PaintRoot(0x204060);
  auto capture = [&](const std::string& format, std::int64_t quality, bool cursor) {
    CaptureOptions o;
    o.Mode = kCaptureRegion;
    o.Region = Rect(0, 0, 64, 48);
    o.EncodeFormat = format;
    o.Quality = quality;
    o.IncludeCursor = cursor;
    return backend_->Capture(o);
  };
  // Checks the encoded image itself and not the raw pixels beside it, since the two could come
  // from different captures. An image that cannot be decoded gives -1 in all channels.
  auto png_pixel = [](const Frame& f, int px, int py) {
    auto image = encoder::DecodePNG(f.Data);
    if (!image) return Rgba{-1, -1, -1, -1};
    const std::size_t o = static_cast<std::size_t>((py * image->Bounds.Dx() + px) * 4);
    return Rgba{image->Pix[o], image->Pix[o + 1], image->Pix[o + 2], image->Pix[o + 3]};
  };
  ASSERT_TRUE(backend_->MoveCursor(1500, 900));
  auto first = capture("png", 85, false);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(png_pixel(*first, 5, 5), (Rgba{0x20, 0x40, 0x60, 255}));
  auto again = capture("png", 85, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Data, first->Data) << "unchanged";

  x.FillRoot(0, 0, 10, 10, 0xff8000);
  auto drawn = capture("png", 85, false);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(png_pixel(*drawn, 5, 5), (Rgba{255, 0x80, 0, 255})) << "the drawing is in the image";

  auto jpeg = capture("jpeg", 85, false);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->EncodingFormat, "jpeg");
  ASSERT_GE(jpeg->Data.size(), 2u);
  // 0xff 0xd8 is the marker with which a JPEG stream starts.
  EXPECT_EQ(jpeg->Data[0], 0xff);
  EXPECT_EQ(jpeg->Data[1], 0xd8) << "a JPEG, not the PNG before it";
  auto lower = capture("jpeg", 20, false);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->EncodingQuality, 20);
  EXPECT_NE(lower->Data, jpeg->Data) << "another quality, another image";

  // (20, 20) is inside the captured region, so the marker shows, and outside the 10 by 10
  // rectangle drawn earlier, so the plain image must have the root's colour there.
  ASSERT_TRUE(backend_->MoveCursor(20, 20));
  auto marked = capture("png", 85, true);
  ASSERT_TRUE(marked);
  auto plain = capture("png", 85, false);
  ASSERT_TRUE(plain);
  EXPECT_NE(marked->Data, plain->Data) << "the marker is drawn into its own image only";
  EXPECT_EQ(png_pixel(*plain, 20, 20), (Rgba{0x20, 0x40, 0x60, 255}));
  x.PaintRoot(0);
}

// The last frame a caller holds stays as it was however many captures
// follow, while the backend reuses the buffers of frames nobody holds.
TEST_F(X11Test, AHeldLastFrameIsNotChangedByLaterCaptures) {
  XClient x;
  CaptureOptions o;
  o.Mode = kCaptureRegion;
  o.Region = Rect(0, 0, 32, 32);
  o.EncodeFormat = "raw";
  x.PaintRoot(0x112233);
  ASSERT_TRUE(backend_->Capture(o));
  const std::shared_ptr<const Frame> held = backend_->GetLastFrame();
  ASSERT_NE(held, nullptr);
  // A copy of the values, while `held` shares the backend's frame. If a later capture wrote into
  // the held buffers, the two would differ at the end.
  const Frame before = *held;
  // Several rounds, so that the backend has frames nobody holds to reuse while the held one must
  // stay out of use.
  for (unsigned long colour : {0x445566UL, 0x778899UL, 0xaabbccUL, 0x010203UL}) {
    x.PaintRoot(colour);
    auto f = backend_->Capture(o);
    ASSERT_TRUE(f);
    const Rgba want{static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xff),
                    static_cast<int>(colour & 0xff), 255};
    EXPECT_EQ(PixelAt(*f, 3, 3), want);
    EXPECT_EQ(PixelAt(*backend_->GetLastFrame(), 3, 3), want) << "the stored frame is the new one";
  }
  EXPECT_EQ(held->FrameIndex, before.FrameIndex);
  EXPECT_EQ(held->RawPixels, before.RawPixels);
  EXPECT_EQ(held->Data, before.Data);
  EXPECT_EQ(PixelAt(*held, 3, 3), (Rgba{0x11, 0x22, 0x33, 255}));
  x.PaintRoot(0);
}

TEST_F(X11Test, DeltaOfAnUnchangedScreenIsIdenticalAndKeepsTheLastFrame) {
  XClient x;
  x.PaintRoot(0x202020);
  CaptureOptions first_options;
  first_options.Mode = kCaptureDelta;  // no previous frame: a whole-display capture
  auto first = backend_->Capture(first_options);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->IsIdentical);
  ASSERT_NE(backend_->GetLastFrame(), nullptr);
  EXPECT_EQ(backend_->GetLastFrame()->FrameIndex, first->FrameIndex);

  CaptureOptions delta;
  delta.Mode = kCaptureDelta;
  delta.PreviousFrame = std::make_shared<const Frame>(*first);
  auto same = backend_->Capture(delta);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_TRUE(same->IsIdentical);
  // An identical frame takes a number although it is not stored, so the numbers of stored frames
  // can have gaps.
  EXPECT_EQ(same->FrameIndex, first->FrameIndex + 1);
  EXPECT_EQ(same->DisplayID, 0);
  EXPECT_TRUE(same->Data.empty());
  EXPECT_TRUE(same->RawPixels.empty());
  EXPECT_EQ(backend_->GetLastFrame()->FrameIndex, first->FrameIndex) << "an identical frame is not stored";

  CaptureOptions small;
  small.Mode = kCaptureRegion;
  small.Region = Rect(0, 0, 100, 100);
  auto region = backend_->Capture(small);
  ASSERT_TRUE(region);
  // 100 by 100 pixels cannot be compared with the whole display, so the delta capture returns a
  // full frame and stores it.
  delta.PreviousFrame = std::make_shared<const Frame>(*region);
  auto full = backend_->Capture(delta);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->IsIdentical) << "a previous frame of another size is not compared";
  EXPECT_EQ(full->Bounds, Rect(0, 0, 1920, 1080));
  EXPECT_EQ(backend_->GetLastFrame()->FrameIndex, full->FrameIndex);

  // Changes the green channel alone, from 0x20 to 0x80; that is enough for the frame to differ.
  x.PaintRoot(0x208020);
  delta.PreviousFrame = std::make_shared<const Frame>(*full);
  auto changed = backend_->Capture(delta);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->IsIdentical);
  x.PaintRoot(0);
}

TEST_F(X11Test, CapturesAShownWindowFromTheScreenAndRefusesAMinimisedOne) {
  auto w = TestWindow::Open("captured");
  ASSERT_NE(w, nullptr);
  auto info = backend_->WindowInfo(w->Xid());
  ASSERT_TRUE(info);
  auto frame = backend_->CaptureWindow(w->Xid(), CaptureOptions{});
  ASSERT_TRUE(frame) << frame.error().Text();
  // A window capture covers the outer rectangle that WindowInfo reports, with the title bar, not
  // just the client area.
  EXPECT_EQ(frame->Bounds, info->Bounds);
  EXPECT_EQ(frame->DisplayID, 0);
  EXPECT_EQ(frame->EncodingFormat, "jpeg");
  EXPECT_EQ(backend_->GetLastFrame()->FrameIndex, frame->FrameIndex);

  ASSERT_TRUE(backend_->SetWindowState(w->Xid(), "minimize"));
  ASSERT_TRUE(Eventually([&] { return backend_->WindowInfo(w->Xid())->State == "minimized"; }));
  // The state can read minimised a moment before the server has unmapped
  // the window; from then on the capture is refused.
  auto hidden = backend_->CaptureWindow(w->Xid(), CaptureOptions{});
  ASSERT_TRUE(Eventually([&] {
    hidden = backend_->CaptureWindow(w->Xid(), CaptureOptions{});
    return !hidden;
  }));
  EXPECT_NE(hidden.error().Text().find("not viewable"), std::string::npos) << hidden.error().Text();
  // Here finding the window's rectangle already fails, which the prefix of the message tells apart
  // from a window that exists but is not shown.
  auto gone = backend_->CaptureWindow(0x7ffffff, CaptureOptions{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text().rfind("window rect: ", 0), 0u) << gone.error().Text();
}

TEST_F(X11Test, WindowListLeavesOutWindowsUnderTenPixels) {
  auto tiny = TestWindow::Open("tiny", "tiny");
  auto normal = TestWindow::Open("listed");
  ASSERT_NE(tiny, nullptr);
  ASSERT_NE(normal, nullptr);
  WindowFilter everything;
  // This also lifts the size limit, and so shows that the tiny window is known at all. Without
  // that check, its absence from Windows() would prove nothing.
  everything.IncludeInvisible = true;
  auto all = backend_->FilteredWindows(everything);
  ASSERT_TRUE(all);
  bool tiny_exists = false;
  for (const auto& i : *all) tiny_exists = tiny_exists || i.ID == tiny->Xid();
  ASSERT_TRUE(tiny_exists) << "the window manager manages the tiny window";
  auto listed = backend_->Windows();
  ASSERT_TRUE(listed);
  bool has_normal = false;
  for (const auto& i : *listed) {
    EXPECT_NE(i.ID, tiny->Xid());
    EXPECT_GE(i.Bounds.Dx(), 10);
    EXPECT_GE(i.Bounds.Dy(), 10);
    has_normal = has_normal || i.ID == normal->Xid();
  }
  EXPECT_TRUE(has_normal);
}

TEST_F(X11Test, CapabilitiesReportWhatThisHostSupports) {
  // Copied into a string at once, because the pointer from getenv may no longer be good after the
  // setenv and unsetenv calls below.
  const std::string bus =
      std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  struct Case {
    const char* name;
    bool session_bus;
  };
  for (const Case c : {Case{"with a session bus", true}, Case{"without an accessibility bus", false}}) {
    if (c.session_bus) {
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // The same backend is asked in both cases, so the answer has to follow the environment at the
    // time of the call and not at the time of opening.
    const CapabilitySet caps = backend_->Capabilities();
    EXPECT_EQ(caps.Backend, "x11");
    // The order of the items is fixed, and the checks below use it by index. Adding or moving a
    // capability means changing this count and those indexes.
    ASSERT_EQ(caps.Items.size(), 24u) << c.name;
    EXPECT_EQ(caps.Items[0].Key, "feature.element_tree");
    EXPECT_EQ(caps.Items[0].Supported, c.session_bus) << c.name;
    EXPECT_EQ(caps.Items[1].Key, "feature.rich_clipboard");
    EXPECT_EQ(caps.Items[2].Key, "feature.multi_display");
    EXPECT_TRUE(caps.Items[2].Supported);
    EXPECT_EQ(caps.Items[3].Key, "action.click");
    EXPECT_TRUE(caps.Items[3].Supported) << "XTest is there";
    EXPECT_EQ(caps.Items[18].Key, "action.window_state");
    EXPECT_TRUE(caps.Items[18].Supported) << "openbox runs";
    EXPECT_EQ(caps.Items[23].Key, "action.element_set_value");
    EXPECT_EQ(caps.Items[23].Supported, c.session_bus) << c.name;
  }
  // Puts the address back for the tests that follow, whose element listings need the bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

// The accessibility bus the session bus starts on demand, and tesseract:
// the set-up script installs both.
bool HasAccessibilityBus() { return std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"); }
bool HasTesseract() { return !dt::RunProgram({"sh", "-c", "command -v tesseract"}).value_or("").empty(); }

// The elements of one test window, by name.
std::map<std::string, ElementNode> ByName(const std::vector<ElementNode>& nodes) {
  std::map<std::string, ElementNode> out;
  // emplace keeps the first element with a given name and drops later ones, for instance further
  // elements without a name. Tests should look up names that are unique in the window.
  for (const ElementNode& n : nodes) out.emplace(n.Name, n);
  return out;
}

TEST(ControlTypeTest, RolesByTheirNamesAndOthersByNumber) {
  // The role is a plain int so that numbers outside the enumeration, such as 200, can be tested.
  // The results are easy to confuse: the role "text" (61) is an "edit", while a label (29) is a
  // "text".
  struct Case {
    int role;  // AtspiRole
    const char* want;
  };
  const Case cases[] = {
      {43, "button"},            // push button
      {79, "edit"},              // entry
      {61, "edit"},              // text
      {29, "text"},              // label
      {23, "window"},            // frame
      {18, "controltype:18"},    // drawing area: no name of its own
      {0, "controltype:0"},      // invalid
      {200, "controltype:200"},  // past the roles this library knows
  };
  for (const Case& c : cases) EXPECT_EQ(a11y::atspi::ControlTypeName(c.role), c.want) << c.role;
}

TEST_F(X11Test, ListsTheElementsOfAWindowAndFilters) {
  if (!HasAccessibilityBus()) GTEST_SKIP() << "at-spi2-core is not installed";
  auto w = TestWindow::Open("elements", "a11y");
  ASSERT_NE(w, nullptr);
  ElementFilter all;
  all.WindowID = w->Xid();
  auto listed = backend_->ListElements(all);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_FALSE(listed->empty());
  // The backend of this test is new, and so is its helper, which is why the first id is known.
  EXPECT_EQ((*listed)[0].ID, "e1") << "a fresh helper numbers from e1";
  EXPECT_EQ((*listed)[0].ControlType, "window");
  EXPECT_EQ((*listed)[0].Name, "elements");
  auto named = ByName(*listed);
  ASSERT_TRUE(named.count("Ok"));
  EXPECT_EQ(named["Ok"].ControlType, "button");
  // HWND carries the X window id, so an element can be traced back to its window.
  EXPECT_EQ(named["Ok"].HWND, static_cast<std::uintptr_t>(w->Xid()));
  EXPECT_TRUE(named["Ok"].IsEnabled);
  ASSERT_TRUE(named.count("Hello world"));
  EXPECT_EQ(named["Hello world"].ControlType, "text");
  std::size_t edits = 0;
  for (const ElementNode& n : *listed) edits += n.ControlType == "edit" ? 1 : 0;
  EXPECT_EQ(edits, 2u) << "the entry and the text view";

  struct Case {
    const char* name;
    std::string name_contains, control_type;
    std::int64_t max_results;
    std::size_t want;
  };
  const Case cases[] = {
      {"name with spaces, any case", " OK ", "", 0, 1},
      {"control type in another case", "", "Button", 0, 1},
      {"at most three", "", "", 3, 3},
  };
  // An empty name or type does not filter, and a limit of 0 means no limit. The case with a limit
  // of three must return exactly three because the window has more elements.
  for (const Case& c : cases) {
    ElementFilter f;
    f.WindowID = w->Xid();
    f.NameContains = c.name_contains;
    f.ControlType = c.control_type;
    f.MaxResults = c.max_results;
    auto got = backend_->ListElements(f);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->size(), c.want) << c.name;
    for (const ElementNode& n : *got) {
      if (!c.control_type.empty()) {
        EXPECT_EQ(n.ControlType, "button") << c.name;
      }
      if (!c.name_contains.empty()) {
        EXPECT_EQ(n.Name, "Ok") << c.name;
      }
    }
  }
  ElementFilter gone;
  gone.WindowID = 0x7fffff0;
  auto missing = backend_->ListElements(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "uia: uia: could not resolve root element (window may be closed or UIA unavailable)");
  EXPECT_EQ(backend_->ElementInfo("e99999").error().Text(), "uia: element not found: e99999");
}

TEST_F(X11Test, ElementIdsContinueAndTheNewest1024AreKept) {
  if (!HasAccessibilityBus()) GTEST_SKIP() << "at-spi2-core is not installed";
  auto w = TestWindow::Open("cache", "a11y");
  ASSERT_NE(w, nullptr);
  ElementFilter f;
  f.WindowID = w->Xid();
  auto first = backend_->ListElements(f);
  ASSERT_TRUE(first) << first.error().Text();
  const std::size_t per_listing = first->size();
  ASSERT_GT(per_listing, 0u);
  EXPECT_EQ(first->front().ID, "e1");
  EXPECT_EQ(first->back().ID, fmt::format("e{}", per_listing));
  auto second = backend_->ListElements(f);
  ASSERT_TRUE(second);
  // The same elements get new ids in each listing. With 8 elements the first listing gives e1 to
  // e8 and the second starts at e9.
  EXPECT_EQ(second->front().ID, fmt::format("e{}", per_listing + 1)) << "a second listing continues the numbering";
  std::size_t cached = 2 * per_listing;
  std::string newest;
  // Runs until more than 1024 ids have been given out, since e1 is still kept at exactly 1024.
  // With 8 per listing, 128 listings reach 1024 and one more drops the oldest ids. `newest` is set
  // in this loop alone, so two listings must leave room for a third.
  while (cached <= 1024) {
    auto more = backend_->ListElements(f);
    ASSERT_TRUE(more) << more.error().Text();
    cached += more->size();
    newest = more->back().ID;
  }
  auto evicted = backend_->ElementInfo("e1");
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().Text(), "uia: element not found: e1");
  auto kept = backend_->ElementInfo(newest);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->ID, newest);
}

TEST_F(X11Test, ClicksFocusesAndFillsElements) {
  if (!HasAccessibilityBus()) GTEST_SKIP() << "at-spi2-core is not installed";
  auto w = TestWindow::Open("actions", "a11y");
  ASSERT_NE(w, nullptr);
  ElementFilter f;
  f.WindowID = w->Xid();
  auto listed = backend_->ListElements(f);
  ASSERT_TRUE(listed) << listed.error().Text();
  auto named = ByName(*listed);
  ASSERT_TRUE(named.count("Ok") && named.count("Hello world"));

  std::size_t before = w->Count();
  // The button offers an action, so it is invoked through accessibility. The label further down
  // offers none, and its click is a real mouse press.
  ASSERT_TRUE(backend_->ClickElement(named["Ok"].ID, "left"));
  EXPECT_TRUE(w->WaitFor("clicked", before)) << "the button was invoked";
  EXPECT_TRUE(w->Events(before, {"label-press"}).empty());

  // The label has no action: the mouse clicks its centre.
  before = w->Count();
  ASSERT_TRUE(backend_->ClickElement(named["Hello world"].ID, "left"));
  EXPECT_TRUE(w->WaitFor("label-press", before));
  const Rectangle label = w->Label();
  // The expected point comes from the listed bounds of the element, since that is what the backend
  // aims at, and not from the area the window logged.
  EXPECT_EQ(backend_->Base().GetCursorTrail(1),
            (std::vector<Point>{{(named["Hello world"].Bounds.Min.X + named["Hello world"].Bounds.Max.X) / 2,
                                 (named["Hello world"].Bounds.Min.Y + named["Hello world"].Bounds.Max.Y) / 2}}));
  EXPECT_FALSE(label.Empty());

  std::string entry_id;
  for (const ElementNode& n : *listed) {
    // Takes the first edit in the listing. The text view is an edit as well and would match too.
    if (n.ControlType == "edit" && entry_id.empty()) entry_id = n.ID;
  }
  ASSERT_FALSE(entry_id.empty());
  before = w->Count();
  ASSERT_TRUE(backend_->SetElementValue(entry_id, "typed here"));
  EXPECT_TRUE(w->WaitFor("text typed here", before));
  ASSERT_TRUE(backend_->FocusElement(entry_id));
  // The focus and the value come from the other program through accessibility, so they may lag
  // behind the calls above.
  EXPECT_TRUE(Eventually([&] {
    auto info = backend_->ElementInfo(entry_id);
    return info && info->HasKeyboardFocus && info->Value == "typed here";
  }));
  // A button has no text to set, so the call fails with an error instead of doing nothing.
  Status refused = backend_->SetElementValue(named["Ok"].ID, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "uia: element does not support editable text or value");
}

TEST_F(X11Test, ReadsTheWindowsTextWithBoundsInTheCapturedBuffer) {
  if (!HasTesseract()) GTEST_SKIP() << "tesseract is not installed";
  auto w = TestWindow::Open("reading", "a11y");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(backend_->FocusWindow(w->Xid()));
  // The label is read from the screen, so the window has to be in front, or the capture would show
  // whatever covers it.
  ASSERT_TRUE(Eventually([&] {
    auto info = backend_->WindowInfo(w->Xid());
    return info && info->IsForeground;
  }));
  const Rectangle label = w->Label();
  CaptureOptions o;
  o.Mode = kCaptureRegion;
  o.Region = label;
  auto frame = backend_->Capture(o);
  ASSERT_TRUE(frame) << frame.error().Text();
  // Recognition works on raw RGBA pixels and cannot know their shape, so the width and height must
  // be those of the same frame.
  auto text = backend_->OCR(frame->RawPixels, frame->Bounds.Dx(), frame->Bounds.Dy(), "");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->Engine, "tesseract");
  ASSERT_EQ(text->Lines.size(), 1u) << text->Text;
  EXPECT_EQ(text->Lines[0].Text, "Hello world");
  const Rectangle b = text->Lines[0].Bounds;
  EXPECT_GE(b.Min.X, 0);
  EXPECT_LE(b.Max.X, frame->Bounds.Dx()) << "relative to the buffer, not the screen";
  EXPECT_LE(b.Max.Y, frame->Bounds.Dy());
  EXPECT_EQ(text->Bounds, Rect(0, 0, frame->Bounds.Dx(), frame->Bounds.Dy()));
}

TEST(X11ServerLossTest, LosingTheServerFailsCallsInsteadOfEndingTheProcess) {
  // This test does without the fixture, whose backend would be tied to the shared display, so it
  // has to check for a missing display itself.
  if (DisplayEnvironment::display == nullptr) GTEST_SKIP() << "no display";
  auto second = dt::VirtualDisplay::Start(dt::TestOutputDir("computeruse_x11_test/second"), "640x480x24");
  ASSERT_TRUE(second) << second.error().Text();
  const std::string first = DisplayEnvironment::display->Name();
  // $DISPLAY is changed only while the backend connects. It is put back before the result is
  // checked, so a failure does not send later tests to a server that has ended.
  setenv("DISPLAY", (*second)->Name().c_str(), 1);
  auto opened = Backend::Open();
  setenv("DISPLAY", first.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<Backend> backend = std::move(*opened);
  ASSERT_TRUE(backend->MoveCursor(5, 5));
  // A written clipboard is served on a connection of its own, so ending the server breaks two
  // connections, and neither may end the process.
  ASSERT_TRUE(backend->SetClipboard("served by a task"));
  second->reset();  // the X server ends
  // Polled because a move may still succeed before the loss is noticed. From then on calls return
  // this error.
  ASSERT_TRUE(Eventually([&] {
    Status s = backend->MoveCursor(6, 6);
    return !s && s.error().Text() == "x11: connection to the X server lost";
  }));
  EXPECT_FALSE(backend->CursorPosition());
  // Closing must still work when there is no server left to say goodbye to.
  EXPECT_TRUE(backend->Close());
}

}  // namespace
}  // namespace quillnest::computeruse::internal::capture::x11
