// The loopback callback of the cloud login.
#include "pkg/desktop/login/login.h"

#include <openssl/rand.h>

#include <array>
#include <boost/json.hpp>
#include <charconv>
#include <utility>

#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/http.h"
#include "wendrel/gateway/http_listener.h"

namespace quillnest::desktop::login {

namespace zb = zarvo::base;
namespace gw = wendrel::gateway;
namespace json = boost::json;

namespace {

constexpr std::size_t kCallbackBodyLimit = 64 * 1024;
// How long a stopped server may take to finish the answer it is writing.
constexpr wc::Duration kShutdownGrace = std::chrono::seconds(2);

constexpr std::string_view kPageHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>quillnest</title>"
    "<style>body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#1e1e1e;font-family:system-ui,sans-serif}"
    ".card{background:#2a2a2a;border-radius:12px;padding:32px 40px;text-align:center;color:#e8e8e8}"
    ".bad{color:#ff6b6b}h1{font-size:20px;margin:0 0 12px}p{margin:0;font-size:14px}</style></head><body>";
constexpr std::string_view kPageOK =
    "<div class=\"card\"><h1>✓ 登录成功</h1><p>正在关联 quillnest 账户，可以关闭此窗口。</p></div></body></html>";
constexpr std::string_view kPageBad =
    "<div class=\"card bad\"><h1>登录回调无效</h1><p>缺少必要的 token 字段，请重试。</p></div></body></html>";

std::string First(const FormValues& form, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = form.find(std::string(key));
    if (it == form.end() || it->second.empty()) continue;
    // A key given several times counts with its first value.
    if (!it->second.front().empty()) return it->second.front();
  }
  return {};
}

std::int64_t ParseSeconds(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

FormValues ToForm(const gw::QueryValues& q) { return FormValues(q.begin(), q.end()); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string RandomNonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without the system's randomness there is no safe callback path.
    throw std::runtime_error("login callback: no random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::pair<LoginTokenFields, bool> ParseLoginCallback(const FormValues& form) {
  LoginTokenFields f;
  f.AccountID = First(form, {"account_id", "accountId"});
  f.AccessToken = First(form, {"access_token", "accessToken", "token"});
  f.RefreshToken = First(form, {"refresh_token", "refreshToken"});
  f.ExpiresIn = ParseSeconds(First(form, {"expires_in", "expiresIn"}));
  f.DisplayName = First(form, {"display_name", "displayName", "name"});
  f.AvatarURL = First(form, {"avatar_url", "avatarUrl", "avatar"});
  const bool complete = !f.AccountID.empty() && !f.AccessToken.empty() && !f.RefreshToken.empty();
  return {std::move(f), complete};
}

std::string LoginEventJSON(const LoginTokenFields& f) {
  json::object o;
  o["account_id"] = f.AccountID;
  o["access_token"] = f.AccessToken;
  o["refresh_token"] = f.RefreshToken;
  o["expires_in"] = f.ExpiresIn;
  if (!f.DisplayName.empty()) o["display_name"] = f.DisplayName;
  if (!f.AvatarURL.empty()) o["avatar_url"] = f.AvatarURL;
  return json::serialize(o);
}

std::string FinalizeLoginURL(std::string_view login_url, std::string_view web_url, std::string_view callback_url) {
  std::string url = login_url.empty() ? std::string(web_url) + std::string(kLoginPath) : std::string(login_url);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += kDesktopCallbackParam;
  url += '=';
  url += QueryEscape(callback_url);
  return url;
}

std::shared_ptr<LoginCallback> LoginCallback::New(LoginCallbackOptions options) {
  return std::shared_ptr<LoginCallback>(new LoginCallback(std::move(options)));
}

LoginCallback::LoginCallback(LoginCallbackOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : wc::RealClock()) {}

LoginCallback::~LoginCallback() { Stop(); }

void LoginCallback::Bind(MainWindowEmitter emit) {
  std::lock_guard lk(mu_);
  emit_ = std::move(emit);
}

zb::Status LoginCallback::OpenSystemLogin(std::string_view login_url) {
  std::string url;
  {
    std::lock_guard lk(mu_);
    if (!emit_) return zb::Fail(std::string(kErrAppNotStarted));
    if (zb::Status st = EnsureServerLocked(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), kFmtStartCallbackServer, st.error().Text()));
    }
    url = FinalizeLoginURL(login_url, options_.web_url, callback_url_);
  }
  if (!options_.open_browser) return zb::Fail(std::string(kErrAppNotStarted));
  return options_.open_browser(url);
}

std::string LoginCallback::CallbackURL() const {
  std::lock_guard lk(mu_);
  return callback_url_;
}

zb::Status LoginCallback::EnsureServerLocked() {
  if (server_) {
    RestartTimerLocked();
    return {};
  }
  gw::HttpServerOptions opts;
  opts.header_timeout = kCallbackHeaderTimeout;
  opts.body_timeout = kCallbackHeaderTimeout;
  opts.body_limit = kCallbackBodyLimit;
  opts.io_tasks = 1;
  std::weak_ptr<LoginCallback> weak = weak_from_this();
  const std::uint64_t epoch = ++epoch_;
  auto server = gw::HttpServer::Make(
      [weak, epoch](gw::HttpRequest& req, gw::Responder respond) {
        auto self = weak.lock();
        auto answer = [&respond](int status, std::string body) {
          gw::HttpResponse res;
          res.status = status;
          res.headers.Set("Content-Type", "text/html; charset=utf-8");
          res.headers.Set("Cache-Control", "no-store");
          res.body = std::move(body);
          respond(std::move(res));
        };
        if (!self) return answer(404, "not found");
        {
          std::lock_guard lk(self->mu_);
          // A request that reaches a server already retired finds nothing.
          if (self->epoch_ != epoch || !self->server_) return answer(404, "not found");
        }
        self->Handle(req, answer);
      },
      opts);
  zb::Result<std::string> bound = server->Listen("127.0.0.1:0");
  if (!bound) return zb::Fail(zb::Wrapf(bound.error(), kFmtListenLoopback, bound.error().Text()));
  server_ = server;
  callback_path_ = std::string(kCallbackPathPrefix) + RandomNonce();
  callback_url_ = "http://" + *bound + callback_path_;
  started_at_ = clock_.Now();
  server->Serve();
  RestartTimerLocked();
  return {};
}

void LoginCallback::RestartTimerLocked() {
  timer_.Stop();
  const wc::Duration timeout = options_.timeout > wc::Duration::zero() ? options_.timeout : kDefaultCallbackTimeout;
  std::weak_ptr<LoginCallback> weak = weak_from_this();
  const std::uint64_t epoch = epoch_;
  timer_ = clock_.AfterFunc(timeout, [weak, epoch] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    if (self->epoch_ == epoch) self->StopServerLocked();
  });
}

