// MiniMax: the routines every MiniMax exchange shares (base address,
// sending, the "base_resp" status record, file upload), and the voice
// cloning and design built on them. Stateless; safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/actor/voice/net/request.h"
#include "pkg/domain/gen/voice.h"
#include "zarvo/base/error.h"

namespace quillnest::voice::minimax {

// The account's base without trailing "/", ending in "/v1" (appended when
// missing); the default host's "/v1" when the account names none.
std::string BaseURL(const domain::VoiceAccount& account, const net::Hosts& hosts);

// "<label>: api error %d: %s" for a non-zero "status_code"; success for
// none or 0. `body` is the decoded answer (an object).
zarvo::base::Status CheckBase(std::string_view label, std::string_view body);

// Posts `request` with the account's key and the program's user agent and
// returns the body of a 200 answer; errors begin with `label`.
zarvo::base::Result<std::string> Do(std::string_view label, net::Request request, const domain::VoiceAccount& account);

// Uploads a file for `purpose`; its MiniMax file id.
zarvo::base::Result<std::int64_t> UploadFile(std::string_view purpose, std::string_view data, std::string_view name,
                                             const domain::VoiceAccount& account, const net::Hosts& hosts);

// "voice" and 16 lowercase hexadecimal digits from the secure random source.
std::string GenerateVoiceID();

// Whether the account's provider is MiniMax (letter case ignored).
bool IsMinimax(const domain::VoiceAccount& account);

// A voice from a sample recording (and an optional prompt recording).
// Errors carry "voice: " as the handler answers them.
zarvo::base::Result<domain::VoiceCloneResp> Clone(const domain::VoiceCloneReq& req, const domain::VoiceAccount& account,
                                                  const net::Hosts& hosts);
// A voice from a written description, with its trial recording.
zarvo::base::Result<domain::VoiceDesignResp> Design(const domain::VoiceDesignReq& req,
                                                    const domain::VoiceAccount& account, const net::Hosts& hosts);

}  // namespace quillnest::voice::minimax
