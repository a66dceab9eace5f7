// The AT-SPI2 engine. libatspi's calls are synchronous D-Bus calls to the
// applications; a hung application stalls the work thread, which the
// client answers with a time-out and a new helper.
#include "pkg/actor/computeruse/internal/capture/a11y/atspi/atspi.h"

#include <atspi/atspi.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/x11/x11.h"
#include "zarvo/base/text.h"

namespace quillnest::computeruse::internal::capture::a11y::atspi {

namespace zb = zarvo::base;

namespace {

constexpr std::size_t kQueueCapacity = 32;
constexpr std::size_t kCacheCapacity = 1024;
constexpr std::int64_t kDefaultMaxResults = 256;
constexpr std::int64_t kMaxDepth = 8;

// Runs tasks one at a time, in arrival order, on a thread of its own: the
// helper process has no runtime, and AT-SPI is used from one thread only.
// Run waits for its task; at most kQueueCapacity wait to run.
class WorkThread {
 public:
  WorkThread() : thread_([this] { Loop(); }) {}
  ~WorkThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  Status Run(const std::function<void()>& fn) {
    struct Task {
      const std::function<void()>* fn;
      bool done = false;
      std::optional<zb::Error> error;
    } task{&fn, false, std::nullopt};
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < kQueueCapacity; });
    queue_.push_back([&task, this] {
      std::optional<zb::Error> error;
      try {
        (*task.fn)();
      } catch (const std::exception& e) {
        error = zb::Errorf("atspi task panic recovered: {}", e.what());
      } catch (...) {
        error = zb::Error("atspi task panic recovered: unknown exception");
      }
      std::lock_guard done_lock(mu_);
      task.error = std::move(error);
      task.done = true;
    });
    changed_.notify_all();
    changed_.wait(lock, [&] { return task.done; });
    if (task.error) return zb::Fail(*task.error);
    return {};
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      changed_.notify_all();
      job();
      lock.lock();
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::thread thread_;
};

std::string TakeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

void DropError(GError*& e) {
  if (e != nullptr) g_error_free(e);
  e = nullptr;
}

std::string ErrorText(GError* e) { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }

// The control-type names agents know, by AT-SPI role.
std::string RoleName(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "button";
    case ATSPI_ROLE_CALENDAR: return "calendar";
    case ATSPI_ROLE_CHECK_BOX: return "checkbox";
    case ATSPI_ROLE_COMBO_BOX: return "combobox";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TEXT: return "edit";
    case ATSPI_ROLE_LINK: return "hyperlink";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "image";
    case ATSPI_ROLE_LIST_ITEM: return "listitem";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return "list";
    case ATSPI_ROLE_MENU: return "menu";
    case ATSPI_ROLE_MENU_BAR: return "menubar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM: return "menuitem";
    case ATSPI_ROLE_PROGRESS_BAR: return "progressbar";
    case ATSPI_ROLE_RADIO_BUTTON: return "radiobutton";
    case ATSPI_ROLE_SCROLL_BAR: return "scrollbar";
    case ATSPI_ROLE_SLIDER: return "slider";
    case ATSPI_ROLE_SPIN_BUTTON: return "spinner";
    case ATSPI_ROLE_STATUS_BAR: return "statusbar";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "tab";
    case ATSPI_ROLE_PAGE_TAB: return "tabitem";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return "text";
    case ATSPI_ROLE_TOOL_BAR: return "toolbar";
    case ATSPI_ROLE_TOOL_TIP: return "tooltip";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return "tree";
    case ATSPI_ROLE_TREE_ITEM: return "treeitem";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE: return "pane";
    case ATSPI_ROLE_GROUPING: return "group";
    case ATSPI_ROLE_TABLE: return "table";
    case ATSPI_ROLE_TABLE_CELL: return "dataitem";
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER: return "headeritem";
    case ATSPI_ROLE_HEADER: return "header";
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB: return "document";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return "window";
    case ATSPI_ROLE_SEPARATOR: return "separator";
    default: return fmt::format("controltype:{}", static_cast<int>(role));
  }
}

std::string Lower(std::string_view s) { return zb::ToLowerAscii(zb::TrimSpace(s)); }

