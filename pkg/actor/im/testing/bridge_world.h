// Stand-ins of the workspace and its agents for the chat bridge's tests and
// benchmark: the workspace lists the agents of a World with their states and
// names the coordinator; each agent takes chat_submit as a new turn (noted
// in the World) and answers session_summary with the World's answers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::im::testing {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;

// What the stand-ins answer and what they were sent.
struct World {
  struct Agent {
    std::string name;
    std::string state = "idle";
    std::string error;
    std::map<std::string, std::string> answers;  // turn id -> last assistant text
  };
  std::mutex mu;
  std::map<std::string, Agent> agents;  // by actor id, all guarded by mu
  std::string coordinator;              // actor id; empty: none
  std::vector<domain::AgentChatSubmitReq> submitted;
  std::vector<std::string> submitted_to;
  int turns = 0;
  std::vector<int> summary_max_turns;  // of every session_summary asked

  void Set(const std::string& id, std::string state, std::string error = {}) {
    std::lock_guard lk(mu);
    agents[id].state = std::move(state);
    agents[id].error = std::move(error);
  }
  void Answer(const std::string& id, const std::string& turn, std::string text) {
    std::lock_guard lk(mu);
    agents[id].answers[turn] = std::move(text);
  }
  std::size_t Submitted() {
    std::lock_guard lk(mu);
    return submitted.size();
  }
};

inline wa::ActorPtr FakeAgent(const std::shared_ptr<World>& w) {
  auto a = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
  a->on_start = [w](const wa::ContextPtr& ctx) -> zb::Status {
    const std::string me = ctx->Self()->ID().String();
    wt::MustRegister(ctx, "chat_submit",
                     [w, me](const wa::PureContextPtr&, domain::AgentChatSubmitReq r) -> domain::AgentChatSubmitResp {
                       std::lock_guard lk(w->mu);
                       w->submitted.push_back(r);
                       w->submitted_to.push_back(me);
                       w->agents[me].state = "running";
                       domain::AgentChatSubmitResp out;
                       out.TurnActorID = "turn-" + std::to_string(++w->turns);
                       return out;
                     });
    wt::MustRegister(ctx, "session_summary",
                     [w, me](const wa::PureContextPtr&,
                             domain::AgentSessionSummaryReq r) -> zb::Result<domain::AgentSessionSummaryResp> {
                       std::lock_guard lk(w->mu);
                       w->summary_max_turns.push_back(r.MaxTurns);
                       domain::AgentSessionSummaryResp out;
                       for (const auto& [turn, text] : w->agents[me].answers) {
                         domain::Step s;
                         s.TurnID = turn;
                         s.Role = "assistant";
                         s.Type = "text";
                         domain::ContentBlock b;
                         b.Type = "text";
                         b.Text = text;
                         s.Content.push_back(b);
                         out.Steps.push_back(s);
                       }
                       return out;
                     });
    return {};
  };
  return a;
}

inline wa::ActorPtr FakeWorkspace(const std::shared_ptr<World>& w) {
  auto ws = std::make_shared<wt::ScriptedActor>("workspace", std::make_shared<wt::Journal>());
  ws->on_start = [w](const wa::ContextPtr& c) -> zb::Status {
    wt::MustRegister(c, "workspace.agent_list_state",
                     [w](const wa::PureContextPtr&) -> domain::WorkspaceAgentListState {
                       std::lock_guard lk(w->mu);
                       domain::WorkspaceAgentListState out;
                       for (const auto& [id, a] : w->agents) {
                         domain::AgentListItem item;
                         item.ActorID = id;
                         item.DisplayName = a.name;
                         item.AgentKind = "general";
                         domain::AgentRuntimeState rt;
                         rt.State = a.state;
                         rt.Error = a.error;
                         item.Runtime = rt;
                         out.Items.push_back(item);
                       }
                       return out;
                     });
    wt::MustRegister(c, "workspace.coordinator_lookup", [w](const wa::PureContextPtr&) {
      std::lock_guard lk(w->mu);
      domain::WorkspaceCoordinatorLookupResp out;
      out.Found = !w->coordinator.empty();
      out.ActorID = w->coordinator;
      return out;
    });
    return c->RegisterDomain("workspace").Expose();
  };
  return ws;
}

}  // namespace quillnest::im::testing
