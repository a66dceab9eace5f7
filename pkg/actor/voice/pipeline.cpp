// Recognition and synthesis: the dispatch by provider and the log and
// diagnostic copies around each provider call.
#include "pkg/actor/voice/pipeline.h"

#include <fmt/format.h>

#include "pkg/actor/voice/stt/recognize.h"
#include "pkg/actor/voice/tts/synthesize.h"

namespace quillnest::voice {

namespace zb = zarvo::base;
using I = std::int64_t;

namespace {

struct Recognizer {
  std::string_view name;
  zb::Result<std::string> (*fn)(const stt::Input&);
  bool named_first;  // log fields begin with "provider"
};

const Recognizer* RecognizerFor(std::string_view provider) {
  static const Recognizer kGLM{"glm", stt::RecognizeGLM, false};
  static const Recognizer kOpenAI{"openai", stt::RecognizeOpenAI, true};
  static const Recognizer kQwen{"qwen", stt::RecognizeQwen, false};
  static const Recognizer kMinimax{"minimax", stt::RecognizeMinimax, false};
  static const Recognizer kMiMo{"mimo", stt::RecognizeMiMo, false};
  static const Recognizer kBaidu{"baidu", stt::RecognizeBaidu, false};
  static const Recognizer kDoubao{"doubao", stt::RecognizeDoubao, false};
  if (provider == "glm") return &kGLM;
  if (provider == "openai" || provider == "openai_custom") return &kOpenAI;
  if (provider == "qwen") return &kQwen;
  if (provider == "minimax") return &kMinimax;
  if (provider == "xiaomi_mimo") return &kMiMo;
  if (provider == "baidu") return &kBaidu;
  if (provider == "doubao") return &kDoubao;
  return nullptr;
}

struct Synthesizer {
  std::string_view name;
  tts::Result (*fn)(const domain::VoiceSynthesizeReq&, const domain::VoiceAccount&, const net::Hosts&);
  bool named_first;
};

const Synthesizer* SynthesizerFor(std::string_view provider) {
  static const Synthesizer kGLM{"glm", tts::SynthesizeGLM, false};
  static const Synthesizer kOpenAI{"openai", tts::SynthesizeOpenAI, true};
  static const Synthesizer kChat{"openai chat-audio", tts::SynthesizeOpenAIChat, true};
  static const Synthesizer kMiMo{"mimo", tts::SynthesizeMiMo, false};
  static const Synthesizer kQwen{"qwen", tts::SynthesizeQwen, false};
  static const Synthesizer kDoubao{"doubao", tts::SynthesizeDoubao, true};
  static const Synthesizer kMinimax{"minimax", tts::SynthesizeMinimax, false};
  if (provider == "glm") return &kGLM;
  if (provider == "openai" || provider == "openai_custom") return &kOpenAI;
  if (provider == "openai_chat_audio") return &kChat;
  if (provider == "xiaomi_mimo") return &kMiMo;
  if (provider == "qwen") return &kQwen;
  if (provider == "doubao") return &kDoubao;
  if (provider == "minimax") return &kMinimax;
  return nullptr;
}

wendrel::actor::LogArgs Fields(bool named_first, std::string_view provider, wendrel::actor::LogArgs rest) {
  if (!named_first) return rest;
  wendrel::actor::LogArgs out{"provider", std::string(provider)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

zb::Result<domain::VoiceRecognizeResp> Pipeline::Recognize(wendrel::actor::Logger& log,
                                                           const domain::VoiceRecognizeReq& req) const {
  const int type = req.Audio.AudioType;
  const std::string_view data = req.Audio.Data.view();
  log.Info("voice: recognize request", {"audioType", I{type}, "dataLen", static_cast<I>(data.size())});
  const std::string path = copies->SaveIncoming(type, data);
  log.Info("voice: saved incoming audio", {"path", path});
  if (type == kAudioPCM16k || type == kAudioWAV) AnalyzeWAV(data, log);

  zb::Result<domain::VoiceAccount> account = account_for("stt", req.AccountID);
  if (!account) {
    log.Error("voice: load active account failed", {"err", account.error().Text()});
    return zb::Fail(zb::Wrapf(account.error(), "voice: {}", account.error().Text()));
  }
  log.Info("voice: account loaded",
           {"provider", account->Provider, "model", account->Model, "language", account->Language});

  zb::Result<PreparedAudio> prepared = PrepareAudio(type, data);
  if (!prepared) {
    log.Error("voice: prepare audio failed",
              {"audioType", I{type}, "dataLen", static_cast<I>(data.size()), "err", prepared.error().Text()});
    copies->SaveFailed(type, data, account->Provider, prepared.error().Text());
    return zb::Fail(zb::Wrapf(prepared.error(), "voice: {}", prepared.error().Text()));
  }
  log.Info("voice: audio prepared",
           {"audioType", I{type}, "format", prepared->format, "dataLen", static_cast<I>(data.size()), "preparedLen",
            static_cast<I>(prepared->data.size())});

  const std::string& provider = account->Provider;
  if (provider.empty() || provider == "web_speech") {
    log.Error("voice: client-side provider requested on server", {"provider", provider});
    return zb::Fail(fmt::format("voice: provider '{}' requires client-side processing", provider));
  }
  const Recognizer* r = RecognizerFor(provider);
  if (r == nullptr) {
    log.Error("voice: unknown provider", {"provider", provider});
    return zb::Fail(fmt::format("voice: unknown provider '{}'", provider));
  }
  zb::Result<std::string> text = r->fn(stt::Input{.audio = prepared->data,
                                                  .format = prepared->format,
                                                  .hotwords = req.Hotwords,
                                                  .account = *account,
                                                  .hosts = *hosts});
  if (!text) {
    log.Error(fmt::format("voice: {} recognize failed", r->name),
              Fields(r->named_first, provider,
                     {"format", prepared->format, "dataLen", static_cast<I>(prepared->data.size()), "err",
                      text.error().Text()}));
    copies->SaveFailed(type, data, provider, text.error().Text());
    return zb::Fail(zb::Wrapf(text.error(), "voice: {} recognize: {}", r->name, text.error().Text()));
  }
  log.Info(fmt::format("voice: {} recognize success", r->name),
           Fields(r->named_first, provider, {"textLen", static_cast<I>(text->size())}));
  domain::VoiceRecognizeResp out;
  out.Text = std::move(*text);
  return out;
}

zb::Result<domain::VoiceSynthesizeResp> Pipeline::Synthesize(wendrel::actor::Logger& log,
                                                             const domain::VoiceSynthesizeReq& req) const {
  log.Info("voice: synthesize request", {"inputLen", static_cast<I>(req.Input.size()), "model", req.Model, "voice",
                                         req.Voice, "format", req.Format});
  if (req.Input.empty()) return zb::Fail("voice: synthesize input is empty");
  zb::Result<domain::VoiceAccount> account = account_for("tts", req.AccountID);
  if (!account) {
    log.Error("voice: synthesize load active account failed", {"err", account.error().Text()});
    return zb::Fail(zb::Wrapf(account.error(), "voice: {}", account.error().Text()));
  }
  domain::VoiceSynthesizeReq resolved = req;
  if (resolved.Model.empty()) resolved.Model = account->Model;
  if (resolved.Voice.empty()) resolved.Voice = account->Voice;

  const std::string& provider = account->Provider;
  if (provider.empty() || provider == "web_speech") {
    return zb::Fail(fmt::format("voice: provider '{}' cannot synthesize server-side", provider));
  }
  // Every synthesis service is in the table; a name outside it is a
  // recognition-only service (baidu) or one no synthesis exists for, and
  // the refusal keeps the text callers and stored failure records match.
  const Synthesizer* s = SynthesizerFor(provider);
  if (s == nullptr) return zb::Fail(fmt::format("voice: tts not implemented for provider '{}'", provider));
  tts::Result audio = s->fn(resolved, *account, *hosts);
  if (!audio) {
    log.Error(fmt::format("voice: {} synthesize failed", s->name),
              Fields(s->named_first, provider, {"err", audio.error().Text()}));
    return zb::Fail(zb::Wrapf(audio.error(), "voice: {} synthesize: {}", s->name, audio.error().Text()));
  }
  log.Info(fmt::format("voice: {} synthesize success", s->name),
           Fields(s->named_first, provider, {"audioLen", static_cast<I>(audio->data.size()), "format", audio->format}));
  domain::VoiceSynthesizeResp out;
  out.Audio.AudioType = TtsAudioType(audio->format);
  out.Audio.Data = zarvo::schema::Bytes(std::move(audio->data));
  return out;
}

}  // namespace quillnest::voice
