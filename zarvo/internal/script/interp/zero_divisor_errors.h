// The errors of zero divisors, kept for the last line of each kind. They
// name no callable, so the error of a division at one line is the same
// value every time it is raised, and a loop that divides by zero and
// catches the error reuses it instead of building the record and its texts
// again. Raised records are never changed (a trace or a path is attached to
// a copy), so sharing one is safe.
#pragma once

#include <optional>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/interp/errors.h"

namespace zarvo::internal::script::interp {

class ZeroDivisorErrors {
 public:
  // "division_by_zero" when division, else "modulo_by_zero", at line.
  const base::Error& Get(bool division, int line) {
    Entry& e = entries_[division ? 0 : 1];
    if (!e.error || e.line != line) {
      auto rec = division ? NewRuntimeError(kCodeDivisionByZero, "vm/arithmetic/div", "division by zero")
                          : NewRuntimeError(kCodeModuloByZero, "vm/arithmetic/mod", "modulo by zero");
      rec->line = line;
      e.error = rec->ToError();
      e.line = line;
    }
    return *e.error;
  }

 private:
  struct Entry {
    int line = 0;
    std::optional<base::Error> error;
  };
  Entry entries_[2];
};

}  // namespace zarvo::internal::script::interp
