// The typed summary of one parsed and linked script module
// (CompiledDeclarations): its imports and what they resolved to, the modules
// linked into it, its functions, what it exports and every object, interface
// and enum it declares, as schema descriptors plus text metadata.
//
// A set is derived from a module's syntax tree (DeclarationsFromProgramWith-
// Imports, which also enforces the export rules), completed by the linker,
// and never changed after that. Every accessor returns a copy, so nothing a
// caller does with a result reaches the set; a completed set may be read from
// any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/frontend/ast.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::internal::script::frontend {

// One import statement as written.
struct ImportMetadata {
  std::string name;  // "*" for a wildcard
  std::string alias;
  std::string path;
  std::string local_name;  // the alias, else the name
  std::string kind;        // "symbol", "reexport" or "wildcard_reexport"
  bool re_export = false;
  bool operator==(const ImportMetadata&) const = default;
};

// How an imported callable or value resolved.
struct ImportedSymbolMetadata {
  std::string path;
  std::string name;
  std::string local_name;
  std::string kind;         // "callable", "variable", "native" or "native_value"
  std::string target_name;  // the name it stands for in the linked program
  std::string type;         // type text of a variable or host value
  bool resolved = false;
  std::string source_kind;  // "module" or "native"
  bool re_export = false;
  std::string target_module_path;
  std::string explanation;
  bool operator==(const ImportedSymbolMetadata&) const = default;
};

// How an imported struct, interface, type alias or enum resolved. The
// descriptors it points to are read-only and may be shared between copies.
struct ImportedTypeMetadata {
  std::string path;
  std::string name;
  std::string local_name;
  std::string kind;                                             // "struct", "interface", "type" or "enum"
  std::string type;                                             // the exported name, or an alias's type text
  std::shared_ptr<const schema::ObjectDesc> object_desc;        // "struct" only
  std::shared_ptr<const schema::InterfaceDesc> interface_desc;  // "interface" only
  std::shared_ptr<const schema::EnumDesc> enum_desc;            // "enum" only
  schema::TypeDesc type_desc;                                   // how the importing module refers to the type
  bool resolved = false;
  std::string source_kind;
  bool re_export = false;
  std::string target_module_path;
  std::string explanation;
};

// A module linked into another, with its parsed program.
struct LinkedModuleMetadata {
  std::string path;
  std::shared_ptr<const Program> program;  // absent for a type skeleton module
};

struct ExportedVariableMetadata {
  std::string name;
  std::string type;  // type text
  bool operator==(const ExportedVariableMetadata&) const = default;
};

struct ExportedTypeMetadata {
  std::string name;  // the alias name
  std::string type;  // type text of the aliased type
  schema::TypeDesc type_desc;
  bool operator==(const ExportedTypeMetadata&) const = default;
};

struct ExportedParameterMetadata {
  std::string name;
  std::string type;
  bool operator==(const ExportedParameterMetadata&) const = default;
};

struct ExportedCallableMetadata {
  std::string name;
  std::vector<ExportedParameterMetadata> parameters;
  std::string return_type;  // the first result's type text; empty without one
  bool operator==(const ExportedCallableMetadata&) const = default;
};

struct CompiledCallableDeclaration {
  schema::CallableDesc desc;
  bool exported = false;
  // The function's syntax node; shares ownership of its program. Absent for
  // a set built from registries.
  std::shared_ptr<const FunStmt> source;
};

// What deriving one module's declarations produced; `errors` holds every
// failure in the order met.
struct DeclarationMetadata {
  std::vector<ImportMetadata> imports;
  std::vector<ImportedSymbolMetadata> imported_symbols;
  std::vector<ImportedTypeMetadata> imported_types;
  std::vector<schema::CallableDesc> callables;
  std::vector<schema::CallableDesc> exported_callables;
  std::vector<ExportedVariableMetadata> exported_variables;
  std::vector<schema::ObjectDesc> exported_objects;
  std::vector<schema::InterfaceDesc> exported_interfaces;
  std::vector<ExportedTypeMetadata> exported_types;
  std::vector<schema::EnumDesc> exported_enums;
  std::vector<schema::ObjectDesc> objects;
  std::vector<schema::InterfaceDesc> interfaces;
  std::vector<schema::EnumDesc> enums;
  std::vector<base::Error> errors;
};

class CompiledDeclarations {
 public:
  CompiledDeclarations() = default;

  const std::string& PackageName() const { return package_name_; }
  std::vector<ImportMetadata> Imports() const { return imports_; }
  std::vector<ImportedSymbolMetadata> ImportedSymbols() const { return imported_symbols_; }
  std::vector<ImportedTypeMetadata> ImportedTypes() const { return imported_types_; }
  // Nothing when no module is linked into this one.
  std::optional<std::vector<LinkedModuleMetadata>> LinkedModules() const;
  std::vector<schema::CallableDesc> Callables() const;
  std::vector<CompiledCallableDeclaration> CallableDeclarations() const { return callables_; }
  std::vector<schema::CallableDesc> ExportedCallables() const { return exported_callables_; }
  std::vector<ExportedVariableMetadata> ExportedVariables() const { return exported_variables_; }
  std::vector<schema::ObjectDesc> ExportedObjects() const { return exported_objects_; }
  std::vector<schema::InterfaceDesc> ExportedInterfaces() const { return exported_interfaces_; }
  std::vector<ExportedTypeMetadata> ExportedTypes() const { return exported_types_; }
  std::vector<schema::EnumDesc> ExportedEnums() const { return exported_enums_; }
  std::vector<ExportedCallableMetadata> ExportedMetadata() const { return exported_meta_; }
  std::vector<schema::ObjectDesc> Objects() const { return objects_; }
  std::vector<schema::InterfaceDesc> InterfaceDeclarations() const { return interfaces_; }
  std::vector<schema::EnumDesc> EnumDeclarations() const { return enums_; }

