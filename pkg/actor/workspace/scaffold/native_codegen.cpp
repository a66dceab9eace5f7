// The scaffold's view of the code generator: the SDK workspace and a
// generation of the new app folder against the SDK it resolved.
#include <memory>

#include "pkg/actor/workspace/scaffold/app_scaffold.h"
#include "pkg/codegen/generate/generate.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;

namespace {

class ProgramCodegen final : public Codegen {
 public:
  zb::Result<std::string> EnsureDevSDKWorkspace(const std::string& app_dir) const override {
    return codegen::sdk::EnsureDevSDKWorkspace(app_dir);
  }
  zb::Result<std::vector<std::string>> Generate(const std::string& app_dir,
                                                const std::string& sdk_path) const override {
    codegen::generate::GenerateOptions options;
    options.SDKPath = sdk_path;
    auto result = codegen::generate::Generate(app_dir, options);
    if (!result) return zb::Fail(result.error());
    return std::move(result->Files);
  }
};

}  // namespace

std::shared_ptr<Codegen> NativeCodegen() { return std::make_shared<ProgramCodegen>(); }

}  // namespace quillnest::workspace
