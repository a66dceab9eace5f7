/*
 * Maps each named integer to its fixed text by switching on the raw number, so a value without a
 * constant, such as 7, reaches the default and gives an empty view.
 */
#include "wendrel/actor/kinds.h"

namespace wendrel::actor {

std::string_view String(HandlerMode mode) {
  switch (static_cast<std::int64_t>(mode.value)) {
    case 0: return "stateful";
    case 1: return "stateless";
    default: return {};
  }
}

std::string_view String(Visibility visibility) {
  switch (static_cast<std::int64_t>(visibility.value)) {
    case 0: return "internal";
    case 1: return "diagnostic";
    case 2: return "admin";
    case 3: return "public";
    default: return {};
  }
}

}  // namespace wendrel::actor
