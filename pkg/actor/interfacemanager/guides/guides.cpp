/*
 * Decides whether a control request may go through and picks ids for new tutorials, keeping no
 * state between calls. ValidateControl branches on the action and returns the first check that
 * fails; its guide and tutorial branches hand their steps to ValidateGuideSteps, which holds each
 * target against GuideAnchorCatalog. What is stored is known only through the Library or the taken
 * callback, so an answer is as current as the caller's view of its tutorials. A create request
 * without an id passes the checks, and GenerateTutorialID then supplies one that keeps to the same
 * slug form and reserved names.
 */
#include "pkg/actor/interfacemanager/guides/guides.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::interfacemanager::guides {

namespace zb = zarvo::base;
using zb::Status;

namespace {

// These value sets are matched exactly, case included: "files" is a mode and "Files" is not.
// Refusals of a mode or category do not list the valid values.
constexpr std::string_view kViewModes[] = {"conversation", "topology", "files",       "problems",
                                           "notes",        "ssh",      "multiconsole"};
constexpr std::string_view kSettingsCategories[] = {"general",  "account", "voice",    "model", "agent",
                                                    "skills",   "prompts", "frp",      "mcp",   "plugins",
                                                    "commands", "index",   "developer"};
constexpr std::string_view kInteractions[] = {"click", "focus", "input", "scroll_into_view", "guide_progress"};
constexpr std::string_view kPlacements[] = {"top", "bottom", "left", "right", "auto"};
// Kept out on both ways to an id: a request that names one is refused, and a generated id that
// hits one gets a number.
constexpr std::string_view kReservedTutorialIDs[] = {"basics", "workflow", "tools", "settings"};
// Elements only the user operates: an agent that could press them would
// send messages or change its own permissions in the user's name.
constexpr std::string_view kUserOnlyGuideIDs[] = {"composer.send", "composer.permission-mode"};

constexpr std::string_view kPrefix = "interfacemanager.control: ";

// The array's length is deduced, so a set can grow without a count to keep in step.
template <std::size_t N>
bool In(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

zb::Error Refuse(std::string text) { return zb::Error(std::string(kPrefix) + text); }

// Passes on any non-empty value. A caller that has already found a list empty passes "" as the
// value to get the same wording, as is done for Steps.
Status Requires(std::string_view action, std::string_view field, std::string_view value) {
  if (!value.empty()) return {};
  return zb::Fail(Refuse(fmt::format("action {} requires {}", zb::Quote(action), field)));
}

// The caller does the lookup and passes its result as ok; this only words the refusal.
Status OneOf(std::string_view what, std::string_view value, bool ok) {
  if (ok) return {};
  return zb::Fail(Refuse(fmt::format("invalid {} {}", what, zb::Quote(value))));
}

// Lower-case letters and digits in runs joined by single hyphens.
bool IsSlug(std::string_view id) {
  // The empty test must come first, since front and back need a character. Refusing a leading
  // hyphen here also means that id[i - 1] below is never read at i = 0.
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (c == '-') {
      // Refuses a double hyphen, so "tour-2" is a slug and "tour--2" is not.
      if (id[i - 1] == '-') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The same list serves agents as the answer to anchor_catalog and ValidateGuideSteps as the
// whitelist, so an entry added here is both shown and accepted at once.
std::vector<domain::GuideAnchor> GuideAnchorCatalog() {
  constexpr std::string_view kAlways = "always";
  constexpr std::string_view kSidebar = "only when the sidebar is expanded";
  constexpr std::string_view kSettings = "only when the settings panel is open";
  auto a = [](std::string_view id, std::string_view area, std::string_view summary, std::string_view visible,
              std::string gates = {}) {
    // Most entries are gated by a click on themselves, so "topbar.settings" gets
    // "click:topbar.settings". An entry passes its own gates where something else counts too, such
    // as submitting.
    if (gates.empty()) gates = "click:" + std::string(id);
    return domain::GuideAnchor{std::string(id), std::string(area), std::string(summary), std::string(visible),
                               std::move(gates)};
  };
  return {
      a("topbar.settings", "topbar", "Topbar settings gear; opens the settings panel.", kAlways),
      a("topbar.omnibox-trigger", "topbar", "Topbar omnibox command trigger; opens the command palette.", kAlways),
      a("topbar.sidebar-toggle", "topbar", "Topbar button toggling the left sidebar visibility.", kAlways),
      a("sidebar.new-chat", "sidebar", "Sidebar button starting a new chat in the active project.",
        "only when the sidebar is expanded and a project is open"),
      a("sidebar.new-agent", "sidebar", "Sidebar button creating a new agent.", kSidebar),
      a("sidebar.agent-list", "sidebar", "Sidebar list of existing agents; click an entry to focus it.", kSidebar),
      a("composer.input", "composer", "Composer text input where the user types a message.", kAlways,
        "text:<message substring>,submit"),
      a("composer.send", "composer", "Composer send button; submits the current message.", kAlways,
        "click:composer.send,submit"),
      a("composer.permission-mode", "composer", "Composer permission-mode selector cycling permission policies.",
        kAlways),
      a("settings.sidebar", "settings", "Settings panel left sidebar listing the setting categories.", kSettings),
      a("settings.category.general", "settings", "Settings category: general preferences.", kSettings),
      a("settings.category.model-providers", "settings", "Settings category: model providers.", kSettings),
      a("settings.category.prompts", "settings", "Settings category: prompts.", kSettings),
      a("settings.category.skills", "settings", "Settings category: skills.", kSettings),
      a("settings.category.developer", "settings", "Settings category: developer options.", kSettings),
      a("right-panel.tabs", "right-panel", "Right panel tab strip switching between right-panel views.", kAlways),
      a("mode.cluster", "mode", "Mode switch cluster in the topbar.", kAlways),
      a("mode.workflow", "mode", "Workflow mode entry inside the mode dropdown.",
        "only while the mode dropdown is expanded"),
      a("workflow.canvas", "canvas", "Workflow graph canvas container.", "only in the workflow view"),
      a("quick-action.create-project", "quick-action",
        "Quick-action card on the empty project page creating a new project.", "only when no project is open"),
      a("launcher.mode-switch", "launcher",
        "Launcher 构建/应用 mode switcher; parked in the desktop topbar and the mobile sidebar/launcher header.",
        kAlways),
      a("launcher.app-grid", "launcher", "Launcher app tile grid; clicking any tile launches the app.",
        "only when the launcher is in app mode (应用)"),
  };
}

// Each part between commas must be valid by itself, with blanks around it ignored:
// "click:composer.send, submit" passes, while "submit," fails on its empty last part. A substring
// after "text:" cannot hold a comma, because the split comes first. The id after "click:" is not
// looked up in the catalogue.
bool ValidExpectedInteraction(std::string_view text) {
  for (std::string_view part : zb::Split(text, ',')) {
    part = zb::TrimSpace(part);
    if (part == "submit") continue;
    bool ok = false;
    for (std::string_view prefix : {std::string_view("click:"), std::string_view("text:")}) {
      // The rest is trimmed before the test, so a prefix followed only by blanks counts as having
      // nothing after it.
      if (part.starts_with(prefix) && !zb::TrimSpace(part.substr(prefix.size())).empty()) ok = true;
    }
    if (!ok) return false;
  }
  return true;
}

// An empty list passes, so callers that need steps test for that first. The action only goes into
// the error text.
Status ValidateGuideSteps(std::string_view action, const std::vector<domain::GuideStep>& steps) {
  // The ids are gathered once, before the loop, because each call of the catalogue builds the
  // whole list anew.
  std::set<std::string, std::less<>> anchors;
  for (const domain::GuideAnchor& a : GuideAnchorCatalog()) anchors.insert(a.GuideID);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const domain::GuideStep& s = steps[i];
    if (!anchors.contains(s.TargetGuideID)) {
      return zb::Fail(Refuse(fmt::format("{} step {}: unknown TargetGuideId {} (call action {} to list valid anchors)",
                                         action, i, zb::Quote(s.TargetGuideID), zb::Quote("anchor_catalog"))));
    }
    // Placement and ExpectedInteraction are optional: empty skips the check, and only a value that
    // is set can be wrong.
    if (!s.Placement.empty() && !In(kPlacements, s.Placement)) {
      return zb::Fail(Refuse(fmt::format("{} step {}: invalid Placement {} (one of top, bottom, left, right, auto)",
                                         action, i, zb::Quote(s.Placement))));
    }
    if (!s.ExpectedInteraction.empty() && !ValidExpectedInteraction(s.ExpectedInteraction)) {
      return zb::Fail(Refuse(
          fmt::format("{} step {}: invalid ExpectedInteraction {} (use click:<guide-id> | text:<substring> | submit, "
                      "comma-separated unions allowed)",
                      action, i, zb::Quote(s.ExpectedInteraction))));
    }
  }
  return {};
}

// The checks run in a fixed order and stop at the first failure, so a request with several faults
// reports one. Fields that the action does not use are not looked at.
Status ValidateControl(const domain::InterfaceManagerControlReq& req, const Library& library) {
  const std::string& action = req.Action;
  if (action == "set_view") {
    // Requires comes before OneOf so that a missing mode is reported as required and not as an
    // invalid empty value.
    if (Status st = Requires(action, "Mode", req.Mode); !st) return st;
    return OneOf("Mode", req.Mode, In(kViewModes, req.Mode));
  }
  if (action == "open_settings") {
    if (Status st = Requires(action, "Category", req.Category); !st) return st;
    return OneOf("Category", req.Category, In(kSettingsCategories, req.Category));
  }
  if (action == "switch_project") return Requires(action, "ProjectId", req.ProjectID);
  if (action == "focus_agent") return Requires(action, "AgentId", req.AgentID);
  if (action == "open_app_view" || action == "request_plugin_dom_snapshot") return Requires(action, "AppId", req.AppID);
  if (action == "anchor_catalog" || action == "hide_guide" || action == "tutorial_catalog") return {};
  if (action == "show_guide") {
    // Passing "" makes Requires fail, which gives the usual "requires Steps" text for an empty
    // list.
    if (req.Steps.empty()) return Requires(action, "Steps", "");
    return ValidateGuideSteps(action, req.Steps);
  }
  if (action == "interact") {
    if (Status st = Requires(action, "GuideId", req.GuideID); !st) return st;
    // Stands before the checks on Interaction, so these two elements are refused whatever the
    // interaction is, focus and scrolling included.
    if (In(kUserOnlyGuideIDs, req.GuideID)) {
      return zb::Fail(Refuse(fmt::format("interact on {} is reserved to the user", zb::Quote(req.GuideID))));
    }
    if (Status st = Requires(action, "Interaction", req.Interaction); !st) return st;
    if (Status st = OneOf("Interaction", req.Interaction, In(kInteractions, req.Interaction)); !st) return st;
    // Only input needs Text; for the other interactions it may be empty or set.
    if (req.Interaction == "input" && req.Text.empty()) {
      return zb::Fail(Refuse(
          fmt::format("action {} with Interaction {} requires Text", zb::Quote(action), zb::Quote(req.Interaction))));
    }
    return {};
  }
  if (action == "create_tutorial") {
    if (Status st = Requires(action, "Title", req.Title); !st) return st;
    if (req.Steps.empty()) return Requires(action, "Steps", "");
    // Applies to stored tutorials alone: 12 steps pass and 13 are refused, while show_guide takes
    // a list of any length.
    if (req.Steps.size() > kMaxTutorialSteps) {
      return zb::Fail(Refuse(fmt::format("action {} allows at most {} steps, got {}", zb::Quote(action),
                                         kMaxTutorialSteps, req.Steps.size())));
    }
    if (Status st = ValidateGuideSteps(action, req.Steps); !st) return st;
    // An absent id is fine here, since one is generated when the tutorial is stored. A given id
    // must be a slug and must not be reserved.
    if (!req.TutorialID.empty()) {
      if (!IsSlug(req.TutorialID)) {
        return zb::Fail(
            Refuse(fmt::format("action {}: invalid TutorialId {} (lowercase slug: letters, digits, single hyphens)",
                               zb::Quote(action), zb::Quote(req.TutorialID))));
      }
      if (In(kReservedTutorialIDs, req.TutorialID)) {
        return zb::Fail(Refuse(fmt::format("action {}: TutorialId {} is reserved for the builtin category",
                                           zb::Quote(action), zb::Quote(req.TutorialID))));
      }
    }
    // Replacing a stored tutorial does not grow the library, so it is allowed when full. With 32
    // stored, an id already among them passes and a new one is refused; a request without an id
    // always counts as new.
    const bool replaces = !req.TutorialID.empty() && library.has && library.has(req.TutorialID);
    if (!replaces && library.size >= kMaxTutorials) {
      return zb::Fail(Refuse(fmt::format("action {}: tutorial library is full ({} max); delete a tutorial first",
                                         zb::Quote(action), kMaxTutorials)));
    }
    return {};
  }
  if (action == "delete_tutorial") {
    if (Status st = Requires(action, "TutorialId", req.TutorialID); !st) return st;
    // A Library without a has function is taken as holding nothing, so every deletion is refused.
    if (!library.has || !library.has(req.TutorialID)) {
      return zb::Fail(
          Refuse(fmt::format("action {}: no tutorial with TutorialId {} (call action {} to list existing "
                             "tutorials)",
                             zb::Quote(action), zb::Quote(req.TutorialID), zb::Quote("tutorial_catalog"))));
    }
    return {};
  }
  // Action names are matched exactly, so "Set_view" ends up here.
  return zb::Fail(Refuse(fmt::format("unknown Action {}", zb::Quote(action))));
}

// Works by code point, so a multi-byte character outside the kept set makes one separator and not
// one per byte. For "Hello,   World!" the comma and blanks give a single hyphen, the "!" gives a
// trailing one that is dropped, and the result is "hello-world". The result may be empty.
std::string Slugify(std::string_view text) {
  std::string out;
  auto separator = [&] {
    // Adds nothing at the start or after another hyphen, which keeps runs down to one.
    if (!out.empty() && out.back() != '-') out += '-';
  };
  for (std::size_t at = 0; at < text.size();) {
    const zb::DecodedRune r = zb::DecodeRune(text.substr(at));
    // Moves on by at least one byte, so the loop ends even if a decode reports size zero.
    at += static_cast<std::size_t>(std::max(1, r.size));
    char32_t c = r.rune;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c == U'\u212A') c = U'k';  // the Kelvin sign lower-cases to k
    // The combining dot counts as a separator, so a title "İstanbul" becomes "i-stanbul".
    if (c == U'\u0130') {          // capital I with a dot: i and a combining dot
      out += 'i';
      separator();
      continue;
    }
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      out += static_cast<char>(c);
    } else {
      separator();
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Tries the bare slug first and then counts from 2: "Basics" gives the reserved "basics" and so
// becomes "basics-2". The search has no upper limit and ends at the first free number, so taken
// must not answer true for every id.
std::string GenerateTutorialID(std::string_view title, const std::function<bool(std::string_view)>& taken) {
  std::string base = Slugify(title);
  if (base.empty()) base = "tutorial";
  // An empty taken function means that no id is in use; the reserved names are still avoided.
  auto free = [&](std::string_view id) { return !In(kReservedTutorialIDs, id) && !(taken && taken(id)); };
  if (free(base)) return base;
  for (int n = 2;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (free(id)) return id;
  }
}

}  // namespace quillnest::interfacemanager::guides
