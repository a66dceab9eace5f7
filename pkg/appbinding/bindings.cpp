/*
 * Carries calls from apps to callables, answers whether an agent action is permitted, and keeps
 * the table of which app and agent pairs have a surface. A dispatched call is forwarded first,
 * then audited with its original error, and only then is that error rewritten as a diagnostic for
 * the caller. Policy refusals take the other error form, a denial with its own code. The registry
 * is shared between threads behind a reader-writer lock and hands out copies. A separate helper
 * derives an app's folder from the path of its build artifact.
 */
#include "pkg/appbinding/bindings.h"

#include <filesystem>
#include <mutex>

namespace quillnest::appbinding {

namespace zb = zarvo::base;

// The strings are moved into the detail object first and then read back from it, so the error's
// text and code agree with the attached detail.
zb::Error Deny(std::string code, std::string detail) {
  auto d = std::make_shared<DeniedError>(std::move(code), std::move(detail));
  return zb::Error(d->Text(), d->Code).WithDetail(d);
}

zb::Error NewDiagnosticError(const zb::Error& cause) {
  // Only an exceeded deadline is told apart; other causes, cancellation included, get the internal
  // code.
  const std::string code(cause.Is(wendrel::concurrency::kDeadlineExceeded) ? kDiagnosticInvokeTimeout
                                                                           : kDiagnosticInternal);
  auto d = std::make_shared<DiagnosticError>(code, cause.Text());
  return zb::Error::Wrap(code + ": " + cause.Text(), cause).WithDetail(d);
}

ForwardResult Dispatcher::Invoke(const wendrel::concurrency::ContextPtr& ctx, std::string_view call_id,
                                 const zarvo::schema::Any& payload, const CallerInfo& caller) const {
  // `caller` plays no part in forwarding; it serves the audit record alone.
  return Complete(call_id, caller, Forward(ctx, call_id, payload));
}

ForwardResult Dispatcher::Complete(std::string_view call_id, const CallerInfo& caller, ForwardResult out) const {
  // The explicit copy is a temporary and so selects the overload below, which moves the strings
  // out. Passing `caller` itself would select this same function and recurse without end.
  return Complete(call_id, CallerInfo(caller), std::move(out));
}

ForwardResult Dispatcher::Complete(std::string_view call_id, CallerInfo&& caller, ForwardResult out) const {
  if (Audit) {
    AuditRecord r;
    r.Time = zb::Time::Now();
    r.RequestID = std::move(caller.RequestID);
    r.AppID = std::move(caller.AppID);
    r.Runtime = std::move(caller.Runtime);
    r.AgentID = std::move(caller.AgentID);
    r.Role = std::move(caller.Role);
    r.ProjectID = std::move(caller.ProjectID);
    r.Callable = std::string(call_id);
    // Set for failed calls too: a record with Allowed true and a non-empty Reason is a call that
    // was forwarded and returned an error.
    r.Allowed = true;
    r.Reason = out.Err ? out.Err->Text() : std::string();
    r.SessionID = std::move(caller.SessionID);
    r.CallSeq = caller.CallSeq;
    Audit(std::move(r));
  }
  // Must stay after the audit, so that the record holds the error's own text and not the
  // diagnostic form with its code in front.
  if (out.Err) out.Err = NewDiagnosticError(*out.Err);
  return out;
}

// The action is checked before the kind, and an unknown action is refused. With AllowCreate set
// and AgentKinds holding only "coder", creating a "worker" passes the first check and is denied as
// "agent kind not allowed: worker".
zb::Status FreeAgentPolicy::Authorize(std::string_view action, std::string_view kind) const {
  const auto deny = [](std::string detail) { return zb::Fail(Deny(std::string(kDeniedFreeAgent), std::move(detail))); };
  if (action == "create") {
    if (!AllowCreate) return deny("create action not allowed");
  } else if (action == "switch") {
    if (!AllowSwitch) return deny("switch action not allowed");
  } else if (action == "message") {
    if (!AllowMessage) return deny("message action not allowed");
  } else {
    return deny("unknown action " + std::string(action));
  }
  // An empty set places no limit on kinds; it does not mean that none is allowed.
  if (AgentKinds.empty() || AgentKinds.contains(std::string(kind))) return {};
  return deny("agent kind not allowed: " + std::string(kind));
}

zb::Status SurfaceBinding::Validate() const {
  if (AppID.empty() || AgentID.empty() || Entrypoint.empty()) return zb::Fail(std::string(kErrSurfaceIncomplete));
  return {};
}

// The zero byte keeps pairs apart that would join to the same text: "ab" with "c" and "a" with
// "bc" give different keys. This relies on ids that contain no zero byte.
std::string Registry::Key(std::string_view app_id, std::string_view agent_id) {
  std::string k(app_id);
  k.push_back('\0');
  k.append(agent_id);
  return k;
}

zb::Status Registry::BindSurface(SurfaceBinding binding) {
  if (zb::Status st = binding.Validate(); !st) return st;
  // Computed before the binding is moved into the map, as the key is made from its fields.
  std::string key = Key(binding.AppID, binding.AgentID);
  std::unique_lock lk(mu_);
  // A second binding for the same app and agent replaces the first.
  surface_[std::move(key)] = std::move(binding);
  return {};
}

void Registry::Unbind(std::string_view app_id, std::string_view agent_id) {
  std::unique_lock lk(mu_);
  // Removing a pair that is not bound does nothing.
  if (auto it = surface_.find(Key(app_id, agent_id)); it != surface_.end()) surface_.erase(it);
}

bool Registry::HasBinding(std::string_view app_id, std::string_view agent_id) const {
  std::shared_lock lk(mu_);
  return surface_.find(Key(app_id, agent_id)) != surface_.end();
}

std::optional<SurfaceBinding> Registry::Surface(std::string_view app_id, std::string_view agent_id) const {
  std::shared_lock lk(mu_);
  auto it = surface_.find(Key(app_id, agent_id));
  if (it == surface_.end()) return std::nullopt;
  // Returned as a copy, which stays valid after the lock is released and the entry is replaced or
  // removed.
  return it->second;
}

// Works on the text of the path alone, without touching the disk. From
// "/apps/notes/.vadaduvaz/build/web" it steps up through "build" and ".vadaduvaz" and returns
// "/apps/notes". A path of another shape gives an empty string.
std::string AppDirFromArtifactPath(std::string_view artifact_path) {
  if (artifact_path.empty()) return {};
  namespace fs = std::filesystem;
  fs::path p = fs::path(artifact_path).lexically_normal();
  // A trailing slash survives normalisation as an empty file name. Dropping it makes "build/web/"
  // and "build/web" count the same number of levels.
  if (p.has_filename() == false) p = p.parent_path();
  const fs::path build = p.parent_path();
  const fs::path meta = build.parent_path();
  // The parent of a root or of an empty path is that path itself, so equality means the path has
  // too few levels.
  if (build == p || meta == build) return {};
  if (build.filename() != "build" || meta.filename() != ".vadaduvaz") return {};
  const fs::path app = meta.parent_path();
  // The relative path ".vadaduvaz/build/web" has the right shape but no folder above it, so the
  // result is empty.
  if (app == meta || app.empty()) return {};
  return app.string();
}

}  // namespace quillnest::appbinding
