// Remote file operations.
#include "pkg/actor/sshmanager/remotefs/file_ops.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::sshmanager::remotefs {

namespace zb = zarvo::base;

namespace {

zb::Error Wrap(std::string_view prefix, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {}", prefix, cause.Text());
}

}  // namespace

zb::Result<std::uint32_t> ParseOctalFileMode(std::string_view mode) {
  bool ok = mode.size() == 3;
  std::uint32_t bits = 0;
  for (char c : mode) {
    ok = ok && c >= '0' && c <= '7';
    bits = bits * 8 + static_cast<std::uint32_t>(c - '0');
  }
  if (!ok) return zb::Fail(fmt::format("mode must be 3 octal digits, got {}", zb::Quote(mode)));
  return bits;
}

zb::Result<std::string> DecodeBase64Content(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  std::optional<std::string> out = zb::Base64Decode(clean);
  if (!out) return zb::Fail("illegal base64 data");
  return std::move(*out);
}

zb::Result<domain::SshFileListResp> ListFiles(RemoteFS& fs, const std::string& path) {
  zb::Result<std::vector<domain::SshFileEntry>> got = fs.List(path);
  if (!got) return zb::Fail(Wrap("read dir", got.error()));
  return domain::SshFileListResp{path, std::move(*got)};
}

zb::Result<domain::SshFileReadResp> ReadFile(RemoteFS& fs, const std::string& path) {
  // The size is looked at first, so a huge file is never read into memory.
  if (zb::Result<FileInfo> info = fs.Stat(path); info && !info->is_dir && info->size > kReadLimit) {
    return zb::Fail(fmt::format("read file: file is {} bytes; read limit is {} bytes", info->size, kReadLimit));
  }
  zb::Result<std::string> got = fs.Read(path);
  if (!got) return zb::Fail(Wrap("read file", got.error()));
  domain::SshFileReadResp resp;
  resp.Path = path;
  if (got->find('\0') != std::string::npos) {
    resp.IsBinary = true;
    resp.Content = std::string(kBinaryPlaceholder);
  } else {
    resp.Content = std::move(*got);
  }
  return resp;
}

zb::Status WriteFile(RemoteFS& fs, const std::string& path, std::string_view content) {
  if (zb::Status st = fs.Write(path, content); !st) return zb::Fail(Wrap("write file", st.error()));
  return {};
}

zb::Status MakeDir(RemoteFS& fs, const std::string& path) {
  if (zb::Status st = fs.Mkdir(path); !st) return zb::Fail(Wrap("mkdir", st.error()));
  return {};
}

zb::Status DeletePath(RemoteFS& fs, const std::string& path) {
  zb::Result<FileInfo> info = fs.Stat(path);
  if (!info) return zb::Fail(Wrap("stat", info.error()));
  if (info->is_dir) {
    if (zb::Status st = fs.RemoveDir(path); !st) return zb::Fail(Wrap("remove dir", st.error()));
    return {};
  }
  if (zb::Status st = fs.Remove(path); !st) return zb::Fail(Wrap("remove file", st.error()));
  return {};
}

zb::Status RenamePath(RemoteFS& fs, const std::string& from, const std::string& to) {
  if (zb::Status st = fs.Rename(from, to); !st) return zb::Fail(Wrap("rename", st.error()));
  return {};
}

zb::Status ChmodPath(RemoteFS& fs, const std::string& path, std::uint32_t mode) {
  if (zb::Status st = fs.Chmod(path, mode); !st) return zb::Fail(Wrap("chmod", st.error()));
  return {};
}

zb::Result<domain::SshFileDownloadResp> DownloadFile(RemoteFS& fs, const std::string& path) {
  zb::Result<FileInfo> info = fs.Stat(path);
  if (!info) return zb::Fail(Wrap("stat", info.error()));
  if (info->is_dir) return zb::Fail("cannot download a directory");
  if (info->size > kDownloadLimit) {
    return zb::Fail(fmt::format("file is {} bytes; download limit is {} bytes", info->size, kDownloadLimit));
  }
  zb::Result<std::string> got = fs.Read(path);
  if (!got) return zb::Fail(Wrap("read file", got.error()));
  return domain::SshFileDownloadResp{info->name, zb::Base64Encode(*got), info->size};
}

}  // namespace quillnest::sshmanager::remotefs
