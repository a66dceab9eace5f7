#include "wendrel/internal/cell/projection_refresh.h"

#include <exception>
#include <utility>

#include "wendrel/concurrency/runner.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/facet.h"
#include "wendrel/internal/cell/registrations.h"
#include "zarvo/diagnostics/stack.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

constexpr std::string_view kFieldValue = "value";

struct Fault {
  std::string what;
  std::string stack;
};

// Where a fault inside a snapshot or counter function is noted while this
// thread runs a refresh; null otherwise.
thread_local std::optional<Fault>* tls_fault = nullptr;

std::pair<std::string, std::string> CaughtFault() {
  return {concurrency::DescribePanic(std::current_exception()), zarvo::diagnostics::CurrentStack()};
}

void NoteFault() {
  if (tls_fault == nullptr) return;
  auto [what, stack] = CaughtFault();
  *tls_fault = Fault{std::move(what), std::move(stack)};
}

projection::ComponentViews ViewsOf(const projection::ComponentSet::SharedValues& values) {
  projection::ComponentViews views;
  for (const auto& [name, value] : values) {
    projection::ViewProjection view;
    if (const auto* fields = value->Get<projection::FieldSnapshot>()) {
      view.Fields = *fields;
    } else {
      view.Fields.emplace(kFieldValue, *value);
    }
    views.emplace(name, std::move(view));
  }
  return views;
}

void LogFault(Cell& cell, const Fault& fault) {
  if (const auto& log = cell.Logger()) {
    log->Error(kLogProjectionPanic, {"actorID", cell.Self() ? cell.Self()->ID().String() : std::string(), "panic",
                                     fault.what, "stack", fault.stack});
  }
}

}  // namespace

void ProjectionRefresh::ActorStarted(Cell& cell) {
  const actor::ActorPtr actor = cell.Actor();
  auto* source = FacetOf<projection::ComponentSource>(actor.get());
  std::vector<projection::DeclaredComponent> declared;
  if (source != nullptr) {
    try {
      declared = source->Components();
    } catch (...) {
      // The actor runs on without a projection rather than failing its start.
      auto [what, stack] = CaughtFault();
      LogFault(cell, Fault{std::move(what), std::move(stack)});
      source = nullptr;
    }
  }
  projection::ComponentSet set;
  for (projection::DeclaredComponent& decl : declared) {
    // A fault inside a snapshot or counter function is noted before the
    // component set turns it into a read error, so that the refresh can
    // report it as the fault it was.
    if (decl.Snapshot) {
      decl.Snapshot = [fn = std::move(decl.Snapshot)]() -> zb::Result<zs::Any> {
        try {
          return fn();
        } catch (...) {
          NoteFault();
          throw;
        }
      };
    }
    if (decl.Changes) {
      decl.Changes = [fn = std::move(decl.Changes)]() -> std::uint64_t {
        try {
          return fn();
        } catch (...) {
          NoteFault();
          throw;
        }
      };
    }
    set.Declare(std::move(decl));
  }
  actor::ActorPtr previous;  // let go of after the lock
  {
    std::lock_guard<concurrency::SmallMutex> lk(mu_);
    set_ = std::move(set);
    source_ = source;
    previous = std::exchange(actor_, source != nullptr ? actor : nullptr);
    ++generation_;
  }
  cell.NoteShapeChanged();
}

void ProjectionRefresh::Reset(Cell& cell) {
  actor::ActorPtr previous;  // let go of after the lock
  projection::ComponentSet set;
  {
    std::lock_guard<concurrency::SmallMutex> lk(mu_);
    std::swap(set_, set);
    source_ = nullptr;
    previous = std::move(actor_);
    version_ = 0;
    trims_seen_ = 0;
    partial_ = false;
    ++generation_;
  }
  cell.NoteShapeChanged();
}

void ProjectionRefresh::Refresh(Cell& cell) {
  // Runs after every call, and most actors are watched by nobody: that
  // answer needs neither the refresh lock nor the actor's components.
  const std::shared_ptr<projection::StoreImpl>& store = cell.Projections();
  const actor::RefPtr& self = cell.Self();
  if (!store || !self || !store->HasSubscribers(self->ID())) return;
  (void)ApplyProjectionIfObserved(cell);
}

