// A window operator over headless (or headful) Chromium, one browser
// process per instance, spoken to with the DevTools protocol over
// --remote-debugging-pipe. The program installs it when no desktop window
// runs.
//
// Guarantees:
//   - each instance id has its own persistent profile, in
//     "<data>/browser-profiles/<id>";
//   - a browser process starts with a clean environment (never the
//     program's secrets) in a process group of its own, and is killed with
//     that group when its instance is closed or the operator goes;
//   - "global" and "tab" instances, whose windows belong to a desktop, get
//     a headless page of their own on first use;
//   - cookie export and import work without an open window: a headless
//     browser is started on the profile for the call.
//
// Concurrency: `mu_` guards the map of live browsers; each browser's own
// calls are serialised by its own lock, so different ids never wait on
// each other.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/actor/browserinstance/api.h"

namespace quillnest::chromium {

// Where Debian installs the browser.
inline constexpr std::string_view kDefaultBinary = "/usr/bin/chromium";

struct Options {
  // Where "browser-profiles/<id>" folders live.
  std::string data_dir;
  // The browser program; "/usr/bin/chromium" when empty.
  std::string binary;
  // Run every browser headless, whatever the display says.
  bool force_headless = false;
};

class Browser;  // one browser process and its page session (chromium.cpp)

class Operator final : public browserinstance::WindowOperator {
 public:
  explicit Operator(Options options);
  ~Operator() override;

  zarvo::base::Status Close(const std::string& id) override;
  zarvo::base::Status Create(const std::string& id, const domain::BrowserInstanceConfig& cfg) override;
  zarvo::base::Status DeleteProfile(const std::string& id) override;
  zarvo::base::Result<browserinstance::CookieMap> ExportCookies(const std::string& id) override;
  zarvo::base::Result<std::int64_t> ImportCookies(const std::string& id,
                                                  const browserinstance::CookieMap& cookies) override;
  zarvo::base::Status Navigate(const std::string& id, const std::string& url) override;
  zarvo::base::Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string& id) override;
  zarvo::base::Result<std::optional<domain::BrowserPageObservation>> Observe(
      const std::string& id, const browserinstance::ObserveOptions& options) override;
  zarvo::base::Status RegisterExternal(const std::string& id,
                                       std::shared_ptr<browserinstance::ExternalWindow> window) override;
  zarvo::base::Status UpdateConfig(const std::string& id, const domain::BrowserInstanceConfig& cfg) override;
  zarvo::base::Result<std::optional<domain::BrowserUseResp>> Use(const std::string& id,
                                                                 const domain::BrowserUseReq& req) override;

  // The profile folder of `id`; empty for an id that is not a plain name.
  std::string ProfileDir(const std::string& id) const;

 private:
  // The live browser of `id`; with `start`, a headless one is started for
  // an id that has none and may have one (shared and tab pages).
  zarvo::base::Result<std::shared_ptr<Browser>> Live(const std::string& id, bool start);
  zarvo::base::Result<std::shared_ptr<Browser>> Launch(const std::string& id, const domain::BrowserInstanceConfig& cfg);

  const Options options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Browser>> browsers_;      // guarded by mu_
  std::map<std::string, domain::BrowserInstanceConfig> configs_;  // guarded by mu_
};

// The command line of a browser for `cfg`: profile, headless mode and the
// proxy its effective proxy mode asks for.
std::vector<std::string> BrowserArgs(const std::string& binary, const std::string& profile_dir,
                                     const domain::BrowserInstanceConfig& cfg, bool headless);

}  // namespace quillnest::chromium
