// The compiler's driver, symbol tables and emission helpers.
#include "zarvo/internal/script/compiler/compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>

#include "zarvo/internal/script/compiler/type_names.h"

namespace zarvo::internal::script::compiler {

using bytecode::Opcode;
namespace fe = frontend;

namespace {

// Qualified names are a prefix, the sanitized module path, "__" and the plain name: a function f
// of module "a/b" becomes "__module_a_b__f", its exported variable x "__module_global_a_b__x". The
// global prefix begins with the callable one, but the two kinds of name live in separate tables,
// globals_ and functions_.
constexpr std::string_view kModuleGlobalPrefix = "__module_global_";
constexpr std::string_view kModuleCallablePrefix = "__module_";
constexpr std::string_view kLambdaPrefix = "lambda$";

// The top-level statements that produce code or declarations; every other
// top-level statement (a bare call, for one) is dropped without a word.
bool IsKeptTopLevel(const fe::Statement& s) {
  switch (s.kind) {
    case fe::StmtKind::kVar:
    case fe::StmtKind::kFun:
    case fe::StmtKind::kStruct:
    case fe::StmtKind::kEnum:
    case fe::StmtKind::kClass:
    case fe::StmtKind::kTypeAlias:
    case fe::StmtKind::kInterface: return true;
    case fe::StmtKind::kExpr: {
      // The kind was just tested, so the cast needs no null check; the expression it holds still
      // does.
      auto* e = s.As<fe::ExprStatement>();
      return e->expr != nullptr && e->expr->kind == fe::ExprKind::kAssign;
    }
    default: return false;
  }
}

// Takes 64 bits so that the test comes before any narrowing; a value already cut to 32 bits would
// always pass.
bool FitsInt32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The interpreter's global table has this many slots.
constexpr int kMaxGlobals = 256;

}  // namespace

// A linear scan in declaration order: for a name declared twice the first member's value is
// returned.
std::optional<std::int32_t> EnumInfo::MemberValue(std::string_view member) const {
  for (const auto& m : members) {
    if (m.name == member) return m.value;
  }
  return std::nullopt;
}

// Members A, B = 5, C get 0, 5 and 6. The count is kept in 64 bits, so the member after 2147483647
// counts as 2147483648, does not fit and is stored as 0, while the count itself goes on unchanged.
EnumInfo EnumInfoFromStmt(const fe::EnumStmt& stmt) {
  EnumInfo info{stmt.name.value, {}};
  std::int64_t counter = 0;
  for (const auto& m : stmt.members) {
    // An unnamed member takes no number. ValidateEnumMembers skips it in the same way, which keeps
    // its recount in step with this one.
    if (m.name.value.empty()) continue;
    if (m.has_value) counter = m.value;
    info.members.push_back({m.name.value, FitsInt32(counter) ? std::int32_t(counter) : 0});
    // Wraps instead of overflowing after the largest 64-bit value; such a
    // member is out of range and reported anyway.
    counter = std::int64_t(std::uint64_t(counter) + 1);
  }
  return info;
}

namespace {
std::pmr::memory_resource* TableMemory(const std::shared_ptr<vm::ProgramArena>& arena) {
  return arena ? arena->Resource() : std::pmr::get_default_resource();
}
}  // namespace

// The initialisers run in the order the members are declared: arena_ takes the pointer first, and
// the chunks and tables then read the member, not the moved-from parameter. chunk_ starts out as
// the main chunk, so code goes there until a function body switches it.
Compiler::Compiler(std::shared_ptr<vm::ProgramArena> arena)
    : arena_(std::move(arena)),
      main_chunk_(arena_ ? bytecode::NewChunk(arena_) : std::make_shared<bytecode::Chunk>()),
      chunk_(main_chunk_),
      functions_(TableMemory(arena_)),
      function_infos_(TableMemory(arena_)),
      program_functions_(TableMemory(arena_)) {
  EnsureCompileCodesRegistered();
}

// An empty module path is what marks the root: its names stay unqualified and nothing is hidden at
// its end.
base::Result<ChunkPtr> Compiler::Compile(const fe::Program& program) { return CompileProgram(program, ""); }

base::Result<ChunkPtr> Compiler::CompileModule(std::string_view module_path, const fe::Program& program) {
  return CompileProgram(program, module_path);
}

int Compiler::GlobalSlot(std::string_view name) const {
  auto it = globals_.find(name);
  return it == globals_.end() ? -1 : it->second;
}

void Compiler::RegisterImportedCallableAlias(std::string local, std::string target) {
  imported_callables_[std::move(local)] = std::move(target);
}
void Compiler::RegisterImportedGlobalAlias(std::string local, std::string target) {
  imported_globals_[std::move(local)] = std::move(target);
}
void Compiler::RegisterImportedGlobalType(std::string name, std::string type) {
  global_types_[std::move(name)] = std::move(type);
}
void Compiler::RegisterImportedNativeAlias(std::string local, std::string target) {
  native_aliases_[std::move(local)] = std::move(target);
}
void Compiler::RegisterImportedNativeValue(std::string name) {
  // Read before the insertion, so a new name gets the next free slot, while try_emplace leaves a
  // known name alone: a, b, a, c end up as a=0, b=1, c=2.
  int next = int(native_value_slots_.size());
  native_value_slots_.try_emplace(std::move(name), next);
}
void Compiler::RegisterImportedEnumAlias(std::string local, std::string enum_type) {
  imported_enums_[std::move(local)] = std::move(enum_type);
}
void Compiler::RegisterNativeCapability(std::string name, std::set<std::string, std::less<>> members) {
  native_capabilities_[std::move(name)] = std::move(members);
}
void Compiler::RegisterHostStruct(StructInfo info) {
  // Copied out first, because info is moved from in the same statement that needs the key.
  std::string name = info.name;
  structs_[std::move(name)] = std::move(info);
}

// Works in passes over the kept statements: interfaces, aliases and all other declarations enter
// the tables first, then parents and default methods are settled, and only then is code emitted. A
// body can therefore use something declared further down. The closing steps record the exports
// and, for a module, hide or rename its plain names.
base::Result<ChunkPtr> Compiler::CompileProgram(const fe::Program& program, std::string_view module_path) {
  const bool module_mode = !module_path.empty();
  // The main chunk is shared by every module and the root. The HALT that
  // ended the previous program is taken off again so that the run goes on
  // into this program's top-level code instead of stopping after the first
  // module.
  if (!main_chunk_->code.empty() && main_chunk_->code.back().op == Opcode::HALT) {
    // code and lines run in parallel, one line number for each instruction, so both lose their
    // last entry together.
    main_chunk_->code.pop_back();
    main_chunk_->lines.pop_back();
  }

  std::vector<const fe::Statement*> kept;
  for (const fe::Statement* s : program.stmts) {
    // Null statements are dropped here, which lets the later passes dereference without checking.
    if (s != nullptr && IsKeptTopLevel(*s)) kept.push_back(s);
  }
  module_path_ = std::string(module_path);
  program_functions_.clear();
  // Cut looks at the context only every 256 steps, so a short program might never look; this reads
  // it once for each program. An error found earlier is kept.
  if (!cut_) cut_ = run_ctx_.Done();
  for (const auto* s : kept) {
    if (auto* iface = s->As<fe::InterfaceStmt>()) {
      InterfaceInfo info{iface->name.value, {}};
      // Stores addresses into the syntax tree, not copies.
      for (const auto& m : iface->methods) info.methods.push_back(&m);
      interfaces_[iface->name.value] = std::move(info);
    }
  }
  module_global_names_.clear();
  program_aliases_.clear();
  for (const auto* s : kept) {
    if (auto* alias = s->As<fe::TypeAliasStmt>(); alias != nullptr && alias->alias != nullptr) {
      // Aliases must be in the table before RegisterTopLevel runs, since it expands the declared
      // types of variables through them.
      type_aliases_[alias->name.value] = TypeName(alias->alias);
      program_aliases_.insert(alias->name.value);
    }
  }
  for (const auto* s : kept) RegisterTopLevel(*s);

  // The names known before this module's code is compiled. RegisterTopLevel has entered signatures
  // but no chunks, so a function missing from functions_before was compiled by this module.
  std::set<std::string> globals_before;
  std::set<std::string, std::less<>> functions_before;
  auto types_before = global_types_;
  if (module_mode) {
    for (const auto& [name, slot] : globals_) globals_before.insert(name);
    ForEachPlainFunction([&functions_before](std::string_view name) { functions_before.emplace(name); });
    for (const auto* s : kept) {
      auto* var = s->As<fe::VarStmt>();
      if (var == nullptr || !var->exported) continue;
      std::string qualified =
          fmt::format("{}{}__{}", kModuleGlobalPrefix, SanitizeModulePath(module_path), var->name.value);
      // The variable will be declared under its qualified name, so its type must be found under
      // that name too.
      if (auto it = global_types_.find(var->name.value); it != global_types_.end()) {
        global_types_[qualified] = it->second;
      }
      // Keyed by the statement's address, which is how CompileTopLevel asks whether a variable has
      // a qualified name.
      module_global_names_[var] = std::move(qualified);
    }
  }
  ValidateTypeAliases();
  // A class whose parent names an interface of this program implements it.
  for (const auto* s : kept) {
    auto* cls = s->As<fe::ClassStmt>();
    if (cls == nullptr) continue;
    auto it = classes_.find(cls->name.value);
    if (it == classes_.end() || it->second.parent.empty()) continue;
    // If a class and an interface share the name, the class wins and stays the parent.
    if (!classes_.contains(it->second.parent) && interfaces_.contains(it->second.parent)) {
      it->second.implements.push_back(it->second.parent);
      it->second.parent.clear();
    }
  }

  // Parents first, so that a default method a parent received is inherited
  // by its children rather than copied again.
  for (const auto& name : TopologicalClassOrder()) SynthesizeInterfaceDefaultMethods(name);
  // Parents must be settled first, since a lineage records the parent's entry. Pointers into
  // classes_ hold because a std::map does not move its elements.
  ComputeLineages();

  for (const auto* s : kept) CompileTopLevel(*s);
  // Read before a module's plain names are hidden below.
  std::map<std::string, int>& exported = exported_globals_[std::string(module_path)];
  // Compiling the same path again starts from an empty list.
  exported.clear();
  for (const auto* s : kept) {
    auto* var = s->As<fe::VarStmt>();
    if (var == nullptr || !var->exported) continue;
    if (int slot = GlobalSlot(var->name.value); slot >= 0) exported[var->name.value] = slot;
  }

  if (module_mode) {
    // A module's private globals (and the plain names of its exported
    // ones) are hidden from later modules; their slots stay in use.
    for (auto it = globals_.begin(); it != globals_.end();) {
      if (!globals_before.contains(it->first) && !it->first.starts_with(kModuleGlobalPrefix)) {
        global_types_.erase(it->first);
        // erase returns the next entry, so only the other branch advances the iterator.
        it = globals_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [name, type] : types_before) global_types_[name] = type;
    QualifyModuleFunctions(module_path, functions_before);
  }

  chunk_ = main_chunk_;
  line_ = 0;
  // Written even when there are errors; the next program's compile takes it off again.
  Emit(Opcode::HALT);

  // Tested before the diagnostics: a compile cut short has not seen the whole program, so its list
  // may be incomplete.
  if (cut_) return std::unexpected(*cut_);
  // errors_ is not emptied between programs here, so an error in a module also makes the programs
  // compiled after it fail.
  if (errors_.empty()) return main_chunk_;
  return std::unexpected(JoinDiagnostics(errors_));
}

bool Compiler::Cut() {
  // A look costs a clock read, so it is taken once per 256 steps.
  if (!cut_ && ++steps_ % 256 == 0) cut_ = run_ctx_.Done();
  // Once set, cut_ stays set and the counter stops. The counter may wrap without upsetting the
  // spacing, as 2^32 is a multiple of 256.
  return cut_.has_value();
}

// Fills the tables and emits no code. A variable's type is stored with aliases expanded, while
// parameter, field and return types are stored as written.
void Compiler::RegisterTopLevel(const fe::Statement& stmt) {
  if (auto* var = stmt.As<fe::VarStmt>()) {
    if (var->type != nullptr) global_types_[var->name.value] = ResolveType(TypeName(var->type));
  } else if (auto* fn = stmt.As<fe::FunStmt>()) {
    FunctionInfo info{fn->name.value, int(fn->params.size()), {}, 0, TypeName(fn->return_type)};
    for (const auto& p : fn->params) info.param_types.push_back(TypeName(p.type));
    PutFunctionInfo(fn->name.value, std::move(info));
    program_functions_.emplace(fn->name.value);
  } else if (auto* st = stmt.As<fe::StructStmt>()) {
    StructInfo info{st->name.value, {}};
    for (const auto& f : st->fields) info.fields.push_back({f.name.value, TypeName(f.type)});
    structs_[st->name.value] = std::move(info);
  } else if (auto* cls = stmt.As<fe::ClassStmt>()) {
    // The parent is entered as written; CompileProgram may later find that it names an interface
    // and move it to implements.
    ClassInfo info{cls->name.value, cls->parent ? cls->parent->value : "", cls->is_open, {}, {}, {}};
    for (const auto& i : cls->implements) info.implements.push_back(i.value);
    for (const auto& f : cls->fields) info.fields.push_back({f.name.value, f.access, TypeName(f.type)});
    for (const auto* m : cls->methods) {
      if (m != nullptr) info.methods.push_back(m);
    }
    classes_[cls->name.value] = std::move(info);
  } else if (auto* en = stmt.As<fe::EnumStmt>()) {
    EnumInfo info = EnumInfoFromStmt(*en);
    // Must come before the next line, which moves info away.
    ValidateEnumMembers(*en, info);
    enums_[en->name.value] = std::move(info);
  }
}

// Two passes: the first compares the stored names and values, the second recounts from the
// declaration, because the stored 0 no longer shows which number went out of range.
void Compiler::ValidateEnumMembers(const fe::EnumStmt& stmt, const EnumInfo& info) {
  std::set<std::string, std::less<>> seen;
  std::map<std::int32_t, std::string> by_value;
  for (const auto& m : info.members) {
    if (!seen.insert(m.name).second) {
      AddCompileError(kCodeDuplicateEnumMember, kPathEnum,
                      fmt::format("duplicate member {} in enum {}", QuoteName(m.name), info.name));
      // A repeated name gets one report; its value is not compared as well.
      continue;
    }
    // The first member to take a value stays its owner: if A, B and C are all 1, both B and C are
    // reported against A.
    auto [it, fresh] = by_value.try_emplace(m.value, m.name);
    if (!fresh) {
      AddCompileError(kCodeDuplicateEnumMemberValue, kPathEnum,
                      fmt::format("members {} and {} of enum {} share value {}", QuoteName(it->second),
                                  QuoteName(m.name), info.name, m.value));
    }
  }
  // A member counted past the int32 range is reported like one written out
  // of range: silently storing 0 would give it another member's value.
  std::int64_t counter = 0;
  // Has to count exactly as EnumInfoFromStmt does, or the reports would name other values than
  // those stored.
  for (const auto& m : stmt.members) {
    if (m.name.value.empty()) continue;
    if (m.has_value) counter = m.value;
    if (!FitsInt32(counter)) {
      AddCompileError(kCodeEnumValueOutOfRange, kPathEnum,
                      fmt::format("enum {} member {} value {} exceeds int32 range", info.name, m.name.value, counter));
    }
    counter = std::int64_t(std::uint64_t(counter) + 1);
  }
}

void Compiler::CompileTopLevel(const fe::Statement& stmt) {
  if (Cut()) return;
  SetLine(&stmt);
  if (auto* var = stmt.As<fe::VarStmt>()) {
    auto it = module_global_names_.find(var);
    CompileVarDecl(*var, it == module_global_names_.end() ? var->name.value : it->second);
    // Both names then share one slot. This must follow CompileVarDecl: reading a name that
    // globals_ lacks would insert it with slot 0.
    if (it != module_global_names_.end()) {
      // The module's own code keeps reaching the variable by its plain name
      // until the module is done; the plain name is then hidden.
      globals_[var->name.value] = globals_[it->second];
    }
  } else if (auto* fn = stmt.As<fe::FunStmt>()) {
    CompileFunction(*fn, fn->name.value);
  } else if (auto* cls = stmt.As<fe::ClassStmt>()) {
    // Compiled by name from classes_, not from the statement, because only the table's entry also
    // lists the default methods copied from interfaces.
    CompileClass(cls->name.value);
    ValidateClass(cls->name.value);
  } else if (auto* es = stmt.As<fe::ExprStatement>()) {
    CompileExprStatement(es->expr);
  }
}

// Iterators into functions_ are held across the calls, so the callback must not erase or rename
// entries; QualifyModuleFunctions gathers the names first for that reason.
void Compiler::ForEachPlainFunction(const std::function<void(std::string_view)>& fn) const {
  // The two prefixes' ranges, each from its first name to the first name
  // past the prefix (its last character raised by one).
  const auto range = [this](std::string_view prefix) {
    // "lambda$" becomes "lambda%", the smallest string above every name with the prefix, so the
    // two lower_bound calls enclose exactly those names. The prefix must not be empty.
    std::string past(prefix);
    ++past.back();
    return std::pair{functions_.lower_bound(prefix), functions_.lower_bound(past)};
  };
  // "__module_" sorts before "lambda$", so the ranges come in this order.
  static_assert(kModuleCallablePrefix < kLambdaPrefix);
  const std::array skip{range(kModuleCallablePrefix), range(kLambdaPrefix)};
  auto it = functions_.begin();
  for (const auto& [from, to] : skip) {
    for (; it != from; ++it) fn(it->first);
    // Jumps over the whole range. Without names under the prefix both ends are equal and the walk
    // simply goes on.
    it = to;
  }
  for (; it != functions_.end(); ++it) fn(it->first);
}

void Compiler::QualifyModuleFunctions(std::string_view module_path, const std::set<std::string, std::less<>>& before) {
  std::vector<std::string> names;
  ForEachPlainFunction([&](std::string_view name) {
    if (before.contains(name)) return;
    // "Box.open" is a method when Box is a known class; a leading dot does not count as a class
    // name.
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0 && classes_.contains(name.substr(0, dot))) {
      return;  // a method keeps its name
    }
    // Copied into strings, because the view points at a key that is about to be changed.
    names.emplace_back(name);
  });
  for (const auto& name : names) {
    std::string qualified = fmt::format("{}{}__{}", kModuleCallablePrefix, SanitizeModulePath(module_path), name);
    // A map's key is const in place; taking the node out allows the key to change without copying
    // the chunk. The find cannot miss, since the name has just come from this table.
    auto node = functions_.extract(functions_.find(name));
    node.mapped()->source_name = qualified;
    node.key() = qualified;
    functions_.insert(std::move(node));
    if (auto at = function_infos_.find(name); at != function_infos_.end()) {
      auto info = function_infos_.extract(at);
      info.mapped().name = qualified;
      info.key() = qualified;
      function_infos_.insert(std::move(info));
    }
  }
}

// The lookup uses the view as it is, and a key string is built only for a new name. Replacing a
// chunk leaves other holders of the old pointer with the old chunk.
void Compiler::PutFunction(std::string_view name, ChunkPtr chunk) {
  if (auto it = functions_.find(name); it != functions_.end()) {
    it->second = std::move(chunk);
  } else {
    functions_.emplace(name, std::move(chunk));
  }
}

void Compiler::PutFunctionInfo(std::string_view name, FunctionInfo info) {
  if (auto it = function_infos_.find(name); it != function_infos_.end()) {
    it->second = std::move(info);
  } else {
    function_infos_.emplace(name, std::move(info));
  }
}

// ---- Symbol tables ---------------------------------------------------------

int Compiler::AddLocal(std::string name, std::string type_name) {
  locals_.push_back(Local{std::move(name), scope_depth_, std::move(type_name), false});
  // The high-water mark, not the current count: with two locals, a block adding two more raises it
  // to 4, and a later block adding one reuses slot 2 and leaves it at 4.
  max_locals_ = std::max(max_locals_, int(locals_.size()));
  return int(locals_.size()) - 1;
}

int Compiler::ResolveLocal(std::string_view name) const {
  // Searched from the newest back, so an inner variable shadows an outer one of the same name.
  for (int i = int(locals_.size()) - 1; i >= 0; --i) {
    if (locals_[std::size_t(i)].name == name) return i;
  }
  return -1;
}

void Compiler::RemoveLocals(int depth) {
  while (!locals_.empty() && locals_.back().depth > depth) locals_.pop_back();
}

// Declaring a name again gives it a new slot; the old one is not reused.
int Compiler::DeclareGlobal(const std::string& name) {
  int slot = next_global_slot_++;
  globals_[name] = slot;
  // A slot the interpreter's table lacks would be written out of bounds.
  if (slot == kMaxGlobals) {
    // Slots 0 to 255 are valid. Slots grow by one, so the equality holds once, at the 257th
    // variable, and the error is not repeated for those that follow. Compiling goes on, but the
    // error keeps the chunk from being returned.
    AddError(fmt::format("too many global variables: the limit is {} (at {})", kMaxGlobals, name));
  }
  return slot;
}

// Must build the same text as QualifyModuleFunctions, which does the renaming only at the module's
// end; code emitted before then already needs the final name.
std::string Compiler::FinalCallableName(const std::string& name) const {
  if (module_path_.empty()) return name;
  return fmt::format("{}{}__{}", kModuleCallablePrefix, SanitizeModulePath(module_path_), name);
}

std::string Compiler::TypeName(const fe::TypeAnnotation* type) const { return TypeAnnotationName(type); }

std::string Compiler::ResolveType(std::string_view type) const { return ExpandTypeAliases(type, type_aliases_); }

// ---- Emission and errors ----------------------------------------------------

int Compiler::Emit(Opcode op, std::int32_t operand) {
  chunk_->code.push_back(bytecode::Instruction{op, operand});
  chunk_->lines.push_back(line_);
  // The index of the new instruction. A forward jump keeps it and hands it to PatchJump, which
  // sets the operand to the chunk's size at that moment: the place of the next instruction
  // emitted.
  return chunk_->Size() - 1;
}

// Equal constants are not merged; each call adds an entry and returns its index.
int Compiler::AddConstant(bytecode::Constant c) {
  chunk_->constants.push_back(std::move(c));
  return int(chunk_->constants.size()) - 1;
}

void Compiler::SetLine(const fe::Node* node) {
  // A node without a line leaves the previous one in force, so its instructions count to the
  // nearest earlier position.
  if (node != nullptr && node->tok.line > 0) line_ = node->tok.line;
}

void Compiler::AddError(std::string message) {
  errors_.emplace_back(kCodeCompileError, std::move(message), kPathCompiler);
}

void Compiler::AddCompileError(std::string code, std::string path, std::string message) {
  // The diagnostic takes the message before the path, the reverse of this function's parameters.
  // All are strings, so a swap would compile unnoticed.
  errors_.emplace_back(std::move(code), std::move(message), std::move(path));
}

void Compiler::AddCompileErrorWithTypes(std::string code, std::string path, std::string message, std::string expected,
                                        std::string actual) {
  errors_.emplace_back(std::move(code), std::move(message), std::move(path), std::move(expected), std::move(actual));
}

// Most function bodies are a handful of instructions: room for them up front
// saves the first three growths of the code and line vectors.
constexpr std::size_t kFunctionChunkCapacity = 8;

// Only creates the chunk; Emit keeps writing to the old one until chunk_ is set to it.
ChunkPtr Compiler::NewFunctionChunk(std::string name) const {
  ChunkPtr chunk = arena_ ? bytecode::NewChunk(arena_) : std::make_shared<bytecode::Chunk>();
  chunk->source_name = std::move(name);
  chunk->code.reserve(kFunctionChunkCapacity);
  chunk->lines.reserve(kFunctionChunkCapacity);
  return chunk;
}

Compiler::FunctionState Compiler::SaveFunctionState() {
  // Positional: the values must stand in the order in which FunctionState declares its fields.
  FunctionState s{
      chunk_,         std::move(locals_), max_locals_,    scope_depth_,           return_type_hint_, std::move(loops_),
      handler_depth_, defer_depth_,       in_stream_fun_, std::move(cell_names_), current_class_};
  // A moved-from container has no guaranteed content, so each is emptied explicitly. The chunk,
  // scope depth, return type hint and current class are copied and stay in force until the caller
  // sets its own.
  locals_.clear();
  cell_names_.clear();
  loops_.clear();
  max_locals_ = 0;
  handler_depth_ = 0;
  defer_depth_ = 0;
  in_stream_fun_ = false;
  return s;
}

// Nested bodies must restore in the reverse order of saving. Whatever is needed from the inner
// body, such as max_locals_, has to be read before this call overwrites it.
void Compiler::RestoreFunctionState(FunctionState s) {
  chunk_ = std::move(s.chunk);
  locals_ = std::move(s.locals);
  max_locals_ = s.max_locals;
  scope_depth_ = s.scope_depth;
  return_type_hint_ = std::move(s.return_type_hint);
  loops_ = std::move(s.loops);
  handler_depth_ = s.handler_depth;
  defer_depth_ = s.defer_depth;
  in_stream_fun_ = s.in_stream_fun;
  cell_names_ = std::move(s.cell_names);
  current_class_ = std::move(s.current_class);
}

}  // namespace zarvo::internal::script::compiler
