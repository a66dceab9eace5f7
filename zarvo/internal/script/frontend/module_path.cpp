// Module path checks and the linked names formed from a module's path.
#include "zarvo/internal/script/frontend/module_path.h"

#include <fmt/format.h>

#include <memory>

#include "zarvo/base/text.h"
#include "zarvo/internal/script/frontend/errors.h"

namespace zarvo::internal::script::frontend {

namespace {

// Checks the text of a module path and builds linked names from it. ValidateModulePath tries its
// rules in a fixed order and stops at the first broken one, so a path gets one message at most.
// Refuse turns that message into a base::Error that carries a ModulePathError, from which the
// code, category and path can be read. The two naming functions share SanitizedName and do not
// validate, so a path nobody checked is used as it stands.
bool IsSlash(char c) { return c == '/' || c == '\\'; }

bool IsPathRune(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '.' ||
         r == '/' || r == '@' || r == '_';
}

// A single character in single quotes with Go's escapes, as "%q" prints one.
std::string QuoteRune(char32_t r) {
  std::string out = "'";
  switch (r) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    case '\'': out += "\\'"; break;
    default:
      // Backslash and single quote are handled by the cases above, since as printable characters
      // they would otherwise appear here unescaped.
      if (base::IsPrintRune(r)) {
        base::AppendRune(out, r);
      } else if (r < 0x80) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
      } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
  }
  out += '\'';
  return out;
}

base::Error Refuse(std::string message) { return ModulePathError(std::move(message)).ToError(); }

// Only the path is sanitised; prefix and name are copied as given. With prefix "__module_", path
// "ui/kit" and name "draw" the result is "__module_ui_kit__draw".
std::string SanitizedName(std::string_view prefix, std::string_view module_path, std::string_view name) {
  std::string out(prefix);
  out += SanitizeModulePath(module_path);
  out += "__";
  out += name;
  return out;
}

}  // namespace

base::Error ModulePathError::ToError() const {
  // The detail is a copy, so the error stays valid after this object is gone; Refuse calls this on
  // a temporary.
  return base::Error(message_).WithDetail(std::make_shared<ModulePathError>(*this));
}

diagnostics::Offered<std::string> ModulePathError::DiagnosticCode() const {
  return std::string(kInvalidModulePathCode);
}
diagnostics::Offered<diagnostics::Category> ModulePathError::DiagnosticCategory() const {
  return diagnostics::Category("load");
}
diagnostics::Offered<std::string> ModulePathError::DiagnosticPath() const { return std::string(kLinkImportPath); }

std::optional<base::Error> ValidateModulePath(std::string_view path) {
  // Must precede the checks below, because front() and back() need a non-empty view.
  if (path.empty()) return Refuse(msg::kModulePathEmpty);
  const std::string quoted = base::Quote(path);
  if (IsSlash(path.front())) return Refuse(fmt::format(fmt::runtime(msg::kModulePathAbsolute), quoted));
  // Matches two dots anywhere, so "a..b" is refused too. IsPathRune allows '.', so the character
  // scan would not catch them.
  if (path.find("..") != std::string_view::npos) {
    return Refuse(fmt::format(fmt::runtime(msg::kModulePathTraversal), quoted));
  }
  if (path.find("//") != std::string_view::npos) {
    return Refuse(fmt::format(fmt::runtime(msg::kModulePathDoubleSlash), quoted));
  }
  if (IsSlash(path.back())) return Refuse(fmt::format(fmt::runtime(msg::kModulePathTrailingSlash), quoted));
  // Steps by whole decoded runes while `at` counts bytes. For "ab" followed by a two-byte letter
  // the reported position is 2. A backslash in the middle of a path is refused here.
  for (size_t at = 0; at < path.size();) {
    base::DecodedRune d = base::DecodeRune(path.substr(at));
    if (!IsPathRune(d.rune)) {
      return Refuse(fmt::format(fmt::runtime(msg::kModulePathBadCharacter), quoted, QuoteRune(d.rune), at));
    }
    at += static_cast<size_t>(d.size);
  }
  return std::nullopt;
}

std::string SanitizeModulePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    // One byte replaces one byte, so the length stays the same, and '@' is kept.
    if (c == '/' || c == '\\' || c == '.' || c == '-') c = '_';
  }
  return out;
}

std::string ModuleCallableName(std::string_view module_path, std::string_view name) {
  return SanitizedName("__module_", module_path, name);
}

std::string ModuleGlobalName(std::string_view module_path, std::string_view name) {
  return SanitizedName("__module_global_", module_path, name);
}

}  // namespace zarvo::internal::script::frontend
