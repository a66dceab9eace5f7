// The recognizers that send the audio inside JSON (MiMo's chat model and
// DashScope's Qwen), and MiniMax's multipart one.

#include <map>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/voice/minimax/minimax.h"
#include "pkg/actor/voice/stt/recognize.h"

namespace quillnest::voice::stt {

namespace zb = zarvo::base;

namespace {

// One JSON exchange under `label`; the 200 body decoded as an object.
zb::Result<boost::json::object> JSONExchange(std::string_view label, std::string url, const boost::json::object& body,
                                             const domain::VoiceAccount& account,
                                             std::vector<std::pair<std::string, std::string>> extra = {}) {
  // Transport failures, non-200 answers and undecodable bodies come back as errors that start with
  // the label, so callers pass them on unchanged. What a 200 object means is left to the caller.
  net::Request req;
  req.url = std::move(url);
  req.headers = {net::Bearer(account.APIKey), {"Content-Type", "application/json"}, {"User-Agent", net::UserAgent()}};
  // The extra headers go after the three fixed ones. They were taken by value, so they can be
  // moved out here.
  for (auto& h : extra) req.headers.push_back(std::move(h));
  req.body = boost::json::serialize(body);
  zb::Result<net::Response> r = net::Post(req, account.Proxy, net::kJSONLimit);
  if (!r) return zb::Fail(zb::Wrapf(r.error(), "{}: {}", label, r.error().Text()));
  // Only 200 counts as success, so another 2xx status is reported as an error too.
  if (r->status != 200) return zb::Fail(fmt::format("{}: {}", label, net::StatusError(*r).Text()));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r->body, ec);
  if (ec) return zb::Fail(fmt::format("{}: decode body: {}", label, ec.message()));
  if (!v.is_object()) return zb::Fail(fmt::format("{}: decode body: not an object", label));
  // The value is local to this call, so its object is moved out rather than copied with whatever
  // text it holds.
  return std::move(v.as_object());
}

// A missing key and a value that is not a string both give an empty string, so callers need a
// single emptiness test. A number under the key is not converted.
std::string StringAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// Labels other than "m4a" and "mp3" are sent as audio/wav. The bytes "ABC" with "wav" give
// "data:audio/wav;base64,QUJD". The mp3 type here is audio/mp3 while the Qwen variant uses
// audio/mpeg, so the two functions can't simply be merged.
std::string MiMoAudioDataURI(std::string_view audio, std::string_view format) {
  std::string_view mime = "audio/wav";
  if (format == "m4a") mime = "audio/mp4";
  if (format == "mp3") mime = "audio/mp3";
  return fmt::format("data:{};base64,{}", mime, net::Base64(audio));
}

// Works like the MiMo variant but with its own type table, which also maps "ogg" and "opus" to
// audio/ogg. An unknown label falls back to audio/wav.
std::string QwenAudioDataURI(std::string_view audio, std::string_view format) {
  std::string_view mime = "audio/wav";
  if (format == "m4a") mime = "audio/mp4";
  if (format == "mp3") mime = "audio/mpeg";
  if (format == "ogg" || format == "opus") mime = "audio/ogg";
  return fmt::format("data:{};base64,{}", mime, net::Base64(audio));
}

// Trims, cuts at the first "-" or "_", then lowercases, so " EN_us " becomes "en". Without a
// separator the search gives npos and the whole trimmed text is kept. The cast to unsigned char
// matters because tolower is undefined for negative char values.
std::string QwenLanguageCode(std::string_view language) {
  std::string_view t = net::Trim(language);
  t = t.substr(0, t.find_first_of("-_"));
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Builds the form, sends it through minimax::Do and then checks the answer in a fixed order: valid
// JSON object, status record, text. The account's language and the hotwords are not sent.
zb::Result<std::string> RecognizeMinimax(const Input& in) {
  if (in.account.APIKey.empty()) return zb::Fail("minimax stt: api_key not configured");
  net::Multipart form = net::BuildMultipartBody(in.audio, in.format,
                                                {{"response_format", "json"},
                                                 {"stream", "false"},
                                                 {"model", in.account.Model.empty() ? "asr-1.0" : in.account.Model}});
  net::Request req;
  req.url = minimax::BaseURL(in.account, in.hosts) + "/speech_to_text";
  // No authorization header is set here; minimax::Do is given the account and the request goes out
  // with the bearer key.
  req.headers = {{"Content-Type", form.content_type}};
  req.body = std::move(form.body);
  zb::Result<std::string> body = minimax::Do("minimax stt", std::move(req), in.account);
  if (!body) return zb::Fail(body.error());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*body, ec);
  if (ec || !v.is_object())
    return zb::Fail(fmt::format("minimax stt: decode: {}", ec ? ec.message() : "not an object"));
  // This must come before the text is read: an answer can hold both a text and a failing status
  // record. With "text":"hi" and status_code 2013 the call fails and "hi" is dropped.
  if (zb::Status st = minimax::CheckBase("minimax stt", *body); !st) return zb::Fail(st.error());
  std::string text = StringAt(v.as_object(), "text");
  if (text.empty()) return zb::Fail("minimax stt: no text in response");
  return text;
}

// Sends the audio as the only content part of a single user message and reads the transcript from
// the first choice. The account's Model and the hotwords have no effect here.
zb::Result<std::string> RecognizeMiMo(const Input& in) {
  if (in.account.APIKey.empty()) return zb::Fail("mimo asr: api_key not configured");
  boost::json::object options;
  // Without a language the options stay an empty object, which is still sent as "asr_options": {}.
  if (!in.account.Language.empty()) options["language"] = in.account.Language;
  boost::json::object part{{"type", "input_audio"},
                           {"input_audio", boost::json::object{{"data", MiMoAudioDataURI(in.audio, in.format)}}}};
  boost::json::object body{
      {"model", "mimo-v2.5-asr"},
      {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", boost::json::array{part}}}}},
      {"asr_options", std::move(options)}};
  // The "/v1" belongs to the default base only, so a BaseURL set in the account has to bring its
  // own version path.
  zb::Result<boost::json::object> answer = JSONExchange(
      "mimo asr", net::TrimBase(in.account.BaseURL, in.hosts.mimo + "/v1") + "/chat/completions", body, in.account);
  if (!answer) return zb::Fail(answer.error());
  const boost::json::value* choices = answer->if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) {
    return zb::Fail("mimo asr: response missing choices");
  }
  const boost::json::value& first = choices->as_array().front();
  // A first choice without a message object or a string content leaves this empty, and the call
  // then succeeds with an empty text. Only a missing or empty "choices" array is an error.
  std::string content;
  if (first.is_object()) {
    if (const auto* m = first.as_object().if_contains("message"); m != nullptr && m->is_object()) {
      content = StringAt(m->as_object(), "content");
    }
  }
  return std::string(net::Trim(content));
}

// Optional parameters are added only when they have content, so an account without language or
// hotwords sends just the format. The text in the answer decides success; error fields are looked
// at only when it is blank.
zb::Result<std::string> RecognizeQwen(const Input& in) {
  if (in.account.APIKey.empty()) return zb::Fail("qwen asr: api_key not configured");
  boost::json::object parameters{{"format", in.format}};
  if (const std::string lang = QwenLanguageCode(in.account.Language); !lang.empty()) {
    parameters["language_hints"] = boost::json::array{boost::json::value(lang)};
  }
  boost::json::object vocabulary;
  // Words are trimmed before they become keys, so "alpha" and " alpha " end up as one entry and
  // blank words vanish.
  for (const std::string& w : in.hotwords) {
    const std::string_view t = net::Trim(w);
    if (!t.empty()) vocabulary[t] = 5;
  }
  if (!vocabulary.empty()) parameters["vocabulary"] = std::move(vocabulary);
  boost::json::object part{{"type", "input_audio"},
                           {"input_audio", boost::json::object{{"data", QwenAudioDataURI(in.audio, in.format)}}}};
  boost::json::object body{
      {"model", in.account.Model.empty() ? "qwen-audio-3.0-asr-flash" : in.account.Model},
      {"input", boost::json::object{{"messages", boost::json::array{boost::json::object{
                                                     {"role", "user"}, {"content", boost::json::array{part}}}}}}},
      {"parameters", std::move(parameters)}};
  // The default host carries no path, so the full service path is appended to either base. The SSE
  // header is set to "disable" because JSONExchange parses the body as a single JSON document, not
  // as an event stream.
  zb::Result<boost::json::object> answer = JSONExchange(
      "qwen asr",
      net::TrimBase(in.account.BaseURL, in.hosts.dashscope) + "/api/v1/services/aigc/multimodal-generation/generation",
      body, in.account, {{"X-DashScope-SSE", "disable"}});
  if (!answer) return zb::Fail(answer.error());
  std::string text;
  if (const auto* out = answer->if_contains("output"); out != nullptr && out->is_object()) {
    text = StringAt(out->as_object(), "text");
  }
  if (const std::string_view t = net::Trim(text); !t.empty()) return std::string(t);
  // A 200 answer may still describe a failure in top-level "code" and "message"; either one is
  // enough to report it in place of the generic error below.
  const std::string code = StringAt(*answer, "code"), message = StringAt(*answer, "message");
  if (!code.empty() || !message.empty())
    return zb::Fail(fmt::format("qwen asr: {}: {}", code, net::QuoteBody(message)));
  return zb::Fail("qwen asr: response missing output text");
}

}  // namespace quillnest::voice::stt
