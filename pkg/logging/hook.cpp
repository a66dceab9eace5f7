// The runtime log hooks.
#include "pkg/logging/hook.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "pkg/logging/entry.h"
#include "pkg/logging/ring.h"
#include "wendrel/concurrency/serial_executor.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/time.h"
#include "zarvo/transport/json.h"

namespace quillnest::logging {

namespace {

// Now, shown at the machine's current offset from UTC.
zarvo::base::Time LocalNow() {
  const zarvo::base::Time now = zarvo::base::Time::Now();
  const time_t secs = static_cast<time_t>(now.UnixSeconds());
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return now.UTC();
  return now.In(static_cast<std::int32_t>(local.tm_gmtoff));
}

LogEntry Build(std::string_view level, std::string_view message, std::string_view caller,
               const wendrel::actor::LogFields& fields, const zarvo::base::Time& at) {
  LogEntry e;
  e.Timestamp = at.FormatRFC3339Nano();
  e.Level = std::string(level);
  e.Caller = std::string(caller);
  e.Message = SanitizeUTF8(message);
  e.Fields = fields;
  SanitizeFields(e.Fields);
  return e;
}

}  // namespace

EchoWriter StdoutEcho() {
  return [](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

EchoHook NewHook(std::string min_level, std::shared_ptr<Ring> ring, EchoWriter echo) {
  std::string echo_min_level = min_level;
  return NewHook(std::move(min_level), std::move(echo_min_level), std::move(ring), std::move(echo));
}

EchoHook NewHook(std::string min_level, std::string echo_min_level, std::shared_ptr<Ring> ring, EchoWriter echo) {
  auto lane = std::make_shared<wendrel::concurrency::SerialExecutor>(
      wendrel::concurrency::SerialExecutorOptions{.capacity = kEchoBacklog, .runner = nullptr});
  EchoHook out;
  out.enabled = [min_level](std::string_view level) { return LevelEnabled(min_level, level); };
  out.hook = [min_level = std::move(min_level), echo_min_level = std::move(echo_min_level), ring = std::move(ring),
              echo = std::move(echo), lane](std::string_view level, std::string_view message, std::string_view caller,
                                            const wendrel::actor::LogFields& fields) {
    if (!LevelEnabled(min_level, level)) return;
    LogEntry e = Build(level, message, caller, fields, LocalNow());
    if (ring) ring->Append(e);
    if (!echo || !LevelEnabled(echo_min_level, level)) return;
    (void)lane->TryPost([e = std::move(e), echo] {
      zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(e);
      echo((json ? *json : std::string()) + "\n");
    });
  };
  // The lane runs its jobs in order, so a marker job posted now runs after
  // every line posted before it.
  out.flush = [lane](wendrel::concurrency::Duration limit) {
    const wendrel::concurrency::Signal echoed;
    if (!lane->PostFor([echoed] { echoed.Notify(); }, limit)) return false;
    return echoed.WaitFor(limit);
  };
  return out;
}

wendrel::actor::LogHook NewRingLogHook(std::shared_ptr<Ring> ring) {
  return [ring = std::move(ring)](std::string_view level, std::string_view message, std::string_view caller,
                                  const wendrel::actor::LogFields& fields) {
    if (!LevelEnabled(kLevelInfo, level)) return;
    ring->Append(Build(level, message, caller, fields, zarvo::base::Time::Now().UTC()));
  };
}

}  // namespace quillnest::logging
