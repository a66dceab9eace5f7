/*
 * Converts a request's kept conversation eagerly into shared messages, one Make per index.
 */
#include "pkg/llmclient/types.h"

namespace quillnest::llmclient {

Request WithKeptMade(Request request) {
  if (!request.kept) return request;
  // Moving leaves request.kept null, so converting the result again returns it unchanged.
  const std::shared_ptr<const KeptMessages> kept = std::move(request.kept);
  // Cleared too, since Messages() falls back to these values when kept holds none.
  request.messages.clear();
  request.shared_messages.clear();
  request.shared_messages.reserve(kept->size());
  for (std::size_t i = 0; i < kept->size(); ++i) {
    request.shared_messages.push_back(std::make_shared<const Message>(kept->Make(i)));
  }
  return request;
}

}  // namespace quillnest::llmclient
