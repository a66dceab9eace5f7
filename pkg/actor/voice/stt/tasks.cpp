// The recognizers that need more than one request per recording: Baidu
// (a token, then the recognition) and Doubao (a task, then its queries).
#include <openssl/rand.h>

#include <array>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/voice/stt/recognize.h"

namespace quillnest::voice::stt {

namespace zb = zarvo::base;

namespace {

// Limits the queries for one task. Since the loop sleeps before each query, an interval of 2
// seconds would mean at least 90 seconds before the timeout is reported.
constexpr int kDoubaoPolls = 45;
// Escapes byte by byte for a query string, so a UTF-8 character becomes several escapes: "a b/é"
// gives "a+b%2F%C3%A9". The loop variable is unsigned because isalnum is undefined for negative
// values and the hex form must stay at two digits.
std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Gives an empty string for a missing key as well as for a value of another type, so callers test
// emptiness only.
std::string TextAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Gives 0 unless the value was parsed as a signed 64-bit integer; a number sent as a string or
// with a fraction also reads as 0. The callers treat 0 as "no code".
std::int64_t IntAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->as_int64() : 0;
}

// Changes the label only, never the audio bytes. The result may point into the argument, so it
// must not outlive the caller's string.
std::string_view BaiduFormat(std::string_view f) {
  if (f == "wav" || f == "m4a" || f == "mp3" || f == "amr") return f;
  if (f == "aac") return "m4a";
  return "pcm";
}

// The match is exact: "en" and "en-US" give 1737, while a language not listed, such as "zh", gives
// 1537.
int BaiduDevPid(std::string_view lang) {
  if (lang == "en" || lang == "en-US") return 1737;
  if (lang == "yue") return 1637;
  if (lang == "sichuan") return 1837;
  return 1537;
}

// Gets the access token that RecognizeBaidu puts into its request body. The messages carry no
// provider prefix because the caller adds "baidu: get token:". The outcome is read from the JSON
// body, so the service's own error text is kept.
zb::Result<std::string> BaiduToken(const std::string& app, const std::string& secret,
                                   const domain::VoiceAccount& account, const net::Hosts& hosts) {
  net::Request req;
  req.method = "GET";
  const std::string endpoint = hosts.baidu_oauth + "/oauth/2.0/token";
  // Both key parts are escaped, since a raw "&" or "+" would change the query: "a+b" has to travel
  // as "a%2Bb".
  req.url = endpoint + "?client_id=" + FormEscape(app) + "&client_secret=" + FormEscape(secret) +
            "&grant_type=client_credentials";
  zb::Result<net::Response> r = net::Post(req, account.Proxy, net::kJSONLimit);
  // The address carries the secret key: a failure names the endpoint only.
  if (!r) return zb::Fail(fmt::format("http: request to {} failed", endpoint));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r->body, ec);
  if (ec || !v.is_object()) return zb::Fail(ec ? ec.message() : std::string("token answer is not an object"));
  const boost::json::object& o = v.as_object();
  // Checked before the token is read, so that a refusal is reported with its description and not
  // as an empty token.
  if (const std::string err = TextAt(o, "error"); !err.empty()) {
    return zb::Fail(fmt::format("{}: {}", err, TextAt(o, "error_description")));
  }
  return TextAt(o, "access_token");
}

// Returns a literal in every branch, so the result stays valid independently of the argument.
// "raw" is labelled "pcm", "webm" becomes "ogg", and unknown labels become "wav".
std::string_view DoubaoFormat(std::string_view f) {
  for (std::string_view k : {"wav", "pcm", "ogg", "spx", "mp3", "m4a", "aac", "amr"}) {
    if (f == k) return k;
  }
  if (f == "raw") return "pcm";
  if (f == "webm") return "ogg";
  return "wav";
}

// Builds a random version 4 UUID in its usual 8-4-4-4-12 form. A failing random source throws
// instead of returning an error result, so this exception passes through RecognizeDoubao.
std::string DoubaoRequestID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("voice: the random source failed");
  // These two lines set the version and variant bits and keep the rest random: 0xab in byte 6
  // becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The body's "header"."message", trimmed; empty when there is none.
std::string DoubaoBodyMessage(std::string_view body, std::int64_t* code = nullptr) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  const boost::json::value* h = v.as_object().if_contains("header");
  if (h == nullptr || !h->is_object()) return {};
  // The code is stored even when the message turns out to be missing. On the earlier returns it is
  // left untouched, so the caller has to initialize it.
  if (code != nullptr) *code = IntAt(h->as_object(), "code");
  return std::string(net::Trim(TextAt(h->as_object(), "message")));
}

// Prefers the service's own message and falls back to the quoted body. A header with code 45000001
// and message " bad " gives "45000001 bad"; without a code it gives just "bad".
std::string DoubaoErrorMessage(std::string_view body) {
  std::int64_t code = 0;
  const std::string msg = DoubaoBodyMessage(body, &code);
  if (msg.empty()) return net::QuoteBody(body);
  return code != 0 ? fmt::format("{} {}", code, msg) : msg;
}

