// Declarations written back as script source.
#include "zarvo/internal/script/frontend/export_syntax.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarvo::internal::script::frontend {

std::string CallableZarvoSyntax(const schema::CallableDesc& c) {
  std::string out = c.mode == schema::kModeStreaming ? "stream fun " : "fun ";
  out += c.name;
  out += '(';
  for (std::size_t i = 0; i < c.parameters.size(); ++i) {
    if (i > 0) out += ", ";
    out += c.parameters[i].name + ": " + c.parameters[i].type.String();
  }
  out += ')';
  for (std::size_t i = 0; i < c.returns.size(); ++i) {
    out += i == 0 ? ": " : ", ";
    out += c.returns[i].String();
  }
  return out;
}

std::string ObjectZarvoSyntax(const schema::ObjectDesc& o) {
  std::string out = o.kind == schema::kKindStruct ? "struct " : "class ";
  out += o.name + " {";
  for (std::size_t i = 0; i < o.fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += o.fields[i].name + ": " + o.fields[i].type.String();
  }
  return out + "}";
}

std::string TypeAliasZarvoSyntax(std::string_view name, const schema::TypeDesc& type) {
  return fmt::format("type {} = {}", name, type.String());
}

std::string VariableZarvoSyntax(std::string_view name, const schema::TypeDesc& type) {
  return fmt::format("var {}: {}", name, type.String());
}

std::string EnumZarvoSyntax(const schema::EnumDesc& e) {
  std::string out = "enum " + e.name + " { ";
  for (std::size_t i = 0; i < e.members.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{} = {}", e.members[i].name, e.members[i].value);
  }
  return out + " }";
}

std::string ModuleExportsZarvoSyntax(const ModuleExports& m) {
  std::string out;
  for (const schema::CallableDesc& c : m.callables) out += CallableZarvoSyntax(c) + "\n";
  for (const ExportedVariableMetadata& v : m.variables) {
    // The variable's type text stands as written.
    schema::TypeDesc t;
    t.kind = schema::kKindScalar;
    t.name = v.type.empty() ? std::string(schema::kScalarAny) : v.type;
    out += VariableZarvoSyntax(v.name, t) + "\n";
  }
  for (const schema::ObjectDesc& o : m.objects) out += ObjectZarvoSyntax(o) + "\n";
  for (const schema::EnumDesc& e : m.enums) out += EnumZarvoSyntax(e) + "\n";
  for (const ExportedTypeMetadata& t : m.types) out += TypeAliasZarvoSyntax(t.name, t.type_desc) + "\n";
  return out;
}

std::string ModuleExports::ZarvoSyntax() const { return ModuleExportsZarvoSyntax(*this); }

}  // namespace zarvo::internal::script::frontend
