// The speech synthesizers: each turns one resolved request into audio
// through one provider's service, with the account's key, base address and
// proxy, and names the format of the bytes it returns (in the letter case
// it was asked in). They keep no state.
#pragma once

#include <string>

#include "pkg/actor/voice/net/request.h"
#include "pkg/domain/gen/voice.h"
#include "zarvo/base/error.h"

namespace quillnest::voice::tts {

struct Audio {
  std::string data;
  std::string format;
};

using Result = zarvo::base::Result<Audio>;

// Zhipu GLM's speech endpoint, at its fixed address.
Result SynthesizeGLM(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                     const net::Hosts& hosts);
// An OpenAI or compatible "/audio/speech" endpoint.
Result SynthesizeOpenAI(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                        const net::Hosts& hosts);
// A chat-completions endpoint answering with audio.
Result SynthesizeOpenAIChat(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                            const net::Hosts& hosts);
// Xiaomi MiMo's speech model over the same chat-audio exchange.
Result SynthesizeMiMo(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                      const net::Hosts& hosts);

// Alibaba DashScope (Qwen and CosyVoice voices): audio inline or at an
// address that is then downloaded.
Result SynthesizeQwen(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                      const net::Hosts& hosts);
// Volcengine speech (Doubao voices): a run of JSON frames carrying base64
// chunks of the audio.
Result SynthesizeDoubao(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                        const net::Hosts& hosts);
// MiniMax text-to-audio: hexadecimal audio, "wav" or "mp3".
Result SynthesizeMinimax(const domain::VoiceSynthesizeReq& req, const domain::VoiceAccount& account,
                         const net::Hosts& hosts);

}  // namespace quillnest::voice::tts