std::string_view DoubaoStatusDescription(std::string_view code) {
  if (code == "20000003") return "audio is mute";
  if (code == "45000001") return "invalid request parameters";
  if (code == "45000002") return "empty audio";
  if (code == "45000151") return "incorrect audio format";
  // This exact match has to stay above the prefix test, because "55000031" also starts with "550"
  // and would otherwise be described as an internal error.
  if (code == "55000031") return "service busy";
  if (code.starts_with("550")) return "service internal error";
  return "unexpected status";
}

// Adds the body's message when there is one. Code "45000002" without a message gives "status
// 45000002: empty audio".
std::string DoubaoStatusError(std::string_view code, std::string_view body) {
  const std::string msg = DoubaoBodyMessage(body);
  if (!msg.empty()) return fmt::format("status {} ({}): {}", code, DoubaoStatusDescription(code), msg);
  return fmt::format("status {}: {}", code, DoubaoStatusDescription(code));
}

// Supports two key forms. A key with a colon is split at the first one into app key and access
// key, so "app:a:b" gives "app" and "a:b"; a key without a colon goes whole into a single header.
std::vector<std::pair<std::string, std::string>> DoubaoHeaders(const std::string& key, const std::string& resource,
                                                               const std::string& request_id) {
  std::vector<std::pair<std::string, std::string>> h;
  if (const std::size_t colon = key.find(':'); colon != std::string::npos) {
    h.emplace_back("X-Api-App-Key", key.substr(0, colon));
    h.emplace_back("X-Api-Access-Key", key.substr(colon + 1));
  } else {
    h.emplace_back("X-Api-Key", key);
  }
  h.emplace_back("X-Api-Resource-Id", resource);
  h.emplace_back("X-Api-Request-Id", request_id);
  h.emplace_back("X-Api-Sequence", "-1");
  h.emplace_back("Content-Type", "application/json");
  h.emplace_back("User-Agent", net::UserAgent());
  return h;
}

}  // namespace

// Checks the shape of the key, fetches a token and then posts the recording with it. Both requests
// use the account's proxy.
zb::Result<std::string> RecognizeBaidu(const Input& in) {
  const std::string& key = in.account.APIKey;
  if (key.empty()) return zb::Fail("baidu: api_key not configured");
  const std::size_t colon = key.find(':');
  // A key without a colon is refused here, before any request is made.
  if (colon == std::string::npos) return zb::Fail("baidu: api_key must be 'appKey:secretKey'");
  zb::Result<std::string> token = BaiduToken(key.substr(0, colon), key.substr(colon + 1), in.account, in.hosts);
  if (!token) return zb::Fail(zb::Wrapf(token.error(), "baidu: get token: {}", token.error().Text()));
  // "len" counts the raw audio bytes, not the Base64 text: for "ABC" it is 3 although "speech"
  // holds the four characters "QUJD". The rate and channel are fixed, so the recording has to
  // arrive as 16000 Hz mono.
  boost::json::object body{{"format", BaiduFormat(in.format)},
                           {"rate", 16000},
                           {"channel", 1},
                           {"cuid", "quillnest"},
                           {"token", *token},
                           {"speech", net::Base64(in.audio)},
                           {"len", static_cast<std::int64_t>(in.audio.size())}};
  // Without a language the key is left out altogether, so the 1537 fallback applies only to a
  // language that is set but not listed.
  if (!in.account.Language.empty()) body["dev_pid"] = BaiduDevPid(in.account.Language);
  net::Request req;
  req.url = in.hosts.baidu_speech + "/server_api";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = boost::json::serialize(body);
  zb::Result<net::Response> r = net::Post(req, in.account.Proxy, net::kJSONLimit);
  if (!r) return zb::Fail(zb::Wrapf(r.error(), "baidu: {}", r.error().Text()));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r->body, ec);
  if (ec || !v.is_object()) return zb::Fail(fmt::format("baidu: decode: {}", ec ? ec.message() : "not an object"));
  const boost::json::object& o = v.as_object();
  // The service's error number is tested before the result, so its message is reported rather than
  // "no result". A missing err_no reads as 0 and goes on to the result check.
  if (const std::int64_t err = IntAt(o, "err_no"); err != 0) {
    return zb::Fail(fmt::format("baidu: {} {}", err, TextAt(o, "err_msg")));
  }
  // Only the first entry is used. The order of the tests matters, since front() needs a non-empty
  // array and as_string() a string.
  const boost::json::value* result = o.if_contains("result");
  if (result == nullptr || !result->is_array() || result->as_array().empty() ||
      !result->as_array().front().is_string()) {
    return zb::Fail("baidu: no result");
  }
  const std::string first(result->as_array().front().as_string());
  // A lone "#" is treated like a blank transcript.
  if (const std::string_view t = net::Trim(first); t.empty() || t == "#") return zb::Fail("baidu: no result");
  return first;
}

