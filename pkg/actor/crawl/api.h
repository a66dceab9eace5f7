// What other code may use of the crawler: its service name, call ids and
// the records of its own calls. The agent-facing calls ("crawl.start",
// "crawl.status", "crawl.results", "crawl.handoff") use the catalogue's
// records (pkg/domain/gen/crawl.h).
#pragma once

#include <string_view>

namespace quillnest::crawl {

inline constexpr std::string_view kServiceName = "crawl";
inline constexpr std::string_view kActorType = "crawl";
inline constexpr std::string_view kStorePrefix = "crawl";

inline constexpr std::string_view kCallSubmit = "crawl.submit";
inline constexpr std::string_view kCallList = "crawl.list";
inline constexpr std::string_view kCallGet = "crawl.get";
inline constexpr std::string_view kCallCancel = "crawl.cancel";
inline constexpr std::string_view kCallLoginDone = "crawl.login_done";
inline constexpr std::string_view kCallUpdate = "crawl.update";
inline constexpr std::string_view kCallStart = "crawl.start";
inline constexpr std::string_view kCallStatus = "crawl.status";
inline constexpr std::string_view kCallResults = "crawl.results";
inline constexpr std::string_view kCallHandoff = "crawl.handoff";

}  // namespace quillnest::crawl
