// Vendoring the plug-in SDK into an app folder.
#include "pkg/codegen/vendor/vendor.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/internal/lines.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"

namespace quillnest::codegen::vendor {

namespace zb = zarvo::base;
namespace fs = std::filesystem;
using internal::TrimSpace;

namespace {

std::string Join(const std::string& dir, std::string_view name) { return (fs::path(dir) / std::string(name)).string(); }

bool StatOK(const std::string& path, std::string* err = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (err != nullptr) *err = std::error_code(errno, std::generic_category()).message();
  return false;
}

// One file of the SDK folder: its key ("/"-separated relative path) and
// absolute path.
struct SourceFile {
  std::string key;
  std::string path;
};

// The SDK folder's files in walk order (names in lexical order, a folder's
// contents right after it), leaving out what a copy leaves out.
zb::Status Walk(const fs::path& dir, const std::string& prefix, bool skip_stamp, std::vector<SourceFile>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return zb::Fail(zb::Error(fmt::format("{}: {}", dir.string(), ec.message())));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().string();
    const std::string key = prefix.empty() ? name : prefix + "/" + name;
    const fs::file_status st = e.symlink_status(ec);
    if (ec) return zb::Fail(zb::Error(fmt::format("{}: {}", e.path().string(), ec.message())));
    if (name.starts_with(".")) continue;
    if (fs::is_directory(st)) {
      if (name == "examples") continue;
      if (auto w = Walk(e.path(), key, skip_stamp, out); !w) return w;
      continue;
    }
    // Links and special files are neither followed nor copied: the copy
    // must hold only what the SDK folder itself holds.
    if (!fs::is_regular_file(st)) continue;
    if (skip_stamp && name == kVendorStamp) continue;
    out.push_back({key, e.path().string()});
  }
  return {};
}

zb::Error RefuseLink(const std::string& path) {
  return zb::Error(fmt::format("refusing to write through symbolic link {}", path));
}

}  // namespace

zb::Result<std::string> SDKDigest(const std::string& sdk_source) {
  if (sdk_source.empty()) return zb::Fail(std::string("codegen: sdk digest: sdkSource is required"));
  std::string why;
  if (!StatOK(Join(sdk_source, "go.mod"), &why)) {
    return zb::Fail(fmt::format("codegen: sdk digest: {} is not an SDK module (no go.mod): stat {}: {}", sdk_source,
                                Join(sdk_source, "go.mod"), why));
  }
  std::vector<SourceFile> files;
  auto walk_error = [&](const zb::Error& e) {
    return zb::Fail(zb::Wrapf(e, "codegen: sdk digest: walk {}: {}", sdk_source, e.Text()));
  };
  if (auto w = Walk(sdk_source, "", true, files); !w) return walk_error(w.error());
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  std::string material;
  for (const SourceFile& f : files) {
    auto bytes = internal::ReadFile(f.path);
    if (!bytes) return walk_error(zb::Error(fmt::format("read {}: {}", f.path, bytes.error().Text())));
    material += f.key;
    material.push_back('\0');
    material += *bytes;
    material.push_back('\0');
  }
  return internal::Sha256Hex(material);
}

std::string ReadVendorStamp(const std::string& project_dir) {
  auto text = internal::ReadFile(Join(Join(project_dir, kVendorDir), kVendorStamp));
  if (!text) return {};
  std::string_view t = TrimSpace(*text);
  return std::string(TrimSpace(t.substr(0, t.find('\n'))));
}

zb::Result<bool> VendorSDKIsStale(const std::string& project_dir, const std::string& sdk_source) {
  const std::string stamp = ReadVendorStamp(project_dir);
  if (stamp.empty()) return false;
  auto digest = SDKDigest(sdk_source);
  if (!digest) return zb::Fail(digest.error());
  return stamp != *digest;
}

std::string GenSetSummary(const std::string& sdk_source) {
  auto bytes = internal::ReadFile(Join(sdk_source, kGenDepsFile));
  if (!bytes) return {};
  const std::string hash = internal::Sha256Hex(*bytes).substr(0, 16);
  std::string list;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*bytes, ec);
  if (!ec && v.is_object()) {
    if (const boost::json::value* files = v.as_object().if_contains("gen_files"); files && files->is_array()) {
      bool ok = true;
      std::vector<std::string> names;
      for (const boost::json::value& f : files->as_array()) {
        if (!f.is_string()) {
          ok = false;
          break;
        }
        names.emplace_back(f.as_string());
      }
      if (ok) {
        for (std::size_t i = 0; i < names.size(); ++i) list += (i ? "," : "") + names[i];
      }
    }
  }
  if (list.empty()) list = "unknown";
  return fmt::format("gen-set:{}:deps={}", list, hash);
}

bool FindReplaceDirective(std::string_view text, std::string_view module, ReplaceLine& out) {
  const std::string head = fmt::format("replace {} =>", module);
  const auto lines = internal::SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (t.starts_with(head)) {
      out.index = i;
      out.target = std::string(TrimSpace(t.substr(head.size())));
      return true;
    }
  }
  return false;
}

