// What a new app project starts with: the native plug-in project of the
// kind "dev-app" (three files from the templates the program carries, then
// the code generator's output) and the script app of the kind "zarvoapp"
// (manifest, entry module and guide), written into an empty folder; and the
// git repository a new project may get.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::workspace {

// The parts of the code generator the plug-in scaffold uses.
class Codegen {
 public:
  virtual ~Codegen() = default;
  // The folder of a plug-in SDK the project in `app_dir` can build against.
  virtual zarvo::base::Result<std::string> EnsureDevSDKWorkspace(const std::string& app_dir) const = 0;
  // Generates the plug-in's sources from every "*.appdef" of `app_dir`;
  // the files it wrote.
  virtual zarvo::base::Result<std::vector<std::string>> Generate(const std::string& app_dir,
                                                                 const std::string& sdk_path) const = 0;
};

// The generator of a program that carries none: no SDK is ever found.
const Codegen& DefaultCodegen();
// The program's own generator: the SDK from a development checkout or the
// archive the program carries, and the whole plug-in project generated.
std::shared_ptr<Codegen> NativeCodegen();
inline constexpr std::string_view kErrNoPluginSDK =
    "quillnest-plugin-sdk not found; not in dev mode and no embedded SDK available";

// One file of the native plug-in template tree (root
// "scaffoldtemplates/native"), by its path relative to the root.
struct ScaffoldTemplate {
  std::string_view path;
  std::string_view text;
};
// The tree in lexical order of paths.
std::span<const ScaffoldTemplate> NativeTemplates();

// Fills the empty folder (nothing in it but ".git") of a new project of
// `kind` ("dev-app" or "zarvoapp") named `name`.
zarvo::base::Status ScaffoldApp(const std::string& dir, std::string_view name, std::string_view kind,
                                const Codegen& codegen);

// A new non-bare repository in `dir` with the git library's defaults (its
// first branch "master"); an existing repository is an error.
zarvo::base::Status InitGitRepository(const std::string& dir);

}  // namespace quillnest::workspace
