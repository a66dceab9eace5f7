// The messaging bridge: the system actor "im". It keeps chat bot accounts
// and the routes that mount one agent on an account, runs one receive loop
// per enabled account whose provider is registered, hands each chat message
// to the mounted agent (or to the coordinator when nothing is mounted) as a
// new turn, and sends the turn's answer back to the chat once the agent is
// done with it.
//
// Guarantees:
//   - no reply, log line or error text carries a bot token; stored tokens
//     are sealed by the shared key vault;
//   - every operation reads the stored document afresh and a change holds
//     the store's lock from its load to its save, so no change is lost;
//   - a sender outside an account's allow-list never starts a turn, and a
//     chat sending faster than its rate is dropped before anything else;
//   - a receive loop stops when its account is disabled, changed or deleted
//     and when the actor stops.
//
// Concurrency: the account, route, status and send calls are stateless and
// run at once; "im.inbound" runs one message at a time on the owner lane;
// the poll pass runs on its own loop. The pending replies are guarded by
// their own mutex, the receive loops and account links by theirs; none is
// held across a call to another actor or a provider request.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/actor/im/api.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::im {

namespace provider {
class Registry;
}  // namespace provider

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the shared vault's secret
  // The chat services; null: Telegram with its defaults.
  std::shared_ptr<const provider::Registry> providers;
  // Waits of a receive loop after a failed probe or a run that ended on
  // its own: doubled from the first, at most the second.
  std::chrono::milliseconds retry_first{1'000};
  std::chrono::milliseconds retry_max{30'000};
};
// The store "im" under the actors' data folder and the vault's key file
// beside it.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::im
