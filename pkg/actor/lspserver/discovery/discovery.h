// Finding the language server programs on this machine: an explicit path,
// the managed install folder, the search path, the Go toolchain's install
// folders, the npm global root and NODE_PATH. Nothing is cached: every
// engine start looks again. The functions hold no state and may run on
// several tasks at once; they block while npm or go env runs (at most
// 10 s each).
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::lspserver::discovery {

using zarvo::base::Result;

// The published module of gopls and the version the Go toolchain installs.
inline constexpr std::string_view kGoplsModule = "golang.org/x/tools/gopls";
inline constexpr std::string_view kGoplsVersion = "v0.23.0";

// Server entries of vscode-langservers-extracted.
inline constexpr std::string_view kCSSEntry = "bin/vscode-css-language-server";
inline constexpr std::string_view kHTMLEntry = "bin/vscode-html-language-server";
inline constexpr std::string_view kJSONEntry = "bin/vscode-json-language-server";

// The data folder joined with "lsp".
std::string DefaultLSPRoot();
// `root` unless it is blank, else DefaultLSPRoot().
std::string ResolveLSPRoot(std::string_view root);

// A program name looked up on PATH; empty when missing.
std::string LookPath(std::string_view name);
// "npm root -g" under a 10 s limit; empty on any failure.
std::string FindTSGlobalRoot();

// Scans of the managed root. Version folders are tried from the highest
// version down (numeric order, so 10.0.0 is above 9.0.0); the staging and
// replaced-install leftovers (".tmp", "<version>.old-<id>") are skipped.
std::string FindManagedTSServerDir(std::string_view root);
// The TypeScript package installed inside a managed server's version
// folder ("<version>/typescript"), whether or not that folder holds the
// server itself.
std::string FindManagedTSCompanionDir(std::string_view root);
std::string FindManagedPyrightDir(std::string_view root);
std::string FindManagedNPMDir(std::string_view package_dir, std::string_view entry);
std::string FindManagedRustAnalyzer(std::string_view root);
std::string FindManagedClangd(std::string_view root);

// The first folder holding `entry`: the given folder, the managed copy,
// node's own node_modules, the npm global root, beside the program of the
// package's name on PATH, then each NODE_PATH entry.
Result<std::string> FindNPMPackage(std::string_view node, std::string_view package, std::string_view entry,
                                   std::string_view package_dir, std::string_view managed_package_dir);

struct NodeScript {
  std::string node;
  std::string dir;             // the package folder (or, for TypeScript, the CLI script)
  std::string typescript_dir;  // TypeScript only; may be empty
};

Result<std::string> FindGoplsInstall();
Result<NodeScript> FindTSInstall(std::string_view node, std::string_view cli, std::string_view typescript_dir,
                                 std::string_view root);
Result<NodeScript> FindPYInstall(std::string_view node, std::string_view package_dir, std::string_view root);
Result<std::string> FindRSInstall(std::string_view server, std::string_view root);
Result<std::string> FindClangdInstall(std::string_view server, std::string_view root);
Result<NodeScript> FindWEBInstall(std::string_view node, std::string_view package_dir, std::string_view entry,
                                  std::string_view root);
Result<NodeScript> FindBashInstall(std::string_view node, std::string_view package_dir, std::string_view root);

// Numeric order of dotted versions ("9.0.0" < "10.0.0"); a part that is not
// a number compares as text after the numbers.
bool VersionLess(std::string_view a, std::string_view b);

}  // namespace quillnest::lspserver::discovery