zb::Status PointGoModAtVendoredSDK(const std::string& project_dir) {
  const std::string path = Join(project_dir, "go.mod");
  if (internal::IsSymlink(path)) {
    return zb::Fail(zb::Wrapf(RefuseLink(path), "codegen: vendor sdk: {}", RefuseLink(path).Text()));
  }
  auto text = internal::ReadFile(path);
  if (!text) {
    if (internal::NotFound(text.error())) return {};
    return zb::Fail(zb::Wrapf(text.error(), "codegen: vendor sdk: read go.mod: {}", text.error().Text()));
  }
  const std::string directive = fmt::format("replace {} => {}", sdk::kSDKModulePath, kVendorTarget);
  auto lines = internal::SplitLines(*text);
  ReplaceLine found;
  if (FindReplaceDirective(*text, sdk::kSDKModulePath, found)) {
    if (found.target != kVendorTarget) lines[found.index] = directive;
  } else {
    lines.emplace_back();
    lines.push_back(directive);
  }
  const std::string updated = internal::JoinLines(lines);
  if (updated == *text) return {};
  if (auto w = internal::WriteFile(path, updated, 0644); !w) {
    return zb::Fail(zb::Wrapf(w.error(), "codegen: vendor sdk: write go.mod: {}", w.error().Text()));
  }
  return {};
}

bool GoModUsesVendoredSDK(const std::string& project_dir) {
  auto text = internal::ReadFile(Join(project_dir, "go.mod"));
  if (!text) return false;
  ReplaceLine found;
  return FindReplaceDirective(*text, sdk::kSDKModulePath, found) && found.target == kVendorTarget;
}

bool IsVendoredSDKPath(const std::string& project_dir, const std::string& sdk_dir) {
  if (project_dir.empty() || sdk_dir.empty()) return false;
  std::error_code ec1, ec2;
  const fs::path a = fs::absolute(sdk_dir, ec1).lexically_normal();
  const fs::path b = fs::absolute(fs::path(project_dir) / std::string(kVendorDir), ec2).lexically_normal();
  if (ec1 || ec2) return false;
  auto strip = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return strip(a.string()) == strip(b.string());
}

zb::Result<std::string> VendorSDKIntoAppDir(const std::string& project_dir, const std::string& sdk_source) {
  if (project_dir.empty() || sdk_source.empty()) {
    return zb::Fail(std::string("codegen: vendor sdk: projectDir and sdkSource are required"));
  }
  std::string why;
  if (!StatOK(Join(sdk_source, "go.mod"), &why)) {
    return zb::Fail(fmt::format("codegen: vendor sdk: {} is not an SDK module (no go.mod): stat {}: {}", sdk_source,
                                Join(sdk_source, "go.mod"), why));
  }
  const std::string dst = Join(project_dir, kVendorDir);
  std::error_code ec;
  // A link standing at vendor-sdk is removed itself; what it points at is
  // never followed or emptied.
  if (internal::IsSymlink(dst)) {
    fs::remove(dst, ec);
  } else {
    fs::remove_all(dst, ec);
  }
  if (ec) return zb::Fail(zb::Error(fmt::format("codegen: vendor sdk: clean {}: {}", dst, ec.message())));
  if (!fs::create_directory(dst, ec) || ec) {
    return zb::Fail(zb::Error(fmt::format("codegen: vendor sdk: mkdir {}: {}", dst, ec ? ec.message() : "exists")));
  }
  fs::permissions(dst, fs::perms(0755), fs::perm_options::replace, ec);
  std::vector<SourceFile> files;
  auto copy_error = [](const zb::Error& e) {
    return zb::Fail(zb::Wrapf(e, "codegen: vendor sdk: copy: {}", e.Text()));
  };
  if (auto w = Walk(sdk_source, "", false, files); !w) return copy_error(w.error());
  for (const SourceFile& f : files) {
    auto bytes = internal::ReadFile(f.path);
    if (!bytes) return copy_error(zb::Error(fmt::format("read {}: {}", f.path, bytes.error().Text())));
    const fs::path target = fs::path(dst) / f.key;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return copy_error(zb::Error(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message())));
    if (auto w = internal::WriteFile(target.string(), *bytes, 0644); !w) return copy_error(w.error());
  }
  if (auto p = PointGoModAtVendoredSDK(project_dir); !p) return zb::Fail(p.error());
  auto digest = SDKDigest(sdk_source);
  if (!digest) return zb::Fail(digest.error());
  std::string stamp = *digest;
  if (std::string summary = GenSetSummary(sdk_source); !summary.empty()) stamp += "\n" + summary;
  stamp += "\n";
  if (auto w = internal::WriteFile(Join(dst, kVendorStamp), stamp, 0644); !w) {
    return zb::Fail(zb::Wrapf(w.error(), "codegen: vendor sdk: write stamp: {}", w.error().Text()));
  }
  return dst;
}

zb::Status MaterializeVendoredSDKIfNeeded(const std::string& project_dir, const std::string& sdk_source) {
  if (!GoModUsesVendoredSDK(project_dir) || IsVendoredSDKPath(project_dir, sdk_source)) return {};
  const std::string copy = Join(project_dir, kVendorDir);
  if (StatOK(Join(copy, "go.mod"))) {
    auto stale = VendorSDKIsStale(project_dir, sdk_source);
    if (!stale) return zb::Fail(stale.error());
    if (!*stale) return {};
  }
  auto copied = VendorSDKIntoAppDir(project_dir, sdk_source);
  if (!copied) return zb::Fail(copied.error());
  return {};
}

}  // namespace quillnest::codegen::vendor
