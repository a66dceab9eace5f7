// The provider-neutral language every model client speaks: one conversation
// request in, one ordered stream of events out, with the usage and telemetry
// records a call reports. These records live in memory only; what crosses an
// actor boundary is the domain catalogue's dispatch request and chunk, and
// what crosses the network is each protocol's own body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/indexed_iterator.h"

namespace quillnest::llmclient {

using wendrel::concurrency::ContextPtr;
using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

// A map of JSON members whose values are kept as JSON text ("true", "{}",
// "\"x\""); the protocol that sends them splices the text in unchanged.
using JSONMembers = std::map<std::string, std::string>;

// One content block of a message.
struct Block {
  std::string type{};  // "text", "image", "tool_use", "tool_result" or "thinking"
  std::string text{};  // a text block's text; a tool result's content
  std::string tool_use_id{};
  std::string tool_name{};
  std::string input{};  // a tool call's argument JSON text (may be empty or invalid)
  bool is_error = false;
  std::string cache_control{};  // "ephemeral" marks a prompt-cache breakpoint
  std::string image_url{};      // a data URL or a plain URL
  std::string mime_type{};
  // A "thinking" block's signature (its text is in `text`): the service
  // checks it when earlier reasoning is sent back, so it is kept unchanged.
  std::string signature{};

  bool operator==(const Block&) const = default;
};

struct SystemBlock {
  std::string type = "text";
  std::string text{};
  std::string cache_control{};
};

struct Message {
  std::string role{};  // "user", "assistant" or "tool"
  std::vector<Block> content{};
  std::string reasoning_content{};

  bool operator==(const Message&) const = default;
};

using SharedMessage = std::shared_ptr<const Message>;

// A request's messages read in place, whether it holds them as values or
// shared: what a client that only reads them takes. Like std::span it owns
// nothing.
class MessageList {
 public:
  using const_iterator = zarvo::base::IndexedIterator<MessageList, Message>;

