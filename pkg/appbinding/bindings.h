// The small building blocks of app authorisation the app manager applies:
// the dispatcher that performs and audits one app call, the denial error,
// the free-agent policy of an app, the registry of agent surface bindings,
// and the rule that finds an app's folder from a built artifact's path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::appbinding {

inline constexpr std::string_view kDeniedFreeAgent = "appbinding.denied.free_agent";
inline constexpr std::string_view kDiagnosticInvokeTimeout = "invoke_timeout";
inline constexpr std::string_view kDiagnosticInternal = "internal_error";
inline constexpr std::string_view kErrSurfaceIncomplete = "agent surface binding is incomplete";

// An authorisation denial, carried as the detail of the error Deny makes;
// the error's text is the code, or "code: detail".
struct DeniedError : zarvo::base::ErrorDetail {
  std::string Code;
  std::string Detail;
  DeniedError(std::string code, std::string detail) : Code(std::move(code)), Detail(std::move(detail)) {}
  std::string Text() const { return Detail.empty() ? Code : Code + ": " + Detail; }
};
zarvo::base::Error Deny(std::string code, std::string detail);

// A failed app call, carried as the detail of the error the dispatcher
// returns; the error wraps the cause and reads "code: message".
struct DiagnosticError : zarvo::base::ErrorDetail {
  std::string Code;
  std::string Message;
  DiagnosticError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
};
// "invoke_timeout" when `cause` is or wraps a passed deadline, else
// "internal_error".
zarvo::base::Error NewDiagnosticError(const zarvo::base::Error& cause);

struct CallerInfo {
  std::string AppID;
  std::string AgentID;
  std::string Role;
  std::string ProjectID;
  std::string RequestID;
  std::string SessionID;
  std::int64_t CallSeq = 0;
  std::string Runtime;  // the app's runtime that serves the call, for its audit record
};

struct AuditRecord {
  zarvo::base::Time Time;
  std::string RequestID;
  std::string AppID;
  std::string Runtime;
  std::string AgentID;
  std::string Role;
  std::string ProjectID;
  std::string Callable;
  bool Allowed = false;
  std::string Reason;
  std::string SessionID;
  std::int64_t CallSeq = 0;
};

// What Forward gives back: a result, handed on unchanged, and perhaps an
// error beside it.
struct ForwardResult {
  zarvo::schema::Any Value;
  std::optional<zarvo::base::Error> Err;
};

// Performs one authorised app call and writes its audit record, both on
// the caller's task. Holds no lock.
struct Dispatcher {
  std::function<ForwardResult(const wendrel::concurrency::ContextPtr&, std::string_view, const zarvo::schema::Any&)>
      Forward;
  std::function<void(AuditRecord&&)> Audit;  // may be empty

  // Forward's result; its failure as a DiagnosticError.
  ForwardResult Invoke(const wendrel::concurrency::ContextPtr& ctx, std::string_view call_id,
                       const zarvo::schema::Any& payload, const CallerInfo& caller) const;
  // What Invoke does with Forward's result `out`: writes the call's audit
  // record and turns its failure into a DiagnosticError. For a call
  // forwarded without waiting, run where its answer arrives; Forward is
  // not used.
  ForwardResult Complete(std::string_view call_id, const CallerInfo& caller, ForwardResult out) const;
  // As above, moving the caller's texts into the audit record.
  ForwardResult Complete(std::string_view call_id, CallerInfo&& caller, ForwardResult out) const;
};

// What one app may do with free agents. An immutable value.
struct FreeAgentPolicy {
  bool AllowCreate = false;
  bool AllowSwitch = false;
  bool AllowMessage = false;
  std::set<std::string> AgentKinds;  // empty: every kind

  // No error when the action ("create", "switch", "message") is allowed
  // for that kind; else a denial "appbinding.denied.free_agent: ...".
  zarvo::base::Status Authorize(std::string_view action, std::string_view kind) const;
  bool Allows(std::string_view action, std::string_view kind) const { return Authorize(action, kind).has_value(); }
};

struct SurfaceBinding {
  std::string AppID;
  std::string AgentID;
  std::string Entrypoint;
  std::set<std::string> Projections;
  std::set<std::string> Events;

  zarvo::base::Status Validate() const;
};

// The surface bindings of all apps, in memory. `mu_` guards `surface_`.
class Registry {
 public:
  zarvo::base::Status BindSurface(SurfaceBinding binding);
  void Unbind(std::string_view app_id, std::string_view agent_id);
  bool HasBinding(std::string_view app_id, std::string_view agent_id) const;
  std::optional<SurfaceBinding> Surface(std::string_view app_id, std::string_view agent_id) const;

 private:
  static std::string Key(std::string_view app_id, std::string_view agent_id);
  mutable std::shared_mutex mu_;
  std::map<std::string, SurfaceBinding, std::less<>> surface_;  // guarded by mu_
};

// The app folder of an artifact built at <app>/.vadaduvaz/build/<file>;
// empty for any other path.
std::string AppDirFromArtifactPath(std::string_view artifact_path);

}  // namespace quillnest::appbinding
