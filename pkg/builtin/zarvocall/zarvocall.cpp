#include "pkg/builtin/zarvocall/zarvocall.h"

namespace quillnest::builtin::zarvocall {
namespace {

// `call_mcp` names the tool server's call id and its request's members as
// the tool server expects them.
constexpr std::string_view kMainSource = R"(import { invoke, invoke_app } from "host"

export fun ping(): string {
  return "pong"
}

export fun call(callId: string, payload: any): any {
  return invoke(callId, payload)
}

export fun call_mcp(serverId: string, tool: string, args: any): any {
  return invoke("mcp.call_tool", {"Id": serverId, "Tool": tool, "Arguments": args})
}

export fun call_app(appId: string, callable: string, payload: any, agentId: string): any {
  return invoke_app(appId, callable, payload, agentId)
}
)";

}  // namespace

std::map<std::string, std::string> Modules() { return {{std::string(kEntryModule), std::string(kMainSource)}}; }

}  // namespace quillnest::builtin::zarvocall
