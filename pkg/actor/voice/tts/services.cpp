// The synthesizers whose services speak protocols of their own: DashScope,
// Volcengine speech and MiniMax text-to-audio.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/voice/minimax/minimax.h"
#include "pkg/actor/voice/tts/synthesize.h"
#include "pkg/netguard/netguard.h"

namespace quillnest::voice::tts {

namespace zb = zarvo::base;

namespace {

// A missing key, a value of another type and an empty string all come back as "", so callers need
// only one test for emptiness.
std::string TextOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}
// Returns null for a missing key or a value that is not an object. The pointer leads into o and is
// good only while o lives unchanged.
const boost::json::object* ObjectOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}
std::string Lower(std::string_view s) {
  std::string out(s);
  // Passing a negative char to tolower is undefined, hence the cast to unsigned char. Bytes of
  // UTF-8 text can be negative where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects padded base64 whose length is a multiple of four; empty text decodes to empty bytes.
zb::Result<std::string> Unbase64(std::string_view text) {
  std::string clean(text);
  if (clean.size() % 4 != 0) return zb::Fail("illegal base64 data: length is not a multiple of 4");
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return zb::Fail("illegal base64 data");
  // EVP_DecodeBlock counts the zero bytes made by padding. "QUI=" gives n = 3, and its one '='
  // brings that down to the two bytes "AB".
  std::size_t size = static_cast<std::size_t>(n);
  if (!clean.empty() && clean.back() == '=') --size;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

zb::Result<std::string> Unhex(std::string_view hex) {
  // An even length also guarantees that hex[i + 1] below stays in range.
  if (hex.size() % 2 != 0) return zb::Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return zb::Fail("encoding/hex: invalid byte");
    // Two digits make one byte, the high one first: "7f" is 7 * 16 + 15 = 127. Both letter cases
    // are accepted.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Turns a language tag into the name sent as language_type. Anything outside the table gives an
// empty string, and the caller then leaves the field out.
std::string QwenLanguageType(std::string_view language) {
  std::string code = Lower(net::Trim(language));
  // Keeps the part before the first separator: " zh-CN " becomes "zh" and then "Chinese". Without
  // a separator the search gives npos and the whole code stays.
  code = code.substr(0, code.find_first_of("-_"));
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"zh", "Chinese"}, {"en", "English"}, {"ja", "Japanese"}, {"ko", "Korean"},     {"fr", "French"},
      {"de", "German"},  {"es", "Spanish"}, {"it", "Italian"},  {"pt", "Portuguese"}, {"ru", "Russian"}};
  for (const auto& [k, name] : kNames) {
    if (code == k) return std::string(name);
  }
  return {};
}

// Gives the lower-case file extension if it is one of the listed audio formats, else an empty
// string, so that a stray dot elsewhere in the address is not taken for a format.
std::string QwenAudioFormatFromURL(std::string_view url) {
  // The query is cut first, as it may hold dots of its own: "a/b.WAV?x=c.mp3" has to give "wav",
  // not "mp3".
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  const std::size_t dot = url.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = Lower(url.substr(dot + 1));
  for (std::string_view k : {"aac", "m4a", "mp3", "ogg", "opus", "pcm", "wav"}) {
    if (ext == k) return ext;
  }
  return {};
}

// Prefers the provider's message, then its code, and quotes the raw body only when both are
// missing or blank.
std::string QwenErrorText(std::string_view body, const boost::json::object& o) {
  if (std::string m(net::Trim(TextOf(o, "message"))); !m.empty()) return m;
  if (std::string c(net::Trim(TextOf(o, "code"))); !c.empty()) return c;
  return net::QuoteBody(body);
}

// The audio a provider's answer names, fetched off its own origin only
// when the address guard lets the address through, both as the name
// resolves now and as each connection is made: an answer must not turn the
// program against local services.
zb::Result<std::string> FetchAudioURL(const std::string& url, std::string_view proxy, std::string_view endpoint,
                                      const net::Hosts& hosts) {
  net::Request req;
  req.method = "GET";
  req.url = url;
  // An address on the endpoint's own origin skips the guard: that server was already contacted for
  // the answer itself, and it may rightly sit on an address the guard would turn down.
  if (!netguard::SameOrigin(url, endpoint)) {
    const netguard::AddressGuard guard(hosts.allowed_addresses);
    if (zb::Status st = netguard::CheckURL(url, guard); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "download audio: {}", st.error().Text()));
    }
    // The guard is captured by value because the local one ends with this block, before net::Post
    // makes its connections.
    req.check_connect = [guard](const sockaddr* address) { return guard.CheckSocket(address); };
  }
  zb::Result<net::Response> r = net::Post(req, proxy, net::kAudioLimit);
  if (!r) return zb::Fail(zb::Wrapf(r.error(), "download audio: {}", r.error().Text()));
  if (r->status != 200) return zb::Fail(fmt::format("download audio: {}", net::StatusError(*r).Text()));
  // A 200 with nothing in it is an error, so a caller does not get empty audio as a success.
  if (r->body.empty()) return zb::Fail("download audio: empty body");
  return std::move(r->body);
}

