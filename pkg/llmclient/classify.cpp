// Provider error classification.
#include "pkg/llmclient/classify.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <boost/json/value.hpp>

#include "pkg/llmclient/internal/json_out.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient {

using zarvo::base::Error;
using zarvo::base::ToLowerAscii;
using zarvo::base::TrimSpace;

// Turns provider failures into typed errors and decides what a caller should do about them.
// ParseUpstreamError reads a rejected response into an UpstreamError, whose ToError stores both a
// text and the structure itself. The classifiers look for that structure first and fall back to
// reading the status, type and code out of the text, so the "http <status> [type/code]: message"
// form written by Text() must stay in step with ExtractHTTPStatus and ExtractErrorCodeType.
// ClassifyStreamOpenError picks the action for a failed opening, and ClassifyErrorCode gives a
// short label for the failure. Cancellation is tested before failures are blamed on the provider.
const Error& ErrStreamClosedUnexpectedly = *new Error("llmclient: stream closed unexpectedly");
// Allocated once and never freed, as is the error above, so the references stay valid while other
// static objects are destroyed. They are set up during static initialisation, so initialisers in
// other source files must not rely on them.
const Error& ErrStreamIdleTimeout = *new Error("llmclient: stream idle timeout");

namespace {

// Compared as whole strings against lower-cased input, so an entry with a capital letter would
// never match. The same holds for the types below.
constexpr std::array kQuotaCodes = {
    std::string_view("insufficient_user_quota"), std::string_view("insufficient_quota"),
    std::string_view("quota_exceeded"),          std::string_view("quota_exhausted"),
    std::string_view("usage_limit_exceeded"),    std::string_view("billing_limit_reached")};
constexpr std::array kQuotaTypes = {std::string_view("access_terminated_error"), std::string_view("insufficient_quota"),
                                    std::string_view("quota_exceeded"), std::string_view("usage_limit_reached")};
// Searched for as substrings of the lower-cased message, so ASCII letters here must be lower case.
// The parts are broad: a 429 saying "Quota exceeded for this minute" contains "quota" and counts
// as exhausted quota, not as a plain rate limit.
constexpr std::array kQuotaMessageParts = {std::string_view("usage limit"), std::string_view("quota"),
                                           std::string_view("billing"),     std::string_view("insufficient balance"),
                                           std::string_view("额度"),        std::string_view("配额"),
                                           std::string_view("余额不足"),    std::string_view("使用上限"),
                                           std::string_view("token plan")};
// Accepted in either the code or the type field, unlike the quota lists, which are separate for
// the two.
constexpr std::string_view kDeprecated = "model_deprecated";
constexpr std::array kDeprecatedMessageParts = {std::string_view("model has been deprecated"),
                                                std::string_view("model is deprecated")};
// Short fragments matched anywhere in the message. They are tested only for status 400 and 404,
// which limits what a loose entry such as "content.type" can catch.
constexpr std::array kImageRefusalParts = {std::string_view("does not support image"),
                                           std::string_view("not support image input"),
                                           std::string_view("image input is not supported"),
                                           std::string_view("images are not supported"),
                                           std::string_view("image content is not supported"),
                                           std::string_view("does not support multimodal"),
                                           std::string_view("不支持图片"),
                                           std::string_view("不支持图像"),
                                           std::string_view("content.type"),
                                           std::string_view("非图像模型")};

template <std::size_t N>
bool InList(std::string_view s, const std::array<std::string_view, N>& list) {
  for (auto e : list) {
    if (s == e) return true;
  }
  return false;
}

template <std::size_t N>
bool ContainsAny(std::string_view s, const std::array<std::string_view, N>& parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The two-digit month index of a three-letter English month name, or -1.
int MonthIndex(std::string_view m) {
  static constexpr std::array kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[static_cast<std::size_t>(i)]) return i;
  }
  return -1;
}

