// How an error takes part in structured diagnostics: its payload implements
// the optional operations of Diagnostic, and FromError turns any error into a
// Descriptor from whatever the payload offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/descriptor.h"

namespace zarvo::diagnostics {

// The answer of an optional operation; nullopt means "not offered".
template <class T>
using Offered = std::optional<T>;

// An error payload with diagnostic operations. Each operation is optional on
// its own: the defaults offer nothing, and a payload overrides the ones it
// has. An offered empty answer is still an answer (an offered empty code
// clears the code of the base descriptor).
class Diagnostic : public base::ErrorDetail {
 public:
  virtual Offered<std::string> DiagnosticCode() const { return std::nullopt; }
  virtual Offered<Category> DiagnosticCategory() const { return std::nullopt; }
  virtual Offered<Span> DiagnosticSpan() const { return std::nullopt; }
  virtual Offered<std::string> DiagnosticPath() const { return std::nullopt; }
  virtual Offered<std::vector<Frame>> DiagnosticStack() const { return std::nullopt; }
  // An offered nullopt means "no cause" and clears the base's cause.
  virtual Offered<std::optional<Descriptor>> DiagnosticCause() const { return std::nullopt; }
  virtual Offered<std::string> DiagnosticExpected() const { return std::nullopt; }
  virtual Offered<std::string> DiagnosticActual() const { return std::nullopt; }
  virtual Offered<std::string> DiagnosticHint() const { return std::nullopt; }
};

// Both functions below read the operations of the error's own Diagnostic
// payload only, never one of an error it wraps: a wrapper that says nothing
// of its own must not pass off an inner code, path or hint as its own. A
// caller that wants the inner diagnostic asks the inner error (Cause()).

// Advice for fixing `err` (null for no error): the payload's own hint when it
// offers one (even an empty one), else the registered hint of its code, else
// empty.
std::string HintFor(const base::Error* err);

// A descriptor for `err` (null for no error) built on a copy of `base`: an
// empty message takes the error's text (the whole wrapped text), each offered operation replaces its
// field (the stack only when the offered one is non-empty), an empty hint
// takes HintFor(err), and an empty category reads as "runtime".
Descriptor FromError(const base::Error* err, const Descriptor& base = {});

}  // namespace zarvo::diagnostics