// The answer's audio from its run of JSON frames.
zb::Result<std::string> DecodeDoubaoStream(std::string_view body) {
  std::string audio;
  std::int64_t last_code = 0;
  std::string last_message;
  // One parser serves all frames. The frames follow each other with nothing or only blanks between
  // them, so the length of each is known only once it has been parsed.
  boost::json::stream_parser p;
  std::size_t at = 0;
  auto skip_blank = [&] {
    while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) ++at;
  };
  // Blanks are skipped before the end is tested, so a trailing newline ends the loop instead of
  // being parsed as one more frame.
  for (skip_blank(); at < body.size(); skip_blank()) {
    p.reset();
    boost::system::error_code ec;
    // write_some stops after one complete value and returns how many bytes it took; adding that to
    // at leads to the next frame.
    const std::size_t used = p.write_some(body.data() + at, body.size() - at, ec);
    // Reached when the body ends before the parser knows the value is complete. For a frame cut
    // off in the middle, finish sets ec, and the whole answer is refused rather than returned as
    // shortened audio.
    if (!ec && !p.done()) p.finish(ec);
    if (ec) return zb::Fail(fmt::format("doubao tts: decode frame: {}", ec.message()));
    at += used;
    boost::json::value v = p.release();
    if (!v.is_object()) return zb::Fail("doubao tts: decode frame: a frame is not an object");
    const boost::json::object& frame = v.as_object();
    const boost::json::value* c = frame.if_contains("code");
    // A frame without an integer code counts as code 0, which is no error.
    last_code = c != nullptr && c->is_int64() ? c->as_int64() : 0;
    last_message = TextOf(frame, "message");
    // Both 0 and 20000000 let the loop go on. Any other code fails the whole call, and the audio
    // gathered so far is dropped.
    if (last_code != 0 && last_code != 20000000) {
      return zb::Fail(fmt::format("doubao tts: stream error {}: {}", last_code, net::QuoteBody(last_message)));
    }
    if (const std::string data = TextOf(frame, "data"); !data.empty()) {
      // Each frame is decoded by itself, since each may end in padding: "QQ==" and "Qg==" give "A"
      // and "B", whereas the joined text would have '=' in its middle.
      zb::Result<std::string> chunk = Unbase64(data);
      if (!chunk) return zb::Fail(fmt::format("doubao tts: decode base64 chunk: {}", chunk.error().Text()));
      audio += *chunk;
    }
  }
  // Frames may carry no data, so this is an error only once all of them are read. The code and
  // message shown are those of the last frame.
  if (audio.empty()) {
    return zb::Fail(fmt::format("doubao tts: response contained no audio (code={} message={})", last_code,
                                net::QuoteBody(last_message)));
  }
  return audio;
}

}  // namespace

