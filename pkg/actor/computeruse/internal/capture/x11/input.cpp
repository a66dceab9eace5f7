// Mouse and keyboard through the XTest extension. Every gesture is queued
// on the backend's connection under its lock and flushed once, so it
// reaches the server as one batch with no other input of this process
// inside it; nothing here waits or sleeps.
//
// Characters the keyboard map lacks (and keys such as F13 on a small map)
// are typed through a keycode that has no symbol, lent to that character's
// keysym for as long as no other character needs the keycode; Close gives
// the keycodes back.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/x11/state.h"
#include "zarvo/base/text.h"

namespace quillnest::computeruse::internal::capture::x11 {

namespace zb = zarvo::base;

namespace {

// The XTest requests of one gesture; the first that Xlib refuses names the
// failure.
class InputBatch {
 public:
  explicit InputBatch(Display* dpy) : dpy_(dpy) {}
  void Move(std::int64_t x, std::int64_t y) {
    Check(XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), static_cast<int>(x), static_cast<int>(y), 0),
          "XTestFakeMotionEvent");
  }
  void Button(unsigned button, bool press) {
    Check(XTestFakeButtonEvent(dpy_, button, press ? 1 : 0, 0), "XTestFakeButtonEvent");
  }
  void Key(KeyCode code, bool press) { Check(XTestFakeKeyEvent(dpy_, code, press ? 1 : 0, 0), "XTestFakeKeyEvent"); }
  Status Send() {
    XFlush(dpy_);
    if (failed_ != nullptr) return zb::Fail(fmt::format("{} failed", failed_));
    return {};
  }

 private:
  void Check(int rc, const char* call) {
    if (rc == 0 && failed_ == nullptr) failed_ = call;
  }
  Display* dpy_;
  const char* failed_ = nullptr;
};

Result<unsigned> ButtonNumber(const std::string& name) {
  const std::string lower = zb::ToLowerAscii(name);
  if (lower.empty() || lower == "left") return 1u;
  if (lower == "middle") return 2u;
  if (lower == "right") return 3u;
  return zb::Fail(fmt::format("unknown button: {}", name));
}

Result<KeySym> ModifierKeysym(const std::string& name) {
  const std::string lower = zb::ToLowerAscii(name);
  if (lower == "alt") return static_cast<KeySym>(XK_Alt_L);
  if (lower == "ctrl") return static_cast<KeySym>(XK_Control_L);
  if (lower == "shift") return static_cast<KeySym>(XK_Shift_L);
  if (lower == "win") return static_cast<KeySym>(XK_Super_L);
  return zb::Fail(fmt::format("unknown modifier: {}", name));
}

// The named keys, the whole vocabulary besides function keys and single
// characters.
KeySym NamedKey(const std::string& lower) {
  struct Entry {
    const char* name;
    KeySym sym;
  };
  static constexpr Entry kKeys[] = {
      {"up", XK_Up},          {"down", XK_Down},      {"left", XK_Left},
      {"right", XK_Right},    {"home", XK_Home},      {"end", XK_End},
      {"pgup", XK_Prior},     {"pageup", XK_Prior},   {"pgdn", XK_Next},
      {"pagedown", XK_Next},  {"enter", XK_Return},   {"return", XK_Return},
      {"esc", XK_Escape},     {"escape", XK_Escape},  {"tab", XK_Tab},
      {"space", XK_space},    {"back", XK_BackSpace}, {"backspace", XK_BackSpace},
      {"del", XK_Delete},     {"delete", XK_Delete},  {"shift", XK_Shift_L},
      {"ctrl", XK_Control_L}, {"alt", XK_Alt_L},      {"win", XK_Super_L},
  };
  for (const Entry& e : kKeys) {
    if (lower == e.name) return e.sym;
  }
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(lower.substr(1));
    if (n >= 1 && n <= 24) return static_cast<KeySym>(XK_F1 + n - 1);
  }
  return NoSymbol;
}

// The keysym that stands for a character: Latin-1 characters are their own
// keysyms, every other one is 0x01000000 plus its code point.
KeySym CharKeysym(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000 | cp);
}

// REQUIRES: s.mu held. A keycode that produces `sym` at level 0: the map's
// own, or a spare keycode lent to it. `pinned` holds the keycodes the
// gesture still needs for other symbols; 0 when every spare one is.
KeyCode LendKeycode(Backend::State& s, KeySym sym, const std::set<KeyCode>& pinned) {
  Display* dpy = s.conn->Dpy();
  auto touch = [&](KeyCode code) {
    s.borrow_order.erase(std::remove(s.borrow_order.begin(), s.borrow_order.end(), code), s.borrow_order.end());
    s.borrow_order.push_back(code);
  };
  if (auto it = s.borrowed.find(sym); it != s.borrowed.end()) {
    touch(it->second);
    return it->second;
  }
  KeyCode code = 0;
  for (KeyCode spare : s.spare) {
    if (std::find(s.borrow_order.begin(), s.borrow_order.end(), spare) == s.borrow_order.end()) {
      code = spare;
      break;
    }
  }
  if (code == 0) {
    for (KeyCode used : s.borrow_order) {
      if (!pinned.contains(used)) {
        code = used;
        break;
      }
    }
    if (code == 0) return 0;
    std::erase_if(s.borrowed, [&](const auto& kv) { return kv.second == code; });
  }
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(dpy, code, 2, syms, 1);
  s.borrowed[sym] = code;
  touch(code);
  return code;
}

