// The Telegram provider over libcurl and Boost.JSON: the only source of the
// bridge that includes their headers.
#include "pkg/actor/im/telegram/telegram.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/im/telegram/rate_limiter.h"
#include "wendrel/concurrency/blocking.h"

namespace quillnest::im::telegram {
namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace json = boost::json;

namespace {

constexpr std::size_t kCutBytes = 200;
// The next poll asks for the update after the last one seen; the largest
// id has no successor to ask for.
constexpr std::int64_t kLastUpdateID = INT64_MAX;
constexpr std::string_view kLogUnconfirmable = "telegram: update without a successor id dropped";
// How long a queue push waits before looking at the context again.
constexpr auto kQueueSlice = std::chrono::milliseconds(100);

// Every transfer passes here first. `call_once` makes concurrent first callers wait until
// libcurl's process-wide setup has finished, so no handle is created before it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Counts bytes, not characters: a 300-byte text comes back as its first 200 bytes and three dots,
// while one of exactly 200 is left whole.
std::string Cut(std::string_view text) {
  if (text.size() <= kCutBytes) return std::string(text);
  return std::string(text.substr(0, kCutBytes)) + "...";
}

// `text` with every occurrence of `secret` taken out.
std::string Redact(std::string text, std::string_view secret) {
  // An empty secret is found at every position and erasing it removes nothing, so the loop below
  // would never end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.erase(at, secret.size());
  }
  return text;
}

// libcurl's write callback. The body arrives in pieces without a closing zero, so each is appended
// by length. Returning anything but the full byte count would make libcurl abort the transfer.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A nonzero return makes libcurl abort the transfer. This is how a cancelled context cuts short a
// long poll that is idle on the network; libcurl calls it at intervals, so the stop comes with a
// small delay.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ctx = static_cast<const wc::Context*>(user);
  return ctx->Err().has_value() ? 1 : 0;
}

struct Exchange {
  long status = 0;
  std::string body;
};

// One HTTP exchange under `ctx` and at most `timeout`. Transport failures
// come back without the token.
zb::Result<Exchange> Perform(const wc::ContextPtr& ctx, std::chrono::milliseconds timeout, bool post,
                             const std::string& url, const std::string* body, std::string_view token) {
  GlobalInit();
  // The shorter of the caller's timeout and the time left to the context's deadline wins: with a
  // 60 s timeout and 5 s left, the transfer gets 5000 ms. The cast drops fractions, so less than a
  // millisecond counts as nothing left.
  long left_ms = static_cast<long>(timeout.count());
  if (std::optional<wc::MonoTime> deadline = ctx->Deadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    left_ms = std::min<long>(left_ms, static_cast<long>(left.count()));
  }
  // This must come before the option is set: libcurl reads a timeout of 0 as no limit, so a spent
  // deadline would turn into an endless transfer.
  if (left_ms <= 0) return zb::Fail(wc::kDeadlineExceeded);
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return zb::Fail("create request: curl cannot start a transfer");
  Exchange out;
  // Zeroed so that an empty first byte later shows that libcurl wrote no detail. libcurl keeps the
  // pointer, so the buffer has to live until the handle is cleaned up.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_slist* headers = nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The base address comes from the account, so other schemes that libcurl knows, such as file,
  // are refused here.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, left_ms);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  // libcurl leaves the progress callback off by default; without this line OnProgress would not
  // run and cancelling could not interrupt a transfer.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, ctx.get());
  if (post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    const std::string_view payload = body != nullptr ? std::string_view(*body) : std::string_view();
    // libcurl stores this pointer without copying the bytes, so the caller's `body` has to stay
    // alive and unchanged until the transfer is over. The size is given explicitly, so no closing
    // zero is looked for.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc;
  {
    // The inner braces end the scope as soon as the transfer returns, so it covers the blocking
    // call and none of the cleanup.
    wc::BlockingScope blocking;
    rc = curl_easy_perform(easy);
  }
  // The status is read while the handle still exists, and the header list is freed only now
  // because the transfer was using it.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) {
    // A transfer stopped by OnProgress fails with libcurl's own abort code. Asking the context
    // first reports the cancellation or deadline as the cause instead.
    if (std::optional<zb::Error> err = ctx->Err()) return zb::Fail(zb::Error::Prefix("request failed", *err));
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // libcurl's detail can quote parts of the request address, and the token is part of that
    // address.
    return zb::Fail("request failed: " + Redact(std::move(detail), token));
  }
  return out;
}

