/*
 * Turns an error into a descriptor by laying what its own payload offers over a copy of a base.
 * HintFor supplies the hint when the base has none.
 */
#include "zarvo/diagnostics/diagnostic.h"

#include "zarvo/diagnostics/code_table.h"

namespace zarvo::diagnostics {

namespace {

// The error's own payload, if it offers diagnostic operations; As<>() would
// search the whole cause chain.
const Diagnostic* OwnDiagnostic(const base::Error& err) { return dynamic_cast<const Diagnostic*>(err.Detail().get()); }

}  // namespace

std::string HintFor(const base::Error* err) {
  if (err == nullptr) return {};
  const Diagnostic* diag = OwnDiagnostic(*err);
  if (diag == nullptr) return {};
  // Tests whether a hint was offered, not whether it has text, so an empty one stops the code
  // lookup.
  if (auto hint = diag->DiagnosticHint()) return *std::move(hint);
  if (auto code = diag->DiagnosticCode()) {
    if (auto info = LookupCode(*code)) return std::move(info->hint);
  }
  return {};
}

Descriptor FromError(const base::Error* err, const Descriptor& base) {
  Descriptor d = base;
  if (err != nullptr) {
    if (d.message.empty()) d.message = err->Text();
    if (const Diagnostic* diag = OwnDiagnostic(*err)) {
      if (auto v = diag->DiagnosticCode()) d.code = *std::move(v);
      if (auto v = diag->DiagnosticCategory()) d.category = *std::move(v);
      if (auto v = diag->DiagnosticSpan()) d.span = *v;
      if (auto v = diag->DiagnosticPath()) d.path = *std::move(v);
      if (auto v = diag->DiagnosticStack(); v && !v->empty()) d.stack = *std::move(v);
      if (auto v = diag->DiagnosticCause()) {
        // The outer optional says a cause was offered; an empty inner one resets the base's cause
        // to null.
        d.cause = *v ? std::make_unique<Descriptor>(**std::move(v)) : nullptr;
      }
      if (auto v = diag->DiagnosticExpected()) d.expected = *std::move(v);
      if (auto v = diag->DiagnosticActual()) d.actual = *std::move(v);
    }
    // HintFor looks only at the error, so a code that came from the base brings no hint.
    if (d.hint.empty()) d.hint = HintFor(err);
  }
  // Must come last, because the payload may have replaced the category with an empty one.
  if (d.category.empty()) d.category = kCategoryRuntime;
  return d;
}

}  // namespace zarvo::diagnostics
