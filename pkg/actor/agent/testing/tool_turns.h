// Turns in which the model calls one of the agent's own tools, over the
// loopback fake provider: what the plan and workflow-start tests share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::testing {

// A chat-completions stream chunk carrying `delta`, and the two endings.
inline std::string Chunk(std::string_view delta) {
  return fmt::format(R"({{"choices":[{{"index":0,"delta":{}}}]}})", delta);
}
inline constexpr std::string_view kStop = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
inline constexpr std::string_view kToolStop = R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";

// Runs the agent's turns on the "system" pool's one model ("m1", served by
// `provider`), offering only the agent's own tool `name` with the input
// schema `schema`.
inline void RunTurnsOfferingAgentTool(context::testing::AgentContainer& c, std::string provider, std::string name,
                                      std::string schema) {
  domain::ManualCallableUnit u{};
  u.Model = "m1";
  u.ProviderName = std::move(provider);
  u.MaxContextLength = 64000;
  c.Pool("system", {u});
  c.RunTurns([name = std::move(name), schema = std::move(schema)](domain::TurnStartReq& req) {
    domain::ToolSpec tool;
    tool.Name = name;
    tool.CallableID = name;
    tool.ServiceName = "agent";
    tool.EffectKind = "none";
    tool.InputSchema = schema;
    req.CompiledContext.Capabilities = domain::CompiledCapabilities{{tool}};
  });
}

// Scripts the fake provider afresh: the model calls `tool` with `arguments`
// (a JSON text) as "call_1", then, given that call's result, answers `text`.
inline void ScriptToolCallThenText(std::string_view tool, std::string_view arguments, std::string_view text) {
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  const std::string quoted = *zarvo::transport::MarshalJSON(zarvo::schema::Any(std::string(arguments)));
  fake.Script(llmclient::testing::ChatScript(
      {Chunk(fmt::format(
           R"({{"tool_calls":[{{"index":0,"id":"call_1","type":"function","function":{{"name":{},"arguments":{}}}}}]}})",
           *zarvo::transport::MarshalJSON(zarvo::schema::Any(std::string(tool))), quoted)),
       std::string(kToolStop)}));
  fake.Script(llmclient::testing::ChatScript(
      {Chunk(fmt::format(R"({{"content":{}}})", *zarvo::transport::MarshalJSON(zarvo::schema::Any(std::string(text))))),
       std::string(kStop)},
      true, R"("match":"call_1")"));
}

}  // namespace quillnest::agent::testing
