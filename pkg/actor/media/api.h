// What other code may use of the media service: its names and call ids.
#pragma once

#include <string_view>

namespace quillnest::media {

// These three hold the same text under separate names, so code should pick the one for its purpose
// and not rely on them staying equal.
inline constexpr std::string_view kActorType = "media";
inline constexpr std::string_view kServiceName = "media";
inline constexpr std::string_view kStorePrefix = "media";

// The "media." prefix is written out in each id, not built from kServiceName, so changing the
// service name leaves the ids as they are.
inline constexpr std::string_view kCallListAccounts = "media.list_accounts";
inline constexpr std::string_view kCallCreateAccount = "media.create_account";
inline constexpr std::string_view kCallUpdateAccount = "media.update_account";
inline constexpr std::string_view kCallDeleteAccount = "media.delete_account";
inline constexpr std::string_view kCallActivateAccount = "media.activate_account";
inline constexpr std::string_view kCallProviderModelSet = "media.provider_model_set";
inline constexpr std::string_view kCallActiveAccount = "media.active_account";

inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindVision = "vision";

}  // namespace quillnest::media
