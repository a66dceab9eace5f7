// Server discovery: managed folders, PATH, the Go toolchain, npm's global
// root and NODE_PATH, in each language's order.
#include "pkg/actor/lspserver/discovery/discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/exec/launch.h"
#include "pkg/exec/stream_fd.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"

namespace quillnest::lspserver::discovery {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

namespace {

// How long npm and go env may take to answer a folder question.
constexpr std::chrono::seconds kToolQueryLimit{10};

// True for what exists and is not a directory. Links are followed, so a link to a file counts and
// a broken link does not. The error_code overloads turn an unreadable path into false instead of
// an exception. Whether the file can be executed is not checked.
bool FileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Unlike FileExists, this is also true for a folder.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The standard output of a short query, or nullopt when it fails, does not
// start or outlives the limit (it is then killed).
std::optional<std::string> RunOutput(const std::string& program, std::vector<std::string> args) {
  // The limit hangs on the background context, so no caller can cut a query short. Each way out of
  // this function has to call cancel().
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), kToolQueryLimit);
  int out[2];
  // Close-on-exec keeps other programs started at the same time from inheriting these ends. A
  // stray copy of the write end would hold the read loop open after the query itself has ended.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    cancel();
    return std::nullopt;
  }
  auto cmd = util::CommandContext(ctx, program, std::move(args));
  cmd->stdout_fd = out[1];
  cmd->new_process_group = true;
  // This process's own copy of the write end is closed right after the start, whether or not it
  // worked: while it stayed open, the read loop would never see the end of the output.
  zb::Status started = cmd->Start();
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    cancel();
    return std::nullopt;
  }
  // The output is read to its end before Wait. In the other order, a program that fills the pipe
  // would block on its write and never exit.
  std::string text;
  exec::StopFd stop;
  while (std::optional<std::string> piece = exec::ReadPiece(out[0], stop, exec::kReadPiece)) text += *piece;
  ::close(out[0]);
  zb::Status waited = cmd->Wait();
  // Asked before cancel(), so that it tells of the time limit and not of the cancel itself.
  const bool timed_out = ctx->Err().has_value();
  cancel();
  // Text read before a failure or time-out is dropped, so callers never work with half an answer.
  if (!waited || timed_out) return std::nullopt;
  return text;
}

// The folder of a path, or "" when it has none ("node" alone).
std::string FolderOf(std::string_view path) {
  // "/usr/bin/node" gives "/usr/bin"; "node" has an empty parent and "./node" gives ".", and both
  // end as "". Callers skip the empty result, which would otherwise make them search under the
  // working directory.
  const std::string dir = fs::path(path).parent_path().string();
  return dir == "." ? std::string() : dir;
}

// Splits NODE_PATH at its colons, keeps the order and drops empty entries: "/a::/b" gives "/a" and
// "/b". An unset variable gives an empty list.
std::vector<std::string> NodePathEntries() {
  std::vector<std::string> out;
  const char* v = std::getenv("NODE_PATH");
  if (!v) return out;
  std::string_view rest(v);
  while (!rest.empty()) {
    const std::size_t sep = rest.find(':');
    std::string_view part = rest.substr(0, sep);
    if (!part.empty()) out.emplace_back(part);
    // Needed to end the loop: npos + 1 wraps to 0, so the line below would remove nothing and the
    // last entry would be read forever.
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return out;
}

// A leftover of an install in progress or of a replaced one.
bool IsLeftover(std::string_view name) {
  // The three tests match names such as ".partial", "1.2.0.old-3" and "1.2.0.tmp". A finished
  // version folder must match none of them, or it would never be found.
  return name.starts_with(".") || name.find(".old-") != std::string_view::npos ||
         name.find(".tmp") != std::string_view::npos;
}

// The version folders of a tool folder, highest version first.
std::vector<fs::path> VersionFolders(const fs::path& tool_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A tool folder that does not exist sets `ec` and gives an empty list, the normal case when
  // nothing was installed.
  fs::directory_iterator it(tool_dir, ec);
  if (ec) return out;
  for (const fs::directory_entry& e : it) {
    if (!e.is_directory(ec) || IsLeftover(e.path().filename().string())) continue;
    out.push_back(e.path());
  }
  // The arguments are swapped to get descending order, so 1.10.0 comes before 1.9.0.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return VersionLess(b.filename().string(), a.filename().string());
  });
  return out;
}

