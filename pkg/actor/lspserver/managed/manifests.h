// The pinned manifests of the managed language-server installs. Each
// function always returns the same manifest for the same download sources;
// every manifest installs into "<tool>/<version>" under the managed root.
//
// The npm tarballs' digests are pinned here. The rust-analyzer and clangd
// release files could not be fetched to pin theirs, so their assets carry
// no digest and the installer refuses them with its digest validation text
// until one is pinned.
#pragma once

#include <string>

#include "pkg/actor/lspserver/installer/manifest.h"

namespace quillnest::lspserver::managed {

using installer::Asset;
using installer::Manifest;

// Where the packages are downloaded from (settings).
struct Sources {
  std::string npm_registry = "https://registry.npmjs.org";
  std::string rust_analyzer_releases = "https://github.com/rust-lang/rust-analyzer/releases/download";
  std::string clangd_releases = "https://github.com/clangd/clangd/releases/download";
};

Manifest PyrightManifest(const Sources& s);
Manifest WebManifest(const Sources& s);
Manifest BashManifest(const Sources& s);
Manifest TSServerManifest(const Sources& s);
Manifest TypescriptPackageManifest(const Sources& s);
Manifest RustAnalyzerManifest(const Sources& s);
Manifest ClangdManifest(const Sources& s);

}  // namespace quillnest::lspserver::managed
