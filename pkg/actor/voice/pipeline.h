// The speech path: recognition and synthesis requests resolved to an
// account, prepared, handed to the provider function of the account's
// provider, logged, and (for a failed recognition) kept for diagnosis.
//
// Stateless: each request reads its account afresh through `AccountFor`,
// so a change of the active account applies to the next request.
#pragma once

#include <functional>
#include <string_view>

#include "pkg/actor/voice/audio.h"
#include "pkg/actor/voice/net/request.h"
#include "pkg/domain/gen/voice.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"

namespace quillnest::voice {

// The account that serves a request of `kind` ("stt" or "tts"), by id or
// the active one when `id` is empty.
using AccountFor = std::function<zarvo::base::Result<domain::VoiceAccount>(std::string_view kind, std::string_view id)>;

struct Pipeline {
  AccountFor account_for;
  const DiagnosticCopies* copies = nullptr;
  const net::Hosts* hosts = nullptr;

  zarvo::base::Result<domain::VoiceRecognizeResp> Recognize(wendrel::actor::Logger& log,
                                                            const domain::VoiceRecognizeReq& req) const;
  zarvo::base::Result<domain::VoiceSynthesizeResp> Synthesize(wendrel::actor::Logger& log,
                                                              const domain::VoiceSynthesizeReq& req) const;
};

}  // namespace quillnest::voice
