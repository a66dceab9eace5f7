#include "wendrel/internal/scriptactor/script_host.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "wendrel/internal/scriptactor/owner.h"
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

// A script value as a snapshot value: maps (the script's records included)
// and lists element by element, every integer as int64 (SnapshotValue).
zarvo::base::Result<zs::Any> ScriptSnapshot(const zs::Any& v) {
  if (const auto* m = v.Get<std::map<std::string, zs::Any>>()) {
    projection::FieldSnapshot out;
    for (const auto& [key, e] : *m) {
      zarvo::base::Result<zs::Any> s = ScriptSnapshot(e);
      if (!s) return s;
      out.emplace(key, std::move(*s));
    }
    return zs::Any(std::move(out));
  }
  if (const auto* l = v.Get<std::vector<zs::Any>>()) {
    projection::ValueList out;
    out.reserve(l->size());
    for (const zs::Any& e : *l) {
      zarvo::base::Result<zs::Any> s = ScriptSnapshot(e);
      if (!s) return s;
      out.push_back(std::move(*s));
    }
    return zs::Any(std::move(out));
  }
  return projection::SnapshotValue(v.Type(), v.Data());
}

}  // namespace

zarvo::base::Status ScriptHost::OnStart(const actor::ContextPtr& ctx) {
  if (actor::RefPtr self = ctx ? ctx->Self() : nullptr) {
    std::lock_guard lk(state_mu_);
    self_ = self->ID();
  }
  return actor::Host::OnStart(ctx);
}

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
  const zs::Any state = State();
  if (state.IsNil()) return ExportedVariables();
  const zs::NativeType* type = state.Type();
  if (type->kind != zs::Kind::kRecord) return out;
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

std::vector<projection::DeclaredComponent> ScriptHost::ExportedVariables() {
  std::vector<projection::DeclaredComponent> out;
  const actor::DefinitionPtr def = Definition();
  std::optional<id::ActorID> self;
  {
    std::lock_guard lk(state_mu_);
    self = self_;
  }
  const std::shared_ptr<ScriptOwner> owner = def && !def->Handlers.empty() && self ? OwnerOf(*self) : nullptr;
  if (!owner) return out;
  // The module is loaded now, to learn what it exports. One that does not
  // load publishes nothing; its first call reports why.
  zarvo::base::Result<std::map<std::string, zs::Any>> vars = owner->PublicVariables(true);
  if (!vars) return out;
  for (const auto& [name, value] : *vars) {
    projection::DeclaredComponent d;
    d.Name = name;
    d.Visibility = actor::kVisibilityPublic;
    // Runs inside ReadComponents, which holds the state lock. A variable a
    // reload took away reads as nothing.
    d.Snapshot = [this, name]() -> zarvo::base::Result<zs::Any> {
      if (!variables_) return zarvo::base::Fail(variables_.error());
      auto it = variables_->find(name);
      return it == variables_->end() ? zs::Any() : ScriptSnapshot(it->second);
    };
    out.push_back(std::move(d));
  }
  std::lock_guard lk(state_mu_);
  publishes_variables_ = true;
  variables_ = std::move(*vars);
  return out;
}

void ScriptHost::ReadComponents(const std::function<void()>& read) {
  // The variables are read under the runtime's gate, which the script's
  // handlers hold while they change them, and before the state lock is
  // taken, so that no lock of the actor's is held while the read waits.
  std::optional<zarvo::base::Result<std::map<std::string, zs::Any>>> vars;
  std::optional<id::ActorID> self;
  {
    std::lock_guard lk(state_mu_);
    if (publishes_variables_) self = self_;
  }
  if (self) {
    const std::shared_ptr<ScriptOwner> owner = OwnerOf(*self);
    vars = owner ? owner->PublicVariables(false) : std::map<std::string, zs::Any>{};
  }
  std::lock_guard lk(state_mu_);
  if (vars) variables_ = std::move(*vars);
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
