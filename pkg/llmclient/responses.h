// The client of the "responses" protocol: one conversation request becomes
// one streaming call of the Responses API, whose streamed events become the
// shared stream events.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/llmclient/http.h"
#include "pkg/llmclient/types.h"

namespace quillnest::llmclient {

namespace msg {
inline constexpr std::string_view kResponsesModelRequired = "responses: model is required";
inline constexpr std::string_view kResponsesDroppingEmpty = "responses: dropping empty assistant message";
inline constexpr std::string_view kResponsesRequestFailed = "responses: request failed";
inline constexpr std::string_view kResponsesDecodeEvent = "responses: decode event: {}";
inline constexpr std::string_view kResponsesStreamError = "responses: stream error";
inline constexpr std::string_view kResponsesFailed = "responses: response failed";
inline constexpr std::string_view kResponsesIncomplete = "responses: response incomplete";
inline constexpr std::string_view kResponsesToolCallNoName = "responses: tool call {} has no name";
}  // namespace msg

// The request body for a request: compact JSON, members in the order the
// service documents them, or in ascending order once extra members are
// merged in.
Result<std::string> BuildResponsesPayload(const Request& request);

// Safe to share between tasks; holds no per-call state.
class ResponsesClient final : public Client, public HTTPClientCarrier {
 public:
  // Trailing slashes are cut; nothing is appended.
  ResponsesClient(std::string_view base_url, std::string api_key);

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

ClientPtr NewResponsesClient(std::string_view base_url, std::string_view api_key);

}  // namespace quillnest::llmclient
