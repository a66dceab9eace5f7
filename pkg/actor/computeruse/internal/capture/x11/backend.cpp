// The backend's construction, release, its capability report, and the
// element operations, which the accessibility helper serves.
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"
#include "pkg/actor/computeruse/internal/capture/x11/state.h"

namespace quillnest::computeruse::internal::capture::x11 {

namespace zb = zarvo::base;

namespace {

// The keycodes the keyboard map leaves without any symbol.
std::vector<KeyCode> SpareKeycodes(Display* dpy) {
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  std::vector<KeyCode> out;
  if (syms == nullptr) return out;
  for (int code = min_code; code <= max_code; ++code) {
    bool empty = true;
    for (int i = 0; i < per && empty; ++i) empty = syms[(code - min_code) * per + i] == NoSymbol;
    if (empty) out.push_back(static_cast<KeyCode>(code));
  }
  XFree(syms);
  return out;
}

}  // namespace

Status Usable(const Backend::State& s) {
  if (s.conn == nullptr) return zb::Fail("x11: backend closed");
  if (s.conn->Broken()) return zb::Fail("x11: connection to the X server lost");
  return {};
}

Backend::Backend(std::unique_ptr<State> state) : s_(std::move(state)) {
  // A fallback click is this backend's own mouse click; the client lives
  // no longer than the backend.
  s_->uia = std::make_unique<a11y::Client>(
      std::chrono::seconds(10), std::chrono::seconds(30), a11y::DefaultSpawn,
      [this](std::int64_t x, std::int64_t y, const std::string& button) { return Click(x, y, button); });
}

Backend::~Backend() {
  (void)Close();
  s_->uia.reset();  // the helper goes before the backend its clicks use
}

Result<std::unique_ptr<Backend>> Backend::Open() {
  const SigPipeHold hold;
  Result<std::unique_ptr<Connection>> conn = Connection::Open();
  if (!conn) return zb::Fail(conn.error());
  auto state = std::make_unique<State>();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  state->has_xtest = XTestQueryExtension((*conn)->Dpy(), &event_base, &error_base, &major, &minor) != 0;
  state->spare = SpareKeycodes((*conn)->Dpy());
  state->has_shm = HasShm(**conn);
  state->damage = WatchRootDamage(**conn);
  state->displays = ReadDisplays(**conn);
  state->conn = std::move(*conn);
  return std::unique_ptr<Backend>(new Backend(std::move(state)));
}

BaseCapturer& Backend::Base() { return s_->base; }

std::shared_ptr<const Frame> Backend::GetLastFrame() const { return s_->base.GetLastFrame(); }

Status Backend::Close() {
  std::shared_ptr<SelectionOwner> owner;
  {
    std::lock_guard lock(s_->owner_mu);
    owner = std::move(s_->owner);
  }
  if (owner != nullptr) {
    // The task looks at its flag between waits of kOwnerPollMs; it is gone
    // before the backend's connection is.
    owner->stop = true;
    owner->done.WaitFor(std::chrono::seconds(5));
  }
  const ConnectionLock lock(*s_);
  if (s_->conn == nullptr) return {};
  s_->shm.Release(*s_->conn);
  if (s_->damage != 0 && !s_->conn->Broken()) XDamageDestroy(s_->conn->Dpy(), s_->damage);
  s_->damage = 0;
  if (s_->conn->Broken()) {
    s_->conn.reset();
    return {};
  }
  // The borrowed keycodes go back to carrying no symbol.
  Display* dpy = s_->conn->Dpy();
  for (const auto& [sym, code] : s_->borrowed) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy, code, 2, none, 1);
  }
  s_->borrowed.clear();
  s_->conn->Sync();
  s_->conn.reset();
  return {};
}

namespace {

// The actions callers may ask for, in the order the capability report
// lists them.
constexpr const char* kActions[] = {
    "click",         "double_click",  "right_click",      "middle_click", "move",        "scroll",
    "type",          "key",           "key_down",         "key_up",       "copy",        "paste",
    "drag",          "wait",          "focus_window",     "window_state", "window_move", "window_close",
    "element_click", "element_focus", "element_set_value"};

// Where an accessibility client finds the AT-SPI bus: the address in the
// environment, the root window's AT_SPI_BUS property that the bus launcher
// sets, or a session bus that can start the launcher on demand.
bool AccessibilityBusReachable(Connection& c) {
  const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  if (!c.PropertyBytes(c.Root(), c.Intern("AT_SPI_BUS"), false).data.empty()) return true;
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session == nullptr || *session == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists("/usr/share/dbus-1/services/org.a11y.Bus.service", ec);
}

}  // namespace

CapabilitySet Backend::Capabilities() {
  bool input = false, window_manager = false, elements = false, monitors = false;
  {
    const ConnectionLock lock(*s_);
    if (Usable(*s_)) {
      Connection& c = *s_->conn;
      input = s_->has_xtest;
      // An EWMH window manager names its check window on the root window;
      // the window operations are requests to it.
      window_manager = !c.Property32(c.Root(), c.Intern("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).empty();
      elements = AccessibilityBusReachable(c);
      int event_base = 0, error_base = 0;
      monitors = XRRQueryExtension(c.Dpy(), &event_base, &error_base) != 0;
    }
  }
  CapabilitySet out{"x11", {}};
  out.Items.push_back({"feature.element_tree", elements, "AT-SPI2 accessibility tree via helper subprocess"});
  out.Items.push_back({"feature.rich_clipboard", true, "text/image/files/html via X11 CLIPBOARD selection targets"});
  out.Items.push_back({"feature.multi_display", monitors, "all XRandR monitors enumerated with DPI from their size"});
  for (const char* action : kActions) {
    const std::string name = action;
    bool supported = input;
    if (name == "wait") supported = true;
    if (name.rfind("window_", 0) == 0 || name == "focus_window") supported = window_manager;
    if (name.rfind("element_", 0) == 0) supported = elements;
    out.Items.push_back({"action." + name, supported, ""});
  }
  return out;
}

Result<OcrResult> Backend::OCR(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height,
                               const std::string& language) {
  Result<ocr::Recognition> r = ocr::Run(pixels, width, height, language, Rect(0, 0, width, height));
  if (!r) return zb::Fail(r.error());
  OcrResult out;
  out.Text = std::move(r->Text);
  for (ocr::Line& line : r->Lines) out.Lines.push_back(OcrLine{std::move(line.Text), line.Bounds, line.Confidence});
  out.Engine = std::move(r->Engine);
  out.Bounds = r->Bounds;
  return out;
}
// The element operations go to the accessibility helper, which the client
// starts on first use.
Status Backend::ClickElement(const std::string& element_id, const std::string& button) {
  return s_->uia->ClickElement(element_id, button);
}
Result<ElementNode> Backend::ElementInfo(const std::string& element_id) { return s_->uia->ElementInfo(element_id); }
Status Backend::FocusElement(const std::string& element_id) { return s_->uia->FocusElement(element_id); }
Result<std::vector<ElementNode>> Backend::ListElements(const ElementFilter& filter) {
  return s_->uia->ListElements(filter);
}
Status Backend::SetElementValue(const std::string& element_id, const std::string& value) {
  return s_->uia->SetElementValue(element_id, value);
}

void Register() {
  RegisterBackend([]() -> Result<std::unique_ptr<Capturer>> {
    Result<std::unique_ptr<Backend>> b = Backend::Open();
    if (!b) return zb::Fail(b.error());
    return std::unique_ptr<Capturer>(std::move(*b));
  });
}

}  // namespace quillnest::computeruse::internal::capture::x11
