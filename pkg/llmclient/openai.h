// The "openai" protocol: services that speak the Chat Completions API, with
// the rules of the DeepSeek and Kimi model families. The request side lowers
// a conversation request into the JSON body (with a repaired message list);
// the stream side (openai_stream.cpp) decodes the server-sent events into
// the shared stream events.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/llmclient/http.h"
#include "pkg/llmclient/types.h"

namespace quillnest::llmclient {

namespace internal {
class Body;
}  // namespace internal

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

// The request body, or "openai: model is required". The client sends the
// same bytes without joining them (internal/openai_body.h).
Result<std::string> LowerOpenAIChat(const Request& request);

namespace internal {
// The request body as pieces, those of messages met before shared with the
// conversation's memo; joined, it is LowerOpenAIChat's.
Result<Body> LowerOpenAIChatBody(const Request& request);
}  // namespace internal

// One conversation's messages as its last chat-completions body held them:
// each repaired message (or, for messages the caller keeps, its key), the
// thinking mode it was written under, and what it became; and likewise its
// tools. The next body of the conversation writes a message equal to the
// one held at its place (a kept message: the same key), under the same
// mode, from here (its text is shared with the bodies that carry it, not
// copied), and keeps what it converts anew in its place; so a growing
// history converts each message once. Whatever changed earlier history (a compaction, an undo,
// an edit, another model's rules for images) or the mode differs at its
// place and is converted again from there: a memo is never stale, and the
// body is byte for byte the one written without it. Safe from any thread;
// a body written while another uses the memo goes without it.
//
// The texts it keeps are written one after another into blocks of at least
// kBlockBytes rather than a string each. The memo of a long conversation
// holds thousands of them, made between the session's own records; once it
// goes (the program rests), its blocks go whole and the allocator can give
// their pages back, where thousands of strings would leave holes it cannot.
class LoweringMemo {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  // A message's JSON text and what holds its bytes: a block of the memo, or
  // a string of the message's own.
  struct JSONText {
    std::shared_ptr<const void> owner;  // null: dropped from the body
    std::string_view text;
  };
  struct Entry {
    // As repaired and sent (the request's own when shared); none for a
    // message the caller keeps, which stands by its key alone.
    SharedMessage message;
    std::shared_ptr<const void> key;  // a kept message's (Request::kept)
    bool thinking = false;            // the mode it was written under
    JSONText json;
  };

  // How many messages it holds.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  // How many bytes of text it has written into its blocks, all told.
  std::size_t WrittenBytes() const {
    std::lock_guard lock(mu_);
    return written_bytes_;
  }

 private:
  friend Result<internal::Body> internal::LowerOpenAIChatBody(const Request& request);
  // `json` copied after the texts kept before it, in the open block or a new
  // one (of its own size when larger than a block). The bytes a text was
  // given never move and are never written again, so bodies that share
  // them read them while later texts are written. REQUIRES: mu_ held.
  JSONText KeepLocked(std::string_view json);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  // The block being filled, its size and how much of it is written, and
  // the bytes written in all blocks; guarded by mu_.
  std::shared_ptr<char[]> block_;
  std::size_t block_size_ = 0;
  std::size_t block_used_ = 0;
  std::size_t written_bytes_ = 0;
  // The tools of the last body with tools, the model family rule they were
  // written under and what they became; guarded by mu_.
  std::vector<ToolSpec> tools_;
  bool tools_kimi_ = false;
  std::shared_ptr<const std::string> tools_json_;
};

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
std::vector<Message> SanitizeOpenAIMessages(MessageList messages);
// Whether a failed attempt is the rejection of a replayed conversation by a
// reasoning model, which is answered by one more attempt in thinking mode.
bool IsReasoningReplayReject(const Error& err, const Request& request);

}  // namespace quillnest::llmclient
