// What other code may use of the interface manager: its service name, call
// ids and event kind. The records are the catalogue's
// (pkg/domain/gen/interfacemanager.h).
#pragma once

#include <string_view>

namespace quillnest::interfacemanager {

inline constexpr std::string_view kServiceName = "interfacemanager";
inline constexpr std::string_view kStorePrefix = "interfacemanager";

inline constexpr std::string_view kCallControl = "interfacemanager.control";
inline constexpr std::string_view kCallReportInteraction = "interfacemanager.report_interaction";
inline constexpr std::string_view kCallQueryInteractions = "interfacemanager.query_interactions";

inline constexpr std::string_view kEventInterfaceManager = "interface_manager_event";

}  // namespace quillnest::interfacemanager
