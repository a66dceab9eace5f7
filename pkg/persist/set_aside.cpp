#include "pkg/persist/set_aside.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::persist {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

Status SetAside(Persist& store, std::string_view name, std::string_view suffix) {
  const BasePather* files = As<BasePather>(store);
  if (files == nullptr) {
    return zb::Fail(fmt::format("persist: set aside {}: the store keeps no files", zb::Quote(name)));
  }
  const fs::path from = fs::path(files->BasePath()) / (std::string(name) + ".json");
  std::error_code ec;
  if (!fs::exists(from, ec)) return {};
  fs::path to = from;
  to += "." + std::string(suffix);
  fs::rename(from, to, ec);
  if (ec) return zb::Fail(fmt::format("persist: set aside {}: {}", zb::Quote(name), ec.message()));
  return {};
}

}  // namespace quillnest::persist
