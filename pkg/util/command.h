// Child-process commands for the services that start programs (git,
// language servers, tool servers, plug-ins, shell commands...).
//
// A command is built with Command or CommandContext, not yet started; the
// caller sets the working folder, environment and standard streams, then
// starts it and waits for it. On Windows such a child would be started with
// its window hidden and without a console window of its own; elsewhere
// there is no console window to hide, so the child simply starts.
//
// A command of CommandContext is killed when its context ends before the
// child has been waited for. Start and Wait are called by one thread; the
// kill may come from any.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/confine.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::util {

class ProcessCommand {
 public:
  ProcessCommand(wendrel::concurrency::ContextPtr ctx, std::string program, std::vector<std::string> args);
  // Stops listening to the context. A child that was started and never
  // waited for is left running.
  ~ProcessCommand();
  ProcessCommand(ProcessCommand&&) = delete;
  ProcessCommand& operator=(ProcessCommand&&) = delete;

  // Set before Start. A program name without "/" is looked up on PATH.
  std::string program;
  std::vector<std::string> args;
  std::string dir;  // empty: this process's folder
  // "KEY=value"; nullopt: this process's. Either way the child gets none
  // of the program's secrets (secret_env.h).
  std::optional<std::vector<std::string>> env;
  // Descriptors the child gets as its standard streams; -1 gives it the
  // null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own, and a kill (the context's
  // or Kill) reaches the whole group: a shell's own children die with it
  // instead of holding its pipes open.
  bool new_process_group = false;
  // When set, the child leads a session of its own with this terminal (a
  // pseudo-terminal's device path) as its controlling terminal and as all
  // three standard streams; the *_fd settings are then not used. Implies
  // new_process_group.
  std::string controlling_tty;
  // When set, the child runs confined to these folders (confine.h): with
  // Landlock the ruleset is applied in the child between fork and exec;
  // with bubblewrap the program runs inside it. On a machine that offers
  // neither it runs as it is: the callers asked the user before.
  std::optional<Confinement> confinement;

  // Starts the child. Fails when the context has ended already or the
  // program cannot be started.
  zarvo::base::Status Start();
  // Waits for the child to end: no error for exit status 0, else "exit
  // status <n>" or "signal: <name>".
  zarvo::base::Status Wait();
  pid_t Pid() const { return pid_; }
  // Kills the child (its group, see new_process_group) with SIGKILL unless
  // it has been reaped. Safe from any thread, also while Wait runs.
  void Kill();
  // The exit status once Wait returned; -1 when the child ended by a signal.
  int ExitCode() const { return exit_code_; }

 private:
  // What the context's kill needs; shared with its callback, which may
  // still run while the command goes away.
  struct Child {
    // Guards reaped against the kill: a pid may be signalled only until it
    // has been reaped, after which the system may reuse it.
    std::mutex mu;
    pid_t pid = -1;
    bool group = false;   // the kill goes to the process group
    bool reaped = false;  // guarded by mu
    void Kill();
  };

  wendrel::concurrency::ContextPtr ctx_;
  wendrel::concurrency::Signal::CallbackId on_done_ = 0;
  std::shared_ptr<Child> child_ = std::make_shared<Child>();
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// A command not bound to any context.
std::unique_ptr<ProcessCommand> Command(std::string program, std::vector<std::string> args);
// A command killed when `ctx` ends.
std::unique_ptr<ProcessCommand> CommandContext(wendrel::concurrency::ContextPtr ctx, std::string program,
                                               std::vector<std::string> args);

}  // namespace quillnest::util
