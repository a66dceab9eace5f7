// Sender meta and peer notices: who sent a message that did not come from
// the human operator, and the bracketed notice that tells the model so.
//
// The meta is a short text on a turn input, a pending submit and a user
// step: "agent|" + id + "|" + name or "user|" + id + "|" + name names a
// sender (the name may itself hold "|"); any other value ("agent", "user",
// "system", "goal" ...) names none. The notice is never stored: it is put in
// front of the message's text on the way to the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/domain/gen/aigen_part1.h"

namespace quillnest::agent::session {

struct Sender {
  std::string kind;  // "agent" or "user"
  std::string id;
  std::string name;
};

// The sender a meta names, or none.
std::optional<Sender> ParseSenderMeta(std::string_view meta);

// Puts the sender notice in front of the message's first text block, or in
// a new first text block when the message has none; does nothing without a
// message or without a name or id to show.
void ApplyPeerSenderPrefix(domain::ChatMessage* message, std::string_view kind, std::string_view id,
                           std::string_view name);

}  // namespace quillnest::agent::session
