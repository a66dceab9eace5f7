// Stage rules, result and error descriptions, envelopes and the contract
// error record.
#include "zarvo/invoke/contract.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/diagnostics/code_table.h"

namespace zarvo::invoke {

using base::Quote;

namespace {

struct CodeRow {
  std::string_view code;
  std::string_view description;
  std::string_view hint;
};

constexpr CodeRow kCodes[] = {
    {kCodeInvalidArgumentCount, "Callable received the wrong number of arguments",
     "调整参数数量：期望值见 expected，实际值见 actual"},
    {kCodeNilArgument, "Callable argument cannot be nil", "为该参数提供非 nil 值"},
    {kCodeInvalidArgumentType, "Callable argument type does not match schema", "将参数类型从 actual 调整为 expected"},
    {kCodeInvalidInvocationStage, "Invocation stage is not allowed for this callable", "改用 expected 指定的调用阶段"},
    {kCodeMissingStreamNextSchema, "Streaming callable is missing next schema",
     "为 streaming callable 补充 next schema"},
    {kCodeMissingStreamFinalSchema, "Streaming callable is missing final schema",
     "为 streaming callable 补充 final schema"},
    {kCodeUnsupportedCallableMode, "Callable mode is unsupported", "将 callable mode 改为 unary 或 streaming"},
    {kCodeMediaInlineTooLarge, "Inline media data: URL exceeds the size limit",
     "改用 file: 或 https: 引用，或缩减 data: URL 至 1 MiB 以内"},
};

// Registered before main, so every diagnostic built from a contract error
// finds its hint; this file is linked into every program that checks a call.
const bool kCodesRegistered = [] {
  // kCodes is constexpr, so its rows are ready here regardless of the order in which static
  // objects are initialized.
  RegisterContractCodes();
  return true;
}();

// An empty mode counts as unary. Descriptions take their mode from here, so they carry "unary"
// rather than an empty string.
std::string ModeOf(const schema::CallableDesc& desc) {
  return desc.mode.empty() ? std::string(schema::kModeUnary) : desc.mode;
}

// Builds the refusal for a stage check: the callable's name comes from the descriptor, and the
// finished record travels as the error's detail, so callers can read expected and actual without
// parsing the message.
base::Error StageError(std::string_view code, const schema::CallableDesc& desc, std::string_view stage,
                       std::string_view path, std::string expected, std::string actual, std::string message) {
  ContractError e;
  e.code = code;
  e.callable = desc.name;
  e.stage = stage;
  e.path = path;
  e.message = std::move(message);
  e.expected = std::move(expected);
  e.actual = std::move(actual);
  return e.ToError();
}

// The result type of an accepted stage.
std::optional<schema::TypeDesc> StageValueType(std::string_view stage, const schema::CallableDesc& desc) {
  // Relies on ValidateInvocationStage having accepted the stage: in streaming mode whatever is not
  // "next" is treated as final, so an unchecked stage would get the final type.
  if (ModeOf(desc) == schema::kModeStreaming) {
    if (!desc.streaming) return std::nullopt;
    const auto& box = stage == kStageNext ? desc.streaming->next : desc.streaming->final;
    if (!box) return std::nullopt;
    return schema::CloneTypeDesc(*box);
  }
  // Just the first return type is described: returns of long and string give long, and an empty
  // list means void.
  if (desc.returns.empty()) return std::nullopt;
  return schema::CloneTypeDesc(desc.returns.front());
}

}  // namespace

void RegisterContractCodes() {
  (void)kCodesRegistered;
  for (const CodeRow& row : kCodes) {
    diagnostics::RegisterCode(row.code, kCategoryContract, row.description, row.hint);
  }
}

// Defining the destructors here rather than inline gives each interface's vtable one home, under
// the common C++ ABI's key-function rule.
ExecutableAdapter::~ExecutableAdapter() = default;
CallableSource::~CallableSource() = default;
ExecutorSource::~ExecutorSource() = default;

base::Error ContractError::ToError() const {
  // The detail is a copy, so later changes to this record do not reach the error. The cause, if
  // set, is both wrapped in the error and kept in the copied record.
  auto detail = std::make_shared<ContractError>(*this);
  if (cause) return base::Error::Wrap(message, *cause).WithDetail(std::move(detail));
  return base::Error(message).WithDetail(std::move(detail));
}

diagnostics::Offered<std::vector<diagnostics::Frame>> ContractError::DiagnosticStack() const {
  std::vector<diagnostics::Frame> frames;
  if (!callable.empty()) frames.push_back(diagnostics::Frame{callable, stage, {}});
  return frames;
}

diagnostics::Offered<std::optional<diagnostics::Descriptor>> ContractError::DiagnosticCause() const {
  if (!cause) return std::optional<diagnostics::Descriptor>();
  // Just the cause's text is carried; its own code, detail and deeper causes are not put into this
  // descriptor.
  diagnostics::Descriptor d;
  d.category = kCategoryContract;
  d.message = cause->Text();
  return std::optional<diagnostics::Descriptor>(std::move(d));
}

base::Status ValidateInvocationStage(std::string_view stage, const schema::CallableDesc& desc) {
  // Must come first: the rules below assume a well-formed descriptor, and a malformed one reports
  // its own error rather than a stage error.
  if (auto st = schema::ValidateCallableDesc(desc); !st) return st;
  const std::string mode = ModeOf(desc);
  if (mode == schema::kModeUnary) {
    if (stage == kStageUnary) return {};
    return base::Fail(
        StageError(kCodeInvalidInvocationStage, desc, stage, "binding/invocation/stage", "unary", std::string(stage),
                   fmt::format("unary callable {} does not support {} stage", Quote(desc.name), Quote(stage))));
  }
  if (mode == schema::kModeStreaming) {
    // The streaming block is tested before its members, so a descriptor without one is refused for
    // the missing schema instead of dereferencing an empty value.
    const bool has_next = desc.streaming && desc.streaming->next;
    const bool has_final = desc.streaming && desc.streaming->final;
    if (stage == kStageNext) {
      if (has_next) return {};
      return base::Fail(StageError(kCodeMissingStreamNextSchema, desc, stage, "binding/stream/schema/next",
                                   "next schema", "nil",
                                   fmt::format("streaming callable {} does not define next schema", Quote(desc.name))));
    }
    if (stage == kStageFinal) {
      if (has_final) return {};
      return base::Fail(
          StageError(kCodeMissingStreamFinalSchema, desc, stage, "binding/stream/schema/final", "final schema", "nil",
                     fmt::format("streaming callable {} does not define final schema", Quote(desc.name))));
    }
    // Reached by a stage that is neither next nor final, such as "unary" or an empty one.
    return base::Fail(StageError(
        kCodeInvalidInvocationStage, desc, stage, "binding/invocation/stage", "next|final", std::string(stage),
        fmt::format("streaming callable {} does not support {} stage", Quote(desc.name), Quote(stage))));
  }
  return base::Fail(StageError(kCodeUnsupportedCallableMode, desc, stage, "binding/callable/mode", "unary|streaming",
                               mode, fmt::format("unsupported callable mode {}", Quote(mode))));
}

base::Result<InvocationResultDesc> DescribeInvocationResult(std::string_view stage, const schema::CallableDesc& desc) {
  if (auto st = ValidateInvocationStage(stage, desc); !st) return base::Fail(st.error());
  InvocationResultDesc out;
  out.callable = desc.name;
  out.mode = ModeOf(desc);
  out.stage = stage;
  out.kind = kResultValue;
  out.value = StageValueType(stage, desc);
  return out;
}

base::Result<InvocationResultDesc> NewInvocationErrorDescWithDiagnostic(std::string_view stage,
                                                                        const schema::CallableDesc& desc,
                                                                        const diagnostics::Descriptor& diagnostic) {
  if (auto st = ValidateInvocationStage(stage, desc); !st) return base::Fail(st.error());
  // The caller's diagnostic is const, so a deep copy is made whose parts can then be moved into
  // the result.
  diagnostics::Descriptor d = diagnostics::Clone(diagnostic);
  if (d.category.empty()) d.category = diagnostics::kCategoryRuntime;
  InvocationErrorDesc err;
  // The callable and stage come from the arguments, not from the diagnostic, so they match the
  // checked descriptor even if the diagnostic names another callable.
  err.callable = desc.name;
  err.stage = stage;
  err.message = std::move(d.message);
  err.diagnostic_code = std::move(d.code);
  err.category = std::move(d.category);
  err.span = d.span;
  err.path = std::move(d.path);
  err.identity = std::move(d.identity);
  err.stack = std::move(d.stack);
  // The descriptor holds its cause by pointer and the error description holds it by value, so the
  // pointee is moved out. The cause is taken whole, though expected, actual and hint of the outer
  // diagnostic are dropped.
  if (d.cause) err.cause = std::move(*d.cause);

  InvocationResultDesc out;
  out.callable = desc.name;
  out.mode = ModeOf(desc);
  out.stage = stage;
  out.kind = kResultError;
  out.error = std::move(err);
  return out;
}

diagnostics::Value::Map Envelope(const InvocationResultDesc& result) {
  diagnostics::Value::Map m;
  m.emplace("callable", result.callable);
  m.emplace("mode", result.mode);
  m.emplace("stage", result.stage);
  m.emplace("kind", result.kind);
  // A type is reduced to its name: an array of long appears as "array", without its element type.
  if (result.value) m.emplace("value", result.value->name);
  if (result.error) m.emplace("error", Envelope(*result.error));
  return m;
}

// Rebuilds a diagnostic descriptor so that errors leave in the same layout as other diagnostics;
// its expected, actual and hint stay unset.
diagnostics::Value::Map Envelope(const InvocationErrorDesc& error) {
  diagnostics::Descriptor d;
  d.category = error.category;
  d.code = error.diagnostic_code;
  d.message = error.message;
  d.callable = error.callable;
  d.stage = error.stage;
  d.span = error.span;
  d.path = error.path;
  d.identity = error.identity;
  d.stack = error.stack;
  if (error.cause) d.cause = std::make_unique<diagnostics::Descriptor>(*error.cause);
  return d.Envelope();
}

std::string JSONTagName(const schema::NativeField& field) {
  std::optional<std::string> tag = field.Tag("json");
  if (!tag || tag->empty()) return std::string(field.name);
  if (*tag == "-") return "-";
  // Without a comma find gives npos and substr takes the whole tag. "name,omitempty" gives "name";
  // ",omitempty" gives an empty part and falls back to the field's name.
  std::string name = tag->substr(0, tag->find(','));
  return name.empty() ? std::string(field.name) : name;
}

}  // namespace zarvo::invoke
