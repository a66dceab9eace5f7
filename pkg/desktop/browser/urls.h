// Small pure helpers that the embedded browser sessions and the browser
// window operator share: which addresses count as web pages, the proxy an
// instance's configuration asks for, and where browser profiles and their
// shared disk cache live under the data folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/browser.h"

namespace quillnest::desktop::browser {

inline constexpr std::string_view kArgNoProxy = "--no-proxy-server";
inline constexpr std::string_view kArgProxyPrefix = "--proxy-server=";
inline constexpr std::string_view kArgDiskCachePrefix = "--disk-cache-dir=";
inline constexpr std::string_view kProfilesDirName = "browser-profiles";
inline constexpr std::string_view kGlobalProfileName = "global";
inline constexpr std::string_view kSharedCacheDirName = "shared-cache";

// True when `url` is not a page the host reports, keeps in history or
// opens: empty or unparsable text, a relative reference, any scheme but
// file, http, https, and "about:" addresses other than "about:blank".
bool IsBrowserInternalURL(std::string_view url);

// Whether a page may ask the host to open `url` for it (a "new-tab" from
// page content): only http, https and "about:blank". A page must not make
// the host open a file:// address, whose contents observation and
// snapshots would then hand on to an agent.
bool IsPageOpenableURL(std::string_view url);

// `args` with at most one proxy argument appended: "--no-proxy-server"
// when ProxyMode is "none", "--proxy-server=<Proxy>" when a proxy is set,
// nothing (the system's settings) otherwise.
std::vector<std::string> AppendProxyArgs(std::vector<std::string> args, const domain::BrowserInstanceConfig& cfg);

// The network proxy a web view's data manager gets from its browser
// arguments: the last proxy argument decides.
struct ProxySettings {
  enum class Mode { kSystem, kNone, kCustom };
  Mode mode = Mode::kSystem;
  std::string uri;  // kCustom only, as configured

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};
ProxySettings ProxyFromArgs(const std::vector<std::string>& args);

// <data>/browser-profiles/global/shared-cache, the data folder resolved
// from `configured_data_dir` as the settings resolve it ("~/" under the
// home folder). The one-argument-less form reads the settings.
std::string SharedBrowserCacheDir(std::string_view configured_data_dir);
std::string SharedBrowserCacheDir();
// <data>/browser-profiles/<id>: the instance's own profile folder.
std::string BrowserProfileDir(std::string_view configured_data_dir, std::string_view id);
std::string BrowserProfileDir(std::string_view id);

}  // namespace quillnest::desktop::browser