// REQUIRES: on the work thread. The element's current properties; reads
// that fail leave their field empty, zero or false.
ElementNode Snapshot(AtspiAccessible* a) {
  ElementNode n;
  GError* err = nullptr;
  n.AutomationID = TakeString(atspi_accessible_get_accessible_id(a, &err));
  DropError(err);
  n.Name = TakeString(atspi_accessible_get_name(a, &err));
  DropError(err);
  n.ClassName = TakeString(atspi_accessible_get_role_name(a, &err));
  DropError(err);
  const AtspiRole role = atspi_accessible_get_role(a, &err);
  n.ControlType = err == nullptr ? RoleName(role) : "controltype:0";
  DropError(err);
  if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
    if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err)) {
      if (r->width > 0 && r->height > 0) n.Bounds = Rect(r->x, r->y, r->x + r->width, r->y + r->height);
      g_free(r);
    }
    DropError(err);
    g_object_unref(c);
  }
  if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) {
    n.IsEnabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) != 0;
    n.IsKeyboardFocusable = atspi_state_set_contains(states, ATSPI_STATE_FOCUSABLE) != 0;
    n.HasKeyboardFocus = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED) != 0;
    g_object_unref(states);
  }
  if (AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(a)) {
    g_object_unref(editable);
    if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
      const gint count = atspi_text_get_character_count(text, &err);
      DropError(err);
      n.Value = TakeString(atspi_text_get_text(text, 0, count, &err));
      DropError(err);
      g_object_unref(text);
    }
  } else if (AtspiValue* value = atspi_accessible_get_value_iface(a)) {
    const double v = atspi_value_get_current_value(value, &err);
    if (err == nullptr) n.Value = fmt::format("{}", v);
    DropError(err);
    g_object_unref(value);
  }
  return n;
}

using Filter = std::function<bool(const ElementNode&)>;

// No filter when both are empty; otherwise the name text must be in
// "<name> <automation id>" and the control type equal, ignoring case.
Filter BuildFilter(const std::string& name_contains, const std::string& control_type) {
  const std::string name = Lower(name_contains), type = Lower(control_type);
  if (name.empty() && type.empty()) return nullptr;
  return [name, type](const ElementNode& n) {
    if (!name.empty() && zb::ToLowerAscii(n.Name + " " + n.AutomationID).find(name) == std::string::npos) return false;
    return type.empty() || zb::ToLowerAscii(n.ControlType) == type;
  };
}

class Engine final : public ElementEngine {
 public:
  ~Engine() override {
    if (work_ == nullptr) return;
    (void)work_->Run([this] {
      std::lock_guard lock(cache_mu_);
      for (auto& [id, a] : cache_) g_object_unref(a);
      cache_.clear();
    });
  }

  Result<std::vector<ElementNode>> List(std::int64_t window_id, const std::string& name_contains,
                                        const std::string& control_type, std::int64_t max_depth,
                                        std::int64_t max_results) override {
    if (Status ok = Ready(); !ok) return zb::Fail(ok.error());
    if (max_results <= 0) max_results = kDefaultMaxResults;
    if (max_depth <= 0 || max_depth > kMaxDepth) max_depth = kMaxDepth;
    // The window's title and process, to find it among the applications.
    std::optional<capture::WindowInfo> window;
    if (window_id != 0) {
      if (Result<DetailedWindowInfo> info = WindowOf(window_id)) window = *info;
    }
    std::vector<ElementNode> out;
    bool unresolved = false;
    const Filter filter = BuildFilter(name_contains, control_type);
    Status ran = work_->Run([&] {
      std::vector<AtspiAccessible*> roots = Roots(window_id, window);
      if (window_id != 0 && roots.empty()) {
        unresolved = true;
        return;
      }
      std::int64_t remaining = max_results;
      for (AtspiAccessible* root : roots) {
        Walk(root, 0, max_depth, filter, remaining, static_cast<std::uintptr_t>(window_id), out);
        g_object_unref(root);
      }
    });
    if (!ran) return zb::Fail(ran.error());
    if (unresolved) {
      return zb::Fail("uia: could not resolve root element (window may be closed or UIA unavailable)");
    }
    return out;
  }

  Result<ElementNode> Info(const std::string& id) override {
    if (Status ok = Ready(); !ok) return zb::Fail(ok.error());
    ElementNode node;
    bool found = false;
    Status ran = work_->Run([&] { found = WithElement(id, [&](AtspiAccessible* a) { node = Snapshot(a); }); });
    if (!ran) return zb::Fail(ran.error());
    if (!found) return zb::Fail(fmt::format("element not found: {}", id));
    node.ID = id;
    return node;
  }