// The first version folder holding one of `files`: that folder, or the file.
std::string ScanManaged(const fs::path& tool_dir, std::initializer_list<std::string_view> files, bool want_file) {
  // The version loop is the outer one, so the newest folder with any of the files wins over an
  // older one with the preferred file. A folder that holds none of them is passed over, and a
  // lower version that is complete gets used.
  for (const fs::path& v : VersionFolders(tool_dir)) {
    for (std::string_view f : files) {
      if (FileExists(v / f)) return (want_file ? v / f : v).string();
    }
  }
  return {};
}

// A node given by the caller is taken as it is, without a look at the disk; only an empty one is
// searched for on PATH.
std::string NodeOr(std::string_view node) { return node.empty() ? LookPath("node") : std::string(node); }

}  // namespace

// Compares part by part, split at '.', '-' and '+'. Parts that are numbers compare by value, so
// 1.9 is less than 1.10, where plain text order would put 1.10 first. Equal versions give false in
// both directions, as std::sort requires.
bool VersionLess(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    // Cuts the first part off its argument and returns it. With no separator left the argument
    // becomes empty, which is what ends the loop.
    auto part = [](std::string_view& s) {
      const std::size_t dot = s.find_first_of(".-+");
      std::string_view p = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      return p;
    };
    const std::string_view pa = part(a), pb = part(b);
    std::uint64_t na = 0, nb = 0;
    // A part is a number only if the digits reach its end: "12" is one, while "1rc" stops after
    // the 1 and counts as a word.
    const bool a_num =
        !pa.empty() && std::from_chars(pa.data(), pa.data() + pa.size(), na).ptr == pa.data() + pa.size();
    const bool b_num =
        !pb.empty() && std::from_chars(pb.data(), pb.data() + pb.size(), nb).ptr == pb.data() + pb.size();
    if (pa == pb) continue;
    // The version that runs out of parts first is the lower one: 1.2 against 1.2.1 compares ""
    // with "1" in the third round and gives true.
    if (pa.empty() || pb.empty()) return pa.empty();
    if (a_num && b_num) return na < nb;
    if (a_num != b_num) return a_num;  // numbers before words
    return pa < pb;
  }
  return false;
}

std::string DefaultLSPRoot() { return (fs::path(config::ResolveDataDir(config::Get().DataDir)) / "lsp").string(); }

std::string ResolveLSPRoot(std::string_view root) {
  // A root made only of blanks counts as not set and gives way to the default.
  if (!zb::TrimSpace(root).empty()) return std::string(root);
  return DefaultLSPRoot();
}

// No extra folders are passed. Callers here take an empty result to mean not found.
std::string LookPath(std::string_view name) { return exec::LookPathWithExtras(std::string(name), {}); }

// Starts npm on each call and waits for it, up to kToolQueryLimit; nothing is cached. The trim
// removes the line end after the printed path. An empty result means that npm is absent or the
// query failed.
std::string FindTSGlobalRoot() {
  const std::string npm = LookPath("npm");
  if (npm.empty()) return {};
  std::optional<std::string> out = RunOutput(npm, {"root", "-g"});
  if (!out) return {};
  return std::string(zb::TrimSpace(*out));
}

