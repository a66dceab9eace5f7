// Archive entry names.
#include "pkg/fileops/archive_entry.h"

#include <fmt/format.h>

#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::fileops {

namespace zb = zarvo::base;

zb::Result<std::string> SanitizeArchiveEntry(std::string_view name) {
  if (name.empty() || name == "." || name == "/" || name == "./") return std::string();
  auto refuse = [&](std::string_view format) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(format), zb::Quote(name))));
  };
  if (name.find('\0') != std::string_view::npos) return refuse(kEntryNul);
  if (name.find('\\') != std::string_view::npos) return refuse(kEntryBackslash);
  if (name.starts_with('/')) return refuse(kEntryAbsolute);
  if (name.size() >= 2 && name[1] == ':') return refuse(kEntryAbsolute);
  std::string cleaned = util::CleanSlashPath(name);
  if (cleaned == ".") return std::string();
  // The cleaned name is the one the entry is written under, so it is
  // looked at again: "./c:x" is "c:x".
  if (cleaned.size() >= 2 && cleaned[1] == ':') return refuse(kEntryAbsolute);
  if (cleaned == ".." || cleaned.starts_with("../")) return refuse(kEntryTraverses);
  return cleaned;
}

}  // namespace quillnest::fileops