  // The first exported entry named exactly `name` (case-sensitive), by its
  // plain exported name, never a module-qualified one.
  std::optional<schema::CallableDesc> LookupExportedCallable(std::string_view name) const;
  std::optional<ExportedVariableMetadata> LookupExportedVariable(std::string_view name) const;
  std::optional<schema::ObjectDesc> LookupExportedObject(std::string_view name) const;
  std::optional<schema::InterfaceDesc> LookupExportedInterface(std::string_view name) const;
  std::optional<schema::EnumDesc> LookupExportedEnum(std::string_view name) const;
  std::optional<ExportedTypeMetadata> LookupExportedType(std::string_view name) const;
  std::optional<ExportedCallableMetadata> LookupExportedMetadata(std::string_view name) const;

  // Builders and the linker complete a set through these before anyone else
  // sees it. `exported_meta` is fixed when the set is built: re-exports the
  // linker appends get no metadata.
  friend CompiledDeclarations CompiledDeclarationsFromMetadata(DeclarationMetadata&& m);
  friend base::Result<CompiledDeclarations> CompiledDeclarationsFromProgramWithImports(
      std::shared_ptr<const Program> program, const std::vector<ImportedTypeMetadata>& imported_types);
  friend class ModuleLinker;
  friend class Frontend;  // a set built from its registries carries its package name

 private:
  std::string package_name_;
  std::vector<ImportMetadata> imports_;
  std::vector<ImportedSymbolMetadata> imported_symbols_;
  std::vector<ImportedTypeMetadata> imported_types_;
  std::vector<LinkedModuleMetadata> linked_modules_;
  std::vector<CompiledCallableDeclaration> callables_;
  std::vector<schema::CallableDesc> exported_callables_;
  std::vector<ExportedVariableMetadata> exported_variables_;
  std::vector<schema::ObjectDesc> exported_objects_;
  std::vector<schema::InterfaceDesc> exported_interfaces_;
  std::vector<ExportedTypeMetadata> exported_types_;
  std::vector<schema::EnumDesc> exported_enums_;
  std::vector<ExportedCallableMetadata> exported_meta_;
  std::vector<schema::ObjectDesc> objects_;
  std::vector<schema::InterfaceDesc> interfaces_;
  std::vector<schema::EnumDesc> enums_;
};

// Everything one module exports, for listings and the export printer.
struct ModuleExports {
  std::string path;
  std::vector<schema::CallableDesc> callables;
  std::vector<ExportedVariableMetadata> variables;
  std::vector<schema::ObjectDesc> objects;
  std::vector<schema::InterfaceDesc> interfaces;
  std::vector<ExportedTypeMetadata> types;
  std::vector<schema::EnumDesc> enums;

  // The exports as script declarations (ModuleExportsZarvoSyntax).
  std::string ZarvoSyntax() const;
};

// The exports of a module's set, under `path`.
ModuleExports ModuleExportsOf(std::string_view path, const CompiledDeclarations& d);

// The type text export records show: "[]int", "map[string]Point",
// "class:Engine", a struct's class name, else the descriptor's name.
std::string ExportedTypeName(const schema::TypeDesc& t);

// One record per import statement, in order; empty for no program.
std::vector<ImportMetadata> ImportsFromProgram(const Program* program);

// Describes every declaration of a parsed module, given the types its
// imports resolved to, and checks the export rules (no class type crosses
// the boundary of an exported function, struct or type alias). Never stops
// early: every failure joins `errors`, in source order.
DeclarationMetadata DeclarationsFromProgramWithImports(const Program& program,
                                                       const std::vector<ImportedTypeMetadata>& imported_types);

// The set of a module: the derivation above, failing as a whole with the one
// error or a multi-error (category "schema", path "frontend/diagnostics") of
// all of them; each callable keeps its syntax node and export flag.
base::Result<CompiledDeclarations> CompiledDeclarationsFromProgramWithImports(
    std::shared_ptr<const Program> program, const std::vector<ImportedTypeMetadata>& imported_types);

// A set from metadata, without package name, linked modules or syntax nodes;
// from a temporary the metadata's parts are moved over, not copied.
CompiledDeclarations CompiledDeclarationsFromMetadata(const DeclarationMetadata& m);
CompiledDeclarations CompiledDeclarationsFromMetadata(DeclarationMetadata&& m);

ExportedCallableMetadata ExportedCallableMetadataFromDesc(const schema::CallableDesc& c);

// Numbers enum members from 0, an explicit value resetting the count;
// members without a name are skipped.
schema::EnumDesc EnumDescFromStmt(const EnumStmt& e);

}  // namespace zarvo::internal::script::frontend
