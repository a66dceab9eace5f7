// Descriptor derivation and stream typing.
#include "zarvo/internal/script/frontend/describe.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/internal/script/frontend/diagnostics.h"
#include "zarvo/internal/script/frontend/errors.h"

namespace zarvo::internal::script::frontend {
namespace {

using schema::TypeDesc;

// Turns annotations and declarations of a parsed module into schema descriptors and works out
// which type a stream function yields. Annotation is the centre: parameters, results, fields and
// typed locals resolve their names through it and the TypeEnv. ExtractCallableDesc first checks
// that `yield` and `stream` agree, then for a stream function calls ExtractStreamingReturnTypes,
// which has YieldWalk visit the body and Infer type each yielded value. SameTypeDesc decides
// whether two of those types agree. Recursion carries a depth limited by kMaxNesting; past the
// limit a description is left empty, a search or comparison answers false, and inference fails
// with an error.
TypeDesc Desc(std::string_view kind, std::string_view name = {}, std::string_view class_name = {}) {
  TypeDesc t;
  t.kind = kind;
  t.name = name;
  t.class_name = class_name;
  return t;
}

// Looks at the first byte only and accepts A to Z. An empty name, or one starting with a non-ASCII
// letter, counts as not upper case and so is not taken for a class.
bool IsUpperASCII(std::string_view name) { return !name.empty() && name.front() >= 'A' && name.front() <= 'Z'; }

// `void` and `media` are absent because they have kinds of their own and are tested separately in
// Annotation.
bool IsScalarName(std::string_view n) {
  static constexpr std::string_view kScalars[] = {"bool",  "byte",  "short",  "ushort", "int",   "uint", "long",
                                                  "ulong", "float", "double", "string", "bytes", "any"};
  for (std::string_view s : kScalars) {
    if (n == s) return true;
  }
  return false;
}

// A fallback for scalar keywords by token. Annotation asks IsScalarName first, so this matters
// only when the name matched nothing but the token still says scalar.
bool IsScalarTypeKeyword(TokenType t) {
  switch (t) {
    case TokenType::kAny:
    case TokenType::kBool:
    case TokenType::kByte:
    case TokenType::kShort:
    case TokenType::kUshort:
    case TokenType::kUint:
    case TokenType::kLong:
    case TokenType::kUlong:
    case TokenType::kDouble:
    case TokenType::kBytes:
    case TokenType::kKwInt:
    case TokenType::kKwFloat:
    case TokenType::kKwString: return true;
    default: return false;
  }
}

TypeDesc Annotation(const TypeAnnotation* t, const TypeEnv& env, int depth);

TypeDesc ArrayOf(const TypeAnnotation& t, const TypeEnv& env, int depth) {
  TypeDesc d = Desc(schema::kKindArray);
  // Without exactly one type argument the element stays unset, which describes a plain `array` of
  // unknown content.
  if (t.params.size() == 1) d.element = Annotation(t.params[0], env, depth + 1);
  return d;
}

TypeDesc MapOf(const TypeAnnotation& t, const TypeEnv& env, int depth) {
  TypeDesc d = Desc(schema::kKindMap);
  // Key and value are set together or not at all, so a map descriptor made here never has just one
  // of them.
  if (t.params.size() == 2) {
    d.key = Annotation(t.params[0], env, depth + 1);
    d.value = Annotation(t.params[1], env, depth + 1);
  }
  return d;
}

TypeDesc Annotation(const TypeAnnotation* t, const TypeEnv& env, int depth) {
  // Returns an empty descriptor, not an error, for a missing annotation or one nested too deep.
  // With `>=` the deepest described level is kMaxNesting - 1, so the result stays within the range
  // Same can compare.
  if (t == nullptr || depth >= kMaxNesting) return {};
  // Aliases are followed until a name that is no alias, one met before (an
  // alias cycle) or an alias without target.
  NameSet visited;
  // With `type A1 = B1` and `type B1 = A1`, A1 leads to B1 and back to A1; the second insert of A1
  // fails, and the loop ends with the name A1, which the rules below then treat as an ordinary
  // name. A function type ends the loop because it has no name to look up.
  while (!t->is_fun) {
    auto it = env.aliases.find(t->name);
    if (it == env.aliases.end() || it->second == nullptr || !visited.insert(t->name).second) break;
    t = it->second;
  }
  // The signature is dropped: `fun(int): bool` is described as the scalar `any`.
  if (t->is_fun) return Desc(schema::kKindScalar, schema::kScalarAny);
  const std::string& name = t->name;
  // Comes before the builtin and local tables, so an imported type wins over a declaration of the
  // same name. A local alias still wins over the import, because aliases were followed above.
  if (auto it = env.imported_types.find(name); it != env.imported_types.end()) return it->second;

  // A bare `array` or `map` does not match here and moves on to the token checks below, which
  // describe it without its parts.
  if (name == "array" && t->params.size() == 1) return ArrayOf(*t, env, depth);
  if (name == "map" && t->params.size() == 2) return MapOf(*t, env, depth);
  if (name == "void") return Desc(schema::kKindVoid, "void");
  if (IsScalarName(name)) return Desc(schema::kKindScalar, name);
  if (name == "media") return Desc(schema::kKindMedia, "media");

  // The declared names must be tried before the spelling rule: otherwise a capitalised struct or
  // enum would be described as a class. An enum gets no class name.
  if (env.struct_names.contains(name)) return Desc(schema::kKindStruct, name, name);
  if (env.class_names.contains(name)) return Desc(schema::kKindClass, name, name);
  if (env.enum_names.contains(name)) return Desc(schema::kKindEnum, name);

  const TokenType tok = t->tok.type;
  // An identifier known nowhere is not an error. A capital makes it a class, as with `Undeclared`;
  // anything else becomes a scalar under its own name, as with `lower`.
  if (tok == TokenType::kIdent) {
    if (IsUpperASCII(name)) return Desc(schema::kKindClass, name, name);
    return Desc(schema::kKindScalar, name);
  }
  if (tok == TokenType::kClass) return Desc(schema::kKindClass, name, name);
  if (tok == TokenType::kVoid) return Desc(schema::kKindVoid, "void");
  if (IsScalarTypeKeyword(tok)) return Desc(schema::kKindScalar, name);
  if (tok == TokenType::kArray) return ArrayOf(*t, env, depth);
  if (tok == TokenType::kMap) return MapOf(*t, env, depth);
  if (tok == TokenType::kMedia) return Desc(schema::kKindMedia, "media");
  // A token that fits no rule gives the same empty descriptor as a missing annotation.
  return {};
}

std::vector<schema::ParameterDesc> Parameters(const std::vector<Param>& params, const TypeEnv& env) {
  std::vector<schema::ParameterDesc> out;
  out.reserve(params.size());
  for (const Param& p : params) out.push_back({p.name.value, TypeAnnotationToTypeDesc(p.type, env)});
  return out;
}

// Gives at most one result. No annotation gives an empty list, while a written `void` gives one
// entry of kind void, so the two remain distinguishable.
std::vector<TypeDesc> Returns(const TypeAnnotation* t, const TypeEnv& env) {
  if (t == nullptr) return {};
  return {TypeAnnotationToTypeDesc(t, env)};
}

// For errors tied to a function or statement position. The path defaults to the stream checks;
// callers reporting from another stage pass their own.
base::Error StreamError(const char* code, std::string message, SourcePos pos, const char* path = kPathCallableStream) {
  return SchemaError(
      {.code = code, .message = std::move(message), .category = kCategorySchema, .span = SpanAt(pos), .path = path});
}

// For errors tied to an expression. `expected` and `actual` stay empty unless two types were
// compared; then `expected` is the type met first.
base::Error InferenceError(const char* code, std::string message, const Expression* at, std::string expected = {},
                           std::string actual = {}) {
  return SchemaError({.code = code,
                      .message = std::move(message),
                      .category = kCategorySchema,
                      .span = SpanFromExpr(at),
                      .path = kPathTypeInference,
                      .expected = std::move(expected),
                      .actual = std::move(actual)});
}

// The node type name an inference failure reports for an expression.
std::string_view NodeTypeName(const Expression* e) {
  if (e == nullptr) return "<nil>";
  // There is no default case, so a compiler can warn when a new expression kind lacks a name. The
  // names end up in message text, so changing one changes the diagnostics users see.
  switch (e->kind) {
    case ExprKind::kInt: return "*frontend.intLiteral";
    case ExprKind::kFloat: return "*frontend.floatLiteral";
    case ExprKind::kString: return "*frontend.stringLiteral";
    case ExprKind::kBool: return "*frontend.boolLiteral";
    case ExprKind::kNull: return "*frontend.nullLiteral";
    case ExprKind::kIdent: return "*frontend.identExpr";
    case ExprKind::kBinary: return "*frontend.binaryExpr";
    case ExprKind::kUnary: return "*frontend.unaryExpr";
    case ExprKind::kCall: return "*frontend.callExpr";
    case ExprKind::kMember: return "*frontend.memberExpr";
    case ExprKind::kNullCoalesce: return "*frontend.nullCoalesceExpr";
    case ExprKind::kOptionalChain: return "*frontend.optionalChainExpr";
    case ExprKind::kIndex: return "*frontend.indexExpr";
    case ExprKind::kAssign: return "*frontend.assignExpr";
    case ExprKind::kTypeCheck: return "*frontend.typeCheckExpr";
    case ExprKind::kTypeCast: return "*frontend.typeCastExpr";
    case ExprKind::kThis: return "*frontend.thisExpr";
    case ExprKind::kArray: return "*frontend.arrayLiteral";
    case ExprKind::kMap: return "*frontend.mapLiteral";
    case ExprKind::kStruct: return "*frontend.structLiteral";
    case ExprKind::kNew: return "*frontend.newExpr";
    case ExprKind::kSuper: return "*frontend.superExpr";
    case ExprKind::kLambda: return "*frontend.lambdaExpr";
  }
  return "<nil>";
}

base::Error TooDeep(const Expression* at) {
  return InferenceError(kCodeYieldTypeInferenceFailed, fmt::format(fmt::runtime(msg::kNestingTooDeep), kMaxNesting),
                        at);
}

base::Result<TypeDesc> Infer(const Expression* e, const TypeEnv& env, const LocalTypes* locals, int depth) {
  // Checked before the null test and before any descent, so nested array and map literals cannot
  // recurse without bound.
  if (depth > kMaxNesting) return base::Fail(TooDeep(e));
  if (e == nullptr) {
    return base::Fail(InferenceError(kCodeYieldTypeInferenceFailed,
                                     fmt::format("cannot infer yield type from {}", NodeTypeName(e)), e));
  }
  switch (e->kind) {
    case ExprKind::kInt: return Desc(schema::kKindScalar, schema::kScalarInt);
    case ExprKind::kFloat: return Desc(schema::kKindScalar, schema::kScalarFloat);
    case ExprKind::kBool: return Desc(schema::kKindScalar, schema::kScalarBool);
    case ExprKind::kString: return Desc(schema::kKindScalar, schema::kScalarString);
    // `null` has type void, so `yield null` is a valid chunk and matches only other void values.
    case ExprKind::kNull: return Desc(schema::kKindVoid, "void");
    case ExprKind::kIdent: {
      const std::string& name = e->As<IdentExpr>()->value;
      // Only variables recorded by the walk are known. Function parameters are not put in the
      // table, so `yield n` for a parameter `n` fails even when the parameter has a type.
      if (locals != nullptr) {
        if (auto it = locals->find(name); it != locals->end()) return it->second;
      }
      return base::Fail(InferenceError(kCodeYieldTypeInferenceFailed,
                                       fmt::format("cannot infer yield type from identifier {}", base::Quote(name)),
                                       e));
    }
    case ExprKind::kStruct: {
      // Described as if its type name had been written as an annotation.
      TypeAnnotation t;
      // The token matters when the name is in no table: for an undeclared `Point{}` an identifier
      // token leads to the spelling rule, which makes it a class. The literal's fields are not
      // examined.
      t.tok = e->tok;
      t.name = e->As<StructLiteral>()->type_name;
      return TypeAnnotationToTypeDesc(&t, env);
    }
    case ExprKind::kArray: {
      const auto& elements = e->As<ArrayLiteral>()->elements;
      TypeDesc out = Desc(schema::kKindArray);
      // An empty literal has no element type and therefore differs from a filled one: `yield []`
      // followed by `yield [1]` is a mismatch of array and array<int>.
      if (elements.empty()) return out;
      auto first = Infer(elements[0], env, locals, depth + 1);
      if (!first) return first;
      // Each element is compared with the first, without widening: `[1, 2.5]` fails just as `[1,
      // "a"]` does. The error points at the element that differs.
      for (std::size_t i = 1; i < elements.size(); ++i) {
        auto next = Infer(elements[i], env, locals, depth + 1);
        if (!next) return next;
        if (!SameTypeDesc(*first, *next)) {
          return base::Fail(InferenceError(kCodeArrayLiteralTypeMismatch, "array literal elements must share a type",
                                           elements[i], first->String(), next->String()));
        }
      }
      out.element = std::move(*first);
      return out;
    }
    case ExprKind::kMap: {
      const auto& pairs = e->As<MapLiteral>()->pairs;
      TypeDesc out = Desc(schema::kKindMap);
      if (pairs.empty()) return out;
      auto key = Infer(pairs[0].key, env, locals, depth + 1);
      if (!key) return key;
      auto value = Infer(pairs[0].value, env, locals, depth + 1);
      if (!value) return value;
      // Key and value of a pair are both inferred before either is compared, so a value that
      // cannot be inferred is reported ahead of a key mismatch in the same pair. When both
      // mismatch, the key is reported.
      for (std::size_t i = 1; i < pairs.size(); ++i) {
        auto k = Infer(pairs[i].key, env, locals, depth + 1);
        if (!k) return k;
        auto v = Infer(pairs[i].value, env, locals, depth + 1);
        if (!v) return v;
        if (!SameTypeDesc(*key, *k)) {
          return base::Fail(InferenceError(kCodeMapLiteralTypeMismatch, "map literal key types must match",
                                           pairs[i].key, key->String(), k->String()));
        }
        if (!SameTypeDesc(*value, *v)) {
          return base::Fail(InferenceError(kCodeMapLiteralTypeMismatch, "map literal value types must match",
                                           pairs[i].value, value->String(), v->String()));
        }
      }
      // Moved out only after the loop, because each later pair is compared with these two.
      out.key = std::move(*key);
      out.value = std::move(*value);
      return out;
    }
    // Operators, calls, member access and the other kinds are not evaluated for a type: `yield -1`
    // fails although `1` alone would be an int. Assigning the value to a typed variable and
    // yielding that gives the walk a type.
    default:
      return base::Fail(InferenceError(kCodeYieldTypeInferenceFailed,
                                       fmt::format("cannot infer yield type from {}", NodeTypeName(e)), e));
  }
}

bool YieldIn(const Statement* s, int depth);

// Stops at the first statement that contains a yield; a missing block contains none.
bool YieldInBlock(const BlockStmt* b, int depth) {
  if (b == nullptr) return false;
  for (const Statement* s : b->stmts) {
    if (YieldIn(s, depth + 1)) return true;
  }
  return false;
}

bool YieldIn(const Statement* s, int depth) {
  // Beyond the depth limit the answer is simply no. YieldWalk uses the same limit but reports an
  // error there.
  if (s == nullptr || depth > kMaxNesting) return false;
  switch (s->kind) {
    case StmtKind::kYield: return true;
    case StmtKind::kBlock: return YieldInBlock(s->As<BlockStmt>(), depth);
    case StmtKind::kIf: {
      const auto* i = s->As<IfStmt>();
      // The alternative is a statement, not a block, so it goes through YieldIn, which also
      // handles a chained `if`.
      return YieldInBlock(i->consequence, depth) || YieldIn(i->alternative, depth + 1);
    }
    case StmtKind::kWhile: return YieldInBlock(s->As<WhileStmt>()->body, depth);
    case StmtKind::kFor: return YieldInBlock(s->As<ForStmt>()->body, depth);
    case StmtKind::kWhen: {
      const auto* w = s->As<WhenStmt>();
      for (const CaseClause* c : w->cases) {
        if (c != nullptr && YieldInBlock(c->body, depth)) return true;
      }
      // The default branch is stored apart from the cases and needs its own look.
      return YieldInBlock(w->default_case, depth);
    }
    // Other statements, among them `try` and `defer`, are not entered, and expressions are not
    // searched, so a yield in a lambda does not count. The kinds entered here must match
    // YieldWalk::Visit: one added only here would let a function pass the yield check and then
    // fail in InferYieldType for want of a value.
    default: return false;
  }
}

// One stream function's yield walk: the first valued yield fixes the type,
// every later one must match it. Locals form one flat table.
class YieldWalk {
 public:
  // The environment and the locals are held by reference, so both must outlive the walk.
  YieldWalk(const BlockStmt* body, const TypeEnv& env, LocalTypes& locals) : body_(body), env_(env), locals_(locals) {}