  Result<ClickOutcome> Click(const std::string& id) override {
    if (Status ok = Ready(); !ok) return zb::Fail(ok.error());
    ClickOutcome out;
    bool found = false;
    Status ran = work_->Run([&] {
      found = WithElement(id, [&](AtspiAccessible* a) {
        bool invoked = false;
        if (AtspiAction* action = atspi_accessible_get_action_iface(a)) {
          GError* err = nullptr;
          const gint n = atspi_action_get_n_actions(action, &err);
          DropError(err);
          for (gint i = 0; i < n && !invoked; ++i) {
            if (TakeString(atspi_action_get_action_name(action, i, &err)) == "click") {
              invoked = atspi_action_do_action(action, i, &err) != 0 && err == nullptr;
            }
            DropError(err);
          }
          g_object_unref(action);
        }
        if (!invoked) {
          out.Fallback = true;
          out.Node = Snapshot(a);
          out.Node->ID = id;
        }
      });
    });
    if (!ran) return zb::Fail(ran.error());
    if (!found) return zb::Fail(fmt::format("element not found: {}", id));
    return out;
  }

  Status Focus(const std::string& id) override {
    if (Status ok = Ready(); !ok) return ok;
    std::optional<std::string> failed;
    bool found = false;
    Status ran = work_->Run([&] {
      found = WithElement(id, [&](AtspiAccessible* a) {
        AtspiComponent* c = atspi_accessible_get_component_iface(a);
        if (c == nullptr) {
          failed = "element has no component to focus";
          return;
        }
        GError* err = nullptr;
        if (atspi_component_grab_focus(c, &err) == 0 || err != nullptr) failed = "grab_focus failed: " + ErrorText(err);
        DropError(err);
        g_object_unref(c);
      });
    });
    if (!ran) return ran;
    if (!found) return zb::Fail(fmt::format("element not found: {}", id));
    if (failed) return zb::Fail(*failed);
    return {};
  }

