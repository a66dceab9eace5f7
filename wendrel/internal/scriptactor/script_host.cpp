#include "wendrel/internal/scriptactor/script_host.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "wendrel/projection/snapshot.h"

namespace wendrel::internal::scriptactor {

namespace zs = zarvo::schema;

namespace {

// The name part of a field's `json` tag; none without a tag.
std::optional<std::string> JSONName(const zs::NativeField& field) {
  std::optional<std::string> tag = field.Tag("json");
  if (tag) tag->resize(std::min(tag->size(), tag->find(',')));
  return tag;
}

}  // namespace

std::vector<projection::DeclaredComponent> ScriptHost::Components() {
  std::vector<projection::DeclaredComponent> out;
  const actor::DefinitionPtr def = Definition();
  if (def && !def->Components.empty()) {
    for (const actor::ComponentDecl& c : def->Components) {
      projection::DeclaredComponent d;
      d.Name = c.Name;
      d.Visibility = actor::kVisibilityPublic;
      d.Type = c.Initial.Type();
      d.Snapshot = [value = c.Initial]() -> zarvo::base::Result<zs::Any> { return value; };
      out.push_back(std::move(d));
    }
    return out;
  }
  // The fallback: the state record's public fields, each a component. They
  // carry no visibility of their own, so anyone may read them.
  const zs::NativeType* type = State().Type();
  if (type == nullptr || type->kind != zs::Kind::kRecord) return out;
  for (const zs::NativeField& f : type->Fields()) {
    const std::optional<std::string> json = JSONName(f);
    if (!f.exported || json == "-") continue;
    projection::DeclaredComponent d;
    d.Name = json && !json->empty() ? *json : projection::LowerFirst(f.name);
    d.Visibility = actor::kVisibilityPublic;
    d.Type = f.type;
    // Runs inside ReadComponents, which holds the state lock.
    d.Snapshot = [this, type, field = &f]() -> zarvo::base::Result<zs::Any> {
      if (state_.Type() != type) {
        return zarvo::base::Fail(zarvo::base::Errorf("state is no longer a {}", type->name));
      }
      return projection::SnapshotValue(field->type, field->In(state_.Data()));
    };
    out.push_back(std::move(d));
  }
  return out;
}

void ScriptHost::ReadComponents(const std::function<void()>& read) {
  std::lock_guard lk(state_mu_);
  read();
}

void ScriptHost::SetState(zs::Any state) {
  zs::Any previous;  // let go of after the lock
  std::lock_guard lk(state_mu_);
  previous = std::exchange(state_, std::move(state));
}

zs::Any ScriptHost::State() const {
  std::lock_guard lk(state_mu_);
  return state_;
}

actor::Props ScriptActorProps(actor::DefinitionPtr def) {
  return actor::Props([def = std::move(def)] {
    auto host = std::make_shared<ScriptHost>();
    host->SetDefinition(def);
    return host;
  });
}

}  // namespace wendrel::internal::scriptactor
