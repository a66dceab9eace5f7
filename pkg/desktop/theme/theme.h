// The theme the main window opens in, decided before it is created so the
// window's background and the page's first paint already match the user's
// choice: from the workspace's boot theme cache when it can be read, else
// from the workspace's account preferences, else light.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"

namespace wendrel::app {
class App;
}

namespace quillnest::desktop::theme {

namespace wc = wendrel::concurrency;

inline constexpr std::string_view kModeDark = "dark";
inline constexpr std::string_view kModeLight = "light";
// The preference the workspace keeps the theme under.
inline constexpr std::string_view kThemePreferenceKey = "theme.ai-shell.v1";
inline constexpr std::string_view kWorkspaceService = "workspace";
inline constexpr std::string_view kCallPreferencesGet = "workspace.preferences_get";
inline constexpr std::string_view kThemeCallerSubject = "quillnest-desktop-theme";
// How long start-up waits for the actors before it gives up on the theme.
inline constexpr wc::Duration kActorsReadyWait = std::chrono::seconds(5);
// The route of the start-up script.
inline constexpr std::string_view kThemeScriptRoute = "/__theme.js";
// The page's global that holds the theme record.
inline constexpr std::string_view kThemeGlobal = "__QUILLNEST_THEME__";

// Fixed texts.
inline constexpr std::string_view kLogActorsNotReady =
    "initial theme: actor tree not ready in time, falling back to light";
inline constexpr std::string_view kLogNoWorkspace = "initial theme: workspace service not found, falling back to light";
inline constexpr std::string_view kLogPreferencesFailed =
    "initial theme: preferences_get failed, falling back to light";
inline constexpr std::string_view kLogDecodeFailed = "initial theme: decode snapshot failed, falling back to light";

// The mode ("dark" or "light") and the theme record for the page: "mode",
// "fontSize" when the preference had one, "hue" rounded when it was one
// between 0 and 360.
struct Theme {
  std::string mode;
  std::string json;

  friend bool operator==(const Theme&, const Theme&) = default;
};

// Light, {"mode":"light"}.
Theme FallbackTheme();
// The theme a preference's JSON text gives; the fallback for any text
// that is not a valid preference.
Theme ParseThemePreference(std::string_view text);
// The whole content of the boot theme cache, or nullopt when it cannot be
// read.
std::optional<std::string> ReadBootThemeCache(const std::string& path);

struct InitialThemeOptions {
  // The boot theme cache file; empty: none.
  std::string cache_path;
  // The running back end; null: the preferences cannot be asked.
  std::shared_ptr<wendrel::app::App> app;
  // Where the warnings go, with the failure's text (empty when there is
  // none); empty: nowhere.
  std::function<void(std::string_view message, std::string_view error)> warn;
  wc::Duration actors_wait = kActorsReadyWait;
};

// The theme to open in; never fails. With a readable cache the workspace
// is not asked, even when the cache is broken.
Theme InitialTheme(const wc::ContextPtr& ctx, const InitialThemeOptions& options);

// The window's opaque background: 30 for dark, 247 for light, each of red,
// green and blue.
std::uint8_t BackgroundLevel(std::string_view mode);

// The start-up script: sets the page's theme global to the record and the
// document's "data-theme" attribute to the mode.
std::string ThemeScript(const Theme& theme);

}  // namespace quillnest::desktop::theme
