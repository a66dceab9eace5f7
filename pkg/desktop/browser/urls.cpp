// Address, proxy and profile-folder helpers of the browser windows.
#include "pkg/desktop/browser/urls.h"

#include <boost/url/parse.hpp>

#include <filesystem>

#include "pkg/config/config.h"

namespace quillnest::desktop::browser {

namespace {

// Changes ASCII letters alone and ignores the locale, which is enough for URL schemes.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What the address checks read of `url`: whether it parses as a URL
// reference at all, its lower-cased scheme (empty for a relative
// reference), whether it has a host and whether it is "about:blank".
struct Classified {
  bool parsed = false;
  std::string scheme;  // empty for a relative reference
  bool about_blank = false;
  bool has_host = false;
};

Classified Classify(std::string_view url) {
  Classified c;
  // An empty string is a valid relative reference to the parser, so it is sorted out here to count
  // as unparsed.
  if (url.empty()) return c;
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return c;
  c.parsed = true;
  c.scheme = Lower(parsed->scheme());
  c.has_host = parsed->has_authority() && !parsed->encoded_host().empty();
  c.about_blank = c.scheme == "about" && !parsed->has_authority() && parsed->encoded_path() == "blank";
  return c;
}

// The parts must be relative names, because operator/= lets an absolute one replace what came
// before it.
std::string Join(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::filesystem::path p{std::string(base)};
  for (std::string_view part : parts) p /= std::string(part);
  return p.string();
}

}  // namespace

bool IsBrowserInternalURL(std::string_view url) {
  const Classified c = Classify(url);
  // Text that does not parse counts as internal, so a caller leaves it alone.
  if (!c.parsed) return true;
  if (c.scheme == "file" || c.scheme == "http" || c.scheme == "https") return false;
  if (c.scheme == "about") return c.has_host || !c.about_blank;
  return true;
}

// Not the negation of IsBrowserInternalURL: a file address is refused here, though it is not
// internal.
bool IsPageOpenableURL(std::string_view url) {
  const Classified c = Classify(url);
  if (!c.parsed) return false;
  return c.scheme == "http" || c.scheme == "https" || c.about_blank;
}

// "none" wins over a configured proxy. Other modes are not told apart: "system" with a proxy set
// still gives the proxy argument.
std::vector<std::string> AppendProxyArgs(std::vector<std::string> args, const domain::BrowserInstanceConfig& cfg) {
  if (cfg.ProxyMode == "none") {
    args.emplace_back(kArgNoProxy);
  } else if (!cfg.Proxy.empty()) {
    args.push_back(std::string(kArgProxyPrefix) + cfg.Proxy);
  }
  return args;
}

ProxySettings ProxyFromArgs(const std::vector<std::string>& args) {
  ProxySettings out;
  for (const std::string& arg : args) {
    if (arg == kArgNoProxy) {
      // A match replaces the whole setting, so a later "--no-proxy-server" also clears the address
      // of an earlier proxy.
      out = ProxySettings{ProxySettings::Mode::kNone, {}};
    } else if (arg.starts_with(kArgProxyPrefix)) {
      out = ProxySettings{ProxySettings::Mode::kCustom, arg.substr(kArgProxyPrefix.size())};
    }
  }
  return out;
}

std::string SharedBrowserCacheDir(std::string_view configured_data_dir) {
  return Join(config::ResolveDataDir(configured_data_dir), {kProfilesDirName, kGlobalProfileName, kSharedCacheDirName});
}

std::string SharedBrowserCacheDir() { return SharedBrowserCacheDir(config::Get().DataDir); }

std::string BrowserProfileDir(std::string_view configured_data_dir, std::string_view id) {
  return Join(config::ResolveDataDir(configured_data_dir), {kProfilesDirName, id});
}

std::string BrowserProfileDir(std::string_view id) { return BrowserProfileDir(config::Get().DataDir, id); }

}  // namespace quillnest::desktop::browser
