// The start-up theme: the cache, the preference and the script.
#include "pkg/desktop/theme/theme.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "wendrel/app/app.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::desktop::theme {

namespace json = boost::json;

Theme FallbackTheme() { return Theme{std::string(kModeLight), R"({"mode":"light"})"}; }

namespace {

// Boost.JSON stores a parsed number as a signed or unsigned 64-bit integer or as a double,
// depending on how it is written, so 15, 18446744073709551615 and 210.4 each arrive as a different
// kind.
bool IsNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Needs a value that IsNumber accepted: the last line takes whatever is not an integer for a
// double.
double AsDouble(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// The error text is borrowed for the length of the call, so a sink that keeps it must copy it.
void Warn(const InitialThemeOptions& options, std::string_view message, const std::string* error = nullptr) {
  if (options.warn) options.warn(message, error != nullptr ? std::string_view(*error) : std::string_view());
}

}  // namespace

// Builds a new record from the members it checks instead of passing the text on, so unknown
// members such as "accent" never reach the page. ThemeScript pastes the record into a script
// unescaped and depends on this.
Theme ParseThemePreference(std::string_view text) {
  std::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return FallbackTheme();
  const json::object& pref = parsed.get_object();
  const json::value* mode = pref.if_contains("mode");
  if (mode == nullptr || !mode->is_string()) return FallbackTheme();
  const std::string_view mode_text = mode->get_string();
  if (mode_text != kModeDark && mode_text != kModeLight) return FallbackTheme();
  json::object out;
  out["mode"] = mode_text;
  // A null member counts as absent. One of the wrong type rejects the whole preference, a valid
  // mode included.
  if (const json::value* font = pref.if_contains("fontSize"); font != nullptr && !font->is_null()) {
    if (!IsNumber(*font)) return FallbackTheme();
    out["fontSize"] = *font;
  }
  if (const json::value* hue = pref.if_contains("hue"); hue != nullptr && !hue->is_null()) {
    if (!IsNumber(*hue)) return FallbackTheme();
    // std::round takes halves away from zero.
    const double rounded = std::round(AsDouble(*hue));
    // The range is checked after rounding and before the cast: 360.4 becomes 360 and stays, 360.5
    // becomes 361 and is left out, and -0.4 becomes -0.0, which passes and is stored as 0. A huge
    // hue is dropped here while still a double, so the cast cannot overflow.
    if (rounded >= 0 && rounded <= 360) out["hue"] = static_cast<std::int64_t>(rounded);
  }
  return Theme{std::string(mode_text), json::serialize(out)};
}

std::optional<std::string> ReadBootThemeCache(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // An empty file gives an empty string, not nullopt, so it still counts as a cache and leads to
  // the fallback theme.
  return content;
}

Theme InitialTheme(const wc::ContextPtr& ctx, const InitialThemeOptions& options) {
  // Comes first so that a start with a cache does not spend up to actors_wait on the back end.
  if (auto cached = ReadBootThemeCache(options.cache_path)) return ParseThemePreference(*cached);
  if (!options.app) return FallbackTheme();
  if (auto st = options.app->WaitForAllCellsStart(options.actors_wait); !st) {
    Warn(options, kLogActorsNotReady, &st.error().Text());
    return FallbackTheme();
  }
  auto workspace = options.app->LookupService(kWorkspaceService);
  if (!workspace) {
    Warn(options, kLogNoWorkspace);
    return FallbackTheme();
  }
  const std::vector<wendrel::message::Headers> headers{
      {{std::string(wendrel::message::kHeaderCallerRole), "system"},
       {std::string(wendrel::message::kHeaderCallerSubject), std::string(kThemeCallerSubject)}}};
  auto reply = options.app->InvokeAsCaller(nullptr, workspace, kCallPreferencesGet, {}, headers)->Final(ctx);
  if (!reply) {
    Warn(options, kLogPreferencesFailed, &reply.error().Text());
    return FallbackTheme();
  }
  std::string payload;
  // The answer is either JSON text as raw bytes or a typed value to be encoded. If the encoding
  // fails the payload stays empty, which does not parse, so that case ends in the decode warning
  // below.
  if (const zarvo::schema::Bytes* bytes = reply->Get<zarvo::schema::Bytes>()) {
    payload = bytes->str();
  } else if (auto encoded = zarvo::transport::MarshalJSON(*reply)) {
    payload = std::move(*encoded);
  }
  std::error_code ec;
  json::value snapshot = json::parse(payload, ec);
  const json::value* prefs = nullptr;
  if (!ec && snapshot.is_object()) prefs = snapshot.get_object().if_contains("Preferences");
  // A missing "Preferences" is a decode failure and is warned about; a null one is a valid
  // snapshot with nothing stored and falls back quietly.
  if (ec || prefs == nullptr || !(prefs->is_object() || prefs->is_null())) {
    std::string error = ec ? ec.message() : std::string("not an account preferences snapshot");
    Warn(options, kLogDecodeFailed, &error);
    return FallbackTheme();
  }
  if (prefs->is_null()) return FallbackTheme();
  // The theme is stored as a string that itself holds JSON, hence the second parse.
  const json::value* value = prefs->get_object().if_contains(kThemePreferenceKey);
  if (value == nullptr || !value->is_string()) return FallbackTheme();
  return ParseThemePreference(value->get_string());
}

// Any mode other than exactly "dark" gets the light level.
std::uint8_t BackgroundLevel(std::string_view mode) { return mode == kModeDark ? 30 : 247; }

std::string ThemeScript(const Theme& theme) {
  // Both values were built here from checked parts, so they are safe to
  // place in a script as they stand.
  return fmt::format("window.{}={};document.documentElement.setAttribute(\"data-theme\",\"{}\");\n", kThemeGlobal,
                     theme.json, theme.mode);
}

}  // namespace quillnest::desktop::theme
