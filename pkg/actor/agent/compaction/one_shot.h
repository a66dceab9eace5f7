// The agent's one-shot model operations, which create no turn and change
// nothing in the session: the completion of one text by the model of the
// summary slot (`complete_message`), and the reading of the final value of a
// short model decision ("aiaggregator.intent").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class PureContext;  // wendrel/actor/context.h
}  // namespace wendrel::actor

namespace zarvo::schema {
class Any;  // zarvo/schema/native_type.h
}  // namespace zarvo::schema

namespace quillnest::agent::compaction {

// The text of an intent reply: a text itself, a SummarizeResp's Text, raw
// JSON or bytes read as a SummarizeResp (bytes that are not one: the bytes,
// trimmed), anything else written as JSON and read back as one. Empty when
// nothing can be read; never fails.
std::string DecodeIntentResult(const zarvo::schema::Any& value);

inline constexpr std::string_view kCallCompleteMessage = "complete_message";
inline constexpr std::string_view kLogCompleteMessage = "agent: complete_message";
inline constexpr std::string_view kErrUserTextRequired = "agent.complete_message: UserText is required";
inline constexpr std::string_view kErrCompleteTimeout = "agent.complete_message: timeout after 2 minutes";
// The cause of "no model target available" when no aggregator serves the slot.
inline constexpr std::string_view kErrNoAggregator = "no aggregator serves the summary slot";
// How long a completion may take.
inline constexpr std::chrono::seconds kCompleteMessageLimit{120};

// What a completion needs of the agent.
class CompleteMessageHost {
 public:
  // The summary slot's aggregator, read under the agent's slot lock when the
  // call needs it; null when none serves it.
  virtual wendrel::actor::RefPtr SummaryTarget() const = 0;

  std::string agent_id;
  wendrel::concurrency::Clock* clock = nullptr;  // REQUIRES: not null

 protected:
  ~CompleteMessageHost() = default;
};

// Completes `req.UserText` with one "aiaggregator.summarize" call on the
// summary slot's aggregator, at most two minutes. The planned call is
// stopped before it returns, whichever way it ends.
zarvo::base::Result<domain::SummarizeResp> CompleteMessage(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                                                           const CompleteMessageHost& host,
                                                           const domain::CompleteMessageReq& req);

}  // namespace quillnest::agent::compaction
