// The built-in agent kinds and the generated-assets folder.
#include "pkg/domain/agent_kinds.h"

#include <array>
#include <filesystem>

#include "zarvo/base/text.h"

namespace quillnest::domain {
namespace {

struct BuiltinKind {
  std::string_view kind;
  std::string_view display_name;
  bool user_creatable;
  bool system_managed;
};

// The row order is the order ValidAgentKinds returns. The two flags are independent: "coordinator"
// has both set, while "coder" can be created by users and is not system managed.
constexpr std::array<BuiltinKind, 10> kBuiltinKinds = {{
    {"coder", "Coder", true, false},
    {"reviewer", "Reviewer", false, true},
    {"app-builder", "App Builder", false, true},
    {"explorer", "Explorer", false, true},
    {"general", "General", false, true},
    {"dreamer", "Dreamer", false, true},
    {"coordinator", "Coordinator", true, true},
    {"worker", "Worker", false, true},
    {"scout", "Scout", false, true},
    {"plugin", "Plugin", false, true},
}};

}  // namespace

std::vector<AgentKindInfo> ValidAgentKinds() {
  std::vector<AgentKindInfo> out;
  out.reserve(kBuiltinKinds.size());
  for (const BuiltinKind& k : kBuiltinKinds) {
    // Fields not set here keep the defaults of AgentKindInfo. Builtin is set for every row, since
    // the table holds nothing else.
    AgentKindInfo info;
    info.Kind = k.kind;
    info.DisplayName = k.display_name;
    info.UserCreatable = k.user_creatable;
    info.SystemManaged = k.system_managed;
    info.Builtin = true;
    out.push_back(std::move(info));
  }
  return out;
}

zarvo::base::Status ValidateAgentKind(std::string_view kind) {
  for (const BuiltinKind& k : kBuiltinKinds) {
    if (k.kind == kind) return {};
  }
  // Quoting keeps an empty name visible: the message then ends in "" instead of a bare colon and
  // space.
  return zarvo::base::Fail(zarvo::base::Errorf("unknown agent kind: {}", zarvo::base::Quote(kind)));
}

std::string GeneratedAssetsPath(std::string_view project_root) {
  const std::filesystem::path joined = std::filesystem::path(project_root) / "assets" / "generated";
  // Normalizing works on the text alone and does not touch the disk, so the folder need not exist
  // and symbolic links are not resolved: "/work/./other/../proj" becomes
  // "/work/proj/assets/generated".
  std::string out = joined.lexically_normal().make_preferred().string();
  while (out.size() > 1 && out.back() == std::filesystem::path::preferred_separator) out.pop_back();
  return out;
}

}  // namespace quillnest::domain
