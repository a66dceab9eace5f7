// The runtime log hook that appends to the ring.
#include "pkg/logging/hook.h"

#include <string>
#include <utility>

#include "pkg/logging/entry.h"
#include "pkg/logging/ring.h"
#include "zarvo/base/time.h"

namespace quillnest::logging {

wendrel::actor::LogHook NewRingLogHook(std::shared_ptr<Ring> ring) {
  return [ring = std::move(ring)](std::string_view level, std::string_view message, std::string_view caller,
                                  const wendrel::actor::LogFields& fields) {
    if (!LevelEnabled(kLevelInfo, level)) return;
    LogEntry e;
    e.Timestamp = zarvo::base::Time::Now().UTC().FormatRFC3339Nano();
    e.Level = std::string(level);
    e.Caller = std::string(caller);
    e.Message = SanitizeUTF8(message);
    e.Fields = fields;
    SanitizeFields(e.Fields);
    ring->Append(std::move(e));
  };
}

}  // namespace quillnest::logging