std::string FindManagedTSServerDir(std::string_view root) {
  return ScanManaged(fs::path(root) / "typescript-language-server", {"lib/cli.mjs"}, false);
}
// Looks in the server's own tool folder but asks only for the TypeScript package, so a version
// folder without a server counts too. The version found may therefore differ from that of
// FindManagedTSServerDir.
std::string FindManagedTSCompanionDir(std::string_view root) {
  const std::string v = ScanManaged(fs::path(root) / "typescript-language-server", {"typescript/package.json"}, false);
  return v.empty() ? v : (fs::path(v) / "typescript").string();
}
std::string FindManagedPyrightDir(std::string_view root) {
  return ScanManaged(fs::path(root) / "pyright", {"langserver.index.js"}, false);
}
// `package_dir` is the folder that holds the versions, not the LSP root that the neighbouring
// functions take.
std::string FindManagedNPMDir(std::string_view package_dir, std::string_view entry) {
  if (package_dir.empty()) return {};
  return ScanManaged(fs::path(package_dir), {entry}, false);
}
// Returns the path of the program itself, where the npm-based searches return the version folder.
std::string FindManagedRustAnalyzer(std::string_view root) {
  return ScanManaged(fs::path(root) / "rust-analyzer", {"rust-analyzer"}, true);
}
std::string FindManagedClangd(std::string_view root) {
  // Covers two layouts, with the program under bin or directly in the version folder; within one
  // version, bin is tried first.
  return ScanManaged(fs::path(root) / "clangd", {"bin/clangd", "clangd"}, true);
}

Result<std::string> FindNPMPackage(std::string_view node, std::string_view package, std::string_view entry,
                                   std::string_view package_dir, std::string_view managed_package_dir) {
  // The order of this list is the order of preference, and the first folder that holds `entry`
  // wins. A configured folder without that file is no error; the search moves on.
  std::vector<fs::path> candidates;
  if (!package_dir.empty()) candidates.emplace_back(package_dir);
  if (!managed_package_dir.empty()) {
    if (std::string m = FindManagedNPMDir(managed_package_dir, entry); !m.empty()) candidates.emplace_back(m);
  }
  // Empty bases are skipped here and below, since joining onto one gives a relative path that
  // would be looked up in the working directory.
  if (std::string d = FolderOf(node); !d.empty()) candidates.push_back(fs::path(d) / "node_modules" / package);
  if (std::string g = FindTSGlobalRoot(); !g.empty()) candidates.push_back(fs::path(g) / package);
  if (std::string p = LookPath(package); !p.empty()) {
    // For a launcher at /x/bin/tool this tries /x/bin/node_modules/tool and then
    // /x/node_modules/tool.
    const fs::path dir = fs::path(p).parent_path();
    candidates.push_back(dir / "node_modules" / package);
    candidates.push_back(dir.parent_path() / "node_modules" / package);
  }
  for (const std::string& e : NodePathEntries()) candidates.push_back(fs::path(e) / package);
  for (const fs::path& c : candidates) {
    if (FileExists(c / entry)) return c.string();
  }
  return zb::Fail(zb::Errorf("lsp {}: {} package not found; install it with 'npm install -g {}' (or use lsp.install)",
                             package, package, package));
}

Result<std::string> FindGoplsInstall() {
  if (std::string p = LookPath("gopls"); !p.empty()) return p;
  if (std::string go = LookPath("go"); !go.empty()) {
    std::string gobin, gopath;
    // go env prints one value per line in the order asked. With GOBIN unset the output is
    // "\n/g\n": the first line end is at 0, so gobin is empty and gopath becomes "/g". Trimming
    // the whole output before the split would lose the blank line and take GOPATH for GOBIN.
    if (std::optional<std::string> out = RunOutput(go, {"env", "GOBIN", "GOPATH"})) {
      const std::size_t nl = out->find('\n');
      if (nl != std::string::npos) {
        gobin = std::string(zb::TrimSpace(std::string_view(*out).substr(0, nl)));
        std::string_view rest = std::string_view(*out).substr(nl + 1);
        gopath = std::string(zb::TrimSpace(rest.substr(0, rest.find('\n'))));
      }
    }
    std::vector<fs::path> dirs;
    // GOBIN goes first because go install puts programs there when it is set, and in GOPATH/bin
    // otherwise.
    if (!gobin.empty()) dirs.emplace_back(gobin);
    if (!gopath.empty()) dirs.push_back(fs::path(gopath) / "bin");
    for (const fs::path& d : dirs) {
      if (FileExists(d / "gopls")) return (d / "gopls").string();
    }
  }
  return zb::Fail(
      zb::Errorf("lsp go: gopls not found on PATH or in GOBIN/$(go env GOPATH)/bin; install it via lsp.install or go "
                 "install {}@{}",
                 kGoplsModule, kGoplsVersion));
}

