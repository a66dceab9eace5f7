// Time zones of timer nodes, by zone name from the system's zone database.
// The zone library stays out of this header: a Location only points at a
// zone record, which lives as long as the process.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace date {
class time_zone;
}  // namespace date

namespace quillnest::timer {

class Location {
 public:
  // The machine's zone, looked up each time it is used (the TZ variable when
  // set, otherwise the system's configured zone, UTC when neither is known).
  Location() = default;

  // The zone called `name` ("Europe/Berlin", "UTC"); an empty name is the
  // machine's zone. Fails with "unknown time zone <name>".
  static zarvo::base::Result<Location> Load(std::string_view name);
  static Location UTC();

  // True for the machine's zone.
  bool IsLocal() const { return zone_ == nullptr; }
  // The zone's name; "Local" for the machine's zone.
  std::string Name() const;
  // The zone record the computations read; null only on a machine without
  // a zone database.
  const date::time_zone* Zone() const;

  bool operator==(const Location&) const = default;

 private:
  explicit Location(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* zone_ = nullptr;
};

}  // namespace quillnest::timer
