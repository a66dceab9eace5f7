// The "openai" protocol: services that speak the Chat Completions API, with
// the rules of the DeepSeek and Kimi model families. The request side lowers
// a conversation request into the JSON body (with a repaired message list);
// the stream side (openai_stream.cpp) decodes the server-sent events into
// the shared stream events.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/llmclient/http.h"
#include "pkg/llmclient/types.h"

namespace quillnest::llmclient {

class OpenAIClient final : public Client, public HTTPClientCarrier {
 public:
  // Every trailing "/" of the base URL is removed.
  OpenAIClient(std::string_view base_url, std::string api_key);

  Result<StreamPtr> Stream(const ContextPtr& ctx, Request request) override;
  void StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) override;
  // Keeps the shared request only for the one more try a refused reasoning
  // replay takes, which copies it.
  void StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) override;
  void SetHTTPClient(HttpClientPtr client) override { http_.Set(std::move(client)); }

  const std::string& BaseURL() const { return base_url_; }

 private:
  Result<StreamPtr> OpenStream(const ContextPtr& ctx, const Request& request);
  std::string base_url_;
  std::string api_key_;
  HttpClientSlot http_;
};

ClientPtr NewOpenAIClient(std::string_view base_url, std::string_view api_key);

// The request body, or "openai: model is required".
Result<std::string> LowerOpenAIChat(const Request& request);

// "kimi", "deepseek" or "".
std::string ModelFamily(std::string_view model);
// Models that must not be sent images.
bool ModelLacksVision(std::string_view model);
// Whether the request asks for a thinking (reasoning) answer.
bool IsOpenAIThinkingMode(const Request& request);
// The JSON text of "tool_choice".
std::string ParseToolChoice(std::string_view choice);
// A schema Kimi models accept: "$ref" alone in its object, "items" lists cut
// to their first schema.
std::string SanitizeMoonshotSchema(std::string_view schema);
// A repaired copy: orphaned tool results dropped, displaced results moved
// behind their calls, trailing and unanswered calls removed.
std::vector<Message> SanitizeOpenAIMessages(const std::vector<Message>& messages);
// Whether a failed attempt is the rejection of a replayed conversation by a
// reasoning model, which is answered by one more attempt in thinking mode.
bool IsReasoningReplayReject(const Error& err, const Request& request);

}  // namespace quillnest::llmclient
