#include "wendrel/internal/scriptactor/script_host.h"

#include <memory>
#include <utility>

namespace wendrel::internal::scriptactor {

std::vector<projection::DeclaredComponent> ScriptHost::Components() {
  std::vector<projection::DeclaredComponent> out;
  const actor::DefinitionPtr def = Definition();
  if (!def) return out;
  for (const actor::ComponentDecl& c : def->Components) {
    projection::DeclaredComponent d;
    d.Name = c.Name;
    d.Visibility = actor::kVisibilityPublic;
    d.Type = c.Initial.Type();
    d.Snapshot = [value = c.Initial]() -> zarvo::base::Result<zarvo::schema::Any> { return value; };
    out.push_back(std::move(d));
  }
  return out;
}

void ScriptHost::ReadComponents(const std::function<void()>& read) {
  std::lock_guard lk(state_mu_);
  read();
}

actor::Props ScriptActorProps(actor::DefinitionPtr def) {
  return actor::Props([def = std::move(def)] {
    auto host = std::make_shared<ScriptHost>();
    host->SetDefinition(def);
    return host;
  });
}

}  // namespace wendrel::internal::scriptactor
