// What other code may use of the web search service: its names and call ids.
#pragma once

#include <string_view>

namespace quillnest::websearch {

inline constexpr std::string_view kActorType = "websearch";
inline constexpr std::string_view kServiceName = "websearch";
inline constexpr std::string_view kStorePrefix = "websearch";

inline constexpr std::string_view kCallSearch = "websearch.search";
inline constexpr std::string_view kCallProviderList = "websearch.provider_list";
inline constexpr std::string_view kCallAccountList = "websearch.account_list";
inline constexpr std::string_view kCallAccountCreate = "websearch.account_create";
inline constexpr std::string_view kCallAccountUpdate = "websearch.account_update";
inline constexpr std::string_view kCallAccountDelete = "websearch.account_delete";
inline constexpr std::string_view kCallAccountActivate = "websearch.account_activate";
inline constexpr std::string_view kCallFetch = "websearch.fetch";
inline constexpr std::string_view kCallDownload = "websearch.download";

}  // namespace quillnest::websearch
