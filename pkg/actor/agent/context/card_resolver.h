// Which cards a turn sees, fed to the card compiler: the cards implied by
// the component snapshot, the project cards of the enabled mounts (which
// replace the snapshot's version of the same card), the four synthesized
// cards (tool guidance, skill manifest, component status, environment) and
// one callable card per tool record; and the split of the compiled
// system blocks into base and resolved instructions.
//
// Everything here runs on the caller's task and keeps no state; the card
// store and the synthesized texts may call other actors and block it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agentkit/cardcompiler/cardcompiler.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/card.h"
#include "pkg/domain/gen/component.h"

namespace quillnest::agent::context {

inline constexpr std::string_view kCardToolGuidance = "agent:tool-guidance";
inline constexpr std::string_view kCardSkillManifest = "agent:skill-manifest";
inline constexpr std::string_view kCardComponentStatus = "agent:component-status";
inline constexpr std::string_view kCardEnvironment = "agent:environment";
inline constexpr std::string_view kCallableCardPrefix = "callable:";

// The compiler's section for a snapshot prompt's placement: the named
// sections stay, "resolved" is "task", everything else "policy".
std::string SectionOfPlacement(std::string_view placement);

// The snapshot's prompt and tool contributions as cards, in order of first
// appearance ("prompt" cards, "capability_module" for tool-only ones).
std::vector<domain::DadaVave> ComponentSnapshotCards(const domain::AgentComponentSnapshot& snapshot);

using ToolSpecMap = std::map<std::string, std::vector<domain::ToolSpec>, std::less<>>;

// The snapshot alone compiled (on-demand cards left out), the enabled
// mounts' orders applied; empty when the resolver refuses.
agentkit::cardcompiler::CompileResult CompileComponentSnapshot(const ToolSpecMap& specs,
                                                               const domain::AgentComponentSnapshot& snapshot);

// The callable ids the snapshot's tool contributions compile to, in the
// compiler's tool order.
std::vector<std::string> ComponentSnapshotToolIDs(const domain::AgentComponentSnapshot& snapshot);

// Where the synthesized cards' texts come from; each is asked only when its
// card can be made (the last three only with a planner).
// Each text is empty by default (no such card).
class SynthSources {
 public:
  virtual std::string ToolGuidance() const { return {}; }
  virtual std::string SkillManifest() const { return {}; }
  virtual std::string ComponentStatus() const { return {}; }
  virtual std::string Environment() const { return {}; }

  bool planner = false;

 protected:
  ~SynthSources() = default;
};
// The synthesized cards in their fixed order, each left out when its text
// is empty.
std::vector<domain::DadaVave> TurnSynthCards(const SynthSources& sources);

// The whole card context of a turn (see the file comment). `store` may be
// null (no project cards); `notes` marks the tool records of callables that
// have no tool record. Empty when the resolver refuses.
agentkit::cardcompiler::CompileResult CompileTurnCardContextWithStoreAndFilters(
    const std::shared_ptr<const agentkit::cardcompiler::CardStore>& store, const std::vector<domain::ToolSpec>& tools,
    const std::vector<domain::ChatMessage>& messages, const std::map<std::string, std::string, std::less<>>* notes,
    const domain::AgentComponentSnapshot& snapshot, const std::vector<domain::DadaVave>& synth,
    const std::vector<std::vector<domain::DadaVave>>& further = {});

// The compiled system blocks as instructions: "role", "policy", "leading"
// and "project_context" texts in Base, every other non-empty text in
// Resolved, each in compiled order.
domain::CompiledInstructions SplitInstructions(const agentkit::cardcompiler::CompileResult& compiled);

}  // namespace quillnest::agent::context
