// Builds the text of the VM's internal faults and raises them.
#include "zarvo/internal/script/vm/fault.h"

#include <utility>
#include <vector>

namespace zarvo::internal::script::vm {

std::string FaultText(std::string_view message, std::span<const FaultItem> items, const std::source_location* where) {
  std::string text(message);
  // Pairs keep the order of their first key; a repeated key takes the later
  // value in that place.
  std::vector<std::pair<std::string, std::string>> pairs;
  const FaultItem* it = items.data();
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string& key = it[i].Text();
    const std::string& value = it[i + 1].Text();
    bool replaced = false;
    for (auto& p : pairs) {
      if (p.first == key) {
        p.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) pairs.emplace_back(key, value);
  }
  if (!pairs.empty()) {
    text += "\nContext:";
    for (const auto& [key, value] : pairs) text += fmt::format("\n  {}: {}", key, value);
  }
  if (where != nullptr && where->file_name() != nullptr && where->file_name()[0] != '\0') {
    std::string_view file = where->file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    text += fmt::format("\nRaised at: {}:{}", file, where->line());
  }
  return text;
}

void VmPanic(std::string_view message, std::initializer_list<FaultItem> items, std::source_location where) {
  throw Fault(RuntimeError{FaultText(message, std::span<const FaultItem>(items.begin(), items.size()), &where), ""});
}

void Panic(std::string text) { throw Fault(std::move(text)); }

}  // namespace zarvo::internal::script::vm
