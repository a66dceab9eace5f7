// One running copy of the desktop program per data folder. The first copy
// holds a lock file in the data folder and listens on a unix socket beside
// it (mode 0600, answering only its own user); a later start finds the lock
// held, asks the first copy through the socket to bring its main window to
// the front, and ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {
class Runner;
}

namespace quillnest::desktop::app {

inline constexpr std::string_view kLockFileName = "desktop.lock";
inline constexpr std::string_view kSocketFileName = "desktop.sock";
// What a later start sends, one line.
inline constexpr std::string_view kFocusRequest = "focus";

inline constexpr std::string_view kFmtOtherCopySilent = "desktop: another copy holds {} and does not answer: {}";
inline constexpr std::string_view kFmtLockFailed = "desktop: lock {}: {}";
inline constexpr std::string_view kFmtListenFailed = "desktop: listen on {}: {}";

class SingleInstance {
 public:
  // Claims the data folder. The first copy gets the claim, and `on_focus`
  // runs on a job for every later start. When another copy holds the
  // folder, it is asked to focus and the answer is null.
  static zarvo::base::Result<std::unique_ptr<SingleInstance>> Claim(const std::string& data_dir,
                                                                    std::function<void()> on_focus,
                                                                    wendrel::concurrency::Runner* runner = nullptr);
  // Stops listening, removes the socket and gives the lock up.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::string& SocketPath() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void AcceptLoop();

  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::function<void()> on_focus_;
  bool loop_started_ = false;
  std::atomic<bool> stopping_{false};
  wendrel::concurrency::Signal loop_done_;
};

}  // namespace quillnest::desktop::app