// The model's name decides which of two endpoints is used and which input fields are sent. The
// answer may hold the audio itself or only its address, which is then fetched with a second
// request.
Result SynthesizeQwen(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                      const net::Hosts& hosts) {
  if (account.APIKey.empty()) return zb::Fail("qwen tts: api_key not configured");
  const std::string model = req.Model.empty() ? "qwen-audio-3.0-tts-flash" : req.Model;
  const std::string lower = Lower(model);
  // Compared in lower case, so "CosyVoice" matches too. The default model contains "audio" and
  // therefore takes the synthesizer endpoint.
  const bool synthesizer = lower.find("cosyvoice") != std::string::npos || lower.find("audio") != std::string::npos;
  const std::string format = req.Format.empty() ? "wav" : req.Format;
  boost::json::object input{{"text", req.Input}, {"voice", req.Voice.empty() ? "longanfengyue" : req.Voice}};
  // Only the synthesizer endpoint is sent a format and a sample rate. The other one gets a
  // language type when the account's language is known, and instructions when the model's name
  // contains "instruct".
  if (synthesizer) {
    input["format"] = format;
    input["sample_rate"] = 24000;
  } else {
    if (std::string lang = QwenLanguageType(account.Language); !lang.empty()) input["language_type"] = lang;
    if (lower.find("instruct") != std::string::npos && !req.Instruction.empty())
      input["instructions"] = req.Instruction;
  }
  std::string base(net::Trim(account.BaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An account without a base, or with one made only of blanks and slashes, uses the default host.
  if (base.empty()) base = hosts.dashscope;
  // The paths below start with "/api/v1" themselves, so a base that ends in it would repeat it; 7
  // is its length. The trailing slashes must already be gone, or "/api/v1/" would not match.
  if (base.ends_with("/api/v1")) base.resize(base.size() - 7);
  net::Request r;
  r.url = base + (synthesizer ? "/api/v1/services/audio/tts/SpeechSynthesizer"
                              : "/api/v1/services/aigc/multimodal-generation/generation");
  r.headers = {net::Bearer(account.APIKey), {"Content-Type", "application/json"}};
  r.body = boost::json::serialize(boost::json::object{{"model", model}, {"input", std::move(input)}});
  zb::Result<net::Response> got = net::Post(r, account.Proxy, net::kAudioLimit);
  if (!got) return zb::Fail(zb::Wrapf(got.error(), "qwen tts: {}", got.error().Text()));
  if (got->status != 200) return zb::Fail(fmt::format("qwen tts: {}", net::StatusError(*got).Text()));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(got->body, ec);
  if (ec || !v.is_object())
    return zb::Fail(fmt::format("qwen tts: decode body: {}", ec ? ec.message() : "not an object"));
  const boost::json::object& o = v.as_object();
  // The service can report a failure inside an HTTP 200, so the body's own status is looked at
  // before any audio.
  if (const auto* sc = o.if_contains("status_code"); sc != nullptr && sc->is_int64() && sc->as_int64() >= 400) {
    return zb::Fail(fmt::format("qwen tts: api {}: {}", sc->as_int64(), QwenErrorText(got->body, o)));
  }
  const boost::json::object* output = ObjectOf(o, "output");
  const boost::json::object* audio = output != nullptr ? ObjectOf(*output, "audio") : nullptr;
  if (audio != nullptr) {
    // Audio in the answer itself wins over an address and saves the second request. An empty data
    // string counts as absent.
    if (const std::string data = TextOf(*audio, "data"); !data.empty()) {
      zb::Result<std::string> bytes = Unbase64(data);
      if (!bytes) return zb::Fail(fmt::format("qwen tts: decode base64 audio: {}", bytes.error().Text()));
      return Audio{.data = std::move(*bytes), .format = format};
    }
  }
  std::string url = audio != nullptr ? TextOf(*audio, "url") : std::string();
  // The address is looked for in output.audio.url first and in output.audio_url only when that is
  // empty.
  if (url.empty() && output != nullptr) url = TextOf(*output, "audio_url");
  if (!url.empty()) {
    // base is what the request above was sent to, so FetchAudioURL measures the same origin
    // against it.
    zb::Result<std::string> bytes = FetchAudioURL(url, account.Proxy, base, hosts);
    if (!bytes) return zb::Fail(zb::Wrapf(bytes.error(), "qwen tts: {}", bytes.error().Text()));
    // The extension of the fetched file outranks the format asked for: with "wav" asked and an
    // address ending in ".mp3", the result says "mp3". An unknown extension falls back to the
    // request's format.
    std::string from_url = QwenAudioFormatFromURL(url);
    return Audio{.data = std::move(*bytes), .format = from_url.empty() ? format : from_url};
  }
  return zb::Fail(fmt::format("qwen tts: response missing audio: {}", QwenErrorText(got->body, o)));
}

// Sends one request and receives the audio as a run of JSON frames, read whole and then joined by
// DecodeDoubaoStream.
Result SynthesizeDoubao(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                        const net::Hosts& hosts) {
  if (account.APIKey.empty()) return zb::Fail("doubao tts: api_key not configured");
  const std::string format = req.Format.empty() ? "mp3" : req.Format;
  boost::json::object body{
      {"user", boost::json::object{{"uid", "quillnest"}}},
      {"req_params",
       boost::json::object{{"text", req.Input},
                           {"speaker", req.Voice.empty() ? "zh_female_qingxin" : req.Voice},
                           {"audio_params", boost::json::object{{"format", format}, {"sample_rate", 24000}}}}}};
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 on success. A failure here is thrown, unlike the other errors of this
  // function, which come back in the Result.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("voice: the random source failed");
  std::string request_id;
  // Two digits per byte with the leading zero kept, so 5 becomes "05" and the id always has 32
  // characters.
  for (unsigned char c : b) request_id += fmt::format("{:02x}", c);
  net::Request r;
  r.url = net::TrimBase(account.BaseURL, hosts.volcengine) + "/api/v3/tts/unidirectional";
  // The key goes into a header of its own instead of a bearer token, and the request's Model is
  // sent as the resource id, not in the body.
  r.headers = {{"X-Api-Key", account.APIKey},
               {"X-Api-Resource-Id", req.Model.empty() ? "doubao-seed-tts" : req.Model},
               {"X-Api-Request-Id", request_id},
               {"Content-Type", "application/json"}};
  r.body = boost::json::serialize(body);
  zb::Result<net::Response> got = net::Post(r, account.Proxy, net::kAudioLimit);
  if (!got) return zb::Fail(zb::Wrapf(got.error(), "doubao tts: {}", got.error().Text()));
  if (got->status != 200) {
    // The view limits what is quoted to the first 4096 bytes without copying the body, which may
    // be large.
    return zb::Fail(fmt::format("doubao tts: http {}: {}", got->status,
                                net::QuoteBody(std::string_view(got->body).substr(0, 4096))));
  }
  zb::Result<std::string> audio = DecodeDoubaoStream(got->body);
  if (!audio) return zb::Fail(audio.error());
  return Audio{.data = std::move(*audio), .format = format};
}

// The audio comes back as hex text inside one JSON object, because the body asks for output_format
// "hex" and no streaming; Unhex below depends on that setting.
Result SynthesizeMinimax(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                         const net::Hosts& hosts) {
  if (account.APIKey.empty()) return zb::Fail("minimax tts: api_key not configured");
  // Anything but the exact string "wav" becomes mp3, "WAV" and "ogg" included. The same value is
  // sent and reported, so the caller learns which format was really requested.
  const std::string format = req.Format == "wav" ? "wav" : "mp3";
  boost::json::object body{
      {"model", req.Model.empty() ? "speech-02-hd" : req.Model},
      {"text", req.Input},
      {"stream", false},
      {"voice_setting",
       boost::json::object{
           {"voice_id", req.Voice.empty() ? "male-qn-qingse" : req.Voice}, {"speed", 1}, {"vol", 1}, {"pitch", 0}}},
      {"audio_setting",
       boost::json::object{{"sample_rate", 32000}, {"bitrate", 128000}, {"format", format}, {"channel", 1}}},
      {"output_format", "hex"}};
  net::Request r;
  r.url = minimax::BaseURL(account, hosts) + "/t2a_v2";
  // No key is set among these headers; minimax::Do is handed the account along with the request.
  r.headers = {{"Content-Type", "application/json"}};
  r.body = boost::json::serialize(body);
  zb::Result<std::string> answer = minimax::Do("minimax tts", std::move(r), account);
  if (!answer) return zb::Fail(answer.error());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*answer, ec);
  if (ec || !v.is_object())
    return zb::Fail(fmt::format("minimax tts: decode: {}", ec ? ec.message() : "not an object"));
  // Looks at the status the answer itself carries before searching for audio, so that a refusal by
  // the provider is not reported as "no audio in response".
  if (zb::Status st = minimax::CheckBase("minimax tts", *answer); !st) return zb::Fail(st.error());
  std::string hex;
  // A missing data object, a missing audio field and a value of the wrong type all leave hex empty
  // and end in the same error.
  if (const boost::json::object* data = ObjectOf(v.as_object(), "data")) hex = TextOf(*data, "audio");
  if (hex.empty()) return zb::Fail("minimax tts: no audio in response");
  zb::Result<std::string> bytes = Unhex(hex);
  if (!bytes) return zb::Fail(fmt::format("minimax tts: decode hex audio: {}", bytes.error().Text()));
  return Audio{.data = std::move(*bytes), .format = format};
}

}  // namespace quillnest::voice::tts
