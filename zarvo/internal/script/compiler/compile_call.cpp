// Calls of every kind, member reads, enum members, optional chains, the
// null-coalescing operator and index reads.
#include <fmt/format.h>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/compiler/type_names.h"

namespace zarvo::internal::script::compiler {

using bytecode::Opcode;
namespace fe = frontend;

namespace {

constexpr std::string_view kOptionalCallText =
    "cannot call the result of an optional chain directly; assign it to a variable first";

// Whether the callee ends in a "?." link of its own (not one wrapped in an
// inner optional chain): calling such a result could call null.
bool DirectOptionalLink(const fe::Expression* expr) {
  if (expr == nullptr) return false;
  if (auto* call = expr->As<fe::CallExpr>()) return DirectOptionalLink(call->callee);
  if (auto* index = expr->As<fe::IndexExpr>()) return DirectOptionalLink(index->left);
  if (auto* member = expr->As<fe::MemberExpr>()) return member->optional;
  return false;
}

}  // namespace

void Compiler::EmitPacked(Opcode op, int index, int count) {
  if (index < 0 || index > 0xFFFF || count < 0 || count > 0xFFFF) {
    AddError(fmt::format("operand of {} out of range: index {} and count {} must lie in 0..65535",
                         bytecode::OpcodeName(op), index, count));
    return;
  }
  Emit(op, bytecode::PackLoHi(index, count));
}

std::string Compiler::NativeCallableNameForCall(const fe::CallExpr& expr) const {
  auto* member = expr.callee == nullptr ? nullptr : expr.callee->As<fe::MemberExpr>();
  if (member == nullptr || member->optional) return {};
  auto* ns = member->object == nullptr ? nullptr : member->object->As<fe::IdentExpr>();
  if (ns == nullptr || ResolveLocal(ns->value) >= 0 || GlobalSlot(ns->value) >= 0) return {};
  auto it = native_capabilities_.find(ns->value);
  if (it == native_capabilities_.end() || !it->second.contains(member->member.value)) return {};
  return ns->value + "." + member->member.value;
}

bool Compiler::CompileCall(const fe::CallExpr& expr, bool statement) {
  const auto& args = expr.arguments;
  const int argc = int(args.size());
  auto compile_args = [&] {
    for (const auto* a : args) CompileExpression(a);
    SetLine(&expr);
  };
  // Arguments of a function whose parameter types are known are compiled
  // against those types, as a variable's initial value is.
  auto compile_typed_args = [&](const std::vector<std::string>& param_types) {
    CompileArgumentsAs(args, param_types);
    SetLine(&expr);
  };

  if (std::string native = NativeCallableNameForCall(expr); !native.empty()) {
    compile_args();
    EmitPacked(Opcode::CALL, AddConstant(std::move(native)), argc);
    return true;
  }

  if (auto* id = expr.callee == nullptr ? nullptr : expr.callee->As<fe::IdentExpr>()) {
    const std::string& name = id->value;
    // The built-ins come before locals: a local named len does not hide len().
    if (name == "len") {
      if (argc != 1) {
        AddError("len expects exactly 1 argument");
        return false;
      }
      CompileExpression(args[0]);
      SetLine(&expr);
      // A method's chunk names its class even where the class is not current.
      std::string saved_class = current_class_;
      if (current_class_.empty()) {
        auto dot = chunk_->source_name.find('.');
        if (dot != std::string::npos && dot > 0) current_class_ = chunk_->source_name.substr(0, dot);
      }
      bool is_map = IsMapExpression(args[0]);
      current_class_ = std::move(saved_class);
      // A string's length is its byte count (ITER_LEN measures strings).
      const bool is_string = !is_map && ExpressionTypeName(args[0]) == "string";
      Emit(is_map ? Opcode::MAP_SIZE : is_string ? Opcode::ITER_LEN : Opcode::ARRAY_LEN);
      return true;
    }
    if (name == "push") {
      if (argc != 2) {
        AddError("push expects exactly 2 arguments");
        return false;
      }
      // The fused append pushes nothing, so it serves statements only.
      auto* target = args[0] == nullptr ? nullptr : args[0]->As<fe::IdentExpr>();
      auto* text = args[1] == nullptr ? nullptr : args[1]->As<fe::StringLiteral>();
      int slot = target == nullptr ? -1 : ResolveLocal(target->value);
      if (statement && text != nullptr && slot >= 0 && slot <= 0xFFFF && !locals_[std::size_t(slot)].is_cell) {
        int k = AddConstant(text->value);
        if (k <= 0xFFFF) {
          Emit(Opcode::ARRAY_PUSH_LOCAL_CONST, bytecode::PackLoHi(slot, k));
          return false;
        }
      }
      // The pushed value is stored as the array's element type.
      CompileExpression(args[0]);
      CompileValueAs(args[1], ResolveType(ElementTypeName(ExpressionTypeName(args[0]))));
      SetLine(&expr);
      Emit(Opcode::ARRAY_PUSH);
      return true;
    }
    if (name == "delete") {
      if (argc != 2) {
        AddError("delete expects exactly 2 arguments");
        return false;
      }
      compile_args();
      Emit(Opcode::MAP_DELETE);
      if (statement) return false;
      // Used as a value, a delete yields null.
      Emit(Opcode::PUSH_NULL);
      return true;
    }
    // A callee declared with a function type takes its arguments as the
    // type's parameters.
    // A literal the type's check already refused is compiled as it is.
    auto fun_type_params = [&] {
      FunTypeSig sig = ParseFunTypeSig(ResolveType(LocalOrGlobalTypeName(name)));
      if (!sig.ok) return std::vector<std::string>{};
      for (std::size_t i = 0; i < sig.params.size() && i < args.size(); ++i) {
        std::string_view kind = LiteralKindName(args[i]);
        if (!kind.empty() && !LiteralFitsType(sig.params[i], kind)) sig.params[i].clear();
      }
      return sig.params;
    };
    if (ResolveLocal(name) >= 0) {
      CheckFunTypeCallArgs(name, args);
      compile_typed_args(fun_type_params());
      CompileIdent(*id);
      Emit(Opcode::CALL_VALUE, argc);
      return true;
    }
    const bool imported = imported_callables_.contains(name);
    const bool native_alias = native_aliases_.contains(name);
    if (GlobalSlot(name) < 0 || imported || native_alias || functions_.contains(name)) {
      std::string target = name;
      if (auto it = imported_callables_.find(name); it != imported_callables_.end()) {
        target = it->second;
      } else if (auto nt = native_aliases_.find(name); nt != native_aliases_.end()) {
        target = nt->second;
      }
      auto info = function_infos_.find(target);
      if (info == function_infos_.end() && !imported && !native_alias) info = function_infos_.find(name);
      if (info != function_infos_.end()) {
        compile_typed_args(info->second.param_types);
      } else {
        compile_args();
      }
      if (auto fn = functions_.find(target); fn != functions_.end()) {
        if (auto info = function_infos_.find(target);
            info != function_infos_.end() && !info->second.param_types.empty()) {
          CheckDirectCallFunTypeParams(target, info->second.param_types, args);
        }
        SetLine(&expr);
        EmitPacked(Opcode::CALL_DIRECT, chunk_->AddFunction(target, fn->second), argc);
      } else {
        // A function of this program not compiled yet (declared further
        // down, or the one being compiled) is called by the name it will
        // carry, which in a module is its qualified name.
        if (!imported && !native_alias && program_functions_.contains(name)) target = FinalCallableName(name);
        EmitPacked(Opcode::CALL, AddConstant(std::move(target)), argc);
      }
      return true;
    }
    CheckFunTypeCallArgs(name, args);
    compile_typed_args(fun_type_params());
    CompileIdent(*id);
    Emit(Opcode::CALL_VALUE, argc);
    return true;
  }

  if (auto* member = expr.callee == nullptr ? nullptr : expr.callee->As<fe::MemberExpr>()) {
    const std::string& method = member->member.value;
    auto* ns = member->object == nullptr ? nullptr : member->object->As<fe::IdentExpr>();
    if (ns != nullptr && !member->optional && !native_value_slots_.contains(ns->value) &&
        native_capabilities_.contains(ns->value) && ResolveLocal(ns->value) < 0 && GlobalSlot(ns->value) < 0) {
      // A host namespace as receiver: the host answers the member when the
      // call runs.
      Emit(Opcode::LOAD_CONST_STRING, AddConstant(ns->value));
      compile_args();
      EmitPacked(Opcode::CALL_METHOD, AddConstant(method), argc);
      return true;
    }
    CompileObjectForChain(*member);
    std::string receiver = ResolveType(ExpressionTypeName(member->object));
    compile_typed_args(classes_.contains(receiver) ? MethodParamTypes(receiver, method) : std::vector<std::string>{});
    int k = AddConstant(method);
    CheckMethodAccess(member->object, method);
    EmitPacked(Opcode::CALL_METHOD, k, argc);
    return true;
  }

  if (DirectOptionalLink(expr.callee)) {
    AddError(std::string(kOptionalCallText));
    return false;
  }
  compile_args();
  CompileExpression(expr.callee);
  SetLine(&expr);
  Emit(Opcode::CALL_VALUE, argc);
  return true;
}

bool Compiler::NameShadowsEnum(std::string_view name) const {
  return ResolveLocal(name) >= 0 || GlobalSlot(name) >= 0 || imported_globals_.contains(name) ||
         native_value_slots_.contains(name) || native_aliases_.contains(name);
}

void Compiler::CompileMember(const fe::MemberExpr& expr) {
  if (auto* id = expr.object == nullptr ? nullptr : expr.object->As<fe::IdentExpr>()) {
    std::string enum_name;
    if (enums_.contains(id->value)) {
      enum_name = id->value;
    } else if (auto it = imported_enums_.find(id->value); it != imported_enums_.end()) {
      enum_name = it->second;
    }
    if (!enum_name.empty() && !NameShadowsEnum(id->value)) {
      CompileEnumMember(enum_name, expr.member.value);
      return;
    }
  }
  CompileObjectForChain(expr);
  CheckFieldAccess(expr.object, expr.member.value, "read");
  SetLine(&expr);
  Emit(Opcode::GET_FIELD, AddConstant(expr.member.value));
}

void Compiler::CompileEnumMember(const std::string& enum_name, const std::string& member) {
  auto it = enums_.find(enum_name);
  if (it == enums_.end()) {
    AddCompileErrorWithTypes(kCodeUnknownEnum, kPathEnum, fmt::format("enum {} is not declared", QuoteName(enum_name)),
                             enum_name, "");
    return;
  }
  std::optional<std::int32_t> value = it->second.MemberValue(member);
  if (!value) {
    AddCompileErrorWithTypes(kCodeUnknownEnumMember, kPathEnum,
                             fmt::format("enum {} has no member {}", enum_name, QuoteName(member)),
                             enum_name + "." + member, "");
    return;
  }
  Emit(Opcode::LOAD_ENUM_CONST, AddConstant(bytecode::EnumConst{enum_name, *value}));
}

void Compiler::CompileObjectForChain(const fe::MemberExpr& expr) {
  CompileExpression(expr.object);
  if (expr.optional) {
    SetLine(&expr);
    optional_jumps_.push_back(EmitJump(Opcode::JUMP_IF_NULL));
  }
}

// Every "?." link of the chain jumps to its end with the null it met, so the
// rest of the chain (reads, calls and their arguments) is skipped.
void Compiler::CompileOptionalChain(const fe::OptionalChainExpr& expr) {
  std::vector<int> saved = std::move(optional_jumps_);
  optional_jumps_.clear();
  CompileExpression(expr.expr);
  for (int j : optional_jumps_) PatchJump(j);
  optional_jumps_ = std::move(saved);
}

void Compiler::CompileNullCoalesce(const fe::NullCoalesceExpr& expr) {
  CompileExpression(expr.left);
  SetLine(&expr);
  int keep = EmitJump(Opcode::JUMP_IF_NOT_NULL);
  Emit(Opcode::POP);
  CompileExpression(expr.right);
  PatchJump(keep);
}

void Compiler::CompileIndex(const fe::IndexExpr& expr) {
  std::string receiver = ExpressionTypeName(expr.left);
  if (receiver.starts_with("map<")) {
    if (auto* key = expr.index == nullptr ? nullptr : expr.index->As<fe::StringLiteral>()) {
      CompileExpression(expr.left);
      SetLine(&expr);
      Emit(Opcode::MAP_GET_CONST_KEY, AddConstant(key->value));
      return;
    }
  }
  if (receiver.starts_with("array<")) {
    auto* at = expr.index == nullptr ? nullptr : expr.index->As<fe::IntLiteral>();
    if (at != nullptr && std::uint64_t(at->value) <= 0xFFFF) {
      CompileExpression(expr.left);
      SetLine(&expr);
      Emit(Opcode::ARRAY_GET_CONST, std::int32_t(at->value));
      return;
    }
  }
  CompileExpression(expr.left);
  CompileExpression(expr.index);
  SetLine(&expr);
  // A string read by position gives the one-byte string there.
  Emit(receiver == "string" ? Opcode::ITER_AT : Opcode::INDEX_GET);
}

}  // namespace zarvo::internal::script::compiler
