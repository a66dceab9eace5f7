// The media service: the system actor "media". It keeps what serves each
// media kind: for "image" and "video" an account of an outside media
// service (one active per kind) or a provider-model binding of the AI
// manager; for "vision" only a binding or an aggregator pool. Agents, the
// aggregator and the plug-in host ask "media.active_account" what serves a
// kind now; an active account without a key then borrows the key of the
// matching AI-manager provider.
//
// Guarantees:
//   - no reply but "media.active_account" (internal), no log line and no
//     error text carries a key; stored keys are sealed by the shared key
//     vault (a key found in clear is still read and sealed at the next
//     write);
//   - for image and video at most one of the active account and the
//     binding serves the kind; for vision never both a binding and an
//     aggregator;
//   - every call reads the document afresh, and a call that fails has
//     written nothing.
//
// Concurrency: every call is stateless and runs on a task of its own.
// `mu` (in State) orders each read-change-write of the document, so two
// changes made at once both survive; it is never held while a key is
// borrowed from the AI manager.
#pragma once

#include <memory>
#include <string>

#include "pkg/actor/media/api.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::media {

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the shared vault's secret
};
// The store "media" under the actors' data folder and the vault's key file
// beside it.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::media
