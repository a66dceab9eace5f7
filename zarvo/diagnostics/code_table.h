// The process-wide table of known diagnostic codes and their hints. Each
// component registers its codes when it starts; any task may read the table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::diagnostics {

struct CodeInfo {
  std::string code;
  std::string category;
  std::string description;
  std::string hint;

  bool operator==(const CodeInfo&) const = default;
};

// The code of an error that joins several diagnostics; registered by this
// component itself.
inline constexpr char kCodeMultipleDiagnostics[] = "multiple_diagnostics";

// Sets the entry for `code`, replacing an earlier one (the last registration
// wins). An empty code is ignored.
void RegisterCode(std::string_view code, std::string_view category, std::string_view description,
                  std::string_view hint);

// The entry for `code`, or nullopt when it is not registered.
std::optional<CodeInfo> LookupCode(std::string_view code);

}  // namespace zarvo::diagnostics