std::uint64_t ProjectionRefresh::Generation() const {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  return generation_;
}

std::vector<projection::ComponentInfo> ProjectionRefresh::Components() const {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  return set_.Declared();
}

std::uint64_t ProjectionRefresh::Version() const {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  return version_;
}

RefreshResult ProjectionRefresh::ApplyProjectionIfObserved(Cell& cell) {
  RefreshResult out;
  const std::shared_ptr<projection::StoreImpl>& store = cell.Projections();
  const actor::RefPtr& self = cell.Self();
  projection::ComponentSet work;
  actor::ActorPtr keep;  // the source's functions stay valid while it is held
  projection::ComponentSource* source = nullptr;
  std::uint64_t generation = 0;
  std::uint64_t trims_seen = 0;
  bool partial = false;
  {
    std::lock_guard<concurrency::SmallMutex> lk(mu_);
    out.Version = version_;
    if (!store || !self) return out;
    work = set_;
    keep = actor_;
    source = source_;
    generation = generation_;
    trims_seen = trims_seen_;
    partial = partial_;
  }
  const std::optional<projection::StoreImpl::Observation> observed = store->Observe(self->ID());
  if (!observed) return out;
  if (observed->trims != trims_seen) {
    // The store dropped components no watcher read any longer: read again
    // everything that is read now, so that the store gets it all back.
    work.Reset();
    partial = true;
  }

  std::optional<Fault> fault;
  zb::Result<std::vector<std::string>> changed = std::vector<std::string>{};
  {
    std::optional<Fault>* const outer = std::exchange(tls_fault, &fault);
    try {
      if (source != nullptr) {
        source->ReadComponents([&] { changed = work.Refresh(observed->interest); });
      } else {
        changed = work.Refresh(observed->interest);
      }
    } catch (...) {
      auto [what, stack] = CaughtFault();
      fault = Fault{std::move(what), std::move(stack)};
    }
    tls_fault = outer;
  }
  if (fault) {
    // Logged after the lock is released: a logger may lead anywhere.
    LogFault(cell, *fault);
    return RefreshResult{Version(), false, zb::Errorf("projection panic: {}", fault->what)};
  }
  if (!changed) {
    out.Err = changed.error();
    return out;
  }
  {
    std::lock_guard<concurrency::SmallMutex> lk(mu_);
    // A refresh that finished first, or a new actor, wins: this one's read
    // is older than what is installed.
    if (generation_ != generation) {
      out.Version = version_;
      return out;
    }
    set_ = std::move(work);
    ++generation_;
    trims_seen_ = observed->trims;
    partial_ = partial;
    // A watcher of every component must get every one, also those that did
    // not change but that the store holds no longer.
    const bool widened = observed->interest.all && partial && !set_.Values().empty();
    if (changed->empty() && !widened) return out;
    // The whole snapshot goes out; the store works out what changed.
    out.Version = ++version_;
    out.Published = true;
    partial_ = !observed->interest.all;
    to_publish_.push_back(projection::Snapshot{self->ID(), ViewsOf(set_.Values()), out.Version, partial_});
    if (publishing_) return out;  // the refresh publishing now takes it too
    publishing_ = true;
  }
  PublishPending(cell);
  return out;
}

void ProjectionRefresh::PublishPending(Cell& cell) {
  const std::shared_ptr<projection::StoreImpl>& store = cell.Projections();
  for (;;) {
    projection::Snapshot next;
    {
      std::lock_guard<concurrency::SmallMutex> lk(mu_);
      if (to_publish_.empty()) {
        publishing_ = false;
        return;
      }
      next = std::move(to_publish_.front());
      to_publish_.erase(to_publish_.begin());
    }
    const id::ActorID actor = next.ActorID;
    try {
      store->Publish(actor, std::move(next));
    } catch (...) {
      auto [what, stack] = CaughtFault();
      LogFault(cell, Fault{std::move(what), std::move(stack)});
    }
  }
}

}  // namespace wendrel::internal::cell
