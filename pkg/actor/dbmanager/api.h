// What other code may use of the data-store profile manager: its names and
// call ids.
#pragma once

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

}  // namespace quillnest::dbmanager
