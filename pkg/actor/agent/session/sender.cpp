// Sender meta and peer notices.
#include "pkg/actor/agent/session/sender.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/domain/conversation.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::session {
namespace {

// The bar belongs to the prefix, so a bare "agent" or "user" falls through to the no-sender case.
constexpr std::string_view kAgentPrefix = "agent|";
constexpr std::string_view kUserPrefix = "user|";
constexpr std::string_view kAgentKind = "agent";
constexpr std::string_view kUserKind = "user";
// The notices; each is followed by two line feeds.
constexpr std::string_view kAgentNotice = "[This message is from agent {}{}, not the human operator.]\n\n";
constexpr std::string_view kUserNotice = "[This message is from user {}{}.]\n\n";

}  // namespace

std::optional<Sender> ParseSenderMeta(std::string_view meta) {
  Sender s;
  std::string_view rest;
  if (meta.starts_with(kAgentPrefix)) {
    s.kind = std::string(kAgentKind);
    rest = meta.substr(kAgentPrefix.size());
  } else if (meta.starts_with(kUserPrefix)) {
    s.kind = std::string(kUserKind);
    rest = meta.substr(kUserPrefix.size());
  } else {
    return std::nullopt;
  }
  // The first bar after the prefix ends the id and later ones stay in the name: "agent|a1|x|y"
  // gives id "a1" and name "x|y". Without a bar, npos makes substr take the whole rest as the id.
  const std::size_t bar = rest.find('|');
  s.id = std::string(rest.substr(0, bar));
  if (bar != std::string_view::npos) s.name = std::string(rest.substr(bar + 1));
  if (s.id.empty() && s.name.empty()) return std::nullopt;
  // A user whose id is its name is the operator under another spelling.
  if (s.kind == kUserKind && !s.id.empty() && s.id == s.name) return std::nullopt;
  return s;
}

// The kind is not checked: a value other than "agent" gets the user notice.
void ApplyPeerSenderPrefix(domain::ChatMessage* message, std::string_view kind, std::string_view id,
                           std::string_view name) {
  if (message == nullptr) return;
  const std::string_view label = name.empty() ? id : name;
  if (label.empty()) return;
  // The id is added when it says more than the label: "a1" with name "Scout" gives " (a1)", while
  // an id used as the label, or equal to the name, is not shown twice.
  const std::string suffix = !id.empty() && id != label ? fmt::format(" ({})", id) : std::string();
  // The format string is picked at run time, so it needs fmt::runtime to get past the compile-time
  // check.
  const std::string notice =
      fmt::format(fmt::runtime(kind == kAgentKind ? kAgentNotice : kUserNotice), zarvo::base::Quote(label), suffix);
  // Blocks ahead of the first text, such as an image, keep their place.
  auto text = std::find_if(message->Content.begin(), message->Content.end(),
                           [](const domain::ContentBlock& b) { return b.Type == domain::kBlockText; });
  if (text != message->Content.end()) {
    text->Text.insert(0, notice);
    return;
  }
  domain::ContentBlock block;
  block.Type = std::string(domain::kBlockText);
  block.Text = notice;
  message->Content.insert(message->Content.begin(), std::move(block));
}

}  // namespace quillnest::agent::session
