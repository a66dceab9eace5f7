/*
 * Checks script definitions and replace requests, and counts the yields in a script's source.
 * ValidateDefinition runs its rules in a fixed order, namespace, then components, then handlers,
 * and returns the first failure. The handler checks compare against the namespace, so it is
 * validated before them. Failures carry their code twice, at the front of the text and as the
 * error's own code.
 */
#include "wendrel/actor/definition.h"

#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/call_id.h"
#include "zarvo/base/text.h"

namespace wendrel::actor {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Status;

namespace {

// The code always fills the first placeholder, so each format string must begin with "{}" and the
// arguments passed by the caller start at the second one.
template <class... Args>
std::unexpected<Error> Invalid(fmt::format_string<std::string_view, Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::string_view(kCodeDefinitionInvalid), std::forward<Args>(args)...);
  return Fail(Error(std::move(text), std::string(kCodeDefinitionInvalid)));
}

Status ValidateComponents(const Definition& def) {
  // The set holds views into the strings of `def`, which is const and outlives it, so names are
  // not copied.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < def.Components.size(); ++i) {
    const ComponentDecl& c = def.Components[i];
    if (c.Name.empty()) return Invalid("{}: component[{}] has empty Name", i);
    // The name counts as seen before its schema id is checked, so a later
    // duplicate reports the duplicate whatever its schema id.
    if (!seen.insert(c.Name).second) {
      return Invalid("{}: component[{}] Name {} is duplicated within Definition", i, Quote(c.Name));
    }
    if (c.SchemaID == 0) {
      return Invalid("{}: component[{}] {} has SchemaID 0; must be non-zero", i, Quote(c.Name));
    }
  }
  return {};
}

Status ValidateHandlers(const Definition& def) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < def.Handlers.size(); ++i) {
    const HandlerDecl& h = def.Handlers[i];
    if (!ValidCallID(h.CallID)) {
      return Invalid("{}: handler[{}] CallID {} is not a valid identifier ({})", i, Quote(h.CallID),
                     kCodeInvalidCallID);
    }
    // FirstSegment is empty for an id without a dot, so the bare id "notes" fails here even in
    // namespace "notes".
    if (FirstSegment(h.CallID) != def.Namespace) {
      return Invalid("{}: handler[{}] CallID {} first segment is not {} ({})", i, Quote(h.CallID), Quote(def.Namespace),
                     kCodeNamespaceMismatch);
    }
    // The mode is a wrapped number, not a closed set: HandlerMode(2) or HandlerMode(-1) can be
    // built and is stopped here.
    if (h.Mode != kStateful && h.Mode != kStateless) {
      return Invalid("{}: handler[{}] {} Mode {} is not one of Stateful ({}) / Stateless ({})", i, Quote(h.CallID),
                     static_cast<std::int64_t>(h.Mode.value), static_cast<std::int64_t>(kStateful.value),
                     static_cast<std::int64_t>(kStateless.value));
    }
    // One of the two is enough, and having both is accepted.
    if (h.Source.empty() && h.Compiled.IsNil()) {
      return Invalid("{}: handler[{}] {} has neither Source nor Compiled set", i, Quote(h.CallID));
    }
    // Comes last, so a repeated id is reported as a duplicate only if its handler passes the other
    // checks; components do this the other way round.
    if (!seen.insert(h.CallID).second) {
      return Invalid("{}: handler[{}] CallID {} is duplicated within Definition", i, Quote(h.CallID));
    }
  }
  return {};
}

}  // namespace

Status ValidateDefinition(const Definition* def) {
  if (def == nullptr) return {};
  if (!ValidSegment(def->Namespace)) {
    return Invalid("{}: namespace {} is not a valid identifier (^[a-z][a-z0-9_]*$)", Quote(def->Namespace));
  }
  // Only "app" needs this test: "_wendrel_" begins with an underscore and has already failed
  // ValidSegment.
  if (def->Namespace == kNamespaceApp) {
    return Invalid("{}: namespace {} is reserved by wendrel", Quote(def->Namespace));
  }
  if (Status st = ValidateComponents(*def); !st) return st;
  return ValidateHandlers(*def);
}

Status ValidateReplaceReq(const ReplaceReq* req) {
  const std::string code(kCodeReplaceWithoutDrop);
  if (req == nullptr) {
    return Fail(Error(fmt::format("{}: ReplaceReq is nil; {} requires a payload", code, kCallScriptReplace), code));
  }
  // Only the consent flag is examined; the definition in the request is not validated here.
  if (!req->DropState) {
    return Fail(Error(fmt::format("{}: {} requires DropState=true; refusing to drop component "
                                  "state silently",
                                  code, kCallScriptReplace),
                      code));
  }
  return {};
}

std::size_t YieldCount(std::string_view source) {
  constexpr std::string_view kWord = "yield ";
  std::size_t n = 0;
  // Resuming behind the whole match keeps matches from overlapping: in "yield yield " they lie at
  // 0 and 6, giving 2.
  for (std::size_t at = source.find(kWord); at != std::string_view::npos; at = source.find(kWord, at + kWord.size())) {
    ++n;
  }
  return n;
}

}  // namespace wendrel::actor
