// The standard logger and its capture into the ring.
#include "pkg/logging/std_logger.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "pkg/logging/ring.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/time.h"

namespace quillnest::logging {
namespace {

// Now as RFC 3339 with fractional seconds at the machine's local offset.
std::string LocalTimestamp() {
  const zarvo::base::Time now = zarvo::base::Time::Now();
  const std::time_t secs = static_cast<std::time_t>(now.UnixSeconds());
  // The offset is looked up for this very second, so it follows daylight saving; tm_gmtoff counts
  // seconds east of UTC, such as 7200 for +02:00.
  std::tm local{};
  localtime_r(&secs, &local);
  return now.In(static_cast<int32_t>(local.tm_gmtoff)).FormatRFC3339Nano();
}

}  // namespace

Writer StderrWriter() {
  return [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  };
}

Writer DiscardWriter() {
  return [](std::string_view) {};
}

StdLogger::StdLogger() : output_(StderrWriter()) {}

void StdLogger::Print(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Held while the output runs, so a Writer must not call Print or SetOutput on the same logger:
  // it would wait for itself.
  std::lock_guard lk(mu_);
  output_(line);
}

void StdLogger::SetOutput(Writer output) {
  std::lock_guard lk(mu_);
  // An empty function is replaced here, so output_ can be called without a check in Print.
  output_ = output ? std::move(output) : StderrWriter();
}

StdLogger& StandardLogger() {
  static zarvo::base::NoDestructor<StdLogger> logger;
  return *logger;
}

void CaptureStdlib(std::shared_ptr<Ring> ring, std::vector<Writer> mirrors) {
  CaptureStdlib(StandardLogger(), std::move(ring), std::move(mirrors));
}

void CaptureStdlib(StdLogger& logger, std::shared_ptr<Ring> ring, std::vector<Writer> mirrors) {
  // The output shares ownership of the ring, which therefore lives at least until SetOutput
  // replaces it.
  logger.SetOutput([ring = std::move(ring), mirrors = std::move(mirrors)](std::string_view bytes) {
    while (!bytes.empty()) {
      // A message of 5000 characters arrives as 5001 bytes and is cut into 4096 and 905; the
      // second then loses its line feed and has 904.
      std::string_view piece = bytes.substr(0, kCaptureChunk);
      bytes.remove_prefix(piece.size());
      if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
      // A message of exactly 4096 characters leaves a second piece that is just the line feed,
      // which must not become an entry.
      if (piece.empty()) continue;
      if (!mirrors.empty()) {
        std::string mirrored(piece);
        mirrored.push_back('\n');
        for (const Writer& w : mirrors) w(mirrored);
      }
      LogEntry e;
      e.Timestamp = LocalTimestamp();
      e.Level = std::string(kLevelInfo);
      e.Message = std::string(piece);
      ring->Append(std::move(e));
    }
  });
}

}  // namespace quillnest::logging