  // Ends at the first failure, so one function reports one error. Leaving a block removes nothing
  // from the locals, which is why a variable declared in a loop can be yielded after it.
  base::Status Block(const BlockStmt* b, int depth) {
    if (b == nullptr) return {};
    for (const Statement* s : b->stmts) {
      if (auto st = Visit(s, depth + 1); !st) return st;
    }
    return {};
  }

  bool found() const { return found_; }
  // Meaningful only once found() is true; before that it is an empty descriptor.
  const TypeDesc& type() const { return type_; }

 private:
  base::Status Visit(const Statement* s, int depth) {
    if (s == nullptr) return {};
    // Unlike YieldIn this reports an error: skipping statements here could hide a yield with a
    // different type.
    if (depth > kMaxNesting) {
      return base::Fail(StreamError(kCodeYieldTypeInferenceFailed,
                                    fmt::format(fmt::runtime(msg::kNestingTooDeep), kMaxNesting), s->Pos(),
                                    kPathTypeInference));
    }
    switch (s->kind) {
      case StmtKind::kBlock: return Block(s->As<BlockStmt>(), depth);
      case StmtKind::kIf: {
        const auto* i = s->As<IfStmt>();
        if (auto st = Block(i->consequence, depth); !st) return st;
        return Visit(i->alternative, depth + 1);
      }
      case StmtKind::kWhile: return Block(s->As<WhileStmt>()->body, depth);
      // Only the body is visited; nothing from the loop's header enters the locals.
      case StmtKind::kFor: return Block(s->As<ForStmt>()->body, depth);
      case StmtKind::kWhen: {
        const auto* w = s->As<WhenStmt>();
        for (const CaseClause* c : w->cases) {
          if (c == nullptr) continue;
          if (auto st = Block(c->body, depth); !st) return st;
        }
        return Block(w->default_case, depth);
      }
      // Statements are visited in source order, so a yield sees the declarations before it, and a
      // later one of the same name replaces the earlier entry.
      case StmtKind::kVar: {
        const auto* v = s->As<VarStmt>();
        if (v->type != nullptr) {
          // A written type wins, and the initializer is neither inferred nor compared with it.
          locals_[v->name.value] = TypeAnnotationToTypeDesc(v->type, env_);
        } else if (v->init_expr != nullptr) {
          // Failure to infer an initializer is not an error in itself: the name simply gets no new
          // entry, and only a yield that needs it can fail. `var x = f()` is thus harmless as long
          // as `x` is not yielded.
          if (auto t = Infer(v->init_expr, env_, &locals_, depth + 1)) locals_[v->name.value] = std::move(*t);
        }
        return {};
      }
      case StmtKind::kYield: {
        const Expression* value = s->As<YieldStmt>()->value;
        if (value == nullptr) {
          // The position reported is that of the function body, not of the yield statement.
          return base::Fail(StreamError(kCodeYieldValueRequired, "yield requires a value", BodyPos()));
        }
        auto t = Infer(value, env_, &locals_, depth + 1);
        if (!t) return base::Fail(t.error());
        // The first yield sets the type for the whole function, whichever branch it stands in.
        // After `yield 1`, a `yield 2.5` fails with expected int and actual float, located at the
        // value 2.5.
        if (!found_) {
          found_ = true;
          type_ = std::move(*t);
        } else if (!SameTypeDesc(type_, *t)) {
          return base::Fail(
              InferenceError(kCodeYieldTypeMismatch, "yield types must match", value, type_.String(), t->String()));
        }
        return {};
      }
      default: return {};
    }
  }