// One Bot API request: `api_method` on the account's base address, with
// `request` as the JSON body when given, and the envelope's result decoded
// into `result` when given.
zb::Status Call(const wc::ContextPtr& ctx, std::chrono::milliseconds timeout, bool post, std::string_view api_base,
                std::string_view token, std::string_view api_method, const json::object* request, json::value* result) {
  std::string base(api_base.empty() ? kDefaultApiBase : api_base);
  // One trailing slash is dropped, so bases with and without it give the same address and no
  // double slash before "bot".
  if (base.ends_with('/')) base.pop_back();
  const std::string url = fmt::format("{}/bot{}/{}", base, token, api_method);
  // Owns the serialized request for the whole of Perform, which hands a pointer into it to
  // libcurl.
  std::optional<std::string> body;
  if (request != nullptr) body = json::serialize(*request);
  zb::Result<Exchange> ex = Perform(ctx, timeout, post, url, body ? &*body : nullptr, token);
  if (!ex) return zb::Fail(ex.error());
  // Any other status fails before the JSON is looked at, so a 400 with a well-formed envelope is
  // reported as "HTTP 400: " and its raw body, not as an API error.
  if (ex->status != 200) return zb::Fail(fmt::format("HTTP {}: {}", ex->status, Redact(Cut(ex->body), token)));
  boost::system::error_code ec;
  json::value envelope = json::parse(ex->body, ec);
  if (ec || !envelope.is_object()) {
    return zb::Fail(fmt::format("parse response: {}", ec ? ec.message() : std::string("not a JSON object")));
  }
  const json::object& env = envelope.as_object();
  const json::value* ok = env.if_contains("ok");
  // A missing or null "ok" counts as a refusal below, with code 0 if none is given. Another type,
  // such as a string, means the answer is not an envelope at all and is a parse failure.
  if (ok != nullptr && !ok->is_bool() && !ok->is_null()) return zb::Fail("parse response: \"ok\" is not a boolean");
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    std::int64_t code = 0;
    if (const json::value* c = env.if_contains("error_code"); c != nullptr && c->is_int64()) code = c->as_int64();
    std::string description;
    if (const json::value* d = env.if_contains("description"); d != nullptr && d->is_string()) {
      description = std::string(d->as_string());
    }
    return zb::Fail(fmt::format("API {}: {}", code, Redact(Cut(description), token)));
  }
  // When the envelope has no result or a null one, `*result` keeps what the caller put in it.
  // Callers pass a fresh null value and treat null as nothing returned.
  if (result != nullptr) {
    if (const json::value* r = env.if_contains("result"); r != nullptr && !r->is_null()) *result = *r;
  }
  return {};
}

// Boost.JSON parses an integer as signed when it fits and as unsigned above that, so
// 9223372036854775808 is unsigned and gives nothing here instead of wrapping negative. A number
// with a fraction or exponent is a double and also gives nothing.
std::optional<std::int64_t> Int64(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

// A missing key and a value of another type both read as empty, so a message without text, such as
// a photo, looks to Run like one with empty text and is passed over.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The flags tell a part that is absent from one whose value happens to be 0 or empty.
struct Update {
  std::int64_t update_id = 0;
  bool has_message = false;
  bool has_chat = false;
  bool has_from = false;
  std::int64_t chat_id = 0;
  std::int64_t from_id = 0;
  std::string from_username;
  std::string text;
};

// Strict about the list and its ids, lenient about the messages. One element without a usable id
// fails the whole batch, since Run could not move its offset past it; an update with no message is
// kept, so that its id still gets confirmed.
zb::Result<std::vector<Update>> ParseUpdates(const json::value& result) {
  std::vector<Update> out;
  if (result.is_null()) return out;
  if (!result.is_array()) return zb::Fail("parse result: updates are not a list");
  for (const json::value& item : result.as_array()) {
    if (!item.is_object()) return zb::Fail("parse result: an update is not an object");
    const json::object& u = item.as_object();
    Update up;
    std::optional<std::int64_t> id = Int64(u, "update_id");
    if (!id) return zb::Fail("parse result: an update has no \"update_id\"");
    up.update_id = *id;
    if (const json::value* m = u.if_contains("message"); m != nullptr && m->is_object()) {
      const json::object& msg = m->as_object();
      up.has_message = true;
      up.text = Text(msg, "text");
      if (const json::value* c = msg.if_contains("chat"); c != nullptr && c->is_object()) {
        if (std::optional<std::int64_t> chat = Int64(c->as_object(), "id")) {
          up.has_chat = true;
          up.chat_id = *chat;
        }
      }
      if (const json::value* f = msg.if_contains("from"); f != nullptr && f->is_object()) {
        up.has_from = true;
        up.from_id = Int64(f->as_object(), "id").value_or(0);
        up.from_username = Text(f->as_object(), "username");
      }
    }
    out.push_back(std::move(up));
  }
  return out;
}

// Matching is exact and case-sensitive. An empty list admits nobody, and a message without a
// sender is refused even if the list holds an empty entry.
bool Allowed(const std::vector<std::string>& allow, std::string_view sender) {
  return !sender.empty() && std::find(allow.begin(), allow.end(), sender) != allow.end();
}

}  // namespace

