// The pieces the through-the-pool tests share: the AI manager spawned under
// the test's root actor, a provider at the loopback fake provider with a
// pool "p" over its model, and calls to the manager as an administrator.
// Compiled once in this library; the header names the actors by pointer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/provider.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::llmclient::testing {
class FakeProvider;
}  // namespace quillnest::llmclient::testing
namespace quillnest::aiaggregator {
class Actor;
}  // namespace quillnest::aiaggregator
namespace wendrel::app::testing {
struct Booted;
}  // namespace wendrel::app::testing

namespace quillnest::agent::testing {

// Calls the manager through the client's session as an administrator: "ok"
// for a value or the end of the stream, the error's text otherwise.
std::string CallAsAdmin(wendrel::app::testing::Booted& b, const wendrel::actor::RefPtr& session,
                        const wendrel::actor::RefPtr& manager, std::string_view call_id,
                        const zarvo::schema::Any& payload);

// A provider named `provider` at the fake provider, with its model "m1".
domain::AIManagerProviderConfigureReq ProviderAtFake(const llmclient::testing::FakeProvider& fake,
                                                     const std::string& provider);

// The fallback pool "p" over the provider's model "m1".
domain::AIManagerAggregatorConfigureReq PoolOverFake(const llmclient::testing::FakeProvider& fake,
                                                     const std::string& provider);

// Spawns the AI manager under `root`, keeping its store in `dir`; every
// pool actor it makes is added to `actors` under `mu`.
zarvo::base::Status SpawnManager(const wendrel::actor::ContextPtr& root, const std::string& dir, std::mutex& mu,
                                 std::vector<std::shared_ptr<aiaggregator::Actor>>& actors);

// The pool "p" among `actors` once it holds its units and has started, as
// `root` (read under `mu`, as `actors` is) finds it; null when that does not
// happen in time. Holding units is not enough: a pool takes the manager's
// push as soon as that one call is registered, while its start may still be
// registering the dispatch.
wendrel::actor::RefPtr AwaitPool(wendrel::app::testing::Booted& b, std::mutex& mu,
                                 const wendrel::actor::ContextPtr& root,
                                 const std::vector<std::shared_ptr<aiaggregator::Actor>>& actors);

}  // namespace quillnest::agent::testing