// Compares the trimmed, lowercased name with two alias lists, so " BigASR " gives
// "volc.bigasr.auc". The empty string is in the first list, which makes "volc.seedasr.auc" the
// answer for an unset model; unknown names get it too.
std::string DoubaoResourceID(std::string_view model) {
  std::string m(net::Trim(model));
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view k :
       {"", "auc", "seedasr", "seedasr.auc", "seed-asr-2.0", "doubao-seed-asr", "doubao-seed-asr-2.0"}) {
    if (m == k) return "volc.seedasr.auc";
  }
  for (std::string_view k : {"bigasr", "bigasr.auc", "seed-asr-1.0", "doubao-seed-asr-1.0"}) {
    if (m == k) return "volc.bigasr.auc";
  }
  // A full resource id is passed through from the original argument, not from the lowercased copy,
  // so its letter case is kept.
  if (model.starts_with("volc.")) return std::string(model);
  return "volc.seedasr.auc";
}

// Submits the recording once, then queries until a transcript, a failure status or the poll limit
// ends the loop. Transport and HTTP errors end the call at once, in the submit as well as in a
// query.
zb::Result<std::string> RecognizeDoubao(const Input& in) {
  const std::string& key = in.account.APIKey;
  if (key.empty()) return zb::Fail("doubao stt: api_key not configured");
  const std::string base = net::TrimBase(in.account.BaseURL, in.hosts.volcengine);
  const std::string resource = DoubaoResourceID(in.account.Model);
  // One id serves the submit and all queries. The query body is just "{}", so the task can be
  // identified only through the headers; a new id per request would break that link.
  const std::string request_id = DoubaoRequestID();

  boost::json::object audio{{"data", net::Base64(in.audio)}, {"format", DoubaoFormat(in.format)}};
  if (!in.account.Language.empty()) audio["language"] = in.account.Language;
  audio["rate"] = 16000;
  audio["bits"] = 16;
  audio["channel"] = 1;
  boost::json::object submit{{"user", boost::json::object{{"uid", "quillnest"}}},
                             {"audio", std::move(audio)},
                             {"request", boost::json::object{{"model_name", "bigmodel"}}}};
  net::Request req;
  req.url = base + "/api/v3/auc/bigmodel/submit";
  req.headers = DoubaoHeaders(key, resource, request_id);
  req.body = boost::json::serialize(submit);
  zb::Result<net::Response> r = net::Post(req, in.account.Proxy, net::kJSONLimit);
  if (!r) return zb::Fail(zb::Wrapf(r.error(), "doubao stt: submit {}", r.error().Text()));
  if (r->status != 200)
    return zb::Fail(fmt::format("doubao stt: submit http {}: {}", r->status, DoubaoErrorMessage(r->body)));
  // A 200 answer can still refuse the task through this header. A missing header is accepted, as
  // are the three listed codes; another code ends the call before polling starts.
  if (const std::string code = r->Header("X-Api-Status-Code");
      !code.empty() && code != "20000000" && code != "20000001" && code != "20000002") {
    return zb::Fail(fmt::format("doubao stt: submit status {}: {}", code, DoubaoErrorMessage(r->body)));
  }

  for (int attempt = 1; attempt <= kDoubaoPolls; ++attempt) {
    // A blocking wait on the handler's own task, which the runtime allows:
    // the recognition call holds its task until the transcript is there.
    if (in.hosts.task_poll_interval.count() > 0) std::this_thread::sleep_for(in.hosts.task_poll_interval);
    net::Request q;
    q.url = base + "/api/v3/auc/bigmodel/query";
    q.headers = DoubaoHeaders(key, resource, request_id);
    q.body = "{}";
    zb::Result<net::Response> a = net::Post(q, in.account.Proxy, net::kJSONLimit);
    if (!a) return zb::Fail(zb::Wrapf(a.error(), "doubao stt: query {}", a.error().Text()));
    if (a->status != 200)
      return zb::Fail(fmt::format("doubao stt: query http {}: {}", a->status, DoubaoErrorMessage(a->body)));
    const std::string code = a->Header("X-Api-Status-Code");
    boost::system::error_code ec;
    // A body that fails to parse is not an error by itself. It only leaves result null, and the
    // status header then decides what happens.
    boost::json::value v = boost::json::parse(a->body, ec);
    const boost::json::value* result = !ec && v.is_object() ? v.as_object().if_contains("result") : nullptr;
    // Without a status header, the presence of "result" marks the task as done. So
    // {"result":{"text":"hi"}} returns "hi", while {} leads to another poll.
    if (code == "20000000" || (code.empty() && result != nullptr)) {
      std::string text;
      if (result != nullptr && result->is_object()) text = std::string(net::Trim(TextAt(result->as_object(), "text")));
      // The task is finished at this point, so an empty text is a final error and polling again
      // would not help.
      if (text.empty()) return zb::Fail("doubao stt: task completed with empty text");
      return text;
    }
    // An empty code here means that there was no result either, so it counts as still pending,
    // like the two listed codes. Other codes are final failures.
    if (code == "20000001" || code == "20000002" || code.empty()) continue;
    return zb::Fail(fmt::format("doubao stt: {}", DoubaoStatusError(code, a->body)));
  }
  return zb::Fail(fmt::format("doubao stt: timed out waiting for transcription after {} polls", kDoubaoPolls));
}

}  // namespace quillnest::voice::stt