std::chrono::nanoseconds NextRetryBackoff(std::chrono::nanoseconds previous) {
  // From 16 s the doubled 32 s is cut to 30 s, and 30 s stays 30 s. The template argument is
  // spelled out because the two durations have different types.
  return std::min<std::chrono::nanoseconds>(previous * 2, kMaxRetryBackoff);
}

TelegramProvider::TelegramProvider(Options options) : options_(options) {}

wc::Clock& TelegramProvider::Clock() const { return options_.clock != nullptr ? *options_.clock : wc::RealClock(); }

std::string TelegramProvider::BotUsername() const {
  std::lock_guard lk(mu_);
  return bot_username_;
}

// Run copies the observer and the logger once when it starts, so setting either during a run takes
// effect from the next one.
void TelegramProvider::SetPollObserver(provider::PollObserver observer) {
  std::lock_guard lk(mu_);
  poll_observer_ = std::move(observer);
}

void TelegramProvider::SetLogger(std::shared_ptr<wendrel::actor::Logger> log) {
  std::lock_guard lk(mu_);
  log_ = std::move(log);
}

zb::Status TelegramProvider::Probe(const wc::ContextPtr& ctx, const provider::Account& account) {
  if (account.Token.empty()) return zb::Fail("telegram: probe: account token is required");
  json::value result;
  if (zb::Status st = Call(ctx, options_.api_timeout, false, account.ApiBase, account.Token, "getMe", nullptr, &result);
      !st) {
    return zb::Fail(zb::Error::Prefix("telegram: probe", st.error()));
  }
  std::string username = result.is_object() ? Text(result.as_object(), "username") : std::string();
  // Locked only after the exchange, so BotUsername never waits on the network. A failed probe
  // returns earlier and leaves the old name in place; a successful answer without a name clears
  // it.
  std::lock_guard lk(mu_);
  bot_username_ = std::move(username);
  return {};
}

zb::Status TelegramProvider::Send(const wc::ContextPtr& ctx, const provider::Account& account, std::string_view chat_id,
                                  std::string_view text) {
  if (account.Token.empty()) return zb::Fail("telegram: send: account token is required");
  if (chat_id.empty() || text.empty()) return zb::Fail("telegram: send: chat id and text are required");
  json::object request;
  request["chat_id"] = chat_id;
  request["text"] = text;
  if (options_.disable_web_preview) request["disable_web_page_preview"] = true;
  json::value answered;
  if (zb::Status st =
          Call(ctx, options_.api_timeout, true, account.ApiBase, account.Token, "sendMessage", &request, &answered);
      !st) {
    return zb::Fail(zb::Error::Prefix("telegram: send", st.error()));
  }
  return {};
}

