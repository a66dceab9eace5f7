// The agent's call table: every call id the agent registers while it
// starts, in registration order, with the lane it runs on, its visibility,
// its effect class and the options that travel with it into the callable
// catalogue. A row is registered only once its handler exists: every public
// call may be offered to a model as a tool, so a row without a working
// handler is left out rather than stubbed.
//
// Rows 6 to 14 are registered by coordinators only. Between the rows the
// start-up declares the loops and event kinds they depend on: the loop
// "agent_exec" before row 1, the loop "coord_event" and the event kind
// "aistats.record" between rows 1 and 2, and the event kind
// "agent_message_received" between rows 87 and 88.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "wendrel/actor/kinds.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent {

enum class Lane { kPure, kOwner, kExec, kCoord };

struct CallRow {
  int row = 0;
  std::string_view call_id;
  Lane lane = Lane::kOwner;
  wendrel::actor::Visibility visibility = wendrel::actor::kVisibilityInternal;
  std::string_view effect;       // empty: none declared
  std::string_view tool_name;    // empty: the call id
  std::string_view description;  // empty: none
  std::string_view param_name;   // one parameter description, when given
  std::string_view param_description;
  // The error format when registering the row fails ("{}" the cause);
  // empty: "agent: register <call id>: <cause>".
  std::string_view error_format;
};

inline constexpr int kFirstCoordinatorRow = 6;
inline constexpr int kLastCoordinatorRow = 14;
// The event kind "agent_message_received" is declared before this row.
inline constexpr int kFirstMessageRow = 88;

// The whole table, rows 1 to 102 in order.
std::span<const CallRow> CallTable();
// The lane's name as the runtime knows it.
std::string_view LaneName(Lane lane);

// Records the agent declares beside the catalogue (the permission mode's and
// the title's: core/mode_title.h).
struct AgentToolsRefreshNotifyReq {
  std::string AppID;
  std::string Reason;
};
ZARVO_RECORD_DECLARE(AgentToolsRefreshNotifyReq);

struct AgentToolsRefreshNotifyResp {};
ZARVO_RECORD_DECLARE(AgentToolsRefreshNotifyResp);

}  // namespace quillnest::agent
