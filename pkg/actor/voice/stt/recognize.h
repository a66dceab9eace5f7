// The speech recognizers: each turns one prepared recording into text
// through one provider's service, with the account's key, base address and
// proxy. They keep no state and never change the account.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/voice/net/request.h"
#include "pkg/domain/gen/voice.h"
#include "zarvo/base/error.h"

namespace quillnest::voice::stt {

// `format` is "wav" or "m4a" as the pipeline prepared it.
struct Input {
  std::string_view audio;
  std::string_view format;
  const std::vector<std::string>& hotwords;
  const domain::VoiceAccount& account;
  const net::Hosts& hosts;
};

// Zhipu GLM's transcription endpoint, at its fixed address; hotwords go as
// one comma-joined "hotwords" field.
zarvo::base::Result<std::string> RecognizeGLM(const Input& in);
// Any OpenAI-compatible "/audio/transcriptions" endpoint; hotwords go as
// one blank-joined "prompt".
zarvo::base::Result<std::string> RecognizeOpenAI(const Input& in);

// MiniMax speech-to-text (multipart).
zarvo::base::Result<std::string> RecognizeMinimax(const Input& in);
// Xiaomi MiMo's audio chat model, always "mimo-v2.5-asr".
zarvo::base::Result<std::string> RecognizeMiMo(const Input& in);
// DashScope's Qwen recognition; Language gives one "language_hints" entry
// (its primary subtag) and hotwords a "vocabulary" of weight 5.
zarvo::base::Result<std::string> RecognizeQwen(const Input& in);

// Baidu short speech: an OAuth token for "appKey:secretKey", then the
// recording as Base64 in JSON. A new token for every recognition.
zarvo::base::Result<std::string> RecognizeBaidu(const Input& in);
// Volcengine Doubao: the recording submitted as a task, then queried (after
// `hosts.task_poll_interval`) up to 45 times until it has a transcript.
zarvo::base::Result<std::string> RecognizeDoubao(const Input& in);
// The resource id a Doubao model names.
std::string DoubaoResourceID(std::string_view model);

// The data URIs each service takes the audio in.
std::string MiMoAudioDataURI(std::string_view audio, std::string_view format);
std::string QwenAudioDataURI(std::string_view audio, std::string_view format);
// "zh-CN" and "zh_CN" give "zh"; blanks give nothing.
std::string QwenLanguageCode(std::string_view language);

}  // namespace quillnest::voice::stt
