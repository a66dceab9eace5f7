// What other code may use of the data-store profile manager: its names,
// call ids and the count of changes to the profiles.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quillnest::dbmanager {

inline constexpr std::string_view kActorType = "dbmanager";
inline constexpr std::string_view kServiceName = "dbmanager";
inline constexpr std::string_view kStorePrefix = "dbmanager";

inline constexpr std::string_view kCallProfileSave = "dbmanager.profile_save";
inline constexpr std::string_view kCallProfileList = "dbmanager.profile_list";
inline constexpr std::string_view kCallProfileGet = "dbmanager.profile_get";
inline constexpr std::string_view kCallProfileRemove = "dbmanager.profile_remove";
// Internal: the user name, access key and secrets of one profile.
inline constexpr std::string_view kCallProfileResolve = "dbmanager.profile_resolve";
// Internal: the whole profile record (no secrets).
inline constexpr std::string_view kCallProfileLookup = "dbmanager.profile_lookup";

// The count of changes to this process's profiles: a manager adds one after
// every save and removal (whether or not its document write succeeded), after
// it loads its document and as it starts and stops. A profile_lookup answer
// obtained while the count read N still holds while it reads N, so code in
// this process may keep it until then rather than ask again.
inline std::atomic<std::uint64_t>& ProfilesRevision() {
  static std::atomic<std::uint64_t> revision{0};
  return revision;
}

}  // namespace quillnest::dbmanager
