// What other code may use of the toast service: its service name, call ids
// and event kinds. The records are the catalogue's (pkg/domain/gen/toast.h).
#pragma once

#include <string_view>

namespace quillnest::toast {

inline constexpr std::string_view kServiceName = "toast";

inline constexpr std::string_view kCallShow = "toast.show";
inline constexpr std::string_view kCallDismiss = "toast.dismiss";
inline constexpr std::string_view kCallState = "toast.state";
inline constexpr std::string_view kCallAction = "toast.action";

inline constexpr std::string_view kEventCardAdded = "toast.card_added";
inline constexpr std::string_view kEventCardRemoved = "toast.card_removed";
inline constexpr std::string_view kEventActionTriggered = "toast.action_triggered";

}  // namespace quillnest::toast