Result<NodeScript> FindTSInstall(std::string_view node_in, std::string_view cli, std::string_view typescript_dir,
                                 std::string_view root_in) {
  NodeScript out;
  out.node = NodeOr(node_in);
  if (out.node.empty()) {
    return zb::Fail(
        "lsp ts: node not found on PATH; install Node.js >= 22.22.2 and run 'npm install -g typescript-language-server "
        "typescript@6'");
  }
  const std::string root = ResolveLSPRoot(root_in);
  const fs::path script = fs::path("typescript-language-server") / "lib" / "cli.mjs";
  // These candidates are paths of the script file itself, so `dir` in the result holds that file
  // here, while FindPYInstall and the npm package searches put the package folder in it.
  std::vector<fs::path> candidates;
  if (!cli.empty()) candidates.emplace_back(cli);
  // Kept in a variable because the search for the TypeScript package below starts from the same
  // folder.
  const std::string managed = FindManagedTSServerDir(root);
  if (!managed.empty()) candidates.push_back(fs::path(managed) / "lib" / "cli.mjs");
  if (std::string d = FolderOf(out.node); !d.empty()) candidates.push_back(fs::path(d) / "node_modules" / script);
  if (std::string g = FindTSGlobalRoot(); !g.empty()) candidates.push_back(fs::path(g) / script);
  if (std::string p = LookPath("typescript-language-server"); !p.empty()) {
    const fs::path dir = fs::path(p).parent_path();
    candidates.push_back(dir / "node_modules" / script);
    candidates.push_back(dir.parent_path() / "node_modules" / script);
  }
  for (const std::string& e : NodePathEntries()) candidates.push_back(fs::path(e) / script);
  for (const fs::path& c : candidates) {
    if (FileExists(c)) {
      out.dir = c.string();
      break;
    }
  }
  if (out.dir.empty()) {
    return zb::Fail(
        "lsp ts: typescript-language-server not found; install it with 'npm install -g typescript-language-server "
        "typescript@6' (or set the managed install path in settings)");
  }
  // The TypeScript package the server is pointed at; none is not an error.
  auto qualifies = [](const fs::path& d) { return Exists(d / "package.json") || Exists(d / "tsserver.js"); };
  // A configured folder must hold package.json; one with only tsserver.js does not pass, and the
  // search below runs instead.
  if (!typescript_dir.empty() && Exists(fs::path(typescript_dir) / "package.json")) {
    out.typescript_dir = std::string(typescript_dir);
  } else {
    std::vector<fs::path> dirs;
    if (!managed.empty()) {
      dirs.push_back(fs::path(managed) / "typescript");
      dirs.push_back(fs::path(managed) / "typescript" / "lib");
    }
    // The companion installed for a server found elsewhere lands in the
    // managed server's version folder even when that holds no server.
    if (std::string companion = FindManagedTSCompanionDir(root); !companion.empty()) dirs.emplace_back(companion);
    if (std::string g = FindTSGlobalRoot(); !g.empty()) {
      dirs.push_back(fs::path(g) / "typescript");
      dirs.push_back(fs::path(g) / "typescript" / "lib");
    }
    // If nothing qualifies, typescript_dir stays empty and the result is still returned as a
    // success.
    for (const fs::path& d : dirs) {
      if (qualifies(d)) {
        out.typescript_dir = d.string();
        break;
      }
    }
  }
  return out;
}

