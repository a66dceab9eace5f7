// The speech service: the system actor "voice". It keeps the user's
// recognition ("stt") and synthesis ("tts") accounts, at most one active
// per kind, and answers recognition and synthesis through the serving
// account's provider for the page, the glasses link and plug-ins.
//
// Guarantees:
//   - no reply, log line or error text carries an account's key; stored
//     keys are sealed by the shared key vault (a key found in clear is
//     still read and sealed at the next write);
//   - every call reads the accounts document afresh: there is no cache to
//     fall out of step with the store;
//   - a call that fails has written nothing.
//
// Concurrency: every call is stateless and runs on a task of its own.
// `mu_` (in State) orders each read-change-write of the accounts document,
// so two changes made at once both survive; it is never held across a
// provider request.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/actor/voice/api.h"
#include "pkg/actor/voice/net/request.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::voice {

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the shared vault's secret
  std::filesystem::path copies_dir;          // "incoming" and "failures" below it
  net::Hosts hosts;                          // tests: loopback stand-ins
};
// The store "voice" under the actors' data folder, the vault's key file and
// the copies' folder "voice" beside it.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::voice