  MessageList() = default;
  MessageList(const std::vector<Message>& values) : values_(values.data()), size_(values.size()) {}
  MessageList(const std::vector<SharedMessage>& shared) : shared_(shared.data()), size_(shared.size()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Message& operator[](std::size_t i) const { return values_ != nullptr ? values_[i] : *shared_[i]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  // Message `i` as a shared message: its owner's when the list is shared,
  // else one that points at the value and owns nothing (use_count() 0),
  // valid while the list's vector lives.
  SharedMessage Shared(std::size_t i) const {
    if (shared_ != nullptr) return shared_[i];
    return SharedMessage(std::shared_ptr<const void>(), &values_[i]);
  }

 private:
  const Message* values_ = nullptr;
  const SharedMessage* shared_ = nullptr;
  std::size_t size_ = 0;
};

// What a protocol client keeps of one conversation's messages between its
// requests, so that each message is converted once (openai.h).
class LoweringMemo;

// Of one block, what the repair of a message list reads: views into the
// message it outlines.
struct BlockOutline {
  std::string_view type;
  std::string_view tool_use_id;
};

// A conversation handed as its caller keeps it, not converted to client
// messages: a client with the conversation's memo reads what the repair of
// the list needs from the outlines, and asks for a message's client form
// only when its memo has not written that message yet, so a long history
// is not held a second time as client messages. A message stands by its
// key, the caller's own object: the same object while the message is
// unchanged and a new one when it changes. A memo holds the keys of what
// it keeps, so an address is never taken for another message's.
class KeptMessages {
 public:
  virtual ~KeptMessages() = default;
  virtual std::size_t size() const = 0;
  virtual std::shared_ptr<const void> Key(std::size_t i) const = 0;
  // Message i's role; its blocks' outlines are appended to `blocks`. The
  // views stay valid while this lives.
  virtual std::string_view Outline(std::size_t i, std::vector<BlockOutline>& blocks) const = 0;
  virtual Message Make(std::size_t i) const = 0;
};

struct ToolSpec {
  std::string name{};
  std::string description{};
  std::string input_schema{};  // JSON Schema text; empty means an object without properties
  std::string type{};          // empty for a function tool, else the service's native tool type
  JSONMembers native_config{};
  std::string cache_control{};

  bool operator==(const ToolSpec&) const = default;
};

// The one request shape every protocol client takes.
struct Request {
  std::string model{};
  std::string system{};                      // used only when system_blocks is empty
  std::vector<SystemBlock> system_blocks{};  // replaces `system` when not empty
  std::string user_text{};                   // one user message when `messages` is empty
  std::int64_t max_tokens = 0;               // 0: none given
  std::int64_t thinking_budget = 0;
  std::string reasoning_effort{};
  std::vector<Message> messages{};
  // The conversation as shared messages, read in place of `messages` when
  // not empty: a caller that keeps its converted messages from one request
  // to the next hands them without a copy (read both through Messages()).
  std::vector<SharedMessage> shared_messages{};
  // The conversation as its caller keeps it, read in place of both when
  // set. The chat-completions lowering reads it in place; any other client
  // takes the request through WithKeptMade.
  std::shared_ptr<const KeptMessages> kept{};
  std::vector<ToolSpec> tools{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<double> frequency_penalty{};
  std::optional<double> presence_penalty{};
  std::optional<std::int64_t> seed{};
  std::vector<std::string> stop{};
  std::string tool_choice{};
  std::string user_agent{};  // empty: the shared default user agent
  std::optional<JSONMembers> extra_body{};
  bool is_reasoning = false;  // carried for the caller; no client acts on it
  // The conversation's memo: the messages its last request sent unchanged
  // are written from it instead of being converted again. None: every
  // message is converted. The body is the same either way.
  std::shared_ptr<LoweringMemo> memo{};

  // The messages given as values or shared; a request of kept messages
  // is read through WithKeptMade.
  MessageList Messages() const {
    if (!shared_messages.empty()) return MessageList(shared_messages);
    return MessageList(messages);
  }
};

// `request` with its kept messages made into shared client messages (a
// request without kept messages as it is).
Request WithKeptMade(Request request);

// Token counts of one call. The whole prompt is input + cache read + cache
// creation: a service that reports the whole prompt as its input count has the
// cached parts taken out of `input_tokens`.
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// The event kinds, as their wire names.
namespace kind {
inline constexpr std::string_view kTextDelta = "text_delta";
inline constexpr std::string_view kReasoningDelta = "reasoning_delta";
inline constexpr std::string_view kToolUseStart = "tool_use_start";
inline constexpr std::string_view kToolUseInputDelta = "tool_use_input_delta";
inline constexpr std::string_view kToolUseComplete = "tool_use_complete";
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kDone = "done";
}  // namespace kind

struct Event {
  std::string kind{};
  std::string text{};
  std::shared_ptr<const Usage> usage{};  // each "usage" event has its own copy
  std::optional<Error> err{};
  std::string tool_use_id{};
  std::string tool_name{};
  std::string input_delta{};
  std::string input{};
  std::string stop_reason{};
  // On a "reasoning_delta": the signature of the reasoning block, for a
  // caller that sends the reasoning back on a later turn.
  std::string signature{};
};

// What one call reports about itself (see telemetry.h for how it is filled).
struct RequestTelemetry {
  std::string provider{};
  std::string model{};
  std::string response_model{};
  std::string request_id{};
  std::string response_id{};
  std::string client_request_id{};
  std::optional<Usage> usage{};
  std::string stop_reason{};
  std::string error_code{};
  std::string error_message{};
  std::int64_t latency_ms = 0;
  std::int64_t first_token_ms = 0;
};

class EventQueue;

// An open model stream. The transport's decoder writes its event queue, one
// task at a time, and closes it when it ends; the consumer reads until the
// queue closes (the close, not any event, is the end), then reads Telemetry
// and calls Close.
class Stream {
 public:
  virtual ~Stream() = default;
  // Ends the stream from the consumer's side; safe at any time, more than
  // once and after the queue closed. The decoder then stops without
  // waiting for room in the queue.
  virtual Status Close() = 0;
  // The same queue on every call.
  virtual EventQueue& Events() = 0;
  // Records the completion time if none is recorded yet, then a snapshot.
  virtual RequestTelemetry Telemetry() = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

// A model client. Stream is synchronous up to the service's response
// headers; a status outside 200-299 fails with an UpstreamError (errors.h).
// The context bounds the whole exchange, the open stream included.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<StreamPtr> Stream(const ContextPtr& ctx, Request request) = 0;

  // What StreamAsync hands back: exactly what Stream would return.
  using OpenFunc = std::function<void(Result<StreamPtr>)>;
  // Opens the stream without waiting for the service: `done` runs once,
  // on a task of the transport, when the headers (or the failure) are in.
  // The default opens with Stream on this task, for clients that cannot
  // do better.
  virtual void StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) {
    done(Stream(ctx, std::move(request)));
  }
  // Opens as StreamAsync does, from a request its caller keeps (for another
  // try): a long conversation is large, and a client that reads the request
  // only while it builds its body, or keeps this shared one, copies none of
  // it. The default hands StreamAsync a copy.
  virtual void StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) {
    StreamAsync(ctx, Request(*request), std::move(done));
  }
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace quillnest::llmclient
