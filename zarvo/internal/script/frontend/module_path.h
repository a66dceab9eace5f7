// Module paths: the text an import statement names to reach another script
// module. A path is checked before any resolver sees it, so a module can only
// name relative paths made of a small, safe set of characters; its sanitised
// form becomes part of the names that module members get in a linked program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/diagnostic.h"

namespace zarvo::internal::script::frontend {

inline constexpr char kInvalidModulePathCode[] = "invalid_module_path";
inline constexpr char kLinkImportPath[] = "frontend/link/import";

// The payload of a refused module path: code "invalid_module_path",
// category "load", path "frontend/link/import"; no span, expected or actual.
class ModulePathError : public diagnostics::Diagnostic {
 public:
  explicit ModulePathError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  base::Error ToError() const;

  diagnostics::Offered<std::string> DiagnosticCode() const override;
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override;
  diagnostics::Offered<std::string> DiagnosticPath() const override;

 private:
  std::string message_;
};

// Nothing when `path` is a valid module path: non-empty, relative, without
// ".." or "//", not ending in a slash, and made only of ASCII letters,
// digits, '-', '.', '/', '@' and '_'. Otherwise the first broken rule as a
// ModulePathError; a bad character is reported with its byte offset.
std::optional<base::Error> ValidateModulePath(std::string_view path);

// `path` with each '/', '\\', '.' and '-' turned into '_'. Distinct paths can
// share a sanitised form ("a-b", "a.b", "a/b"); the linker must refuse such
// a clash rather than let one module's members overwrite another's.
std::string SanitizeModulePath(std::string_view path);

// The linked name of a module's own callable: "__module_" + sanitised path +
// "__" + the declared name.
std::string ModuleCallableName(std::string_view module_path, std::string_view name);
// The linked name of a module's variable: "__module_global_" + sanitised
// path + "__" + the declared name.
std::string ModuleGlobalName(std::string_view module_path, std::string_view name);

}  // namespace zarvo::internal::script::frontend
