// What other code may use of the messaging bridge: its names and call ids.
#pragma once

#include <string_view>

namespace quillnest::im {

inline constexpr std::string_view kActorType = "im";
inline constexpr std::string_view kServiceName = "im";
inline constexpr std::string_view kStorePrefix = "im";

inline constexpr std::string_view kCallAccountList = "im.account.list";
inline constexpr std::string_view kCallAccountCreate = "im.account.create";
inline constexpr std::string_view kCallAccountUpdate = "im.account.update";
inline constexpr std::string_view kCallAccountDelete = "im.account.delete";
inline constexpr std::string_view kCallRouteList = "im.route.list";
inline constexpr std::string_view kCallRouteSet = "im.route.set";
inline constexpr std::string_view kCallRouteDelete = "im.route.delete";
inline constexpr std::string_view kCallStatus = "im.status";
inline constexpr std::string_view kCallInbound = "im.inbound";
inline constexpr std::string_view kCallReplyPollTick = "im.reply_poll_tick";

// The account states im.status reports for an enabled account.
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusDisconnected = "disconnected";

}  // namespace quillnest::im
