// What other code may use of the reverse-tunnel registry: its service name,
// store and call ids.
#pragma once

#include <string_view>

namespace quillnest::frpmanager {

inline constexpr std::string_view kActorType = "frpmanager";
inline constexpr std::string_view kServiceName = "frpmanager";
inline constexpr std::string_view kStorePrefix = "frpmanager";

inline constexpr std::string_view kCallList = "frpmanager.list";
inline constexpr std::string_view kCallRefresh = "frpmanager.refresh";
inline constexpr std::string_view kCallGet = "frpmanager.get";
inline constexpr std::string_view kCallCreate = "frpmanager.create";
inline constexpr std::string_view kCallUpdate = "frpmanager.update";
inline constexpr std::string_view kCallRemove = "frpmanager.remove";
inline constexpr std::string_view kCallStart = "frpmanager.start";
inline constexpr std::string_view kCallStop = "frpmanager.stop";
inline constexpr std::string_view kCallDetect = "frpmanager.detect";

}  // namespace quillnest::frpmanager