Result<NodeScript> FindPYInstall(std::string_view node_in, std::string_view package_dir, std::string_view root_in) {
  NodeScript out;
  out.node = NodeOr(node_in);
  if (out.node.empty()) {
    return zb::Fail("lsp py: node not found on PATH; install Node.js >= 22.22.2 and run 'npm install -g pyright'");
  }
  const std::string root = ResolveLSPRoot(root_in);
  // Same order of preference as FindNPMPackage, with pyright's folder and entry file fixed.
  std::vector<fs::path> candidates;
  if (!package_dir.empty()) candidates.emplace_back(package_dir);
  if (std::string m = FindManagedPyrightDir(root); !m.empty()) candidates.emplace_back(m);
  if (std::string d = FolderOf(out.node); !d.empty()) candidates.push_back(fs::path(d) / "node_modules" / "pyright");
  if (std::string g = FindTSGlobalRoot(); !g.empty()) candidates.push_back(fs::path(g) / "pyright");
  if (std::string p = LookPath("pyright"); !p.empty()) {
    const fs::path dir = fs::path(p).parent_path();
    candidates.push_back(dir / "node_modules" / "pyright");
    candidates.push_back(dir.parent_path() / "node_modules" / "pyright");
  }
  for (const std::string& e : NodePathEntries()) candidates.push_back(fs::path(e) / "pyright");
  for (const fs::path& c : candidates) {
    if (FileExists(c / "langserver.index.js")) {
      out.dir = c.string();
      return out;
    }
  }
  return zb::Fail(
      "lsp py: pyright package not found; install it with 'npm install -g pyright' (or set the managed install path in "
      "settings)");
}

// A configured server that is missing on disk is skipped without an error. The managed copy is
// then preferred to the one on PATH.
Result<std::string> FindRSInstall(std::string_view server, std::string_view root) {
  if (!server.empty() && FileExists(server)) return std::string(server);
  if (std::string m = FindManagedRustAnalyzer(ResolveLSPRoot(root)); !m.empty()) return m;
  if (std::string p = LookPath("rust-analyzer"); !p.empty()) return p;
  return zb::Fail("lsp rust: rust-analyzer not found on PATH; install it via lsp.install or add it to PATH");
}

// Here PATH comes before the managed copy, the reverse of FindRSInstall, so a clangd already on
// the machine is used first.
Result<std::string> FindClangdInstall(std::string_view server, std::string_view root) {
  if (!server.empty() && FileExists(server)) return std::string(server);
  if (std::string p = LookPath("clangd"); !p.empty()) return p;
  if (std::string m = FindManagedClangd(ResolveLSPRoot(root)); !m.empty()) return m;
  return zb::Fail("lsp cpp: clangd not found on PATH; install it via lsp.install or add it to PATH");
}

Result<NodeScript> FindWEBInstall(std::string_view node_in, std::string_view package_dir, std::string_view entry,
                                  std::string_view root) {
  // Joining an empty entry gives the package folder itself, which FileExists refuses, so without
  // this check the caller would be told that the package is missing.
  if (entry.empty()) return zb::Fail("lsp web: server entry is required");
  NodeScript out;
  out.node = NodeOr(node_in);
  if (out.node.empty()) {
    return zb::Fail(
        "lsp web: node not found on PATH; install Node.js >= 22.22.2 and run 'npm install -g "
        "vscode-langservers-extracted'");
  }
  // Passes the node that was resolved above, not the raw argument, so that the folder beside it is
  // searched even when the caller gave none.
  Result<std::string> dir = FindNPMPackage(out.node, "vscode-langservers-extracted", entry, package_dir,
                                           (fs::path(ResolveLSPRoot(root)) / "vscode-langservers-extracted").string());
  if (!dir) return zb::Fail(dir.error());
  out.dir = *dir;
  return out;
}

Result<NodeScript> FindBashInstall(std::string_view node_in, std::string_view package_dir, std::string_view root) {
  NodeScript out;
  out.node = NodeOr(node_in);
  if (out.node.empty()) {
    return zb::Fail(
        "lsp bash: node not found on PATH; install Node.js >= 22.22.2 and run 'npm install -g bash-language-server'");
  }
  // The entry is fixed, so unlike FindWEBInstall there is none to check. The managed folder passed
  // is the one that holds the versions, as FindManagedNPMDir expects.
  Result<std::string> dir = FindNPMPackage(out.node, "bash-language-server", "out/cli.js", package_dir,
                                           (fs::path(ResolveLSPRoot(root)) / "bash-language-server").string());
  if (!dir) return zb::Fail(dir.error());
  out.dir = *dir;
  return out;
}

}  // namespace quillnest::lspserver::discovery
