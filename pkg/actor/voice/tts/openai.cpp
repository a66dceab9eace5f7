// The OpenAI-style synthesizers: Zhipu GLM's and OpenAI's speech endpoints,
// and chat completions with audio output (OpenAI's and Xiaomi MiMo's).
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "pkg/actor/voice/tts/synthesize.h"

namespace quillnest::voice::tts {

namespace zb = zarvo::base;

namespace {

// Only an empty string takes the fallback; a value of blanks is kept.
std::string Or(const std::string& v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; }

// The exchange every synthesizer here shares: one JSON POST whose 200
// answer is returned whole; each error carries `label`.
zb::Result<std::string> Exchange(std::string_view label, std::string url, const boost::json::object& body,
                                 const domain::VoiceAccount& account, std::size_t limit) {
  net::Request req;
  req.url = std::move(url);
  req.headers = {net::Bearer(account.APIKey), {"Content-Type", "application/json"}};
  req.body = boost::json::serialize(body);
  zb::Result<net::Response> r = net::Post(req, account.Proxy, limit);
  if (!r) return zb::Fail(zb::Wrapf(r.error(), "{}: {}", label, r.error().Text()));
  // Only 200 counts as success; other 2xx answers are reported as errors too.
  if (r->status != 200) {
    const zb::Error e = net::StatusError(*r);
    return zb::Fail(zb::Error(fmt::format("{}: {}", label, e.Text())));
  }
  // The move is needed because body is a member of a local, which a return would otherwise copy,
  // here a whole audio file.
  return std::move(r->body);
}

// For endpoints whose 200 answer is the audio itself: the body is passed on undecoded. The model
// and voice parameters are fallbacks for fields the request leaves empty.
Result SpeechEndpoint(std::string_view label, std::string url, const domain::VoiceSynthesizeReq& req,
                      const domain::VoiceAccount& account, std::string_view model, std::string_view voice) {
  if (account.APIKey.empty()) return zb::Fail(fmt::format("{}: api_key not configured", label));
  // Sent and reported exactly as asked, capitals included; the answer is not inspected for its
  // real format.
  const std::string format = Or(req.Format, "mp3");
  boost::json::object body{{"model", Or(req.Model, model)},
                           {"input", req.Input},
                           {"voice", Or(req.Voice, voice)},
                           {"response_format", format}};
  zb::Result<std::string> audio = Exchange(label, std::move(url), body, account, net::kAudioLimit);
  if (!audio) return zb::Fail(audio.error());
  return Audio{.data = std::move(*audio), .format = format};
}

// Decodes padded base64 in one go. Unpadded text is refused by the length check, and empty text
// gives an empty result.
zb::Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return zb::Fail("illegal base64 data: length is not a multiple of 4");
  // Four characters make three bytes, and EVP_DecodeBlock writes full groups of three even where
  // padding stands, so the buffer is sized for that.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return zb::Fail("illegal base64 data");
  // The returned count includes the zero bytes that padding produces. "QQ==" gives n = 3; its two
  // '=' take off one each, leaving the single byte "A".
  std::size_t size = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// For chat completions that return audio as base64 inside JSON: builds the messages, posts them
// through Exchange, then digs out choices[0].message.audio.data and decodes it.
Result ChatAudio(std::string_view label, const std::string& base, const domain::VoiceSynthesizeReq& req,
                 const domain::VoiceAccount& account, std::string_view model, std::string_view voice) {
  if (account.APIKey.empty()) return zb::Fail(fmt::format("{}: api_key not configured", label));
  const std::string format = Or(req.Format, "mp3");
  boost::json::array messages;
  // With an instruction, that becomes the user's turn and the text to speak the assistant's.
  // Without one the text is the user's only message, so it is prefixed with a request to read it
  // aloud, lest the model answer it instead.
  if (!req.Instruction.empty()) {
    messages.push_back(boost::json::object{{"role", "user"}, {"content", req.Instruction}});
    messages.push_back(boost::json::object{{"role", "assistant"}, {"content", req.Input}});
  } else {
    messages.push_back(boost::json::object{{"role", "user"}, {"content", "Read aloud exactly:\n\n" + req.Input}});
  }
  boost::json::object body{{"model", Or(req.Model, model)},
                           {"modalities", boost::json::array{"text", "audio"}},
                           {"audio", boost::json::object{{"format", format}, {"voice", Or(req.Voice, voice)}}},
                           {"messages", std::move(messages)}};
  zb::Result<std::string> answer = Exchange(label, base + "/chat/completions", body, account, net::kAudioLimit);
  if (!answer) return zb::Fail(answer.error());
  // The error_code overload reports malformed JSON through ec instead of throwing.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*answer, ec);
  if (ec) return zb::Fail(fmt::format("{}: decode body: {}", label, ec.message()));
  // A view into v, not a copy, so v must stay alive and unchanged until the decoding below.
  std::string_view data;
  // Each level is checked for presence and type before it is entered. An answer such as
  // {"choices":[]} therefore leaves data empty and ends in the "missing audio data" error, where
  // an unchecked as_object() would throw.
  if (const boost::json::value* choices = v.is_object() ? v.as_object().if_contains("choices") : nullptr;
      choices != nullptr && choices->is_array() && !choices->as_array().empty()) {
    const boost::json::value& first = choices->as_array().front();
    const boost::json::value* d = nullptr;
    if (first.is_object()) {
      if (const auto* m = first.as_object().if_contains("message"); m && m->is_object()) {
        if (const auto* a = m->as_object().if_contains("audio"); a && a->is_object())
          d = a->as_object().if_contains("data");
      }
    }
    if (d != nullptr && d->is_string()) data = d->as_string();
  }
  if (data.empty()) return zb::Fail(fmt::format("{}: response missing audio data", label));
  zb::Result<std::string> bytes = DecodeBase64(data);
  if (!bytes) return zb::Fail(fmt::format("{}: decode base64 audio: {}", label, bytes.error().Text()));
  return Audio{.data = std::move(*bytes), .format = format};
}

}  // namespace

// The account's BaseURL is not consulted here, unlike in the three functions below.
Result SynthesizeGLM(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                     const net::Hosts& hosts) {
  return SpeechEndpoint("glm tts", hosts.glm + "/api/paas/v4/audio/speech", req, account, "glm-tts", "tongtong");
}

Result SynthesizeOpenAI(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                        const net::Hosts& hosts) {
  // The "/v1" belongs to the fallback only: a BaseURL set on the account has to bring its own
  // version path.
  return SpeechEndpoint("openai tts", net::TrimBase(account.BaseURL, hosts.openai + "/v1") + "/audio/speech", req,
                        account, "tts-1", "alloy");
}

Result SynthesizeOpenAIChat(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                            const net::Hosts& hosts) {
  return ChatAudio("openai chat tts", net::TrimBase(account.BaseURL, hosts.openai + "/v1"), req, account,
                   "gpt-4o-audio-preview", "alloy");
}

Result SynthesizeMiMo(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                      const net::Hosts& hosts) {
  // Checked here although ChatAudio checks it too, so that the message names only "mimo tts".
  if (account.APIKey.empty()) return zb::Fail("mimo tts: api_key not configured");
  // The defaults go into a copy of the request before ChatAudio sees it. Its own fallbacks, the
  // last two arguments below, are thus never used.
  domain::VoiceSynthesizeReq r = req;
  if (r.Model.empty()) r.Model = "mimo-v2.5-tts";
  if (r.Voice.empty()) r.Voice = "Chloe";
  if (r.Format.empty()) r.Format = "mp3";
  Result out = ChatAudio("openai chat tts", net::TrimBase(account.BaseURL, hosts.mimo + "/v1"), r, account,
                         "gpt-4o-audio-preview", "alloy");
  // A failure carries both labels, for example "mimo tts: openai chat tts: response missing audio
  // data".
  if (!out) return zb::Fail(zb::Wrapf(out.error(), "mimo tts: {}", out.error().Text()));
  return out;
}

}  // namespace quillnest::voice::tts
