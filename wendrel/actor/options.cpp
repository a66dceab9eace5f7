/*
 * Builds registration options as closures over their arguments and reads settings back by
 * replaying them. Each Resolve function runs the whole list through Apply on a fresh record and
 * returns one field, so no result is cached and resolving twice gives equal answers for unchanged
 * options. Reading several settings therefore replays the list several times. ResolveLoopOrDefault
 * is the one that combines a setting with a value from its caller.
 */
#include "wendrel/actor/options.h"

#include <utility>

namespace wendrel::actor {

namespace {

RegCfg Apply(std::span<const RegisterOption> options) {
  RegCfg cfg;
  for (const RegisterOption& option : options) {
    // Calling an empty std::function throws std::bad_function_call, so the test is what makes
    // empty options harmless.
    if (option) option(cfg);
  }
  return cfg;
}

}  // namespace

RegisterOption WithDescription(std::string description) {
  // The closure copies its text into the record and does not move it out, because the same option
  // is applied again by every later Resolve call.
  return [description = std::move(description)](RegCfg& cfg) { cfg.description = description; };
}

RegisterOption WithParams(std::vector<ParamDesc> params) {
  return [params = std::move(params)](RegCfg& cfg) {
    // Assignment through operator[] replaces an existing description, whereas insert or emplace
    // would keep the first. Names set by earlier options stay in the map.
    for (const ParamDesc& p : params) cfg.param_descs[p.Name] = p.Description;
  };
}

RegisterOption WithEffect(std::string effect) {
  return [effect = std::move(effect)](RegCfg& cfg) { cfg.effect = effect; };
}

RegisterOption WithToolName(std::string tool_name) {
  return [tool_name = std::move(tool_name)](RegCfg& cfg) { cfg.tool_name = tool_name; };
}

RegisterOption WithVisibility(Visibility visibility) {
  return [visibility](RegCfg& cfg) { cfg.visibility = visibility; };
}

RegisterOption WithLoop(std::string loop) {
  return [loop = std::move(loop)](RegCfg& cfg) { cfg.loop = loop; };
}

RegisterOption Brief() {
  return [](RegCfg& cfg) { cfg.brief = true; };
}

Visibility ResolveVisibility(std::span<const RegisterOption> options) { return Apply(options).visibility; }

std::string ResolveDescription(std::span<const RegisterOption> options) { return Apply(options).description; }

std::map<std::string, std::string> ResolveParamDescs(std::span<const RegisterOption> options) {
  return Apply(options).param_descs;
}

std::string ResolveFinalDesc(std::span<const RegisterOption> options) { return Apply(options).final_desc; }

std::string ResolveChunkDesc(std::span<const RegisterOption> options) { return Apply(options).chunk_desc; }

std::optional<HandlerMode> ResolveMode(std::span<const RegisterOption> options) {
  RegCfg cfg = Apply(options);
  // The record's mode starts as stateful, so the mode alone cannot tell an explicit stateful from
  // no choice; the flag decides.
  if (!cfg.mode_set) return std::nullopt;
  return cfg.mode;
}

bool ResolveCrossApp(std::span<const RegisterOption> options) { return Apply(options).cross_app; }

bool ResolveBrief(std::span<const RegisterOption> options) { return Apply(options).brief; }

std::string ResolveLoop(std::span<const RegisterOption> options) { return Apply(options).loop; }

std::string ResolveEffect(std::span<const RegisterOption> options) { return Apply(options).effect; }

std::string ResolveToolName(std::span<const RegisterOption> options) { return Apply(options).tool_name; }

const zarvo::schema::NativeType* ResolveStreamingChunkType(std::span<const RegisterOption> options) {
  RegCfg cfg = Apply(options);
  // Both fields count: a chunk type without the streaming flag is dropped here.
  return cfg.streaming ? cfg.stream_chunk_type : nullptr;
}

std::string ResolveLoopOrDefault(HandlerMode mode, std::span<const RegisterOption> options) {
  std::string loop = ResolveLoop(options);
  // An empty loop text means unset, so WithLoop("") falls back to the mode's lane as if it were
  // not given.
  if (!loop.empty()) return loop;
  // Comparing with stateless alone sends unnamed modes to the owner lane: mode 7 without a loop
  // gives "owner".
  return std::string(mode == kStateless ? kLoopPure : kLoopOwner);
}

}  // namespace wendrel::actor