// How one symbol is typed: a keycode, with Shift held for the map's second
// level.
struct KeyStroke {
  KeyCode code = 0;
  bool shift = false;
};

// REQUIRES: s.mu held. The map's own key at level 0 or 1 when `allow_shift`,
// else level 0 only; otherwise a lent keycode (code 0 when none is free).
KeyStroke StrokeFor(Backend::State& s, KeySym sym, bool allow_shift, const std::set<KeyCode>& pinned) {
  Display* dpy = s.conn->Dpy();
  if (auto it = s.borrowed.find(sym); it != s.borrowed.end()) return {LendKeycode(s, sym, pinned), false};
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  if (code != 0) {
    if (XkbKeycodeToKeysym(dpy, code, 0, 0) == sym) return {code, false};
    if (allow_shift && XkbKeycodeToKeysym(dpy, code, 0, 1) == sym) return {code, true};
  }
  return {LendKeycode(s, sym, pinned), false};
}

// A key name resolved: a keysym to press. Named keys and single characters
// the map holds press their own key (the shift level is not applied, so "A"
// presses the A key); other single characters are typed through a lent
// keycode.
Result<KeySym> LookupKey(const std::string& name) {
  const KeySym named = NamedKey(zb::ToLowerAscii(name));
  if (named != NoSymbol) return named;
  const zb::DecodedRune r = zb::DecodeRune(name);
  if (!name.empty() && static_cast<std::size_t>(r.size) == name.size()) return CharKeysym(r.rune);
  return zb::Fail(fmt::format("unknown key: {}", name));
}

// REQUIRES: s.mu held. The keycode that presses `sym` as a key: the map's
// key carrying it at any level of the first group, else a lent one.
Result<KeyCode> KeyFor(Backend::State& s, KeySym sym, const std::set<KeyCode>& pinned) {
  KeyCode code = XKeysymToKeycode(s.conn->Dpy(), sym);
  if (code == 0) code = LendKeycode(s, sym, pinned);
  if (code == 0) return zb::Fail("x11: no spare keycode");
  return code;
}

enum class KeyPhase { kDown, kPress, kUp };

}  // namespace

namespace {

// REQUIRES: s.mu held. The virtual screen: the root window of the default
// screen, origin (0, 0).
Status CheckScreen(Backend::State& s) {
  Display* dpy = s.conn->Dpy();
  if (DisplayWidth(dpy, DefaultScreen(dpy)) <= 0 || DisplayHeight(dpy, DefaultScreen(dpy)) <= 0) {
    return zb::Fail("invalid virtual-screen dimensions");
  }
  if (!s.has_xtest) return zb::Fail("XTestQueryExtension failed");
  return {};
}

Status SendKeys(Backend::State& s, const std::string& key, const std::vector<std::string>& modifiers, KeyPhase phase) {
  Result<KeySym> sym = LookupKey(key);
  if (!sym) return zb::Fail(sym.error());
  std::vector<KeySym> mods;
  for (const std::string& m : modifiers) {
    Result<KeySym> ms = ModifierKeysym(m);
    if (!ms) return zb::Fail(ms.error());
    mods.push_back(*ms);
  }
  const ConnectionLock lock(s);
  if (Status ok = Usable(s); !ok) return ok;
  if (!s.has_xtest) return zb::Fail("XTestQueryExtension failed");
  s.conn->DrainEvents();
  std::set<KeyCode> pinned;
  std::vector<KeyCode> mod_codes;
  for (KeySym m : mods) {
    Result<KeyCode> code = KeyFor(s, m, pinned);
    if (!code) return zb::Fail(code.error());
    pinned.insert(*code);
    mod_codes.push_back(*code);
  }
  Result<KeyCode> code = KeyFor(s, *sym, pinned);
  if (!code) return zb::Fail(code.error());
  InputBatch batch(s.conn->Dpy());
  if (phase != KeyPhase::kUp) {
    for (KeyCode m : mod_codes) batch.Key(m, true);
    batch.Key(*code, true);
  }
  if (phase != KeyPhase::kDown) {
    batch.Key(*code, false);
    for (auto it = mod_codes.rbegin(); it != mod_codes.rend(); ++it) batch.Key(*it, false);
  }
  return batch.Send();
}

}  // namespace

Result<Point> Backend::CursorPosition() {
  const ConnectionLock lock(*s_);
  if (Status ok = Usable(*s_); !ok) return zb::Fail(ok.error());
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(s_->conn->Dpy(), s_->conn->Root(), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                     &mask)) {
    return zb::Fail("XQueryPointer failed");
  }
  return Point{root_x, root_y};
}

