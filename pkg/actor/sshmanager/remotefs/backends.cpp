// The two backends of the remote file system: SFTP, and shell commands.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/remotefs/remote_fs.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::sshmanager::remotefs {

namespace zb = zarvo::base;

namespace {

// RFC 3339 in the local zone, as 2024-05-01T10:20:30+08:00.
std::string LocalRFC3339(std::int64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  const long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

FileInfo InfoOf(const client::SftpAttrs& a) {
  return FileInfo{a.name, a.size, a.IsDir(), ModeText(a.permissions), a.mtime};
}

std::string ParentOf(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

class SftpBackend final : public RemoteFS {
 public:
  explicit SftpBackend(std::unique_ptr<client::Sftp> raw) : raw_(std::move(raw)) {}
  ~SftpBackend() override { (void)Close(); }

  std::string_view Kind() const override { return "sftp"; }

  zb::Status Chmod(const std::string& path, std::uint32_t mode) override { return raw_->Chmod(path, mode); }
  zb::Status Close() override {
    raw_->Close();
    return {};
  }

  zb::Result<std::vector<domain::SshFileEntry>> List(const std::string& dir) override {
    zb::Result<std::vector<client::SftpAttrs>> got = raw_->ReadDir(dir);
    if (!got) return zb::Fail(got.error());
    std::vector<domain::SshFileEntry> out;
    out.reserve(got->size());
    for (const client::SftpAttrs& a : *got) {
      domain::SshFileEntry e;
      e.Name = a.name;
      e.FullPath = JoinPath(dir, a.name);
      e.IsDir = a.IsDir();
      e.Size = a.size;
      e.Mode = ModeText(a.permissions);
      e.Modified = LocalRFC3339(a.mtime);
      out.push_back(std::move(e));
    }
    return out;
  }

  zb::Result<FileInfo> Stat(const std::string& path) override {
    zb::Result<client::SftpAttrs> a = raw_->Stat(path);
    if (!a) return zb::Fail(a.error());
    return InfoOf(*a);
  }
  zb::Result<FileInfo> Lstat(const std::string& path) override {
    zb::Result<client::SftpAttrs> a = raw_->Lstat(path);
    if (!a) return zb::Fail(a.error());
    return InfoOf(*a);
  }

  zb::Status Mkdir(const std::string& path) override {
    // Every missing parent first, as mkdir -p; a folder that exists (or
    // appears meanwhile) is fine.
    if (zb::Result<client::SftpAttrs> a = raw_->Stat(path); a) {
      if (a->IsDir()) return {};
      return zb::Fail(fmt::format("mkdir {}: not a directory", path));
    }
    const std::string parent = ParentOf(path);
    if (parent != path && parent != "." && parent != "/") {
      if (zb::Status st = Mkdir(parent); !st) return st;
    }
    zb::Status made = raw_->Mkdir(path);
    if (!made) {
      if (zb::Result<client::SftpAttrs> a = raw_->Stat(path); a && a->IsDir()) return {};
    }
    return made;
  }

  zb::Result<std::string> Read(const std::string& path) override { return raw_->ReadFile(path); }
  zb::Status Remove(const std::string& path) override { return raw_->Remove(path); }
  zb::Status Rename(const std::string& from, const std::string& to) override { return raw_->Rename(from, to); }
  zb::Status Write(const std::string& path, std::string_view bytes) override { return raw_->WriteFile(path, bytes); }

  // Collects the whole tree first, the folder before its contents and links
  // not followed, and stops before removing anything when a part of it
  // cannot be read; then removes it deepest first.
  zb::Status RemoveDir(const std::string& path) override {
    std::vector<std::string> paths;
    if (zb::Status st = Walk(path, paths); !st) return st;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      zb::Result<client::SftpAttrs> a = raw_->Stat(*it);
      if (!a) continue;
      if (a->IsDir()) {
        if (zb::Status st = raw_->RemoveEmptyDir(*it); !st) {
          return zb::Fail(zb::Wrapf(st.error(), "remove dir {}: {}", zb::Quote(*it), st.error().Text()));
        }
      } else if (zb::Status st = raw_->Remove(*it); !st) {
        return zb::Fail(zb::Wrapf(st.error(), "remove file {}: {}", zb::Quote(*it), st.error().Text()));
      }
    }
    return {};
  }

 private:
  zb::Status Walk(const std::string& path, std::vector<std::string>& out) {
    zb::Result<client::SftpAttrs> self = raw_->Lstat(path);
    if (!self) return zb::Fail(self.error());
    out.push_back(path);
    if (!self->IsDir()) return {};
    zb::Result<std::vector<client::SftpAttrs>> kids = raw_->ReadDir(path);
    if (!kids) return zb::Fail(kids.error());
    std::sort(kids->begin(), kids->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const client::SftpAttrs& k : *kids) {
      const std::string child = JoinPath(path, k.name);
      if (k.IsDir()) {
        if (zb::Status st = Walk(child, out); !st) return st;
      } else {
        out.push_back(child);
      }
    }
    return {};
  }

  std::unique_ptr<client::Sftp> raw_;
};

constexpr std::chrono::minutes kCommandTimeout{10};
// Output beyond what a read may hold is never gathered.
constexpr std::size_t kCommandCapture = std::size_t{1} << 31;

class ExecBackend final : public RemoteFS {
 public:
  explicit ExecBackend(std::shared_ptr<client::Client> conn) : conn_(std::move(conn)) {}

  std::string_view Kind() const override { return "exec"; }

  zb::Status Chmod(const std::string& path, std::uint32_t mode) override {
    return Plain(fmt::format("chmod {:o} {}", mode & 0777u, QuoteShellPath(path)));
  }
  zb::Status Close() override { return {}; }

  zb::Result<std::vector<domain::SshFileEntry>> List(const std::string& dir) override {
    const std::string q = QuoteShellPath(dir);
    zb::Result<std::string> out =
        Run(fmt::format("ls -l -A --time-style=long-iso {} 2>/dev/null || ls -l -A {} 2>/dev/null", q, q));
    if (!out) return zb::Fail(zb::Wrapf(out.error(), "exec ls: {}", out.error().Text()));
    std::string_view text = *out;
    while (text.ends_with('\n')) text.remove_suffix(1);
    std::vector<domain::SshFileEntry> entries;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      if (std::optional<domain::SshFileEntry> e = ParseLsLongLine(text.substr(start, nl - start))) {
        e->FullPath = JoinPath(dir, e->Name);
        entries.push_back(std::move(*e));
      }
      start = nl + 1;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a.IsDir != b.IsDir) return a.IsDir;
      return a.Name < b.Name;
    });
    return entries;
  }

  zb::Result<FileInfo> Stat(const std::string& path) override { return StatLike(path, false); }
  zb::Result<FileInfo> Lstat(const std::string& path) override { return StatLike(path, true); }

  zb::Status Mkdir(const std::string& path) override { return Plain(fmt::format("mkdir -p {}", QuoteShellPath(path))); }
  zb::Result<std::string> Read(const std::string& path) override {
    zb::Result<std::string> out = Run(fmt::format("cat {}", QuoteShellPath(path)));
    if (!out) return zb::Fail(zb::Wrapf(out.error(), "exec cat: {}", out.error().Text()));
    return out;
  }
  zb::Status Remove(const std::string& path) override { return Plain(fmt::format("rm -f {}", QuoteShellPath(path))); }
  zb::Status RemoveDir(const std::string& path) override {
    return Plain(fmt::format("rm -rf {}", QuoteShellPath(path)));
  }
  zb::Status Rename(const std::string& from, const std::string& to) override {
    return Plain(fmt::format("mv {} {}", QuoteShellPath(from), QuoteShellPath(to)));
  }
  zb::Status Write(const std::string& path, std::string_view bytes) override {
    zb::Result<std::string> out = Run(fmt::format("cat > {}", QuoteShellPath(path)), bytes);
    if (!out) return zb::Fail(out.error());
    return {};
  }

 private:
  // Runs one command and returns its standard output; a command that does
  // not start or ends with another status than 0 fails, without output.
  zb::Result<std::string> Run(const std::string& command, std::optional<std::string_view> input = {}) {
    auto out = conn_->Exec(command, kCommandTimeout, kCommandCapture, input);
    if (!out) return zb::Fail(out.error().text);
    if (out->timed_out) return zb::Fail("command timed out");
    if (out->exit_code != 0) return zb::Fail(fmt::format("Process exited with status {}", out->exit_code));
    return std::move(out->stdout_text);
  }
  zb::Status Plain(const std::string& command) {
    zb::Result<std::string> out = Run(command);
    if (!out) return zb::Fail(out.error());
    return {};
  }

  zb::Result<FileInfo> StatLike(const std::string& path, bool lstat) {
    const std::string q = QuoteShellPath(path);
    const std::string cmd = fmt::format(
        "name=$(basename {0}); info=$(stat -c \"%n\\t%s\\t%F\\t%Y\" {0} 2>/dev/null || stat -f "
        "\"%N\\t%z\\t%HT\\t%m\" {0} 2>/dev/null); echo \"$info\"",
        q);
    const std::string_view op = lstat ? "lstat" : "stat";
    zb::Result<std::string> out = Run(cmd);
    if (!out) return zb::Fail(zb::Wrapf(out.error(), "exec {}: {}", op, out.error().Text()));
    std::string_view text = *out;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // GNU stat's -c leaves "\t" as it is, and so does the echo of bash (that
    // of dash turns it into a tab): without a tab, the two characters
    // separate the fields.
    const std::string_view sep = text.find('\t') != std::string_view::npos ? "\t" : "\\t";
    std::vector<std::string_view> f;
    for (std::size_t start = 0;;) {
      const std::size_t at = text.find(sep, start);
      f.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + sep.size();
    }
    if (f.size() < 4) return zb::Fail(fmt::format("{}: unexpected output {}", op, zb::Quote(*out)));
    FileInfo info;
    info.name = std::string(f[0]);
    (void)std::from_chars(f[1].data(), f[1].data() + f[1].size(), info.size);
    std::string type(f[2]);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    info.is_dir = type.find("dir") != std::string::npos;
    (void)std::from_chars(f[3].data(), f[3].data() + f[3].size(), info.mtime);
    if (lstat) info.mode = std::string(f[2]);
    return info;
  }

  std::shared_ptr<client::Client> conn_;
};

}  // namespace

std::unique_ptr<RemoteFS> Open(const std::shared_ptr<client::Client>& conn) {
  if (zb::Result<std::unique_ptr<client::Sftp>> sftp = conn->OpenSftp(); sftp) {
    return std::make_unique<SftpBackend>(std::move(*sftp));
  }
  return std::make_unique<ExecBackend>(conn);
}

std::unique_ptr<RemoteFS> OpenExec(const std::shared_ptr<client::Client>& conn) {
  return std::make_unique<ExecBackend>(conn);
}

}  // namespace quillnest::sshmanager::remotefs
