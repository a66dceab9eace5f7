// Zone lookup through the zone library, which reads /usr/share/zoneinfo.
#include "pkg/timer/location.h"

#include <cstdlib>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

namespace quillnest::timer {

namespace {

const date::time_zone* FindZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Null only on a machine without a zone database.
const date::time_zone* UTCZone() {
  static const date::time_zone* const zone = FindZone("UTC");
  return zone;
}

// The machine's zone as the C library would read it: TZ first (a leading
// ':' is allowed, an empty or unknown value is UTC), then the system zone.
const date::time_zone* MachineZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return UTCZone();
    const date::time_zone* zone = FindZone(name);
    return zone != nullptr ? zone : UTCZone();
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return UTCZone();
  }
}

}  // namespace

zarvo::base::Result<Location> Location::Load(std::string_view name) {
  if (name.empty()) return Location();
  const date::time_zone* zone = FindZone(name);
  if (zone == nullptr) return std::unexpected(zarvo::base::Error(fmt::format("unknown time zone {}", name)));
  return Location(zone);
}

Location Location::UTC() { return Location(UTCZone()); }

std::string Location::Name() const { return zone_ == nullptr ? "Local" : std::string(zone_->name()); }

const date::time_zone* Location::Zone() const { return zone_ != nullptr ? zone_ : MachineZone(); }

}  // namespace quillnest::timer
