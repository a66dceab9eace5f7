// Turning a caller's model request and the unit chosen for it into the one
// provider-neutral request a model client streams, with the switches that
// turn a model family's "thinking" on or off through the request's extra
// body; and the small name rules about reasoning models and tools.
// Everything here works on copies and on registries fixed at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/shared_message_memo.h"
#include "pkg/domain/shared_messages.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/nativetools/nativetools.h"
#include "pkg/llmclient/openai.h"
#include "pkg/llmclient/types.h"
#include "zarvo/base/time.h"

namespace quillnest::aiaggregator {

// The four wire protocols a unit may speak; only "openai" has an extra-body
// policy (OpenAIExtraBody).
llmclient::Registry NewBuiltinRegistry();

// By name: "thinking", "reasoning" or "reasoner" anywhere, or exactly
// "deepseek-r1", or beginning "deepseek-r1-" (any letter case).
bool IsReasoningModel(std::string_view model);
// DeepSeek's hybrid models ("deepseek-v" anywhere, any letter case), whose
// thinking must be switched off for a forced tool choice.
bool IsDeepSeekHybridModel(std::string_view model);
// The extra body the "openai" protocol sends for a model, or none.
std::optional<llmclient::JSONMembers> OpenAIExtraBody(std::string_view model);
// Switches thinking off for GLM models that have no "thinking" member yet.
void DisableThinkingExtraBody(llmclient::Request& request);
// Whether one of the tools submits a plan or a goal for the user's review.
bool HasInteractionSubmitTool(const std::vector<domain::ToolSpec>& tools);
// Whether some message holds a content block of type "image".
bool RequestHasImageBlocks(const domain::SendSessionMessageReq& req);
bool RequestHasImageBlocks(domain::MessageView messages);
// A copy of `req` carrying `messages`, for the rare ways that rewrite a
// request's messages (images described or stripped) or send them on.
domain::SendSessionMessageReq WithMessages(const domain::SendSessionMessageReq& req, domain::MessageView messages);
// Not empty and neither "auto" nor "none".
bool IsForcedToolChoice(std::string_view choice);

// The provider request for `unit`. Never fails.
llmclient::Request BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req,
                                   const llmclient::Registry& protocols, const nativetools::Registry& native_tools);
// The same with the messages read from `messages` (handed beside the
// request) instead of the request's own.
llmclient::Request BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req,
                                   domain::MessageView messages, const llmclient::Registry& protocols,
                                   const nativetools::Registry& native_tools);

// What a pool keeps of one conversation between its requests: the
// lowering memo, which also knows the messages it wrote by their identity;
// and, for the protocols written without that memo, the client form of
// each message kept by the message's identity
// (pkg/domain/shared_message_memo.h), so that a request converts only the
// messages new to it and hands the rest shared. `mu` guards `converted`;
// the lowering memo guards itself.
struct ConversationMemo {
  const std::shared_ptr<llmclient::LoweringMemo> lowering = std::make_shared<llmclient::LoweringMemo>();
  std::mutex mu;
  domain::SharedMessageMemo<llmclient::SharedMessage> converted;
};

// The memos of the conversations a pool serves, one for each agent's slot
// (its main conversation apart from its titles and summaries), so that each
// message of a conversation is converted once however many requests carry
// it. A lowering memo compares what it holds with each request, so one
// handed to the wrong conversation costs a conversion and never a wrong
// body. A conversation's memos hold a copy of its history (its messages'
// JSON, or their client forms), so the least recently used go past
// `capacity`, any left unused for `idle` (an agent that finished or was
// unloaded) goes at the next request, and all go once the program rests
// (Clear), before the allocator is asked for its free pages. One mutex
// guards the table; a memo guards itself.
class ConversationMemos {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  // A memo spares re-lowering while an agent works turn after turn; a
  // conversation quiet for longer than this gives its memory back (the
  // next request lowers it once more).
  static constexpr std::chrono::seconds kDefaultIdle{30};
  explicit ConversationMemos(std::size_t capacity = kDefaultCapacity, std::chrono::nanoseconds idle = kDefaultIdle)
      : capacity_(capacity), idle_(idle) {}

  // The memo of the agent's slot at `now`; none for a request of no agent.
  std::shared_ptr<ConversationMemo> For(std::string_view agent_id, std::string_view slot_kind, zarvo::base::Time now);
  // Drops the memos unused for longer than the idle time at `now`; the
  // owner calls it now and then, so that quiet conversations' memory comes
  // back without waiting for another request.
  void Sweep(zarvo::base::Time now);
  // Drops every memo; a request under way keeps the one it holds.
  void Clear();
  std::size_t Size() const;

 private:
  using Key = std::pair<std::string, std::string>;  // agent id, slot kind
  struct Use {
    Key key;
    zarvo::base::Time at;
  };
  struct Held {
    std::shared_ptr<ConversationMemo> memo;
    std::list<Use>::iterator use;  // its place in uses_
  };
  // Both with mu_ held; what they drop is freed by the caller after it lets
  // the lock go.
  void DropLeastRecentLocked(std::vector<std::shared_ptr<ConversationMemo>>& dropped);
  void DropIdleLocked(zarvo::base::Time now, std::vector<std::shared_ptr<ConversationMemo>>& dropped);

  const std::size_t capacity_;
  const std::chrono::nanoseconds idle_;
  mutable std::mutex mu_;
  std::map<Key, Held> held_;  // guarded by mu_
  std::list<Use> uses_;       // guarded by mu_; the most recently used first
};

// BuildLLMRequest with the conversation's memos from `memos`: shared
// messages go as they are kept (Request::kept) to a protocol written
// through the lowering memo, and as the client messages the conversation
// kept of them to any other.
llmclient::Request BuildConversationRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req,
                                            domain::MessageView messages, const llmclient::Registry& protocols,
                                            const nativetools::Registry& native_tools, ConversationMemos& memos,
                                            zarvo::base::Time now);

}  // namespace quillnest::aiaggregator
