// An error that joins several errors into one diagnostic: its parts become a
// chain of causes, each described on a shared fallback descriptor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/descriptor.h"
#include "zarvo/diagnostics/diagnostic.h"

namespace zarvo::diagnostics {

// Defaults of a multi-error whose fallback leaves them empty.
inline constexpr char kCategoryLoad[] = "load";
inline constexpr char kMultiErrorPath[] = "frontend/diagnostics";

// Payload of a joined error; find it with err.As<MultiError>(). Entries may
// be empty (nullopt); they are skipped everywhere.
class MultiError : public Diagnostic {
 public:
  MultiError(std::vector<std::optional<base::Error>> errors, Descriptor fallback)
      : errors_(std::move(errors)), fallback_(std::move(fallback)) {}

  // "<n> diagnostics: <text>; <text>..." over the non-empty entries, or
  // empty when there are no entries.
  std::string Text() const;
  // A copy of the entries.
  std::vector<std::optional<base::Error>> Unwrap() const { return errors_; }
  // One descriptor per non-empty entry, in order, built on the fallback.
  std::vector<Descriptor> Diagnostics() const;
  std::vector<Value::Map> Envelope() const;
  // The JSON array of the envelopes (object keys in ascending order).
  std::string MarshalJSON() const;

  // Always "multiple_diagnostics".
  Offered<std::string> DiagnosticCode() const override;
  // The fallback's category, or "load".
  Offered<Category> DiagnosticCategory() const override;
  // The fallback's path, or "frontend/diagnostics".
  Offered<std::string> DiagnosticPath() const override;
  // The non-empty entries' descriptors linked into one chain in list order;
  // none when every entry is empty.
  Offered<std::optional<Descriptor>> DiagnosticCause() const override;

 private:
  std::vector<std::optional<base::Error>> errors_;
  Descriptor fallback_;
};

// No errors give none; exactly one gives that entry itself (none when it is
// empty); more give an error carrying a MultiError over a copy of the list and
// of the fallback, whose empty category reads as "runtime".
std::optional<base::Error> NewMultiErrorWithFallback(std::vector<std::optional<base::Error>> errors,
                                                     const Descriptor& fallback);

}  // namespace zarvo::diagnostics
