// The client of the "anthropic" protocol: one conversation request becomes
// one streaming call of the Messages API, whose server-sent events become
// the shared stream events.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/llmclient/http.h"
#include "pkg/llmclient/types.h"

namespace quillnest::llmclient {

namespace msg {
inline constexpr std::string_view kAnthropicModelRequired = "anthropic: model is required";
inline constexpr std::string_view kAnthropicInvalidImage = "anthropic: invalid image URL: {}";
inline constexpr std::string_view kAnthropicMissingComma = "invalid data URL: missing comma";
inline constexpr std::string_view kAnthropicUnknownBlock = "anthropic: unknown content block type \"{}\"";
inline constexpr std::string_view kAnthropicBadSchema =
    "anthropic: encode request: tool \"{}\" has an invalid input schema";
inline constexpr std::string_view kAnthropicBadNativeConfig =
    "anthropic: encode request: tool \"{}\" has an invalid setting \"{}\"";
inline constexpr std::string_view kAnthropicDroppingEmpty = "anthropic: dropping empty assistant message";
inline constexpr std::string_view kAnthropicHTTPRequest = "anthropic: http request: {}";
inline constexpr std::string_view kAnthropicDecodeEvent = "anthropic: decode event: {}";
inline constexpr std::string_view kAnthropicErrorEvent = "anthropic: {}";
inline constexpr std::string_view kAnthropicErrorNoPayload = "anthropic: error event without payload";
inline constexpr std::string_view kAnthropicToolCallNoName = "anthropic: tool call {} has no name";
}  // namespace msg

// The "anthropic-version" header every call sends.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The request body for a request: compact JSON, members in the order the
// service documents them.
Result<std::string> BuildAnthropicPayload(const Request& request);

// Safe to share between tasks; holds no per-call state.
class AnthropicClient final : public Client, public HTTPClientCarrier {
 public:
  // Trailing slashes are cut and "/v1" appended unless the URL ends in it.
  AnthropicClient(std::string_view base_url, std::string api_key);

  Result<StreamPtr> Stream(const ContextPtr& ctx, Request request) override;
  void StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) override;
  void StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) override;
  void SetHTTPClient(HttpClientPtr client) override { http_.Set(std::move(client)); }

  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string base_url_;
  const std::string api_key_;
  HttpClientSlot http_;
};

ClientPtr NewAnthropicClient(std::string_view base_url, std::string_view api_key);

}  // namespace quillnest::llmclient