  Status SetValue(const std::string& id, const std::string& value) override {
    if (Status ok = Ready(); !ok) return ok;
    std::optional<std::string> failed;
    bool found = false;
    Status ran = work_->Run([&] {
      found = WithElement(id, [&](AtspiAccessible* a) {
        GError* err = nullptr;
        if (AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(a)) {
          if (atspi_editable_text_set_text_contents(editable, value.c_str(), &err) == 0 || err != nullptr) {
            failed = "set_text_contents failed: " + ErrorText(err);
          }
          DropError(err);
          g_object_unref(editable);
        } else if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
          char* end = nullptr;
          const double number = std::strtod(value.c_str(), &end);
          if (value.empty() || end == nullptr || *end != '\0') {
            failed = fmt::format("not a number: {}", value);
          } else if (atspi_value_set_current_value(v, number, &err) == 0 || err != nullptr) {
            failed = "set_current_value failed: " + ErrorText(err);
          }
          DropError(err);
          g_object_unref(v);
        } else {
          failed = "element does not support editable text or value";
        }
      });
    });
    if (!ran) return ran;
    if (!found) return zb::Fail(fmt::format("element not found: {}", id));
    if (failed) return zb::Fail(*failed);
    return {};
  }

 private:
  // The work thread and the bus, set up once; its outcome is final.
  Status Ready() {
    if (!InHelperMode()) return zb::Fail("AT-SPI calls are only allowed in the accessibility helper process");
    std::call_once(init_once_, [this] {
      work_ = std::make_unique<WorkThread>();
      Status ran = work_->Run([this] {
        const int rc = atspi_init();
        if (rc != 0 && rc != 1) init_error_ = zb::Errorf("atspi_init failed: {}", rc);
      });
      if (!ran) init_error_ = ran.error();
    });
    if (init_error_) return zb::Fail(*init_error_);
    return {};
  }

  Result<DetailedWindowInfo> WindowOf(std::int64_t window_id) {
    std::call_once(x_once_, [this] {
      if (auto b = x11::Backend::Open()) x_ = std::move(*b);
    });
    if (x_ == nullptr) return zb::Fail("no X display");
    return x_->WindowInfo(window_id);
  }

  // REQUIRES: on the work thread. The windows to walk, each with a
  // reference of its own: the one window that shows `window` (the frame of
  // its process with its title, or its process's only showing frame), or
  // every showing top-level window of every application.
  std::vector<AtspiAccessible*> Roots(std::int64_t window_id, const std::optional<capture::WindowInfo>& window) {
    std::vector<AtspiAccessible*> out;
    if (window_id != 0 && !window) return out;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return out;
    GError* err = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &err);
    DropError(err);
    for (gint i = 0; i < apps; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
      DropError(err);
      if (app == nullptr) continue;
      const guint pid = atspi_accessible_get_process_id(app, &err);
      DropError(err);
      if (window && static_cast<std::int64_t>(pid) != window->PID) {
        g_object_unref(app);
        continue;
      }
      std::vector<AtspiAccessible*> showing;
      AtspiAccessible* titled = nullptr;
      const gint frames = atspi_accessible_get_child_count(app, &err);
      DropError(err);
      for (gint j = 0; j < frames; ++j) {
        AtspiAccessible* frame = atspi_accessible_get_child_at_index(app, j, &err);
        DropError(err);
        if (frame == nullptr) continue;
        AtspiStateSet* states = atspi_accessible_get_state_set(frame);
        const bool shows = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_SHOWING) != 0;
        if (states != nullptr) g_object_unref(states);
        if (!shows) {
          g_object_unref(frame);
          continue;
        }
        if (window && titled == nullptr && TakeString(atspi_accessible_get_name(frame, &err)) == window->Title) {
          titled = frame;
          g_object_ref(frame);
        }
        DropError(err);
        showing.push_back(frame);
      }
      if (window) {
        if (titled == nullptr && showing.size() == 1) titled = static_cast<AtspiAccessible*>(g_object_ref(showing[0]));
        if (titled != nullptr) out.push_back(titled);
        for (AtspiAccessible* f : showing) g_object_unref(f);
      } else {
        out.insert(out.end(), showing.begin(), showing.end());
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
    return out;
  }

  // REQUIRES: on the work thread. Depth first, the element before its
  // children; each match is cached and listed.
  void Walk(AtspiAccessible* a, std::int64_t depth, std::int64_t max_depth, const Filter& filter,
            std::int64_t& remaining, std::uintptr_t window, std::vector<ElementNode>& out) {
    if (remaining < 1 || depth > max_depth) return;
    ElementNode node = Snapshot(a);
    node.HWND = window;
    if (!filter || filter(node)) {
      node.ID = Cache(a);
      out.push_back(std::move(node));
      --remaining;
    }
    if (remaining < 1 || depth >= max_depth) return;
    GError* err = nullptr;
    const gint children = atspi_accessible_get_child_count(a, &err);
    DropError(err);
    for (gint i = 0; i < children && remaining >= 1; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &err);
      DropError(err);
      if (child == nullptr) continue;
      Walk(child, depth + 1, max_depth, filter, remaining, window, out);
      g_object_unref(child);
    }
  }

  // A new id for `a`, which the cache keeps a reference to; the oldest
  // entry goes when the cache is full.
  std::string Cache(AtspiAccessible* a) {
    const std::string id = fmt::format("e{}", ++counter_);
    std::lock_guard lock(cache_mu_);
    if (order_.size() >= kCacheCapacity) {
      auto it = cache_.find(order_.front());
      if (it != cache_.end()) {
        g_object_unref(it->second);
        cache_.erase(it);
      }
      order_.pop_front();
    }
    cache_[id] = static_cast<AtspiAccessible*>(g_object_ref(a));
    order_.push_back(id);
    return id;
  }

  // REQUIRES: on the work thread (which alone changes the cache's
  // references). Runs `fn` on the cached element; false when the id is
  // not cached (evicted or never issued).
  bool WithElement(const std::string& id, const std::function<void(AtspiAccessible*)>& fn) {
    AtspiAccessible* a = nullptr;
    {
      std::lock_guard lock(cache_mu_);
      auto it = cache_.find(id);
      if (it == cache_.end()) return false;
      a = static_cast<AtspiAccessible*>(g_object_ref(it->second));
    }
    fn(a);
    g_object_unref(a);
    return true;
  }

  std::once_flag init_once_;
  std::unique_ptr<WorkThread> work_;     // set once, by init_once_
  std::optional<zb::Error> init_error_;  // set once, by init_once_
  std::once_flag x_once_;
  std::unique_ptr<x11::Backend> x_;  // set once, by x_once_; thread-safe itself

  std::mutex cache_mu_;
  std::map<std::string, AtspiAccessible*> cache_;  // guarded by cache_mu_; each holds a reference
  std::deque<std::string> order_;                  // guarded by cache_mu_; oldest first
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace

std::string ControlTypeName(int role) { return RoleName(static_cast<AtspiRole>(role)); }

std::unique_ptr<ElementEngine> NewEngine() { return std::make_unique<Engine>(); }

int RunHelperProcess() {
  SetHelperMode();
  std::unique_ptr<ElementEngine> engine = NewEngine();
  return RunHelper(*engine);
}

}  // namespace quillnest::computeruse::internal::capture::a11y::atspi