void LoginCallback::StopServerLocked() {
  timer_.Stop();
  timer_ = {};
  callback_url_.clear();
  callback_path_.clear();
  started_at_ = {};
  ++epoch_;
  if (!server_) return;
  std::shared_ptr<gw::HttpServer> server = std::move(server_);
  server_.reset();
  {
    std::lock_guard jl(jobs_->mu);
    ++jobs_->running;
  }
  // The shutdown waits for the server's I/O tasks, one of which may be
  // answering the callback that asked for it: it runs on a job of its own.
  wc::Go([server, jobs = jobs_] {
    server->Shutdown(kShutdownGrace);
    std::lock_guard jl(jobs->mu);
    --jobs->running;
    jobs->done.notify_all();
  });
}

void LoginCallback::Stop() {
  {
    std::lock_guard lk(mu_);
    StopServerLocked();
  }
  std::unique_lock jl(jobs_->mu);
  jobs_->done.wait(jl, [this] { return jobs_->running == 0; });
}

void LoginCallback::Handle(const gw::HttpRequest& req, std::function<void(int, std::string)> answer) {
  std::string expected_path;
  {
    std::lock_guard lk(mu_);
    expected_path = callback_path_;
  }
  // Only the nonce path delivers a login; the port alone is no secret.
  if (expected_path.empty() || req.path != expected_path) return answer(404, "not found");
  auto [fields, complete] = ParseLoginCallback(ToForm(gw::ParseQuery(req.raw_query)));
  if (!complete && req.method == "POST") {
    std::tie(fields, complete) = ParseLoginCallback(ToForm(gw::ParseQuery(req.body)));
  }
  if (!complete) return answer(400, std::string(kPageHead) + std::string(kPageBad));
  MainWindowEmitter emit;
  {
    std::lock_guard lk(mu_);
    emit = emit_;
  }
  if (emit) emit(kLoginEventName, LoginEventJSON(fields));
  answer(200, std::string(kPageHead) + std::string(kPageOK));
  std::lock_guard lk(mu_);
  if (req.path == callback_path_) StopServerLocked();
}

}  // namespace quillnest::desktop::login
