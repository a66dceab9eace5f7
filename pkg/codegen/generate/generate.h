// The code generator's entry: an app folder becomes a native plug-in
// project, a Go module in package main that builds against the plug-in SDK.
//
// Generation: every "*.appdef" directly in the folder is parsed and checked;
// the SDK is copied into the folder (vendor-sdk); the program files, the
// agent-owned handlers.go, the schema types, manifest, descriptors, page
// client, host-protocol and bundle callers are written, then go.mod is
// brought up to date. Template: a folder without a definition (and without
// go.mod or Go files) first gets the default definition and handler.
//
// Generate keeps no state and starts no task of its own; it runs on its
// caller's task. Two generations must not run on one folder at once. Every
// file is written through a temporary file renamed into place, so a link
// in the folder is never written through; a handlers.go or go.mod that is a
// link is refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codegen/bundlecalls/bundlecalls.h"
#include "pkg/codegen/hostproto/hostproto.h"
#include "zarvo/base/error.h"

namespace quillnest::codegen::generate {

struct GenerateOptions {
  std::string SDKPath;  // an SDK folder to use; empty: resolve it
  bool Template = false;
  std::optional<std::map<std::string, hostproto::HostCallSchema>> HostCalls;
  std::optional<std::map<std::string, bundlecalls::BundleDep>> BundleDeps;
  bool Tidy = true;  // run "go mod tidy" at the end
};

struct GeneratedManifest {
  std::string AppDefHash;
  std::map<std::string, std::string> Files;  // file name to content hash
  std::vector<bundlecalls::BundleSnapshot> BundleSnapshots;
};

struct GenerateResult {
  std::vector<std::string> Files;           // in writing order
  std::vector<std::string> ProtectedFiles;  // only the generator may change these
  GeneratedManifest Manifest;
  std::string SDKPath;
  bool FreshSDK = false;
  bool Template = false;
  std::vector<std::string> Warnings;
};

zarvo::base::Result<GenerateResult> Generate(const std::string& app_dir, const GenerateOptions& options = {});

// The hash of a definition text with every CR LF read as LF.
std::string AppDefHash(std::string_view text);

// The template's definition and handler file.
std::string_view DefaultAppDef();
std::string DefaultHandlersGo();

}  // namespace quillnest::codegen::generate
