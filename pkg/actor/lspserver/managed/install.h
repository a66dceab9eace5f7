// Managed installs of language servers: "lsp.install"'s checks and its
// background task, the Go toolchain install of gopls, progress reports,
// and the TypeScript companion installed when the server lacks it.
//
// Guarantees: at most one install task per language key at a time (the
// companion uses "typescript"); every task clears its mark when it ends,
// whatever the outcome, and ends early (through its failure path) when its
// lifetime context ends. A successful install replaces the language's
// record, saves, restarts that language's engines, then reports "done".
//
// Concurrency: the book's lock is held only to read or change records and
// marks; saves, engine restarts and events run without it. Each task has
// its own progress sink with its own lock. tasks_mu_ guards the count of
// running tasks, which the actor's stop hook waits to fall to zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/actor/lspserver/installer/ensure.h"
#include "pkg/actor/lspserver/managed/records.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::lspserver::managed {

inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";

// The companion install starts when a TypeScript server's start fails
// with this text.
inline constexpr std::string_view kMissingTypeScript = "Could not find a valid TypeScript installation";

// What the installer asks of the actor that owns it; called from the
// install tasks, on any thread.
class InstallHooks {
 public:
  virtual ~InstallHooks() = default;
  virtual void Emit(const domain::LspInstallProgressEvent& ev) = 0;
  virtual zarvo::base::Status Save() = 0;                 // persists the actor's state
  virtual void Restart(const std::string& language) = 0;  // drops the language's engines
  virtual std::string Root() = 0;                         // the managed root in use
};

struct InstallerOptions {
  std::shared_ptr<wendrel::actor::Logger> log;
  std::optional<installer::HttpClient> client;  // none: the installer's default
};

// Turns download reports into "running" events at least 2 points apart,
// never above 99.
class ProgressSink {
 public:
  ProgressSink(std::string language, std::function<void(const domain::LspInstallProgressEvent&)> emit);
  void Report(std::int64_t done, std::int64_t total);

 private:
  const std::string language_;
  const std::function<void(const domain::LspInstallProgressEvent&)> emit_;
  std::mutex mu_;
  int last_ = 0;  // guarded by mu_
};

// Trims the output of a failed run and cuts it at 512 bytes.
std::string TruncatedOutput(std::string_view output);

class Installer : public std::enable_shared_from_this<Installer> {
 public:
  Installer(std::shared_ptr<InstallHooks> hooks, InstallerOptions options, SpecTable specs);

  InstallBook& Book() { return book_; }
  const SpecTable& Specs() const { return specs_; }

  // "lsp.install": checks the language, marks it in flight and starts its
  // task under `lifetime`; true once a task runs (a new or the running one).
  Result<bool> Install(const wendrel::concurrency::ContextPtr& lifetime, const std::string& language);
  // Installs the TypeScript package inside the managed server's folder,
  // unless an install of "typescript" runs already. Bound to `lifetime`.
  void AutoInstallTSCompanion(const wendrel::concurrency::ContextPtr& lifetime);

  // REQUIRES: the lifetime contexts given to the tasks have ended, so that
  // they are on their way out. Waits until every install task has returned,
  // at most `limit`; false when some still run then.
  bool WaitForTasks(std::chrono::milliseconds limit);

 private:
  // Counts one running task from its start until its guard goes.
  class TaskGuard;
  std::shared_ptr<TaskGuard> BeginTask();

  void Emit(const std::string& language, std::string_view state, int percent, const std::string& error = "");
  void RunManaged(const wendrel::concurrency::ContextPtr& ctx, const std::string& language, const Manifest& manifest,
                  const std::vector<Manifest>& companions);
  void RunGo(const wendrel::concurrency::ContextPtr& ctx, const std::string& language, const GoInstallSpec& spec);
  void Finish(const std::string& language, ManagedInstall record);
  Result<installer::EnsureResult> EnsureWithServer(const wendrel::concurrency::ContextPtr& ctx,
                                                   const std::string& language, const Manifest& manifest,
                                                   const installer::ProgressFn& progress);

  // The progress events of `language`'s install, for a ProgressSink.
  std::function<void(const domain::LspInstallProgressEvent&)> EmitFn() const;

  const std::shared_ptr<InstallHooks> hooks_;  // never null
  const InstallerOptions options_;
  const SpecTable specs_;
  InstallBook book_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;  // notified when tasks_ falls to zero
  int tasks_ = 0;                       // guarded by tasks_mu_
};

}  // namespace quillnest::lspserver::managed
