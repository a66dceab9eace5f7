// Compact text forms of syntax trees for tests: expressions as prefix lists
// ("(+ 1 (* 2 3))"), statements and declarations alike, so that a test states
// a whole tree in one line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/frontend/ast.h"

namespace zarvo::internal::script::frontend::testing {

std::string Dump(const Expression* e);
std::string Dump(const Statement* s);
std::string Dump(const TypeAnnotation* t);
// Every top-level statement, joined by " | ".
std::string DumpStmts(const Program& p);

// The texts of the parse errors in an error: each part of a multi-error, or
// the one error's text; empty for none.
std::vector<std::string> ErrorTexts(const std::optional<base::Error>& err);

}  // namespace zarvo::internal::script::frontend::testing