  SourcePos BodyPos() const { return body_ == nullptr ? SourcePos{} : body_->Pos(); }

  const BlockStmt* body_;
  const TypeEnv& env_;
  LocalTypes& locals_;
  bool found_ = false;
  TypeDesc type_;
};

bool SameBox(const schema::Box<TypeDesc>& a, const schema::Box<TypeDesc>& b, int depth);

bool Same(const TypeDesc& a, const TypeDesc& b, int depth) {
  // Too deep counts as different. Annotation puts its empty cut-off descriptor at depth
  // kMaxNesting, which this test still lets through, so a cut-off descriptor equals itself.
  if (depth > kMaxNesting) return false;
  return a.kind == b.kind && a.name == b.name && a.class_name == b.class_name && SameBox(a.element, b.element, depth) &&
         SameBox(a.key, b.key, depth) && SameBox(a.value, b.value, depth);
}

bool SameBox(const schema::Box<TypeDesc>& a, const schema::Box<TypeDesc>& b, int depth) {
  // Two absent parts are equal and one absent part is a difference, so `array` and `array<int>` do
  // not match.
  if (!a || !b) return !a && !b;
  return Same(*a, *b, depth + 1);
}

std::vector<schema::FieldDesc> Fields(const std::vector<FieldDecl>& fields, const TypeEnv& env) {
  std::vector<schema::FieldDesc> out;
  out.reserve(fields.size());
  for (const FieldDecl& f : fields) {
    schema::FieldDesc d;
    d.name = f.name.value;
    d.type = TypeAnnotationToTypeDesc(f.type, env);
    // Only an explicit private access counts; other access values leave the field public in the
    // descriptor.
    d.is_private = f.access == Access::kPrivate;
    d.optional = f.optional;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

TypeDesc TypeAnnotationToTypeDesc(const TypeAnnotation* t, const TypeEnv& env) { return Annotation(t, env, 0); }

// Looks at the block body only and accepts a null function, which has no yield.
bool HasYieldStmt(const FunStmt* fn) { return fn != nullptr && YieldInBlock(fn->body, 0); }

bool StatementHasYield(const Statement* s) { return YieldIn(s, 0); }

// Fails on the first broken rule and then returns no partial descriptor. A plain function gets
// mode unary with its declared result; a stream function gets its chunk and final types instead.
base::Result<schema::CallableDesc> ExtractCallableDesc(const FunStmt& fn, const TypeEnv& env) {
  std::vector<schema::ParameterDesc> params = Parameters(fn.params, env);
  const std::string quoted = base::Quote(fn.name.value);
  if (!fn.is_stream) {
    if (HasYieldStmt(&fn)) {
      return base::Fail(StreamError(
          kCodeYieldRequiresStreamFun,
          fmt::format("yield is only allowed inside stream fun, but {} is not declared as stream fun", quoted),
          fn.Pos()));
    }
    schema::CallableDesc c;
    c.name = fn.name.value;
    c.parameters = std::move(params);
    c.returns = Returns(fn.return_type, env);
    c.mode = schema::kModeUnary;
    return c;
  }
  // Comes before the return type check, so a stream function lacking both a yield and a return
  // type is reported for the missing yield.
  if (!HasYieldStmt(&fn)) {
    return base::Fail(StreamError(kCodeStreamFunRequiresYield,
                                  fmt::format("stream fun {} must contain at least one yield statement", quoted),
                                  fn.Pos()));
  }
  auto types = ExtractStreamingReturnTypes(&fn, env);
  if (!types) return base::Fail(types.error());
  auto desc =
      schema::NewStreamingCallableDesc(fn.name.value, params, std::move(types->next), std::move(types->final), false);
  if (!desc) {
    // The schema layer's refusal is wrapped with a code, a position and the lowering path, while
    // the original error stays reachable as the cause.
    return base::Fail(SchemaError({.code = kCodeCallableLoweringFailed,
                                   .message = desc.error().Text(),
                                   .category = kCategorySchema,
                                   .span = SpanAt(fn.Pos()),
                                   .path = kPathSchemaLowering,
                                   .cause = desc.error()}));
  }
  return desc;
}

base::Result<StreamTypes> ExtractStreamingReturnTypes(const FunStmt* fn, const TypeEnv& env) {
  if (fn == nullptr) {
    return base::Fail(
        StreamError(kCodeCallableLoweringFailed, "streaming callable cannot be nil", {}, kPathSchemaLowering));
  }
  const std::string quoted = base::Quote(fn->name.value);
  if (fn->expr_body != nullptr) {
    return base::Fail(StreamError(kCodeStreamExprBodyUnsupported,
                                  fmt::format("streaming callable {} cannot use expression body", quoted), fn->Pos()));
  }
  // The final type is never inferred, so it has to be written; only the chunk type is derived from
  // the body.
  if (fn->return_type == nullptr) {
    return base::Fail(StreamError(kCodeStreamFinalTypeRequired,
                                  fmt::format("streaming callable {} must declare final return type", quoted),
                                  fn->Pos()));
  }
  StreamTypes out;
  out.final = TypeAnnotationToTypeDesc(fn->return_type, env);
  // No locals are passed, so the walk starts with an empty table and the function's parameters are
  // unknown to it.
  auto next = InferYieldType(fn->body, env);
  if (!next) return base::Fail(next.error());
  out.next = std::move(*next);
  return out;
}

// A caller that passes `locals` seeds the walk with known types and finds the variables met on the
// way added to the same table, even if the call fails partway.
base::Result<TypeDesc> InferYieldType(const BlockStmt* body, const TypeEnv& env, LocalTypes* locals) {
  // Declared before the walk, which keeps a reference to it when the caller brought no table.
  LocalTypes own;
  YieldWalk walk(body, env, locals != nullptr ? *locals : own);
  if (auto st = walk.Block(body, 0); !st) return base::Fail(st.error());
  // Reached with nothing found for a null or empty body too, since the walk itself succeeds on
  // those.
  if (!walk.found()) {
    return base::Fail(StreamError(kCodeYieldValueRequired, "streaming callable must yield a value",
                                  body == nullptr ? SourcePos{} : body->Pos()));
  }
  return walk.type();
}

// Reads `locals` without adding to it; a null table makes each identifier fail.
base::Result<TypeDesc> InferExpressionType(const Expression* e, const TypeEnv& env, const LocalTypes* locals) {
  return Infer(e, env, locals, 0);
}

bool SameTypeDesc(const TypeDesc& a, const TypeDesc& b) { return Same(a, b, 0); }

schema::ObjectDesc ClassDescFromStruct(const StructStmt& s, const TypeEnv& env) {
  schema::ObjectDesc o;
  o.kind = schema::kKindStruct;
  o.name = s.name.value;
  o.fields = Fields(s.fields, env);
  o.schema_id = s.schema_id;
  o.is_component = s.is_component;
  return o;
}

schema::ObjectDesc ClassDescFromClass(const ClassStmt& c, const TypeEnv& env) {
  schema::ObjectDesc o;
  o.kind = schema::kKindClass;
  o.name = c.name.value;
  o.fields = Fields(c.fields, env);
  for (const FunStmt* m : c.methods) {
    // Methods go through ExtractMethodDesc, which cannot fail and does not check for yields,
    // unlike ExtractCallableDesc for functions.
    if (m != nullptr) o.methods.push_back(ExtractMethodDesc(*m, env));
  }
  // Without a parent the descriptor's field keeps its default.
  if (c.parent) o.parent = c.parent->value;
  o.is_open = c.is_open;
  for (const Ident& i : c.implements) o.implements.push_back(i.value);
  return o;
}

// A statement that is neither a struct nor a class gives an empty descriptor instead of an error,
// so the caller has to tell the two apart.
schema::ObjectDesc ExtractClassDesc(const Statement& s, const TypeEnv& env) {
  if (const auto* st = s.As<StructStmt>()) return ClassDescFromStruct(*st, env);
  if (const auto* c = s.As<ClassStmt>()) return ClassDescFromClass(*c, env);
  return {};
}

schema::MethodDesc ExtractMethodDesc(const FunStmt& m, const TypeEnv& env) {
  schema::MethodDesc d;
  d.name = m.name.value;
  d.parameters = Parameters(m.params, env);
  d.returns = Returns(m.return_type, env);
  d.is_open = m.is_open;
  d.is_override = m.is_override;
  d.is_private = m.access == Access::kPrivate;
  return d;
}

schema::InterfaceDesc ExtractInterfaceDesc(const InterfaceStmt& i, const TypeEnv& env) {
  schema::InterfaceDesc d;
  d.name = i.name.value;
  for (const MethodSignature& sig : i.methods) {
    // A signature has no modifiers to read, so the open, override and private flags keep their
    // defaults.
    schema::MethodDesc m;
    m.name = sig.name.value;
    m.parameters = Parameters(sig.params, env);
    m.returns = Returns(sig.return_type, env);
    d.methods.push_back(std::move(m));
  }
  return d;
}

}  // namespace zarvo::internal::script::frontend
