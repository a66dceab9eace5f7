// The prompt token probe: the agent's next prompt as a turn dispatch would
// send it goes to "aiaggregator.probe_tokens", which answers with the input
// tokens the provider counted. Compaction measures the prompt with it before
// and after it compacts, and falls back to its own estimates without a count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class PureContext;  // wendrel/actor/context.h
}  // namespace wendrel::actor

namespace quillnest::agent::compaction {

inline constexpr std::string_view kProbeTokensCall = "aiaggregator.probe_tokens";
inline constexpr std::string_view kProbeRecvTask = "probe_tokens_recv";
inline constexpr std::string_view kErrProbeNoUnit = "probe: no model unit configured";
inline constexpr std::string_view kErrProbeNoPlanner = "probe: planner unavailable";
inline constexpr std::string_view kErrProbeZeroTokens = "probe: zero input tokens returned";
// The cause of "aggregator not available" when no aggregator serves the slot.
inline constexpr std::string_view kErrProbeNoAggregator = "no aggregator serves the primary slot";
inline constexpr std::chrono::seconds kProbeLimit{30};

// The prompt of the next dispatch: system text and blocks, tools, messages.
struct ProbePrompt {
  std::string system;
  std::vector<domain::SystemContentBlock> system_blocks;
  std::vector<domain::ToolSpec> tools;
  std::vector<domain::ChatMessage> messages;
};

// What the probe reads of the agent when it runs.
class ProbePort {
 public:
  // The primary slot's aggregator; null when none serves it.
  virtual wendrel::actor::RefPtr PrimaryTarget() = 0;
  // The prompt as the next dispatch would send it.
  virtual ProbePrompt Prompt() = 0;

 protected:
  ~ProbePort() = default;
};

// What the probe needs of the agent.
struct ProbeHost {
  std::string title;
  std::optional<domain::ModelUnit> status_unit;  // the live turn status's unit
  domain::ModelSlot primary;                     // read under the slot lock
  ProbePort* port = nullptr;                     // REQUIRES: not null
  wendrel::concurrency::Clock* clock = nullptr;  // REQUIRES: not null
};

// The unit the probe asks for: the live status's when it names a model,
// else the primary slot's first "unit" candidate with model and provider.
std::optional<domain::ModelUnit> ProbeUnit(const ProbeHost& host);

// The provider's count of the prompt's input tokens (input, cache reads and
// cache writes), at most 30 s; positive, or an error.
zarvo::base::Result<std::int64_t> ProbePromptTokens(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                                                    const ProbeHost& host, std::string_view session_id);

// The shape of the probe; compaction calls it through a value it may replace.
using ProbeFunc = std::function<zarvo::base::Result<std::int64_t>(
    const std::shared_ptr<wendrel::actor::PureContext>& ctx, const ProbeHost& host, std::string_view session_id)>;

}  // namespace quillnest::agent::compaction