// Polls until the context ends, the queue closes or a reject notice fails, so it returns only with
// an error. The offset lives in this call and reaches the service with the next poll: if the run
// ends midway through a batch, none of that batch is confirmed, and a later run can receive
// messages that were already queued.
zb::Status TelegramProvider::Run(const wc::ContextPtr& ctx, const provider::Account& account,
                                 provider::InboundQueue& queue) {
  if (account.Token.empty()) return zb::Fail("telegram: run: account token is required");
  wc::Clock& clock = Clock();
  // The buckets belong to this run, so every chat starts with a full one when Run is called again.
  ChatRateLimiter limiter(options_.chat_rate, options_.chat_burst, [&clock] { return clock.MonotonicNow(); });
  std::int64_t offset = 0;
  std::chrono::nanoseconds wait = options_.retry_backoff;
  provider::PollObserver observe;
  std::shared_ptr<wendrel::actor::Logger> log;
  {
    // Copied under the lock and used without it, so the observer may call back into methods that
    // take `mu_`.
    std::lock_guard lk(mu_);
    observe = poll_observer_;
    log = log_;
  }
  // Whether this run has met an update it cannot confirm (told once).
  bool met_unconfirmable = false;
  for (;;) {
    if (std::optional<zb::Error> err = ctx->Err()) return zb::Fail(*err);
    json::object request;
    // 0 means no update has been seen yet, and the service then starts from its earliest
    // unconfirmed one.
    if (offset != 0) request["offset"] = offset;
    // The service may hold a quiet poll open this long, so `request_timeout` has to be longer (60
    // s against 50 s by default); otherwise quiet polls would end as transport failures.
    if (options_.poll_timeout.count() != 0) request["timeout"] = options_.poll_timeout.count();
    json::value result;
    zb::Status polled =
        Call(ctx, options_.request_timeout, true, account.ApiBase, account.Token, "getUpdates", &request, &result);
    // Transport errors, refusals and unreadable answers join here and take the same retry path.
    zb::Result<std::vector<Update>> updates =
        polled ? ParseUpdates(result) : zb::Result<std::vector<Update>>(zb::Fail(polled.error()));
    // A poll cut short by the end of the run says nothing about the service.
    if (observe && !ctx->Err()) observe(updates ? zb::Status{} : zb::Status(zb::Fail(updates.error())));
    if (!updates) {
      // A failed poll is retried after a growing wait; only the context ends the loop.
      if (std::optional<zb::Error> err = ctx->Err()) return zb::Fail(*err);
      // The wait returns true when the context ends first, which is why its error can be read
      // without a check.
      if (ctx->Done().WaitFor(wait, clock)) return zb::Fail(*ctx->Err());
      wait = NextRetryBackoff(wait);
      continue;
    }
    bool delivered_any = false;
    bool dropped_any = false;
    for (const Update& up : *updates) {
      if (up.update_id == kLastUpdateID) {
        // No offset confirms it: the service hands it back on every poll,
        // so it is dropped, and asking from its id on confirms the rest.
        dropped_any = true;
        // Adding 1 to the largest id would overflow. An offset confirms the ids below it, so this
        // one confirms all the others.
        offset = kLastUpdateID;
        if (!met_unconfirmable && log) log->Warn(kLogUnconfirmable, {"account", account.ID, "update_id", up.update_id});
        met_unconfirmable = true;
        continue;
      }
      delivered_any = true;
      offset = up.update_id;
      // Updates failing this test are not delivered, but the offset still moves past them;
      // otherwise the service would send them again on every poll.
      if (up.has_message && !up.text.empty() && up.has_chat) {
        const std::string chat_id = std::to_string(up.chat_id);
        std::string sender;
        // A user name hides the numeric id: a sender 42 named "bob" is matched as "bob" only, and
        // "42" works only when there is no name.
        if (up.has_from) sender = !up.from_username.empty() ? up.from_username : std::to_string(up.from_id);
        // Checked before the allow-list so that a stranger's flood brings at most one notice per
        // token. Messages over the rate are dropped without an answer and still confirmed.
        if (limiter.Allow(chat_id)) {
          if (Allowed(account.AllowUsers, sender)) {
            provider::InboundMessage msg{
                .AccountID = account.ID, .ChatID = chat_id, .FromUser = sender, .Text = up.text};
            // A full queue holds up polling here rather than losing the message. The short slices
            // let a cancelled context or a closed queue be noticed, and trying again relies on
            // PushFor leaving `msg` intact when it fails.
            while (!queue.PushFor(std::move(msg), kQueueSlice)) {
              if (std::optional<zb::Error> err = ctx->Err()) return zb::Fail(*err);
              if (queue.Closed()) return zb::Fail("telegram: run: message queue closed");
            }
          } else if (zb::Status st = Send(ctx, account, chat_id, kRejectNotice); !st) {
            // A notice cut short by the end of the run ends it as every
            // other step does: with the context's own error.
            if (std::optional<zb::Error> err = ctx->Err()) return zb::Fail(*err);
            // Unlike a failed poll, a notice that cannot be sent is not retried: it ends the run.
            return zb::Fail(zb::Error::Prefix("telegram: run: reject notice", st.error()));
          }
        }
      }
      offset = up.update_id + 1;
    }
    // A poll that brought only what cannot be confirmed would come back at
    // once with the same: the next one waits as after a failed poll.
    if (dropped_any && !delivered_any) {
      if (ctx->Done().WaitFor(wait, clock)) return zb::Fail(*ctx->Err());
      wait = NextRetryBackoff(wait);
      continue;
    }
    // Any readable answer, even an empty list, brings the wait back to its start, so the next
    // failure waits 1 s again by default.
    wait = options_.retry_backoff;
  }
}

void Register(provider::Registry& registry) {
  // The registry gets a factory, and each call of it makes a separate provider with default
  // options and the real clock.
  registry.Register(std::string(kProviderID), [] { return std::make_unique<TelegramProvider>(); });
}

}  // namespace quillnest::im::telegram
