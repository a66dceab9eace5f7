// Linking a cloud account through the user's own browser: a small HTTP
// server on the loopback interface receives the login page's answer and
// hands the account's tokens to the main window as "cloud-login:token".
//
// The server listens only while a login is under way (at most the idle
// lifetime after the last OpenSystemLogin) and accepts a callback only on
// its own path "/callback/<nonce>", whose nonce is random per server: a page
// that merely finds the port cannot deliver a forged login. The tokens are
// secrets of the cloud service; they go into the event and nowhere else (no
// log line, no error text carries them).
//
// Thread-safe: mu_ guards the server, its address, start time and timer. A
// server is shut down on a job of its own, never inside mu_ or on the
// server's own I/O task; Stop waits for those jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace wendrel::gateway {
class HttpServer;
struct HttpRequest;
}  // namespace wendrel::gateway

namespace quillnest::desktop::login {

namespace wc = wendrel::concurrency;

inline constexpr std::string_view kLoginEventName = "cloud-login:token";
inline constexpr std::string_view kCallbackPathPrefix = "/callback/";
inline constexpr std::string_view kDesktopCallbackParam = "desktop_callback";
inline constexpr std::string_view kLoginPath = "/login";
inline constexpr wc::Duration kDefaultCallbackTimeout = std::chrono::minutes(5);
inline constexpr wc::Duration kCallbackHeaderTimeout = std::chrono::seconds(5);

// Fixed texts.
inline constexpr std::string_view kErrAppNotStarted = "desktop: app not started";
inline constexpr std::string_view kFmtStartCallbackServer = "desktop: start login callback server: {}";
inline constexpr std::string_view kFmtListenLoopback = "listen loopback: {}";

// The data of "cloud-login:token".
struct LoginTokenFields {
  std::string AccountID;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  std::string DisplayName;
  std::string AvatarURL;

  friend bool operator==(const LoginTokenFields&, const LoginTokenFields&) = default;
};

// Values of a query or URL-encoded form, by key, in the order given.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Reads the token fields from a callback's form, each from the first
// non-empty value among its accepted keys; the bool says whether the
// account id and both tokens are there.
std::pair<LoginTokenFields, bool> ParseLoginCallback(const FormValues& form);
// The event's JSON: display name and avatar left out when empty.
std::string LoginEventJSON(const LoginTokenFields& fields);
// `login_url` (empty: `web_url` + "/login") with "desktop_callback" set to
// the escaped `callback_url`.
std::string FinalizeLoginURL(std::string_view login_url, std::string_view web_url, std::string_view callback_url);

// Hands the event to the main window only: embedded windows may show
// other sites, which must never see the tokens.
using MainWindowEmitter = std::function<void(std::string_view name, std::string data_json)>;
// Opens a page in the user's default browser.
using BrowserOpener = std::function<zarvo::base::Status(const std::string& url)>;

struct LoginCallbackOptions {
  // The cloud web site's base address, for an empty login URL.
  std::string web_url;
  BrowserOpener open_browser;
  // How long the server waits for a callback; zero or less: five minutes.
  wc::Duration timeout = wc::Duration::zero();
  // Null: the real clock.
  wc::Clock* clock = nullptr;
};

class LoginCallback : public std::enable_shared_from_this<LoginCallback> {
 public:
  static std::shared_ptr<LoginCallback> New(LoginCallbackOptions options);
  ~LoginCallback();

  // Binds the main window's event channel; before this, OpenSystemLogin
  // fails "desktop: app not started".
  void Bind(MainWindowEmitter emit);
  // Starts the callback server (or extends its life by the whole timeout)
  // and opens the login page with the callback address in the browser.
  zarvo::base::Status OpenSystemLogin(std::string_view login_url);
  // The running server's callback address; empty when none runs.
  std::string CallbackURL() const;
  // Stops the server and waits for every shutdown job; the stop hook.
  void Stop();

 private:
  explicit LoginCallback(LoginCallbackOptions options);
  zarvo::base::Status EnsureServerLocked();
  void RestartTimerLocked();
  // REQUIRES: mu_ held. Forgets the server; its shutdown runs on a job.
  void StopServerLocked();
  void Handle(const wendrel::gateway::HttpRequest& req, std::function<void(int, std::string)> answer);

  const LoginCallbackOptions options_;
  wc::Clock& clock_;

  mutable std::mutex mu_;
  MainWindowEmitter emit_;                                // guarded by mu_
  std::shared_ptr<wendrel::gateway::HttpServer> server_;  // guarded by mu_
  std::string callback_url_;                              // guarded by mu_
  std::string callback_path_;                             // guarded by mu_
  zarvo::base::Time started_at_{};                        // guarded by mu_
  wc::Timer timer_;                                       // guarded by mu_
  std::uint64_t epoch_ = 0;                               // guarded by mu_; one per server

  // The shutdown jobs still running; shared with them, so that the last
  // one may end after this object.
  struct Jobs {
    std::mutex mu;  // guards running
    std::condition_variable done;
    int running = 0;
  };
  const std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
};

}  // namespace quillnest::desktop::login
