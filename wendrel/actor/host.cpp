#include "wendrel/actor/host.h"

#include <utility>

namespace wendrel::actor {

void Host::SetDefinition(DefinitionPtr def) {
  std::lock_guard<std::mutex> lock(mu_);
  def_ = std::move(def);
}

DefinitionPtr Host::Definition() const {
  std::lock_guard<std::mutex> lock(mu_);
  return def_;
}

zarvo::base::Status Host::OnStart(const ContextPtr& ctx) {
  const DefinitionPtr def = Definition();
  if (zarvo::base::Status st = ValidateDefinition(def.get()); !st) return st;
  if (!def) return {};
  for (const ComponentDecl& c : def->Components) {
    if (zarvo::base::Status st = ctx->AttachComponent(c.Name, c.SchemaID, c.Initial); !st) return st;
  }
  // The compiled form is the script runtime's business; registration needs
  // only the source, and whether the handler answers with a stream.
  for (const HandlerDecl& h : def->Handlers) {
    RegisterOptions options;
    if (YieldCount(h.Source) > 0) options.push_back(Streaming<zarvo::schema::Any>());
    if (zarvo::base::Status st = ctx->RegisterScript(h.CallID, h.Source, h.Mode, options); !st) return st;
  }
  return {};
}

zarvo::base::Status Host::OnStop(const ContextPtr&) { return {}; }

}  // namespace wendrel::actor
