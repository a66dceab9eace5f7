#include "wendrel/internal/cell/projection_refresh.h"

#include <exception>
#include <utility>

#include "wendrel/concurrency/runner.h"
#include "wendrel/internal/cell/cell.h"
#include "zarvo/diagnostics/stack.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

constexpr std::string_view kFieldValue = "value";

std::pair<std::string, std::string> CaughtFault() {
  return {concurrency::DescribePanic(std::current_exception()), zarvo::diagnostics::CurrentStack()};
}

projection::ComponentViews ViewsOf(const projection::FieldSnapshot& snapshot) {
  projection::ComponentViews views;
  for (const auto& [name, value] : snapshot) {
    projection::ViewProjection view;
    if (const auto* fields = value.Get<projection::FieldSnapshot>()) {
      view.Fields = *fields;
    } else {
      view.Fields.emplace(kFieldValue, value);
    }
    views.emplace(name, std::move(view));
  }
  return views;
}

}  // namespace

void ProjectionRefresh::ActorStarted(Cell& cell) {
  const actor::ActorPtr actor = cell.Actor();
  auto* source = dynamic_cast<projection::ComponentSource*>(actor.get());
  std::vector<projection::DeclaredComponent> declared;
  if (source != nullptr) {
    try {
      declared = source->Components();
    } catch (...) {
      // The actor runs on without a projection rather than failing its start.
      auto [what, stack] = CaughtFault();
      if (const auto& log = cell.Logger()) {
        log->Error(kLogProjectionPanic, {"actorID", cell.Self() ? cell.Self()->ID().String() : std::string(),
                                         "panic", what, "stack", stack});
      }
      source = nullptr;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  set_ = projection::ComponentSet();
  source_ = source;
  actor_ = source != nullptr ? actor : nullptr;
  for (projection::DeclaredComponent& decl : declared) {
    // A fault inside a snapshot or counter function is noted before the
    // component set turns it into a read error, so that the refresh can
    // report it as the fault it was.
    if (decl.Snapshot) {
      decl.Snapshot = [this, fn = std::move(decl.Snapshot)]() -> zb::Result<zs::Any> {
        try {
          return fn();
        } catch (...) {
          auto [what, stack] = CaughtFault();
          panic_ = Fault{std::move(what), std::move(stack)};
          throw;
        }
      };
    }
    if (decl.Changes) {
      decl.Changes = [this, fn = std::move(decl.Changes)]() -> std::uint64_t {
        try {
          return fn();
        } catch (...) {
          auto [what, stack] = CaughtFault();
          panic_ = Fault{std::move(what), std::move(stack)};
          throw;
        }
      };
    }
    set_.Declare(std::move(decl));
  }
}

void ProjectionRefresh::Reset(Cell&) {
  std::lock_guard<std::mutex> lk(mu_);
  set_ = projection::ComponentSet();
  source_ = nullptr;
  actor_.reset();
  version_ = 0;
}

void ProjectionRefresh::Refresh(Cell& cell) {
  // Runs after every call, and most actors are watched by nobody: that
  // answer needs neither the refresh lock nor the actor's components.
  const std::shared_ptr<projection::StoreImpl>& store = cell.Projections();
  const actor::RefPtr& self = cell.Self();
  if (!store || !self || !store->HasSubscribers(self->ID())) return;
  (void)ApplyProjectionIfObserved(cell);
}

std::uint64_t ProjectionRefresh::Version() const {
  std::lock_guard<std::mutex> lk(mu_);
  return version_;
}

RefreshResult ProjectionRefresh::ApplyProjectionIfObserved(Cell& cell) {
  std::optional<Fault> fault;
  RefreshResult out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    panic_.reset();
    try {
      out.Version = version_;
      const std::shared_ptr<projection::StoreImpl>& store = cell.Projections();
      const actor::RefPtr& self = cell.Self();
      if (!store || !self || !store->HasSubscribers(self->ID())) return out;

      zb::Result<std::vector<std::string>> changed = std::vector<std::string>{};
      if (source_ != nullptr) {
        source_->ReadComponents([&] { changed = set_.Refresh(); });
      } else {
        changed = set_.Refresh();
      }
      if (panic_) {
        fault = panic_;
      } else if (!changed) {
        out.Err = changed.error();
      } else if (!changed->empty()) {
        // The whole snapshot goes out; the store works out what changed.
        const std::uint64_t next = version_ + 1;
        store->Publish(self->ID(), projection::Snapshot{self->ID(), ViewsOf(set_.Current()), next});
        version_ = next;
        out.Version = next;
        out.Published = true;
      }
    } catch (...) {
      auto [what, stack] = CaughtFault();
      fault = Fault{std::move(what), std::move(stack)};
    }
  }
  if (!fault) return out;
  // Logged after the lock is released: a logger may lead anywhere.
  if (const auto& log = cell.Logger()) {
    log->Error(kLogProjectionPanic, {"actorID", cell.Self() ? cell.Self()->ID().String() : std::string(), "panic",
                                     fault->what, "stack", fault->stack});
  }
  return RefreshResult{Version(), false, zb::Errorf("projection panic: {}", fault->what)};
}

}  // namespace wendrel::internal::cell
