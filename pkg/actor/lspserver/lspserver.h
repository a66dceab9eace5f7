// The language-server service: the system actor "lspserver", published as
// the service "lsp". It starts language servers per workspace root and
// language on demand (at most four alive), forwards their diagnostics as
// the event "lsp.diagnostics", answers the code editor's document and
// query calls, keeps a per-language enabled flag in its document, and
// installs pinned, checksum-verified servers into its managed root. A
// server that goes by itself is reported as the event "lsp.server_exited"
// and started again at its next use, waiting longer after repeated exits.
//
// Guarantees:
//   - a disabled language gets no new engine, and disabling one shuts its
//     engines down ("typescript" and "javascript" are separate keys);
//   - stopping the actor shuts every engine down; no server process
//     outlives it;
//   - the server's results travel back unchanged, as JSON text.
//
// Concurrency: initialize, shutdown, shutdown_by_root, clear_cache,
// state_save and install run one at a time on the owner queue (install
// hands the download to a background task); the document and query calls,
// state_get and status are stateless and run concurrently. The
// engine cache has its own lock; `state_mu` guards the enabled flags; the
// installer's book guards the install records and in-flight marks. No two
// are held together, and none is held across an engine operation, a
// download or a save.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/actor/lspserver/api.h"
#include "pkg/actor/lspserver/engine/language_engine.h"
#include "pkg/actor/lspserver/installer/download.h"
#include "pkg/actor/lspserver/managed/manifests.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::lspserver {

// Makes the engine of a language key, in place of the built-in factory
// (tests). Called on the task of the call that first needs the engine;
// several at once for different keys.
class EngineMaker {
 public:
  virtual ~EngineMaker() = default;
  // The engine of `language` over the managed-install root, living as long
  // as `lifetime`, logging to `log` and handing diagnostics to `diagnostics`.
  virtual zarvo::base::Result<std::shared_ptr<engine::LanguageEngine>> NewEngine(
      const std::string& language, const std::string& managed_root, const engine::ContextPtr& lifetime,
      const std::shared_ptr<wendrel::actor::Logger>& log, const engine::DiagnosticsFn& diagnostics) = 0;
};

// The built-in factory: the language's engine type with discovered paths;
// "lsp: unsupported language %q" for a key outside the ten.
zarvo::base::Result<std::shared_ptr<engine::LanguageEngine>> NewEngineFor(
    const std::string& language, const std::string& managed_root, const engine::ContextPtr& lifetime,
    const std::shared_ptr<wendrel::actor::Logger>& log, const engine::DiagnosticsFn& diagnostics);

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string managed_root;                  // empty: the data folder's "lsp"
  std::shared_ptr<EngineMaker> engines;      // null: NewEngineFor
  // Where the projects keep their worktrees, which callers may start
  // servers on; empty: the actors' data folder.
  std::string actor_data_dir;
  // Where managed installs download their packages from.
  managed::Sources sources;
  std::optional<installer::HttpClient> http_client;  // tests: none means the installer's default
};
// The store "lspserver" under the actors' data folder.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  // The enabled flags and the install records.
  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The actor with OptionsFromConfig.
std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::lspserver
