// The data-store client: the system actor "dbclient". For the page it
// tests connections, browses a store's tree, reads pages of rows, runs
// guarded read queries and describes tables, and lists, reads, writes and
// deletes the objects of object stores, over the saved connection profiles
// of the profile manager.
//
// Guarantees:
//   - every call is an administrator's; a profile is looked up in the
//     profile manager and its answer kept only until the manager next
//     changes any profile, and no secret passes through this actor's calls
//     (the dialers resolve them in process, on every call);
//   - every query and read runs in a read-only transaction that is rolled
//     back, and results are bounded (500 rows, 512 bytes a cell); objects
//     move at most 50 MiB a call;
//   - one connection per profile and database key is kept, closed after
//     300 idle seconds, when the profile's settings or secrets change, on
//     dbclient.close and at stop.
//
// Concurrency: the connection test and the close run one at a time on the
// owner lane; the other calls one at a time on the lane "dbclient_exec".
// The pool and the kept lookups each have their own lock, never held while
// a profile is looked up, a connection dialled or a backend operation runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/actor/dbclient/api.h"
#include "pkg/actor/dbclient/backend/conn.h"
#include "pkg/actor/dbclient/pool.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::dbclient {

// The profile of an id, as the calls see it.
using LookupFunc = std::function<zarvo::base::Result<backend::ProfileSummary>(const wendrel::actor::ContextPtr& ctx,
                                                                              const std::string& profile_id)>;
// A new connection for a profile and database key, proven by one request.
using DialFunc = std::function<zarvo::base::Result<std::shared_ptr<backend::Conn>>(
    const backend::Ctx& ctx, const backend::ProfileSummary& profile, const std::string& db_key)>;

struct Options {
  LookupFunc lookup;  // empty: ask the profile manager
  DialFunc dial;      // empty: the built-in dialers
  Pool::Now now;      // empty: the steady clock
};

// The database key a path selects: Redis's database index, PostgreSQL's
// database name, empty for every other kind.
std::string DbKeyFor(const backend::ProfileSummary& profile, const std::string& path);

class Actor final : public wendrel::actor::Host {
 public:
  explicit Actor(Options options = {});
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::dbclient
