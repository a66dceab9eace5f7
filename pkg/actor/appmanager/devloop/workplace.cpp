// Resolution of a developer call's working folder.
#include "pkg/actor/appmanager/devloop/workplace.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/codegen/appdir/appdir.h"
#include "pkg/policy/roles.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/identity.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::devloop {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace fs = std::filesystem;

constexpr std::string_view kFmtInvalidAppDir = "invalid AppDir: {}";
constexpr std::string_view kFmtInvalidProjectID = "invalid project id: {}{}";
constexpr std::string_view kFmtProjectNotFound = "project {} not found";
constexpr std::string_view kErrNoPlanner = "planner not available";
constexpr std::string_view kFmtOutsideRoot = "{} resolves outside the development root";

bool Within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::string EffectiveCallerAgent(const wa::PureContextPtr& ctx, std::string_view claimed) {
  const wendrel::id::Identity id = ctx->Identity();
  if (!id.IsZero() && id.Role.Text() == policy::kRoleAgent && !id.Subject.empty()) return id.Subject;
  return std::string(claimed);
}

zb::Result<Workplace> ResolveWorkplace(const wa::PureContextPtr& ctx, std::string_view project_id,
                                       std::string_view caller_agent, std::string_view app_dir) {
  Workplace wp;
  wp.caller_agent = EffectiveCallerAgent(ctx, caller_agent);
  zb::Result<std::string> pid = project::ResolveDevProjectID(ctx, project_id, wp.caller_agent);
  if (!pid) return zb::Fail(pid.error());
  wp.project_id = std::move(*pid);
  zb::Result<std::string> dir = codegen::appdir::NormalizeAppDir(app_dir);
  if (!dir) return zb::Fail(zb::Wrapf(dir.error(), fmt::runtime(kFmtInvalidAppDir), dir.error().Text()));
  wp.app_dir = std::move(*dir);
  zb::Result<wendrel::id::ActorID> parsed = wendrel::id::Parse(wp.project_id);
  if (!parsed) {
    return zb::Fail(zb::Wrapf(parsed.error(), fmt::runtime(kFmtInvalidProjectID), parsed.error().Text(),
                              project::AvailableProjectsHint(ctx)));
  }
  wp.project = ctx->LookupID(*parsed);
  if (!wp.project) return zb::Fail(fmt::format(fmt::runtime(kFmtProjectNotFound), zb::Quote(wp.project_id)));
  if (!ctx->Planner()) return zb::Fail(std::string(kErrNoPlanner));
  zb::Result<project::DevRoot> root = project::ResolveDevRoot(ctx, wp.project, wp.caller_agent);
  if (!root) return zb::Fail(root.error());
  wp.root = std::move(*root);
  return wp;
}

zb::Result<ProjectFolder> ResolveProjectFolder(const wa::PureContextPtr& ctx, std::string_view project_id,
                                               std::string_view caller_agent, std::string_view app_dir) {
  const auto prefixed = [](const zb::Error& cause, std::string_view prefix) {
    return zb::Error::Wrap(std::string(prefix) + cause.Text(), cause);
  };
  ProjectFolder out;
  zb::Result<std::string> dir = codegen::appdir::NormalizeAppDir(app_dir);
  if (!dir) return zb::Fail(prefixed(dir.error(), "appmanager: invalid AppDir: "));
  out.app_dir = std::move(*dir);
  out.caller_agent = EffectiveCallerAgent(ctx, caller_agent);
  zb::Result<std::string> pid = project::ResolveDevProjectID(ctx, project_id, out.caller_agent);
  if (!pid) return zb::Fail(pid.error());
  out.project_id = std::move(*pid);
  zb::Result<wendrel::id::ActorID> parsed = wendrel::id::Parse(out.project_id);
  if (!parsed) {
    return zb::Fail(zb::Error::Wrap(
        "appmanager: invalid project id: " + parsed.error().Text() + project::AvailableProjectsHint(ctx),
        parsed.error()));
  }
  out.project = ctx->LookupID(*parsed);
  if (out.project && ctx->Planner()) {
    zb::Result<project::DevRoot> root = project::ResolveDevRoot(ctx, out.project, out.caller_agent);
    if (!root) return zb::Fail(prefixed(root.error(), "appmanager: resolve project root: "));
    out.root = std::move(*root);
  }
  return out;
}

zb::Result<std::string> JoinConfined(const Workplace& wp) {
  zb::Result<std::string> folder = codegen::appdir::JoinAppDir(wp.root.Root, wp.app_dir);
  if (!folder) return zb::Fail(zb::Wrapf(folder.error(), fmt::runtime(kFmtInvalidAppDir), folder.error().Text()));
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(wp.root.Root, ec);
  if (ec)
    return zb::Fail(fmt::format(fmt::runtime(kFmtInvalidAppDir),
                                fmt::format(fmt::runtime(kFmtOutsideRoot), zb::Quote(wp.app_dir))));
  const fs::path real_folder = fs::weakly_canonical(*folder, ec);
  if (ec || !Within(real_folder, real_root)) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtInvalidAppDir),
                                fmt::format(fmt::runtime(kFmtOutsideRoot), zb::Quote(wp.app_dir))));
  }
  return folder;
}

}  // namespace quillnest::appmanager::devloop