// Builds a UTC time from parsed fields; mon counts from 0, and offset is the zone's seconds east
// of UTC, subtracted to get back to UTC. An unknown month arrives as -1 and is refused here, so
// the callers need not check it. Second 60 is let through for leap seconds. The day is checked
// only against 31, and timegm rolls an excess day over: 31 April becomes 1 May.
std::optional<zarvo::base::Time> MakeTime(int year, int mon, int day, int h, int m, int s, int offset) {
  if (mon < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the machine's local zone instead.
  const std::time_t t = timegm(&tm);
  return zarvo::base::Time::Unix(static_cast<std::int64_t>(t) - offset);
}

// Tells a zone name from a numeric zone: "GMT" passes, while "-0700" fails and is left for the
// next form. An empty string is refused.
bool AllAlpha(const char* s) {
  if (*s == 0) return false;
  for (; *s; ++s) {
    if (!std::isalpha(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// The HTTP date forms, tried in the order the header's definition lists them.
std::optional<zarvo::base::Time> ParseHTTPDate(const std::string& v) {
  // The widths in the formats below keep sscanf inside these buffers: %15s writes at most 15
  // characters and a terminator, which fills zone exactly. A wider field needs a larger buffer.
  char wd[16], mon[8], zone[16];
  int day, year, h, m, s, n = 0;
  // RFC 1123 with a zone name: "Mon, 02 Jan 2006 15:04:05 MST". A name is read
  // as UTC, as for any zone the local time database does not know.
  if (std::sscanf(v.c_str(), "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d %15s%n", wd, &day, mon, &year, &h, &m, &s, zone,
                  &n) == 8 &&
      static_cast<std::size_t>(n) == v.size() && AllAlpha(zone)) {
    return MakeTime(year, MonthIndex(mon), day, h, m, s, 0);
  }
  // RFC 1123 with a numeric zone: "Mon, 02 Jan 2006 15:04:05 -0700".
  n = 0;
  // %n stores how many characters were read and is not counted in the result, hence 8 and not 9.
  // Comparing it with the full length refuses trailing text. It is set back to 0 before each new
  // attempt so that a count from an earlier form cannot be mistaken for this one's.
  if (std::sscanf(v.c_str(), "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d %15s%n", wd, &day, mon, &year, &h, &m, &s, zone,
                  &n) == 8 &&
      static_cast<std::size_t>(n) == v.size() && (zone[0] == '+' || zone[0] == '-') && std::strlen(zone) == 5) {
    int hh = 0, mm = 0;
    if (std::sscanf(zone + 1, "%2d%2d", &hh, &mm) == 2) {
      // For "-0700" this gives -(7 * 3600) = -25200. MakeTime subtracts it, so 15:04:05 becomes
      // 22:04:05 UTC.
      const int off = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
      return MakeTime(year, MonthIndex(mon), day, h, m, s, off);
    }
  }
  // RFC 850: "Monday, 02-Jan-06 15:04:05 MST".
  char wdl[16];
  n = 0;
  if (std::sscanf(v.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %15s%n", wdl, &day, mon, &year, &h, &m, &s,
                  zone, &n) == 8 &&
      static_cast<std::size_t>(n) == v.size() && AllAlpha(zone)) {
    // Two-digit years split at 69: 94 becomes 1994, 69 becomes 1969 and 6 becomes 2006.
    year += year >= 69 ? 1900 : 2000;
    return MakeTime(year, MonthIndex(mon), day, h, m, s, 0);
  }
  // ANSI C asctime: "Mon Jan _2 15:04:05 2006".
  n = 0;
  // This form has no zone and is read as UTC. A day padded with a space, as in "Jan  2", works
  // because blanks in the format match any run of blanks and %2d skips them too.
  if (std::sscanf(v.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wd, mon, &day, &h, &m, &s, &year, &n) ==
          7 &&
      static_cast<std::size_t>(n) == v.size()) {
    return MakeTime(year, MonthIndex(mon), day, h, m, s, 0);
  }
  return std::nullopt;
}

// The digits right after the first occurrence of `prefix`, as a status.
int StatusAfter(std::string_view text, std::string_view prefix) {
  const auto at = text.find(prefix);
  // Zero stands for "no status" throughout. Only the first occurrence of the prefix is tried, so
  // "http request: http 500" gives 0: no digit follows the first one.
  if (at == std::string_view::npos) return 0;
  std::size_t i = at + prefix.size();
  std::size_t j = i;
  while (j < text.size() && j - i < 10 && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
  if (j == i) return 0;
  int v = 0;
  auto [p, ec] = std::from_chars(text.data() + i, text.data() + j, v);
  // Only three-digit values count. "http 42" and "http 4290" both give 0, and a run of digits too
  // long for an int fails in from_chars with the same result.
  if (ec != std::errc() || v < 100 || v > 999) return 0;
  return v;
}

const UpstreamError* AsUpstream(const Error* err) { return err ? err->As<UpstreamError>() : nullptr; }
const HTTPError* AsHTTP(const Error* err) { return err ? err->As<HTTPError>() : nullptr; }

// A status settles the question when there is one: an "http 400" error whose body mentions
// "connection reset" is not a provider failure. Only without a status do the network details and
// then the wording decide.
bool IsProviderFailure(const Error& err) {
  if (IsCanceled(err)) return false;
  if (int st = ExtractHTTPStatus(&err); st != 0) return IsProviderFailureStatus(st);
  // A NetError of any kind is enough here, whether or not it was a time-out.
  if (TimeoutReporting(err) != nullptr) return true;
  const std::string lower = ToLowerAscii(err.Text());
  static constexpr std::array kParts = {
      std::string_view("connection refused"),   std::string_view("connection reset"),
      std::string_view("no such host"),         std::string_view("broken pipe"),
      std::string_view("unexpected eof"),       std::string_view("timeout awaiting response headers"),
      std::string_view("tls handshake timeout")};
  return ContainsAny(lower, kParts);
}

// Stricter than the provider failure test: a NetError must be a socket operation or a time-out,
// otherwise the wording has to match. "connection reset" and "broken pipe" are missing from this
// list, since they can also strike after a connection was made.
bool IsConnectStageError(const Error& err) {
  if (IsCanceled(err)) return false;
  if (const NetError* net = TimeoutReporting(err); net != nullptr && (net->socket_op || net->timeout)) return true;
  const std::string lower = ToLowerAscii(err.Text());
  static constexpr std::array kParts = {std::string_view("connection refused"), std::string_view("no such host"),
                                        std::string_view("dial tcp"), std::string_view("tls handshake timeout"),
                                        std::string_view("timeout awaiting response headers")};
  return ContainsAny(lower, kParts);
}

// Failover is on unless the caller turns it off, which the kStop results in this code do.
StreamOpenClassification Make(StreamOpenClass c, std::string_view r, int status, bool failover = true) {
  StreamOpenClassification out;
  out.klass = c;
  out.reason = std::string(r);
  out.status = status;
  out.failover = failover;
  return out;
}

}  // namespace

std::string_view ClassName(StreamOpenClass c) {
  switch (c) {
    case StreamOpenClass::kFailover: return "failover";
    case StreamOpenClass::kShortCooldown: return "short_cooldown";
    case StreamOpenClass::kQuotaCooldown: return "quota_cooldown";
    case StreamOpenClass::kLongDisable: return "long_disable";
    case StreamOpenClass::kModelCooldown: return "model_cooldown";
    case StreamOpenClass::kStop: return "stop";
  }
  // Reached only by a value outside the named enumerators, since the switch has no default.
  return "unknown";
}

// Orders header names without regard to case, so "Retry-After" and "retry-after" are the same key
// in a map that uses it. The casts matter because tolower is undefined for negative char values.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// An unlisted status gives an empty string, which UpstreamError::Text relies on to choose its last
// fallback.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// The message falls back to the status phrase and then to a fixed text, so it is never empty.
// Brackets appear if either type or code is set: a type alone gives "http 429 [rate_limit_error/]:
// slow down". The slash stays, since ExtractErrorCodeType needs it to split the pair.
std::string UpstreamError::Text() const {
  std::string msg = message;
  if (msg.empty()) msg = std::string(StatusText(status_code));
  if (msg.empty()) msg = "upstream error";
  if (!code.empty() || !type.empty()) return fmt::format("http {} [{}/{}]: {}", status_code, type, code, msg);
  return fmt::format("http {}: {}", status_code, msg);
}

// The detail is a copy of this object, so the error does not depend on its lifetime.
// As<UpstreamError>() then gives callers the fields, including retry_after, which the text leaves
// out.
Error UpstreamError::ToError() const { return Error(Text()).WithDetail(std::make_shared<UpstreamError>(*this)); }

std::string HTTPError::Text() const { return fmt::format("http {}: {}", status_code, body); }

Error HTTPError::ToError() const { return Error(Text()).WithDetail(std::make_shared<HTTPError>(*this)); }

// Accepts a number of seconds or an HTTP date, and gives zero for anything empty, negative, past
// or unreadable. Zero therefore means "no wait known", not "retry at once by request".
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, zarvo::base::Time now) {
  const std::string v(TrimSpace(value));
  if (v.empty()) return std::chrono::nanoseconds(0);
  std::int64_t secs = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The whole value must be the number. "3" gives three seconds, while "3 min" stops early, is
  // then tried as a date and ends as zero.
  if (ec == std::errc() && p == v.data() + v.size()) {
    if (secs < 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(secs);
  }
  if (auto when = ParseHTTPDate(v)) {
    // A date is turned into a wait by subtracting now, so the result depends on the local clock
    // agreeing with the server's.
    const auto d = when->Sub(now);
    return d > std::chrono::nanoseconds(0) ? d : std::chrono::nanoseconds(0);
  }
  return std::chrono::nanoseconds(0);
}

// Never fails: a body that cannot be understood becomes the message as it is, trimmed. A JSON
// object with no "error" member, or a null one, leaves the fields empty, and Text() then shows the
// status phrase, such as "http 404: Not Found" for {"detail":"x"}. The retry delay is read
// whatever shape the body has.
UpstreamError ParseUpstreamError(int status, const Headers& headers, std::string_view body,
                                 wendrel::concurrency::Clock& clock) {
  UpstreamError out;
  out.status_code = status;
  boost::json::value v;
  if (!internal::Parse(body, v) || !v.is_object()) {
    out.message = std::string(TrimSpace(body));
  } else if (const auto* e = v.get_object().if_contains("error"); e != nullptr) {
    if (!e->is_object() && !e->is_null()) {
      // The envelope's shape is wrong: keep the provider's words whole.
      out.message = std::string(TrimSpace(body));
    } else if (e->is_object()) {
      const auto& obj = e->get_object();
      auto text = [&](std::string_view key) -> std::string {
        const auto* m = obj.if_contains(key);
        return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
      };
      bool shape_ok = true;
      // A wrong type in one of these members makes the whole envelope doubtful, so the full body
      // is kept. "code" is left out of the check: a numeric code simply reads as empty, and the
      // other fields are still used.
      for (std::string_view key : {"type", "status", "message"}) {
        const auto* m = obj.if_contains(key);
        if (m != nullptr && !m->is_string() && !m->is_null()) shape_ok = false;
      }
      if (!shape_ok) {
        out.message = std::string(TrimSpace(body));
      } else {
        out.code = text("code");
        out.type = text("type");
        // Some envelopes name the kind of error in "status" instead of "type", and it is used only
        // when the type is empty or absent.
        if (out.type.empty()) out.type = text("status");
        out.message = std::string(TrimSpace(text("message")));
      }
    }
  }
  if (auto it = headers.find("Retry-After"); it != headers.end()) {
    out.retry_after = ParseRetryAfter(it->second, clock.Now());
  }
  return out;
}

Error UpstreamErrorFromResponse(int status, const Headers& headers, std::string_view body,
                                wendrel::concurrency::Clock& clock) {
  return ParseUpstreamError(status, headers, body, clock).ToError();
}

// Prefers the status stored in a typed detail and searches the text only without one. This is how
// errors that were passed along as plain text still get a status. The result is 0 for null or when
// nothing is found.
int ExtractHTTPStatus(const Error* err) {
  if (err == nullptr) return 0;
  if (const auto* up = AsUpstream(err)) return up->status_code;
  if (const auto* he = AsHTTP(err)) return he->status_code;
  if (int st = StatusAfter(err->Text(), "http "); st != 0) return st;
  if (int st = StatusAfter(err->Text(), "HTTP "); st != 0) return st;
  return 0;
}

// Takes the delay from the typed detail if it is positive, otherwise from a wait notice in the
// text. The latter lets the delay survive when only the text was kept.
std::chrono::nanoseconds ExtractRetryAfter(const Error* err) {
  if (err == nullptr) return std::chrono::nanoseconds(0);
  if (const auto* up = AsUpstream(err); up != nullptr && up->retry_after > std::chrono::nanoseconds(0)) {
    return up->retry_after;
  }
  // The prefix is cut from the format string itself, up to its first placeholder, so rewording
  // that format keeps the two in step as long as the placeholder is still directly followed by
  // "s".
  const std::string_view prefix = kFmtRetryAfterWait.substr(0, kFmtRetryAfterWait.find('{'));
  const std::string_view text = err->Text();
  const auto at = text.find(prefix);
  if (at == std::string_view::npos) return std::chrono::nanoseconds(0);
  const char* begin = text.data() + at + prefix.size();
  std::int64_t secs = 0;
  auto [p, ec] = std::from_chars(begin, text.data() + text.size(), secs);
  // The digits must be followed directly by "s". A match that runs to the end of the text, a zero
  // and a negative number are all refused.
  if (ec != std::errc() || p == begin || secs <= 0 || p == text.data() + text.size() || *p != 's') {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::seconds(secs);
}

// Despite the order in the name, the pair holds the type first and the code second, as in the
// bracketed text. From "http 429 [rate_limit_error/]: slow down" it yields "rate_limit_error" and
// an empty code.
std::pair<std::string, std::string> ExtractErrorCodeType(const Error* err) {
  if (err == nullptr) return {};
  if (const auto* up = AsUpstream(err)) return {up->type, up->code};
  const std::string& text = err->Text();
  const auto open = text.find('[');
  const auto close = text.find(']');
  // Requires at least one character between the first "[" and the first "]". This also rejects a
  // "]" that comes before the "[", and so protects the length computed below.
  if (open == std::string::npos || close == std::string::npos || close < open + 2) return {};
  const std::string_view inner(text.data() + open + 1, close - open - 1);
  const auto slash = inner.find('/');
  if (slash == std::string_view::npos) return {};
  return {std::string(inner.substr(0, slash)), std::string(inner.substr(slash + 1))};
}

// One hit in the code, the type or the message is enough, but only for 403 and 429. A 402 is not
// treated as quota here, even if its message speaks of billing.
bool IsQuotaExhausted(int status, std::string_view code, std::string_view type, std::string_view message) {
  if (status != 403 && status != 429) return false;
  return InList(ToLowerAscii(code), kQuotaCodes) || InList(ToLowerAscii(type), kQuotaTypes) ||
         ContainsAny(ToLowerAscii(message), kQuotaMessageParts);
}

bool IsModelDeprecated(int status, std::string_view code, std::string_view type, std::string_view message) {
  if (status != 400 && status != 404) return false;
  return ToLowerAscii(code) == kDeprecated || ToLowerAscii(type) == kDeprecated ||
         ContainsAny(ToLowerAscii(message), kDeprecatedMessageParts);
}

// Looks at the message alone; the unnamed code and type keep the signature in line with the two
// checks above.
bool IsImageInputUnsupported(int status, std::string_view, std::string_view, std::string_view message) {
  if (status != 400 && status != 404) return false;
  return ContainsAny(ToLowerAscii(message), kImageRefusalParts);
}

// Without the typed detail the whole error text serves as the message. For an HTTPError that text
// includes the body, so a refusal in a plain body is still found.
bool IsImageInputUnsupportedErr(const Error* err) {
  if (err == nullptr) return false;
  if (const auto* up = AsUpstream(err))
    return IsImageInputUnsupported(up->status_code, up->code, up->type, up->message);
  if (int st = ExtractHTTPStatus(err); st != 0) {
    auto [type, code] = ExtractErrorCodeType(err);
    return IsImageInputUnsupported(st, code, type, err->Text());
  }
  return false;
}

// The order of the checks decides the result, as several of them cover the same status. A 429 with
// code "insufficient_quota" gives kQuotaCooldown, while a plain 429 falls through to
// kShortCooldown.
StreamOpenClassification ClassifyHTTPError(int status, std::string_view code, std::string_view type,
                                           std::string_view message) {
  // Must come before the general 4xx rule: a deprecated model is reported with 400 or 404, which
  // would otherwise stop the request with no failover.
  if (IsModelDeprecated(status, code, type, message)) {
    return Make(StreamOpenClass::kModelCooldown, reason::kModelDeprecated, status);
  }
  if (status == 401) return Make(StreamOpenClass::kLongDisable, reason::kAuthenticationFailed, status);
  if ((status == 403 || status == 429) && IsQuotaExhausted(status, code, type, message)) {
    return Make(StreamOpenClass::kQuotaCooldown, reason::kQuotaExhausted, status);
  }
  if (status == 429) return Make(StreamOpenClass::kShortCooldown, reason::kRateLimit, status);
  if (status == 403) return Make(StreamOpenClass::kLongDisable, reason::kAuthorizationFailed, status);
  // The remaining 4xx codes, 408 among them, count as problems with the request itself, so another
  // provider is not tried.
  if (status >= 400 && status <= 499) {
    return Make(StreamOpenClass::kStop, reason::kConfigurationError, status, false);
  }
  // What is left is 5xx and any status below 400.
  return Make(StreamOpenClass::kFailover, reason::kAvailability, status);
}

// Goes from the most exact source to the least: typed details, then a status found in the text,
// then network errors with no status.
StreamOpenClassification ClassifyStreamOpenError(const Error* err) {
  // No error and a cancelled call are both answered with a stop and an empty reason, since neither
  // says anything about the provider.
  if (err == nullptr || IsCanceled(*err)) return Make(StreamOpenClass::kStop, "", 0, false);
  if (const auto* up = AsUpstream(err)) return ClassifyHTTPError(up->status_code, up->code, up->type, up->message);
  if (const auto* he = AsHTTP(err)) return ClassifyHTTPError(he->status_code, "", "", he->body);
  if (int st = ExtractHTTPStatus(err); st != 0) {
    auto [type, code] = ExtractErrorCodeType(err);
    return ClassifyHTTPError(st, code, type, err->Text());
  }
  // An error that nothing recognises also ends here, so the default is to try elsewhere. Whether
  // it happened while connecting is worked out only for idle time-outs and known provider
  // failures.
  auto out = Make(StreamOpenClass::kFailover, reason::kAvailability, 0);
  if (err->Is(ErrStreamIdleTimeout) || IsProviderFailure(*err)) out.connect_stage = IsConnectStageError(*err);
  return out;
}

// Gives one label per failure, going from the status to the context errors and then to the
// wording. Callers get "unknown" when nothing matches, as for the bare closed-stream error.
std::string ClassifyErrorCode(const Error* err, std::string_view stop_reason) {
  // Without an error only the stop reason can tell of a problem, and the empty string means there
  // is none.
  if (err == nullptr) return stop_reason == "aborted" ? "content_filter" : "";
  const int st = ExtractHTTPStatus(err);
  if (st == 429) return "rate_limit";
  if (st == 401 || st == 403) return "auth";
  if (st == 408) return "timeout";
  // Has to precede the 5xx range below, which would label both of these "server_error".
  if (st == 503 || st == 529) return "overloaded";
  if (st >= 500 && st <= 599) return "server_error";
  if (st >= 400 && st <= 499) return "client_error";
  if (IsDeadline(*err)) return "timeout";
  if (IsCanceled(*err)) return "client_error";
  const std::string& text = err->Text();
  const std::string lower = ToLowerAscii(text);
  // The first search is case-sensitive and the second is not: "Idle Timeout" matches, but a lone
  // "Timeout" does not and goes on to the checks below.
  if (Contains(text, "timeout") || Contains(lower, "idle timeout")) return "timeout";
  static constexpr std::array kDispatch = {
      std::string_view("nested dispatch"),      std::string_view("no callable unit"),
      std::string_view("token plan"),           std::string_view("resolve token"),
      std::string_view("child stream"),         std::string_view("child exhausted"),
      std::string_view("aiaggregator.dispatch")};
  // Tested before the connection words, so "child stream: connection refused" is a dispatch error,
  // not a connection error.
  if (ContainsAny(lower, kDispatch)) return "dispatch_error";
  static constexpr std::array kConnection = {std::string_view("dial tcp"),     std::string_view("connection refused"),
                                             std::string_view("no such host"), std::string_view("connection reset"),
                                             std::string_view("tls:"),         std::string_view("eof")};
  if (ContainsAny(lower, kConnection)) return "connection_error";
  return "unknown";
}

// There is no upper bound, so non-standard codes such as 529 count as well.
bool IsProviderFailureStatus(int status) { return status == 429 || status >= 500; }

// Wider than a provider failure: it adds 401 and 403, where the provider answered but would not
// serve the key. An error without a status is not a refusal.
bool IsProviderRefusal(const Error* err) {
  if (err == nullptr || IsCanceled(*err)) return false;
  const int status = ExtractHTTPStatus(err);
  return status == 401 || status == 403 || IsProviderFailureStatus(status);
}

bool IsCanceled(const Error& err) { return err.Is(wendrel::concurrency::kCanceled); }
bool IsDeadline(const Error& err) { return err.Is(wendrel::concurrency::kDeadlineExceeded); }

// Returns any NetError, not just one that timed out, so a caller that cares must look at its
// timeout field. A context deadline is mapped to a static object, which keeps the returned pointer
// valid after the call.
const NetError* TimeoutReporting(const Error& err) {
  if (const auto* net = err.As<NetError>()) return net;
  // The context's deadline reports itself as a time-out, as the network
  // layer's errors do; it is not a socket operation.
  static const NetError kDeadline(true, true, false);
  if (IsDeadline(err)) return &kDeadline;
  return nullptr;
}

}  // namespace quillnest::llmclient
