// Registration options: the settings that accompany the registration of a
// handler, a script handler, an event kind or a timer.
//
// An option is a function over a settings record (RegCfg). Registrations
// keep the options as given; each Resolve function starts from a zero record,
// applies the options in order (empty ones are skipped, a later option
// overrides an earlier one) and returns one setting. Fields without an option
// keep their zero value; they exist because the handler table and the
// manifest carry them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/kinds.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

// The lanes every actor has: "owner" runs stateful calls one at a time,
// "pure" runs stateless calls concurrently.
inline constexpr std::string_view kLoopOwner = "owner";
inline constexpr std::string_view kLoopPure = "pure";

// The settings of one registration.
struct RegCfg {
  bool streaming = false;
  // Run-time type of the declared stream chunk; null when none is declared.
  const zarvo::schema::NativeType* stream_chunk_type = nullptr;
  Visibility visibility = kVisibilityInternal;
  std::string description;
  std::map<std::string, std::string> param_descs;  // parameter name -> description
  std::string final_desc;                          // description of the final result
  std::string chunk_desc;                          // description of one chunk
  bool mode_set = false;
  HandlerMode mode = kStateful;
  std::string loop;        // lane name; empty: the mode's default lane
  bool cross_app = false;  // callable from other apps
  std::string effect;      // effect class: "none", "reversible", "mutating", "irreversible"
  std::string tool_name;
  bool brief = false;  // see Brief()
};

// Changes the settings of a registration. An empty option is skipped.
using RegisterOption = std::function<void(RegCfg&)>;
using RegisterOptions = std::vector<RegisterOption>;

// The description of one named parameter of a callable.
struct ParamDesc {
  std::string Name;
  std::string Description;
};

RegisterOption WithDescription(std::string description);
// Sets each parameter's description in order; a later entry with the same
// name wins, and several WithParams options accumulate.
RegisterOption WithParams(std::vector<ParamDesc> params);
// Any text; the handler table checks a tool name with ValidateToolName.
RegisterOption WithEffect(std::string effect);
RegisterOption WithToolName(std::string tool_name);
RegisterOption WithVisibility(Visibility visibility);
RegisterOption WithLoop(std::string loop);
// Marks a unary stateless handler that answers at once: it makes no call
// and waits for nothing but a lock held briefly. Such a call sent by an
// actor's handler or task runs on the sender's thread as it is sent, which
// saves handing the call to another thread and the answer back. Nothing can
// cut it short there, not even its sender's time limit, so a handler that
// may block must not be marked. Ignored for any other handler.
RegisterOption Brief();

// Marks a streaming registration whose chunks are of type T; use
// Streaming<zarvo::schema::Any>() for untyped chunks.
template <class T>
requires zarvo::schema::Describable<T> RegisterOption Streaming() {
  return [chunk = zarvo::schema::TypeOf<T>()](RegCfg& cfg) {
    cfg.streaming = true;
    cfg.stream_chunk_type = chunk;
  };
}

Visibility ResolveVisibility(std::span<const RegisterOption> options);
std::string ResolveDescription(std::span<const RegisterOption> options);
std::map<std::string, std::string> ResolveParamDescs(std::span<const RegisterOption> options);
std::string ResolveFinalDesc(std::span<const RegisterOption> options);
std::string ResolveChunkDesc(std::span<const RegisterOption> options);
// The explicitly set mode; nullopt unless an option set one.
std::optional<HandlerMode> ResolveMode(std::span<const RegisterOption> options);
bool ResolveCrossApp(std::span<const RegisterOption> options);
bool ResolveBrief(std::span<const RegisterOption> options);
std::string ResolveLoop(std::span<const RegisterOption> options);
std::string ResolveEffect(std::span<const RegisterOption> options);
std::string ResolveToolName(std::span<const RegisterOption> options);
// The declared chunk type of a streaming registration; null unless the
// options mark it streaming and name a chunk type.
const zarvo::schema::NativeType* ResolveStreamingChunkType(std::span<const RegisterOption> options);
// The loop option when set; otherwise "pure" for a stateless mode and "owner"
// for every other mode.
std::string ResolveLoopOrDefault(HandlerMode mode, std::span<const RegisterOption> options);

}  // namespace wendrel::actor
