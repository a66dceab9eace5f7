#include "pkg/persist/set_aside.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "pkg/persist/name.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"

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

Result<std::string> UnreadableGuard::AfterLoad(Persist& store, std::string_view name, const Status& loaded) {
  if (loaded || loaded.error().Is(ErrStateNotExist)) {
    refused_.clear();
    return std::string();
  }
  const std::string kept = std::string(name) + ".unreadable-" + BackupStamp();
  auto refuse = [&](std::string why) -> Result<std::string> {
    refused_ = fmt::format(
        "persist: {} could not be loaded and its bytes could not be kept ({}); it is not written "
        "until it loads",
        zb::Quote(name), why);
    return zb::Fail(refused_);
  };
  if (const BasePather* files = As<BasePather>(store)) {
    const fs::path from = fs::path(files->BasePath()) / (std::string(name) + ".json");
    const fs::path to = fs::path(files->BasePath()) / kept;
    std::error_code ec;
    if (!fs::exists(from, ec)) {
      // Nothing on disk to lose; a failure to even look is a refusal.
      if (ec) return refuse(ec.message());
      refused_.clear();
      return std::string();
    }
    fs::rename(from, to, ec);
    if (ec) return refuse(ec.message());
    refused_.clear();
    return to.string();
  }
  zarvo::schema::RawJSON raw;
  if (Status st = store.Load(name, raw); !st) return refuse(st.error().Text());
  if (Status st = store.Save(kept, raw); !st) return refuse(st.error().Text());
  refused_.clear();
  return kept;
}

Status UnreadableGuard::MayWrite() const {
  if (refused_.empty()) return {};
  return zb::Fail(refused_);
}

}  // namespace quillnest::persist