Status Backend::MoveCursor(std::int64_t x, std::int64_t y) {
  {
    const ConnectionLock lock(*s_);
    if (Status ok = Usable(*s_); !ok) return ok;
    if (Status ok = CheckScreen(*s_); !ok) return ok;
    InputBatch batch(s_->conn->Dpy());
    batch.Move(x, y);
    if (Status sent = batch.Send(); !sent) return sent;
  }
  s_->base.TrackCursor({x, y});
  return {};
}

Status Backend::Click(std::int64_t x, std::int64_t y, const std::string& button) {
  Result<unsigned> b = ButtonNumber(button);
  if (!b) return zb::Fail(b.error());
  {
    const ConnectionLock lock(*s_);
    if (Status ok = Usable(*s_); !ok) return ok;
    if (Status ok = CheckScreen(*s_); !ok) return ok;
    InputBatch batch(s_->conn->Dpy());
    batch.Move(x, y);
    batch.Button(*b, true);
    batch.Button(*b, false);
    if (Status sent = batch.Send(); !sent) return sent;
  }
  s_->base.TrackCursor({x, y});
  return {};
}

Status Backend::Scroll(std::int64_t x, std::int64_t y, std::int64_t dx, std::int64_t dy) {
  if (dx == 0 && dy == 0) return {};
  {
    const ConnectionLock lock(*s_);
    if (Status ok = Usable(*s_); !ok) return ok;
    if (Status ok = CheckScreen(*s_); !ok) return ok;
    InputBatch batch(s_->conn->Dpy());
    batch.Move(x, y);
    // One press of wheel button 4 (up) or 5 (down) per notch; a positive dy
    // scrolls the content down. Then 6 (left) or 7 (right).
    const unsigned vertical = dy > 0 ? 5 : 4;
    for (std::int64_t i = 0; i < (dy > 0 ? dy : -dy); ++i) {
      batch.Button(vertical, true);
      batch.Button(vertical, false);
    }
    const unsigned horizontal = dx > 0 ? 7 : 6;
    for (std::int64_t i = 0; i < (dx > 0 ? dx : -dx); ++i) {
      batch.Button(horizontal, true);
      batch.Button(horizontal, false);
    }
    if (Status sent = batch.Send(); !sent) return sent;
  }
  s_->base.TrackCursor({x, y});
  return {};
}

Status Backend::Drag(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, const std::string& button) {
  Result<unsigned> b = ButtonNumber(button);
  if (!b) return zb::Fail(b.error());
  {
    const ConnectionLock lock(*s_);
    if (Status ok = Usable(*s_); !ok) return ok;
    if (Status ok = CheckScreen(*s_); !ok) return ok;
    InputBatch batch(s_->conn->Dpy());
    batch.Move(x1, y1);
    batch.Button(*b, true);
    for (std::int64_t i = 1; i <= 7; ++i) batch.Move(x1 + i * (x2 - x1) / 8, y1 + i * (y2 - y1) / 8);
    batch.Move(x2, y2);
    batch.Button(*b, false);
    if (Status sent = batch.Send(); !sent) return sent;
  }
  s_->base.TrackCursor({x2, y2});
  return {};
}

Status Backend::Type(const std::string& text) {
  if (text.empty()) return {};
  std::vector<KeySym> syms;
  for (std::size_t i = 0; i < text.size();) {
    const zb::DecodedRune r = zb::DecodeRune(std::string_view(text).substr(i));
    syms.push_back(CharKeysym(r.rune));
    i += static_cast<std::size_t>(r.size);
  }
  const ConnectionLock lock(*s_);
  if (Status ok = Usable(*s_); !ok) return ok;
  if (!s_->has_xtest) return zb::Fail("XTestQueryExtension failed");
  s_->conn->DrainEvents();
  Display* dpy = s_->conn->Dpy();
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  InputBatch batch(dpy);
  std::set<KeyCode> pinned;
  for (KeySym sym : syms) {
    KeyStroke stroke = StrokeFor(*s_, sym, shift != 0, pinned);
    if (stroke.code == 0) {
      // Every spare keycode carries a character this text still types: let
      // the server take what was queued before lending one again.
      if (Status sent = batch.Send(); !sent) return sent;
      s_->conn->Sync();
      pinned.clear();
      stroke = StrokeFor(*s_, sym, shift != 0, pinned);
      if (stroke.code == 0) return zb::Fail("x11: no spare keycode");
    }
    pinned.insert(stroke.code);
    if (stroke.shift) batch.Key(shift, true);
    batch.Key(stroke.code, true);
    batch.Key(stroke.code, false);
    if (stroke.shift) batch.Key(shift, false);
  }
  return batch.Send();
}

Status Backend::KeyPress(const std::string& key, const std::vector<std::string>& modifiers) {
  return SendKeys(*s_, key, modifiers, KeyPhase::kPress);
}

Status Backend::KeyDown(const std::string& key, const std::vector<std::string>& modifiers) {
  return SendKeys(*s_, key, modifiers, KeyPhase::kDown);
}

Status Backend::KeyUp(const std::string& key, const std::vector<std::string>& modifiers) {
  return SendKeys(*s_, key, modifiers, KeyPhase::kUp);
}

}  // namespace quillnest::computeruse::internal::capture::x11
