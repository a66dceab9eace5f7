// Reading and writing the registry file.
#include "pkg/runtime/registry.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "pkg/persist/atomic_file.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::runtime {

namespace zb = zarvo::base;

namespace {

// The file's shape.
struct RegistryFile {
  std::string NodeID;
  // std::map keeps the names sorted, so the same entries encode to the same text whatever order
  // they were recorded in. LoadRegistry depends on that when it compares a file with its own
  // encoding.
  std::map<std::string, std::string> Services;
};
ZARVO_RECORD(RegistryFile, "runtime", ZARVO_FIELD(NodeID, "NodeID", R"(json:"nodeId")"),
             ZARVO_FIELD(Services, "Services", R"(json:"services")"));

}  // namespace

std::string Registry::Lookup(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = services_.find(std::string(name));
  return it == services_.end() ? std::string() : it->second;
}

zb::Status Registry::Record(std::string_view name, std::string id) {
  std::lock_guard lk(mu_);
  // For a new name this inserts an empty id, filled in below. For a known name it changes nothing,
  // so the old id can still be compared.
  auto [it, added] = services_.try_emplace(std::string(name));
  // Without the dirty_ test, repeating an entry whose write had failed would be taken for stored
  // and never reach the disk.
  if (!added && it->second == id && !dirty_) return {};
  it->second = std::move(id);
  return SaveLocked();
}

zb::Status Registry::Save() const {
  std::lock_guard lk(mu_);
  return SaveLocked();
}

std::string Registry::NodeID() const {
  std::lock_guard lk(mu_);
  return node_id_;
}

// Changes memory only; the new node id reaches the file with the next Record or Save. Marking the
// file stale makes that Record write even when its own entry is unchanged.
void Registry::SetNodeID(std::string node_id) {
  std::lock_guard lk(mu_);
  if (node_id != node_id_) dirty_ = true;
  node_id_ = std::move(node_id);
}

std::map<std::string, std::string> Registry::Services() const {
  std::lock_guard lk(mu_);
  return services_;
}

zb::Result<std::string> Registry::Encode() const {
  std::lock_guard lk(mu_);
  return EncodeLocked();
}

// mu_ is not recursive, so code that already holds it calls this and not Encode, which would lock
// it a second time.
zb::Result<std::string> Registry::EncodeLocked() const {
  RegistryFile file{node_id_, services_};
  zarvo::transport::JSONWriteOptions opts;
  opts.indent = true;
  auto text = zarvo::transport::MarshalJSON(file, opts);
  if (!text) return std::unexpected(zb::Wrapf(text.error(), "registry: encode: {}", text.error().Text()));
  return text;
}

zb::Status Registry::SaveLocked() const {
  // Stale until the write below succeeds: a failed one is tried again.
  dirty_ = true;
  // Encoding comes before any disk access, so a failure here leaves the folder and the old file
  // untouched.
  auto text = EncodeLocked();
  if (!text) return zb::Fail(text.error());
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  // A bare file name has no parent part, and then there is no folder to create.
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return zb::Fail(zb::Errorf("registry: mkdir: mkdir {}: {}", dir.string(), ec.message()));
    // The registry lives in the data folder, beside the stores of accounts
    // and keys: nobody but the owner may look inside it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  zb::Status st = persist::WriteFileAtomic(path_, *text, 0600);
  if (!st) return zb::Fail(zb::Wrapf(st.error(), "registry: write: {}", st.error().Text()));
  dirty_ = false;
  return {};
}

zb::Result<std::unique_ptr<Registry>> LoadRegistry(const std::string& path) {
  auto reg = std::make_unique<Registry>(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A fresh registry keeps dirty_ true, so its first Record writes the file.
    if (errno == ENOENT) return reg;
    return std::unexpected(zb::Errorf("registry: read: open {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(zb::Errorf("registry: read: read {}: {}", path, std::strerror(errno)));
  std::string text = buf.str();
  if (text.empty()) return reg;
  // Filled in beforehand so that a file without "nodeId" keeps the default:
  // {"services":{"user":"abc"}} loads with node id "1".
  RegistryFile file{std::string(kDefaultNodeID), {}};
  zb::Status st = zarvo::transport::UnmarshalJSON(text, file);
  if (!st) {
    return std::unexpected(zb::Wrapf(st.error(),
                                     "registry: decode: {} (the file {} is left as it is; repair it, or remove it to "
                                     "give every system actor a new id, which orphans their stored state)",
                                     st.error().Text(), path));
  }
  // Nobody else has the registry yet; the lock is taken because EncodeLocked requires it.
  std::lock_guard lk(reg->mu_);
  reg->node_id_ = std::move(file.NodeID);
  reg->services_ = std::move(file.Services);
  // A file in another form (written by hand, say) is rewritten by the next
  // Record, as before; one in exactly our form is left alone.
  zb::Result<std::string> canonical = reg->EncodeLocked();
  reg->dirty_ = !canonical || *canonical != text;
  return reg;
}

}  // namespace quillnest::runtime
