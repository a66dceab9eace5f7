// The embedded card and prompt files. The build packs them into one blob
// (embed_assets.cmake) and writes an index of paths, offsets and sizes, which
// this source turns into views of the blob.
#include "pkg/agentkit/embedded_assets.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "zarvo/base/no_destructor.h"

asm(".section .rodata\n"
    ".balign 16\n"
    "qn_agentkit_assets_begin:\n"
    ".incbin \"" QN_AGENTKIT_ASSETS_FILE
    "\"\n"
    "qn_agentkit_assets_end:\n"
    ".previous\n");
extern "C" const char qn_agentkit_assets_begin[];
extern "C" const char qn_agentkit_assets_end[];

namespace quillnest::agentkit {
namespace {

struct IndexEntry {
  std::string_view path;
  std::size_t offset;
  std::size_t size;
};

// Offsets rather than pointers: a constant table needs no start-up code, so
// prompt texts read during static initialisation find it filled.
constexpr IndexEntry kIndex[] = {
#define QN_AGENTKIT_ASSET(path, offset, size) {path, offset, size},
#include "pkg/agentkit/embedded_assets_index.inc"
#undef QN_AGENTKIT_ASSET
    {"", 0, 0},  // keeps the table non-empty when no file is embedded
};

// The blob's digest, so that another blob compiles to another object (the
// compiler cache hashes this source, not the file .incbin reads).
[[maybe_unused]] constexpr std::string_view kDigest = QN_AGENTKIT_ASSETS_DIGEST;

}  // namespace

std::span<const EmbeddedFile> EmbeddedAssets() {
  // Never destroyed: an agent's background tasks (a prompt refresh, a
  // descriptor lookup) may still read the table while the process exits.
  static zarvo::base::NoDestructor<std::vector<EmbeddedFile>> files([] {
    std::vector<EmbeddedFile> out;
    const auto blob_size = static_cast<std::size_t>(qn_agentkit_assets_end - qn_agentkit_assets_begin);
    for (const IndexEntry& e : kIndex) {
      if (e.path.empty() || e.offset + e.size > blob_size) continue;
      out.push_back({e.path, std::string_view(qn_agentkit_assets_begin + e.offset, e.size)});
    }
    std::sort(out.begin(), out.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.Path < b.Path; });
    return out;
  }());
  return *files;
}

zarvo::base::Result<std::string_view> ReadAsset(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& f : files) {
    if (f.Path == path) return f.Text;
  }
  return std::unexpected(zarvo::base::Error("open " + std::string(path) + ": file does not exist"));
}

}  // namespace quillnest::agentkit
