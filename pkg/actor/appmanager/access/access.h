// The door to an app's callables: view sessions, app-to-app route tokens,
// the authorisation of every invocation (state, caller, session, route
// depth and token, package pin), its routing to the app's own runtime (the
// script child or the plug-in host) under a time limit with an audit
// record, the app events apps and their views publish, and the audit query.
//
// Guarantees:
//   - every refused invocation and every refused cast or emit leaves exactly
//     one audit record with `Allowed` false; every dispatched invocation
//     leaves one with `Allowed` true;
//   - a claimed agent counts only under a runtime identity; without one an
//     invocation needs a session that names its agent;
//   - a route token is issued only to the source app's own runtime, and only
//     for a target the source depends on;
//   - no token survives a restart: the key is drawn at every start.
//
// Concurrency: the session table is guarded by the registry's mutex, which
// is held only for short sections and never across a call to another actor
// or an audit write. A unary invocation's handler returns once the call is
// sent to the app's runtime; the answer is read, audited and passed on
// where it arrives, so calls in flight hold no thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/actor/appmanager/lifecycle/registry.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::appmanager::access {

class SessionTable;

// Publishes an app event (app id, event, payload, sender).
using EventPublisher = std::function<zarvo::base::Status(const wendrel::actor::PureContextPtr&, const std::string&,
                                                         std::string, zarvo::schema::Bytes, std::string)>;
// Hands the audit ring's records to `visit`, newest first, under the
// registry's mutex, until `visit` answers false.
using AuditWalker = std::function<void(const std::function<bool(const appbinding::AuditRecord&)>& visit)>;

class Access {
 public:
  // `key`: the 32-byte signing key drawn for this run.
  Access(lifecycle::Registry& registry, std::string key, EventPublisher publish, AuditWalker audit);
  ~Access();

  // Registers the session, route-token, invocation, event and audit calls.
  zarvo::base::Status Register(const wendrel::actor::ContextPtr& ctx);

  // Forgets every session of the app (its final clean-up).
  void DropSessionsLocked(const std::string& app_id);  // REQUIRES: the registry's mutex held

  struct Handlers;

 private:
  std::shared_ptr<Handlers> h_;
};

}  // namespace quillnest::appmanager::access
