// Compile-time checks of values against function types. They only record
// diagnostics: the code emitted is the same with or without them, and
// nothing of this is checked again when the program runs.
#include <fmt/format.h>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/compiler/type_names.h"

namespace zarvo::internal::script::compiler {

namespace fe = frontend;

// At most one diagnostic per lambda: arity first, then the first parameter
// that does not fit, then the return type.
void Compiler::CheckLambdaAgainstSig(const fe::LambdaExpr& lambda, const std::string& sig_name,
                                     const std::string& label) {
  // A name that does not parse leaves sig.ok false, and the check ends with nothing recorded, so a
  // bad type name has to be reported elsewhere.
  FunTypeSig sig = ParseFunTypeSig(sig_name);
  if (!sig.ok) return;
  const std::size_t n = lambda.params.size();
  // The counts must be equal before the loop below, which indexes sig.params by the lambda's own
  // count. Without the return, a lambda of three parameters set against a signature of two would
  // read sig.params[2], past the end.
  if (n != sig.params.size()) {
    AddCompileErrorWithTypes(kCodeFunctionTypeArityMismatch, kPathFunType,
                             fmt::format("cannot assign lambda with {} parameter(s) to {} of type {} (expects {})", n,
                                         QuoteName(label), sig_name, sig.params.size()),
                             sig_name, fmt::format("fun with {} parameter(s)", n));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::string declared = ResolveType(TypeName(lambda.params[i].type));
    // Positions are counted from 1 in the message, so a misfit at i == 0 is reported as parameter
    // 1. The declared type was resolved first, so the message shows the resolved name, which may
    // differ from the one written in the source.
    if (!FunTypeComponentCompat(declared, sig.params[i])) {
      AddCompileErrorWithTypes(kCodeFunctionTypeParamMismatch, kPathFunType,
                               fmt::format("lambda parameter {} of {} expects {} but lambda declares {}", i + 1,
                                           QuoteName(label), QuoteName(sig.params[i]), QuoteName(declared)),
                               sig.params[i], declared);
      return;
    }
  }
  std::string ret = ResolveType(TypeName(lambda.return_type));
  if (!FunTypeComponentCompat(ret, sig.ret)) {
    AddCompileErrorWithTypes(kCodeFunctionTypeReturnMismatch, kPathFunType,
                             fmt::format("lambda assigned to {} must return {} but declares {}", QuoteName(label),
                                         QuoteName(sig.ret), QuoteName(ret)),
                             sig.ret, ret);
  }
}

// Checks a value bound for a slot of function type by the form of the expression: an identifier by
// its static type, a lambda by its declared parameters and return, a literal by its kind. A value
// of another form, for which LiteralKindName gives an empty kind, passes with no diagnostic.
void Compiler::CheckFunTypeValueAssign(const std::string& target_type, const std::string& target,
                                       const fe::Expression* value) {
  if (value == nullptr || !IsFunTypeName(target_type)) return;
  if (auto* id = value->As<fe::IdentExpr>()) {
    std::string type = LocalOrGlobalTypeName(id->value);
    // An identifier is compared only when its own static type is known and is a function type;
    // otherwise the check ends here, with nothing recorded.
    if (type.empty() || !IsFunTypeName(type)) return;
    std::string resolved = ResolveType(target_type);
    // The slot's type goes first and the value's type second. The expected and actual types of the
    // diagnostic keep the same order.
    if (!FunTypeAssignable(resolved, type)) {
      AddCompileErrorWithTypes(kCodeFunctionTypeMismatch, kPathFunType,
                               fmt::format("cannot assign {} of type {} to {} of type {}", QuoteName(id->value), type,
                                           QuoteName(target), resolved),
                               resolved, type);
    }
    return;
  }
  if (auto* lambda = value->As<fe::LambdaExpr>()) {
    CheckLambdaAgainstSig(*lambda, target_type, target);
    return;
  }
  // A function-typed slot takes no literal, null included.
  if (std::string_view kind = LiteralKindName(value); !kind.empty()) {
    std::string resolved = ResolveType(target_type);
    AddCompileErrorWithTypes(kCodeFunctionTypeMismatch, kPathFunType,
                             fmt::format("cannot assign {} value to {} of type {}", kind, QuoteName(target), resolved),
                             resolved, std::string(kind));
  }
}

// Serves calls made through a local or global of function type, taking the signature from the
// callee's static type. A callee whose type is unknown or is no function type is left alone.
// CheckDirectCallFunTypeParams differs in that its caller hands it the parameter types.
void Compiler::CheckFunTypeCallArgs(const std::string& callee, const std::vector<fe::Expression*>& args) {
  std::string type = ResolveType(LocalOrGlobalTypeName(callee));
  if (!IsFunTypeName(type)) return;
  FunTypeSig sig = ParseFunTypeSig(type);
  if (!sig.ok) return;
  // Equal counts also keep sig.params[i] in range below. A call with two arguments to a type
  // taking one is reported as expecting 1 but getting 2, and no argument is then looked at.
  if (args.size() != sig.params.size()) {
    AddCompileErrorWithTypes(kCodeFunctionTypeArityMismatch, kPathFunType,
                             fmt::format("call to {} of type {} expects {} argument(s) but got {}", QuoteName(callee),
                                         type, sig.params.size(), args.size()),
                             fmt::format("{} argument(s)", sig.params.size()),
                             fmt::format("{} argument(s)", args.size()));
    return;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& param = sig.params[i];
    // A null entry counts as no lambda, so As is not called on it.
    if (auto* lambda = args[i] == nullptr ? nullptr : args[i]->As<fe::LambdaExpr>()) {
      // The signature check needs a function type to parse, so it runs only when the parameter is
      // one.
      if (IsFunTypeName(param)) {
        CheckLambdaAgainstSig(*lambda, param, fmt::format("argument {} of {}", i + 1, QuoteName(callee)));
      }
      // A lambda's misfit does not end the loop, while a literal's does. Two unfitting lambdas
      // followed by an unfitting literal therefore give three diagnostics, and the arguments after
      // that literal are not checked.
      continue;
    }
    std::string_view kind = LiteralKindName(args[i]);
    if (!kind.empty() && !LiteralFitsType(param, kind)) {
      AddCompileErrorWithTypes(kCodeFunctionTypeArgMismatch, kPathFunType,
                               fmt::format("argument {} of {} expects {}", i + 1, QuoteName(callee), QuoteName(param)),
                               param, std::string(kind));
      return;
    }
  }
}

// Only lambda arguments are checked here, each against the parameter type at its own position. The
// loop ends with the shorter list, so a call with three arguments and two parameter types has its
// third ignored, and a difference in count is not reported.
void Compiler::CheckDirectCallFunTypeParams(const std::string& fn, const std::vector<std::string>& param_types,
                                            const std::vector<fe::Expression*>& args) {
  for (std::size_t i = 0; i < args.size() && i < param_types.size(); ++i) {
    auto* lambda = args[i] == nullptr ? nullptr : args[i]->As<fe::LambdaExpr>();
    if (lambda == nullptr) continue;
    // The types arrive as the caller has them, so each is resolved before the function type test
    // and the signature parse, both of which work on the name's text.
    std::string param = ResolveType(param_types[i]);
    if (IsFunTypeName(param)) {
      CheckLambdaAgainstSig(*lambda, param, fmt::format("argument {} of {}", i + 1, QuoteName(fn)));
    }
  }
}

}  // namespace zarvo::internal::script::compiler
