// What other code may use of the workbench: its service name, call ids and
// component. The records are the catalogue's (pkg/domain/gen/workbench*.h).
#pragma once

#include <string_view>

namespace quillnest::workbench {

inline constexpr std::string_view kServiceName = "workbench";
inline constexpr std::string_view kStorePrefix = "workbench";
inline constexpr std::string_view kComponentSnapshot = "Snapshot";

inline constexpr std::string_view kCallSnapshot = "workbench.snapshot";
inline constexpr std::string_view kCallPromote = "workbench.promote";
inline constexpr std::string_view kCallSetHidden = "workbench.set_hidden";
inline constexpr std::string_view kCallSetPinned = "workbench.set_pinned";
inline constexpr std::string_view kCallUpsertCard = "workbench.upsert_card";
inline constexpr std::string_view kCallSetFrozen = "workbench.set_frozen";
inline constexpr std::string_view kCallSetMaximized = "workbench.set_maximized";
inline constexpr std::string_view kCallAttentionReport = "workbench.attention_report";

}  // namespace quillnest::workbench
