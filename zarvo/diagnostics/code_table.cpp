#include "zarvo/diagnostics/code_table.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "zarvo/diagnostics/descriptor.h"

namespace zarvo::diagnostics {
namespace {

constexpr char kMultipleDescription[] = "Multiple diagnostics were produced";
constexpr char kMultipleHint[] = "查看每个 cause 诊断并逐项修复";

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class CodeTable {
 public:
  CodeTable() { Set(kCodeMultipleDiagnostics, kCategoryRuntime, kMultipleDescription, kMultipleHint); }

  void Set(std::string_view code, std::string_view category, std::string_view description, std::string_view hint) {
    CodeInfo info{std::string(code), std::string(category), std::string(description), std::string(hint)};
    std::unique_lock lock(mu_);
    codes_.insert_or_assign(std::string(code), std::move(info));
  }

  std::optional<CodeInfo> Get(std::string_view code) const {
    std::shared_lock lock(mu_);
    auto it = codes_.find(code);
    if (it == codes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, CodeInfo, StringHash, std::equal_to<>> codes_;
};

// Built on first use, so registrations from other components' static
// initialisers cannot run before the table exists.
// Never destroyed, so threads still reporting at exit find it whole.
CodeTable& Table() {
  static CodeTable* const table = new CodeTable();
  return *table;
}

}  // namespace

void RegisterCode(std::string_view code, std::string_view category, std::string_view description,
                  std::string_view hint) {
  if (code.empty()) return;
  Table().Set(code, category, description, hint);
}

std::optional<CodeInfo> LookupCode(std::string_view code) { return Table().Get(code); }

}  // namespace zarvo::diagnostics
