// MiniMax voice cloning (from a sample recording) and design (from a
// written description).
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/voice/minimax/minimax.h"
#include "zarvo/base/text.h"

namespace quillnest::voice::minimax {

namespace zb = zarvo::base;

namespace {

// Creates MiniMax voices, either from recordings or from a description. Clone uploads its audio
// first and then sends a JSON request that names the files by id; Design needs a single request
// and gets its trial recording back as hexadecimal text. Both refuse a wrong provider or missing
// input before anything is sent. Both then read the answer in the same order: parse it, check the
// status record, and only then take fields from it. Every error they return starts with "voice: ".
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Decodes two digits per byte, in either letter case: "4f" gives 4 * 16 + 15 = 79. The even-length
// check keeps `hex[i + 1]` in range. Empty input succeeds with empty output, so a caller that
// needs data must check for that.
zb::Result<std::string> DecodeHex(std::string_view hex) {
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
    if (hi < 0 || lo < 0)
      return zb::Fail(fmt::format("encoding/hex: invalid byte: U+{:04X}", hi < 0 ? hex[i] : hex[i + 1]));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// For errors from UploadFile, Do and CheckBase, whose text starts with a "minimax ..." label.
// Messages written directly in Clone and Design already have the prefix and must not pass through
// here.
zb::Error Prefixed(const zb::Error& e) { return zb::Wrapf(e, "voice: {}", e.Text()); }

}  // namespace

zb::Result<domain::VoiceCloneResp> Clone(const domain::VoiceCloneReq& req, const domain::VoiceAccount& account,
                                         const net::Hosts& hosts) {
  if (!IsMinimax(account)) {
    return zb::Fail(fmt::format("voice: clone requires a minimax tts account, got {}", zb::Quote(account.Provider)));
  }
  if (req.AudioData.empty()) return zb::Fail("voice: clone: audio data is empty");
  // Settled before any request, because this same id is sent to the service and returned to the
  // caller; the answer is not searched for one.
  const std::string voice_id = req.VoiceID.empty() ? GenerateVoiceID() : req.VoiceID;
  zb::Result<std::int64_t> sample = UploadFile("voice_clone", req.AudioData.view(), req.AudioName, account, hosts);
  if (!sample) return zb::Fail(Prefixed(sample.error()));
  boost::json::object body{{"file_id", *sample}, {"voice_id", voice_id}};
  // The prompt text is used only along with a prompt recording; on its own it is not sent.
  if (!req.PromptAudioData.empty()) {
    zb::Result<std::int64_t> prompt =
        UploadFile("prompt_audio", req.PromptAudioData.view(), req.PromptAudioName, account, hosts);
    // A failed prompt upload ends the call, so no voice is requested without the prompt the caller
    // supplied.
    if (!prompt) return zb::Fail(Prefixed(prompt.error()));
    boost::json::object clone_prompt;
    if (*prompt != 0) clone_prompt["prompt_audio"] = *prompt;
    if (!req.PromptText.empty()) clone_prompt["prompt_text"] = req.PromptText;
    body["clone_prompt"] = std::move(clone_prompt);
  }
  // Text and model are added as a pair; without preview text neither key appears in the request.
  if (!req.PreviewText.empty()) {
    body["text"] = req.PreviewText;
    body["model"] = "speech-02-hd";
  }
  body["need_noise_reduction"] = req.NeedNoiseReduction;
  body["need_volume_normalization"] = req.NeedVolumeNormalization;
  net::Request r;
  r.url = BaseURL(account, hosts) + "/voice_clone";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = boost::json::serialize(body);
  zb::Result<std::string> answer = Do("minimax clone", std::move(r), account);
  if (!answer) return zb::Fail(Prefixed(answer.error()));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*answer, ec);
  // Must precede CheckBase, which reports success for a body that is not a JSON object.
  if (ec || !v.is_object())
    return zb::Fail(fmt::format("voice: clone: decode: {}", ec ? ec.message() : "not an object"));
  if (zb::Status st = CheckBase("minimax clone", *answer); !st) return zb::Fail(Prefixed(st.error()));
  domain::VoiceCloneResp out;
  out.VoiceID = voice_id;
  // The demo is optional: an answer without the field, or with a non-string value, still counts as
  // a successful clone.
  if (const auto* d = v.as_object().if_contains("demo_audio"); d != nullptr && d->is_string())
    out.DemoAudioURL = d->as_string();
  return out;
}

zb::Result<domain::VoiceDesignResp> Design(const domain::VoiceDesignReq& req, const domain::VoiceAccount& account,
                                           const net::Hosts& hosts) {
  if (!IsMinimax(account)) {
    return zb::Fail(fmt::format("voice: design requires a minimax tts account, got {}", zb::Quote(account.Provider)));
  }
  // Text of white space alone counts as missing. The check trims nothing, so accepted text is sent
  // exactly as given.
  if (Blank(req.Prompt) || Blank(req.PreviewText))
    return zb::Fail("voice: design: prompt and preview text are required");
  boost::json::object body{{"prompt", req.Prompt}, {"preview_text", req.PreviewText}};
  // The key is left out when the caller names no id. In both cases the returned id is the one read
  // from the answer.
  if (!req.VoiceID.empty()) body["voice_id"] = req.VoiceID;
  net::Request r;
  r.url = BaseURL(account, hosts) + "/voice_design";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = boost::json::serialize(body);
  zb::Result<std::string> answer = Do("minimax design", std::move(r), account);
  if (!answer) return zb::Fail(Prefixed(answer.error()));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*answer, ec);
  if (ec || !v.is_object())
    return zb::Fail(fmt::format("voice: design: decode: {}", ec ? ec.message() : "not an object"));
  if (zb::Status st = CheckBase("minimax design", *answer); !st) return zb::Fail(Prefixed(st.error()));
  const boost::json::object& o = v.as_object();
  // Missing and wrongly typed fields both leave these empty, so the checks below handle the two
  // cases alike.
  std::string voice_id, trial;
  if (const auto* id = o.if_contains("voice_id"); id != nullptr && id->is_string()) voice_id = id->as_string();
  if (const auto* t = o.if_contains("trial_audio"); t != nullptr && t->is_string()) trial = t->as_string();
  if (voice_id.empty()) return zb::Fail("voice: design: no voice id in response");
  zb::Result<std::string> audio = DecodeHex(trial);
  if (!audio) return zb::Fail(fmt::format("voice: design: decode hex trial audio: {}", audio.error().Text()));
  // Needed besides the decoding error: an absent "trial_audio" decodes without error to nothing,
  // and a design result must carry a recording.
  if (audio->empty()) return zb::Fail("voice: design: no trial audio in response");
  domain::VoiceDesignResp out;
  out.VoiceID = std::move(voice_id);
  out.TrialAudio = zarvo::schema::Bytes(std::move(*audio));
  return out;
}

}  // namespace quillnest::voice::minimax
