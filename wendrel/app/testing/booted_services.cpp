// The booted-services harness: the root, the boot and the calls, compiled
// once for every test program that boots a container this way.
#include "wendrel/app/testing/booted_services.h"

#include <mutex>
#include <utility>

#include "wendrel/actor/props.h"
#include "wendrel/app/app.h"
#include "wendrel/app/options.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace wendrel::app::testing {

// The root's context, set once its start runs; mu guards ctx, which the
// root's lane writes and any test thread reads.
struct BootedServices::RootBox {
  mutable std::mutex mu;
  // Stays null when a service fails to spawn, because on_init returns before the assignment.
  actor::ContextPtr ctx;
};

BootedServices::BootedServices(BootSetup setup) : root_(std::make_shared<RootBox>()) {
  auto box = root_;
  // The root factory outlives this constructor's locals, so it captures the box and the service
  // list as shared pointers, and no pointer to the harness itself.
  auto services = std::make_shared<std::vector<Service>>(std::move(setup.services));
  auto then = std::move(setup.then);
  std::vector<Option> options{WithRootActor([box, services, then] {
    auto r = std::make_shared<ScriptedActor>("root", std::make_shared<Journal>());
    r->on_init = [box, services, then](const actor::ContextPtr& ctx) -> zb::Status {
      // Services are spawned in list order. The first bad id or failed spawn ends the root's init
      // with that error, and the later services are not spawned.
      for (const Service& s : *services) {
        actor::Props props([make = s.make] { return make(); });
        if (s.planner) props = props.WithPlanner();
        if (!s.id.empty()) {
          zb::Result<id::ActorID> parsed = id::Parse(s.id);
          if (!parsed) return zb::Fail(parsed.error());
          props = props.WithID(*parsed);
        }
        if (auto made = ctx->Spawn(props, s.name); !made) return zb::Fail(made.error());
      }
      {
        // The context is published after the services are spawned and before then runs. The lock
        // is released first, so then may call Root() without deadlocking.
        std::lock_guard lk(box->mu);
        box->ctx = ctx;
      }
      return then ? then(ctx) : zb::Status{};
    };
    return r;
  })};
  for (auto& o : setup.options) options.push_back(std::move(o));
  booted_ = std::make_unique<Booted>(std::move(options));
}

BootedServices::~BootedServices() { Stop(); }

// Resetting booted_ makes a second call do nothing, so the destructor can follow an explicit Stop.
// Afterwards app() gives null, while Lookup and Call dereference booted_ and must not be used.
void BootedServices::Stop() {
  if (booted_) (void)booted_->run->Stop();
  booted_.reset();
}

actor::RefPtr BootedServices::Lookup(std::string_view name) const { return booted_->app->LookupService(name); }

zb::Result<zs::Any> BootedServices::Call(const actor::RefPtr& to, std::string_view call_id, const zs::Any& payload,
                                         std::string_view role, std::string_view subject,
                                         const actor::RefPtr& caller) const {
  // The role header is sent even when role is empty; the subject header is left out when there is
  // no subject.
  message::Headers h{{std::string(message::kHeaderCallerRole), std::string(role)}};
  if (!subject.empty()) h.emplace(std::string(message::kHeaderCallerSubject), std::string(subject));
  std::vector<message::Headers> headers{std::move(h)};
  zb::Result<zs::Any> v =
      booted_->app->InvokeAsCaller(caller, to, call_id, payload, headers)->Final(concurrency::Background());
  // The error is rebuilt from its text without the handler prefix, so tests should compare the
  // text and not the error's identity.
  if (!v) return zb::Fail(zb::Error(WithoutHandlerErrorPrefix(v.error().Text())));
  return v;
}

actor::ContextPtr BootedServices::Root() const {
  std::lock_guard lk(root_->mu);
  return root_->ctx;
}

std::shared_ptr<App> BootedServices::app() const { return booted_ ? booted_->app : nullptr; }

// Raw bytes are taken as JSON already; other values are marshalled first. Either way the answer is
// read back through JSON, so target need not have the type the service returned, but it must point
// to an object of the type t describes.
zb::Status DecodeAnswer(const zs::Any& v, const zs::NativeType* t, void* target) {
  std::string json;
  if (const zs::Bytes* raw = v.Get<zs::Bytes>()) {
    json = raw->str();
  } else {
    zb::Result<std::string> text = zarvo::transport::MarshalJSON(v);
    if (!text) return zb::Fail(text.error());
    json = std::move(*text);
  }
  if (zb::Status st = zarvo::transport::UnmarshalJSON(json, t, target); !st) {
    // The JSON is appended so that a failed test shows the answer that did not fit.
    return zb::Fail(zb::Error(st.error().Text() + ": " + json));
  }
  return {};
}

}  // namespace wendrel::app::testing
