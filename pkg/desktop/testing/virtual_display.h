// A display for window tests: a virtual X server on a free display number,
// a window manager on it and a session bus, all stopped with the fixture.
// Screenshots of the whole screen go into the test's output folder, and
// xdotool drives the keyboard, the mouse and the windows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::desktop::testing {

// The programs a window test needs that are not installed, by name; empty
// when every one is there. The set-up script installs them all.
std::vector<std::string> MissingDisplayTools();
// Where a window test keeps its screenshots: <QN_TEST_OUTPUT_DIR>/<name>,
// which CTest sets to a folder in the build tree, else a folder under the
// system's temporary folder.
std::string TestOutputDir(const std::string& name);
// The message a test skips with when MissingDisplayTools is not empty.
std::string SkipMessage(const std::vector<std::string>& missing);

class VirtualDisplay {
 public:
  // Starts the X server, then the window manager and the session bus on it.
  // `output_dir` is made when missing and keeps the screenshots; `screen`
  // is the X server's screen as WIDTHxHEIGHTxDEPTH.
  static zarvo::base::Result<std::unique_ptr<VirtualDisplay>> Start(std::string output_dir,
                                                                    const std::string& screen = "1600x1000x24");
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":<n>".
  const std::string& Name() const { return name_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for a program on this display, and
  // NO_AT_BRIDGE.
  std::map<std::string, std::string> Env() const;
  // Puts Env() into this process's environment.
  void Export() const;
  const std::string& OutputDir() const { return output_dir_; }

  // Saves the whole screen as <output_dir>/<name>.png; its path.
  zarvo::base::Result<std::string> Screenshot(const std::string& name) const;
  // Runs xdotool with `args` on this display and answers what it printed.
  zarvo::base::Result<std::string> Xdotool(const std::vector<std::string>& args) const;

 private:
  VirtualDisplay() = default;

  std::string name_;
  std::string bus_;
  std::string output_dir_;
  std::vector<pid_t> children_;  // the window manager and the bus first, the X server last
};

// A program a window test starts: in `dir` (its working folder), with
// `env` added to this process's environment, its output in `log_path`, in
// a process group of its own. Destroying it kills what still runs.
class ChildProcess {
 public:
  static zarvo::base::Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                                  const std::map<std::string, std::string>& env,
                                                                  const std::string& dir, const std::string& log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits at most `limit` for the program to end; its exit status (a
  // signal that ended it as 128 + its number), or nullopt while it runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  pid_t Pid() const { return pid_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `argv` with `env` added to this process's environment, to its end;
// what it wrote to standard output, or an error naming the exit status and
// what it wrote to standard error. A program still running after `limit`
// (xdotool's --sync waiting for a window that never comes, say) is killed
// with its process group and reported as not ending, so that a test fails
// with its name instead of hanging until CTest's time-out.
zarvo::base::Result<std::string> RunProgram(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env = {},
                                            std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quillnest::desktop::testing
