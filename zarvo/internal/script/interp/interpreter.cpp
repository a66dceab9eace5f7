// The interpreter's entry points, calls, error handling and run loop. The
// instructions the loop does not run inline are in instructions.cpp.
#include "zarvo/internal/script/interp/interpreter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>

#include "zarvo/base/text.h"
#include "zarvo/internal/script/bytecode/operators.h"
#include "zarvo/internal/script/interp/constant_divisor.h"
#include "zarvo/internal/script/vm/fault.h"

namespace zarvo::internal::script::interp {

namespace bc = bytecode;
using bc::Opcode;
using vm::DecodeInt;
using vm::EncodeBool;
using vm::EncodeInt;

namespace {

// Instructions between two full budget checks.
constexpr std::int64_t kCheckWindow = 1024;

}  // namespace

NativeInvoker::~NativeInvoker() = default;
NativeValueResolver::~NativeValueResolver() = default;

// Budget -----------------------------------------------------------------------

void Interpreter::StartBudget() {
  state_ = {};
  counting_ = true;
  window_ = kCheckWindow - 1;
  if (budget_.max_instructions != 0) {
    window_ = std::min<std::int64_t>(window_, std::int64_t(budget_.max_instructions) - 1);
  }
  countdown_ = window_;
}

// Reached when the countdown runs out: counts the instructions of the
// window (the current one included), runs the full check and opens the next
// window so that it ends exactly at the instruction limit.
bool Interpreter::SlowBudgetCheck() {
  if (!counting_) {
    countdown_ = window_ = std::numeric_limits<std::int64_t>::max() / 2;
    return true;
  }
  state_.instructions += std::uint64_t(window_ + 1);
  if (auto err = CheckExecution(ctx_, budget_, &state_)) {
    countdown_ = window_ = -1;  // every later instruction fails too
    return FailPlain(*err);
  }
  window_ = kCheckWindow - 1;
  if (budget_.max_instructions != 0) {
    window_ = std::min<std::int64_t>(window_, std::int64_t(budget_.max_instructions - state_.instructions) - 1);
  }
  countdown_ = window_;
  return true;
}

void Interpreter::SyncBudget() {
  if (!counting_) return;
  if (countdown_ >= 0) state_.instructions += std::uint64_t(window_ - countdown_);
  window_ = countdown_;
}

// Construction -----------------------------------------------------------------

Interpreter::Interpreter(vm::Vm& machine) : vm_(machine) {
  int n = machine.OperandStackCapacity();
  stack_.assign(std::size_t(n < 1 ? 1024 : n), 0);
  locals_.reserve(256);
  globals_.assign(256, 0);
  frames_.reserve(64);
  root_id_ = vm_.AddRootProvider([this](vm::Marker& m) {
    for (std::size_t i = 0; i < sp_; ++i) m.Mark(stack_[i]);
    for (Value v : locals_) m.Mark(v);
    for (Value v : globals_) m.Mark(v);
    for (Value v : native_values_) m.Mark(v);
    for (Value v : cells_) m.Mark(v);
    for (Value v : error_words_.Words()) m.Mark(v);
  });
}

Interpreter::~Interpreter() { vm_.RemoveRootProvider(root_id_); }

void Interpreter::GrowStack() { stack_.resize(stack_.size() + 256, 0); }

void Interpreter::StackUnderflow() { vm::Panic("stack underflow"); }

const std::string& Interpreter::CurrentFunction() const {
  static const std::string kNone;
  return frames_.empty() ? kNone : frames_.back().chunk->source_name;
}

void Interpreter::Reset() {
  sp_ = 0;
  locals_.clear();
  handlers_.clear();
  defers_.clear();
  frames_.clear();
  pending_.clear();
  caught_from_ = nullptr;
}

namespace {
// Tables kept for chunks no longer seen are dropped past this many.
constexpr std::size_t kMaxStepTables = 4096;
}  // namespace

const Step* Interpreter::StepsFor(const bc::Chunk& chunk) {
  auto it = step_tables_.find(&chunk);
  if (it == step_tables_.end()) {
    it = step_tables_.emplace(&chunk, StepEntry{std::make_unique<StepTable>(chunk), code_epoch_}).first;
    return it->second.table->data();
  }
  StepEntry& e = it->second;
  if (e.epoch != code_epoch_) {
    if (!e.table->Matches(chunk)) {
      // Another chunk at the same address: call targets cached for the old
      // one are wrong too.
      call_cache_.fill(CallCacheEntry{});
      field_cache_.fill(FieldCacheEntry{});
      key_cache_.fill(KeyCacheEntry{});
      const_text_cache_.fill(ConstTextEntry{});
      retired_tables_.push_back(std::move(e.table));
      e.table = std::make_unique<StepTable>(chunk);
    }
    e.epoch = code_epoch_;
  }
  return e.table->data();
}

void Interpreter::NewCodeEpoch() {
  ++code_epoch_;
  if (!retired_tables_.empty()) {
    // The caches are keyed by step addresses, which a later table may reuse.
    call_cache_.fill(CallCacheEntry{});
    field_cache_.fill(FieldCacheEntry{});
    key_cache_.fill(KeyCacheEntry{});
    const_text_cache_.fill(ConstTextEntry{});
    retired_tables_.clear();
  }
  if (step_tables_.size() > kMaxStepTables) {
    step_tables_.clear();
    call_cache_.fill(CallCacheEntry{});
    field_cache_.fill(FieldCacheEntry{});
    key_cache_.fill(KeyCacheEntry{});
    const_text_cache_.fill(ConstTextEntry{});
  }
}

base::Error Interpreter::PanicError(std::string_view path, std::string_view message) {
  Reset();
  auto rec = NewRuntimeError(kCodeInternalPanic, std::string(path), RecoveredPanicMessage(message));
  return rec->ToError();
}

// Errors -----------------------------------------------------------------------

bool Interpreter::Fail(std::string_view code, std::string_view path, std::string message, int line,
                       bool with_callable) {
  std::shared_ptr<RuntimeError> rec;
  if (spare_record_ != nullptr) {
    rec = std::move(spare_record_);
    // Every field as a new record has it: copying a blank one in keeps the
    // texts' room.
    static const RuntimeError kBlank;
    *rec = kBlank;
    rec->code.assign(code);
    rec->path.assign(path);
    rec->message = std::move(message);
  } else {
    rec = NewRuntimeError(std::string(code), std::string(path), std::move(message));
  }
  rec->line = line;
  if (with_callable) rec->callable = CurrentFunction();
  return FailWith(std::move(rec));
}

bool Interpreter::FailWith(std::shared_ptr<RuntimeError> rec) {
  caught_from_ = nullptr;
  error_.reset();
  raised_ = std::move(rec);
  return false;
}

bool Interpreter::FailPlain(base::Error e) {
  caught_from_ = nullptr;
  raised_.reset();
  error_ = std::move(e);
  return false;
}

const RuntimeError* Interpreter::RaisedRecord() const { return raised_ ? raised_.get() : AsRuntimeError(*error_); }

base::Error& Interpreter::RaisedError() {
  if (raised_) {
    std::string text = raised_->Text();
    std::string code = raised_->code;
    error_ = base::Error(std::move(text), std::move(code)).WithDetail(std::move(raised_));
    raised_.reset();
  }
  return *error_;
}

void Interpreter::ClearError() {
  error_.reset();
  if (raised_ != nullptr && raised_.use_count() == 1) {
    spare_record_ = std::move(raised_);
  }
  raised_.reset();
}

void Interpreter::ClearPending(Frame& f) {
  if (!f.has_pending) return;
  pending_.pop_back();
  f.has_pending = false;
}

std::size_t Interpreter::EntryFrames() const {
  return std::size_t(std::count_if(frames_.begin(), frames_.end(), [](const Frame& f) { return f.entry; }));
}

inline void Interpreter::PopFrame() {
  Frame& f = frames_.back();
  if (f.has_pending) pending_.pop_back();
  sp_ = f.stack_base;
  locals_.resize(f.locals_base);
  if (handlers_.size() > f.handler_base) handlers_.resize(f.handler_base);
  if (defers_.size() > f.defer_base) defers_.resize(f.defer_base);
  frames_.pop_back();
}

// Runs the frame's defer blocks, most recent first, from its own view.
void Interpreter::StartDefers(Frame& f) {
  f.running_defers = true;
  if (handlers_.size() > f.handler_base) handlers_.resize(f.handler_base);
  locals_.resize(std::size_t(f.locals_base) + std::size_t(f.chunk->local_count));
  f.ip = defers_.back();
}

// What an error does in frame f: a catch block of f takes it, or f's defer
// blocks start (re-raising it at their end). True when f goes on running.
bool Interpreter::HandleError(Frame& f) {
  const RuntimeError* rec = RaisedRecord();
  if (rec != nullptr && handlers_.size() > f.handler_base) {
    Handler h = handlers_.back();
    handlers_.pop_back();
    locals_.resize(h.locals_len);
    sp_ = h.sp;
    // A catch block that never reads its error gets null: building the
    // record's map is most of what a caught error costs.
    auto table = step_tables_.find(f.chunk);
    const StepTable* steps =
        table != step_tables_.end() && table->second.table->data() == f.steps ? table->second.table.get() : nullptr;
    if (steps != nullptr && steps->DropsValueAt(h.catch_ip)) {
      Push(vm::kNullWord);
    } else {
      Push(ErrorValue(*rec, f, steps != nullptr ? steps->FieldsReadAt(h.catch_ip) : nullptr));
    }
    ClearError();
    caught_from_ = nullptr;
    f.ip = h.catch_ip;
    return true;
  }
  if (f.running_defers) return false;
  sp_ = f.stack_base;
  if (defers_.size() > f.defer_base) {
    ClearPending(f);
    pending_.push_back(PendingError{std::move(RaisedError()), caught_from_});
    f.has_pending = true;
    ClearError();
    f.has_return = false;
    StartDefers(f);
    return true;
  }
  return false;
}

// Gives an error that leaves frame f without a trace one: f with its line,
// then every caller below it, innermost first.
void Interpreter::AttachTrace(const Frame& f) {
  const RuntimeError* rec = RaisedRecord();
  if (rec == nullptr || !rec->stack.empty()) return;
  auto copy = std::make_shared<RuntimeError>(*rec);
  diagnostics::Position at{f.chunk->LineForIP(f.ip), 0};
  copy->stack.push_back({f.chunk->source_name, kStageUnary, {at, at}});
  for (std::size_t i = frames_.size() - 1; i-- > 0;) {
    const std::string& name = frames_[i].chunk->source_name;
    if (!name.empty()) copy->stack.push_back({name, kStageUnary, {}});
  }
  if (raised_) {
    raised_ = std::move(copy);
    return;
  }
  error_ = base::Error(error_->Text(), error_->Code()).WithDetail(std::move(copy));
}

bool Interpreter::CatchesBelow(const Frame& f, std::size_t entry) const {
  if (f.entry || entry >= frames_.size() || RaisedRecord() == nullptr) return false;
  // Each frame's try blocks are the handlers between its base and the next
  // frame's, so the frames from entry up to f hold one when f's base is
  // past the entry frame's.
  return f.handler_base > frames_[entry].handler_base;
}

// The script value a catch block receives: a map of the record's fields.
// When the block reads its error only by field names (`read`, string
// constants of the frame's chunk), the map holds just the fields so named:
// nothing else could tell the two maps apart.
Value Interpreter::ErrorValue(const RuntimeError& e, const Frame& f, const std::vector<std::int32_t>* read) {
  static constexpr std::size_t kFields = 10;
  static constexpr std::array<std::string_view, kFields> kKeys = {
      "code", "category", "message", "callable", "line", "column", "path", "expected", "actual", "target"};
  // Keys take slots 0 to 9, each text value the slot after them given here.
  static constexpr std::array<std::size_t, kFields> kValueSlots = {10, 11, 12, 13, 0, 0, 14, 15, 16, 17};
  std::array<bool, kFields> wanted;
  wanted.fill(read == nullptr);
  if (read != nullptr) {
    for (std::int32_t index : *read) {
      const auto* name = index >= 0 && std::size_t(index) < f.chunk->constants.size()
                             ? std::get_if<std::string>(&f.chunk->constants[std::size_t(index)])
                             : nullptr;
      if (name == nullptr) {
        wanted.fill(true);
        break;
      }
      for (std::size_t i = 0; i < kFields; ++i) wanted[i] = wanted[i] || kKeys[i] == *name;
    }
  }
  std::string_view callable = e.callable;
  if (callable.empty() && !e.stack.empty()) callable = e.stack.front().callable;
  if (callable.empty() && caught_from_ != nullptr) callable = *caught_from_;
  if (callable.empty()) callable = f.chunk->source_name;
  const std::array<std::string_view, kFields> texts = {e.code, e.category, e.message,  callable, {},
                                                       {},     e.path,     e.expected, e.actual, e.target};
  auto encode_key = [this](std::string_view text) { return vm_.EncodeString(text); };
  // A message changes from error to error: values are stored, not interned.
  auto encode_value = [this](std::string_view text) { return vm_.StoreString(text); };
  // The slots keep every word rooted while the map is made.
  std::array<Value, kFields> keys;
  std::array<Value, kFields> values;
  std::size_t n = 0;
  for (std::size_t i = 0; i < kFields; ++i) {
    if (!wanted[i]) continue;
    keys[n] = error_words_.Get(i, kKeys[i], encode_key);
    if (i == 4) {
      values[n] = EncodeInt(e.line);
    } else if (i == 5) {
      values[n] = EncodeInt(e.column);
    } else {
      values[n] = error_words_.Get(kValueSlots[i], texts[i], encode_value);
    }
    ++n;
  }
  return vm::EncodeHandle(vm_.NewMapOf(12, 0, std::span(keys).first(n), std::span(values).first(n)));
}

// Entry points -------------------------------------------------------------------

template <class Fn>
base::Result<Value> Interpreter::Guarded(std::string_view path, Fn&& fn) {
  ClearError();
  Value result = vm::kIntZero;
  bool ok = false;
  try {
    ok = fn(&result);
  } catch (const vm::Fault& f) {
    raised_.reset();
    error_ = PanicError(path, f.Message());
  } catch (const ErrorFault& f) {
    // A registered function body failed outside any CALL that could take
    // its error: it ends the run like a fault, keeping its record.
    Reset();
    raised_.reset();
    error_ = f.error;
    if (const RuntimeError* rec = AsRuntimeError(f.error); rec != nullptr && rec->path.empty()) {
      auto copy = std::make_shared<RuntimeError>(*rec);
      copy->path = std::string(path);
      error_ = copy->ToError();
    }
  } catch (const std::exception& e) {
    raised_.reset();
    error_ = PanicError(path, e.what());
  }
  SyncBudget();
  if (!ok) return std::unexpected(RaisedError());
  return result;
}

base::Result<Value> Interpreter::Execute(const bc::Chunk& chunk, const FunctionTable* functions) {
  return ExecuteWithContext(RunContext{}, ExecutionBudget{}, chunk, functions);
}

base::Result<Value> Interpreter::ExecuteWithContext(const RunContext& ctx, const ExecutionBudget& budget,
                                                    const bc::Chunk& chunk, const FunctionTable* functions) {
  ctx_ = ctx;
  budget_ = budget;
  functions_ = functions;
  // The table's contents may have changed under the same address.
  call_cache_.fill(CallCacheEntry{});
  field_cache_.fill(FieldCacheEntry{});
  key_cache_.fill(KeyCacheEntry{});
  const_text_cache_.fill(ConstTextEntry{});
  StartBudget();
  EntryOptions opt;
  opt.program = true;
  return Guarded(kPathProgram, [&](Value* out) { return Enter(chunk, {}, opt, out); });
}

void Interpreter::BeginRun(const RunContext& ctx, const ExecutionBudget& budget, const FunctionTable* functions) {
  ctx_ = ctx;
  budget_ = budget;
  if (functions_ != functions) {
    functions_ = functions;
    call_cache_.fill(CallCacheEntry{});
    field_cache_.fill(FieldCacheEntry{});
    key_cache_.fill(KeyCacheEntry{});
    const_text_cache_.fill(ConstTextEntry{});
  }
  StartBudget();
}

base::Result<Value> Interpreter::ExecuteFunction(const bc::Chunk& chunk, std::string_view stage,
                                                 std::span<const Value> args) {
  if (!counting_) countdown_ = window_ = std::numeric_limits<std::int64_t>::max() / 2;
  EntryOptions opt;
  opt.stop_at_yield = stage == "next";
  std::string_view path = stage == "next"    ? "vm/stream/next"
                          : stage == "final" ? "vm/stream/final"
                                             : "vm/evaluate/unary";
  return Guarded(path, [&](Value* out) { return Enter(chunk, args, opt, out); });
}

base::Result<Suspension> Interpreter::RunStream(const bc::Chunk& chunk, std::span<const Value> args,
                                                const EntryOptions& opt) {
  if (!counting_) countdown_ = window_ = std::numeric_limits<std::int64_t>::max() / 2;
  Suspension s;
  s.resume_ip = chunk.Size();
  // Enter fills the suspension through the capturing frame's end.
  suspension_ = &s;
  auto r = Guarded(opt.stop_at_yield ? "vm/stream/next" : "vm/stream/final",
                   [&](Value* out) { return Enter(chunk, args, opt, out); });
  suspension_ = nullptr;
  if (!r) return std::unexpected(r.error());
  s.value = *r;
  return s;
}

base::Result<Suspension> Interpreter::ExecuteUntilYield(const bc::Chunk& chunk, std::span<const Value> args) {
  EntryOptions opt;
  opt.stop_at_yield = opt.capture = true;
  return RunStream(chunk, args, opt);
}

base::Result<Suspension> Interpreter::ExecuteUntilYieldContext(const RunContext& ctx, const ExecutionBudget& budget,
                                                               const bc::Chunk& chunk, std::span<const Value> args) {
  ctx_ = ctx;
  budget_ = budget;
  StartBudget();
  return ExecuteUntilYield(chunk, args);
}

base::Result<Suspension> Interpreter::ResumeUntilYield(const bc::Chunk& chunk, const Suspension& from) {
  EntryOptions opt{from.resume_ip, true, true, from.stack, from.locals};
  return RunStream(chunk, {}, opt);
}

base::Result<Value> Interpreter::ResumeFunction(const bc::Chunk& chunk, const Suspension& from) {
  EntryOptions opt{from.resume_ip, true, false, from.stack, from.locals};
  auto r = RunStream(chunk, {}, opt);
  if (!r) return std::unexpected(r.error());
  return r->value;
}

base::Result<Value> Interpreter::ResumeUntilFinal(const bc::Chunk& chunk, const Suspension& from) {
  EntryOptions opt{from.resume_ip, false, false, from.stack, from.locals};
  auto r = RunStream(chunk, {}, opt);
  if (!r) return std::unexpected(r.error());
  return r->value;
}

Value Interpreter::RunChunk(const bc::Chunk& chunk, std::span<const Value> args) {
  Value result = vm::kIntZero;
  if (!counting_ && frames_.empty()) countdown_ = window_ = std::numeric_limits<std::int64_t>::max() / 2;
  if (!Enter(chunk, args, EntryOptions{}, &result)) {
    base::Error e = RaisedError();
    ClearError();
    throw ErrorFault{std::move(e)};
  }
  return result;
}

bool Interpreter::Enter(const bc::Chunk& chunk, std::span<const Value> args, const EntryOptions& opt, Value* result) {
  if (frames_.size() > std::size_t(kMaxCallDepth)) {
    int line = frames_.empty() ? 0 : frames_.back().chunk->LineForIP(frames_.back().ip);
    return Fail(kCodeStackOverflow, "vm/call/stack",
                fmt::format("stack overflow: maximum call depth ({}) exceeded", kMaxCallDepth), line);
  }
  if (frames_.empty()) NewCodeEpoch();
  Frame f;
  f.chunk = &chunk;
  f.steps = StepsFor(chunk);
  f.ip = opt.start_ip;
  f.stack_base = std::uint32_t(sp_);
  f.locals_base = std::uint32_t(locals_.size());
  f.handler_base = std::uint32_t(handlers_.size());
  f.defer_base = std::uint32_t(defers_.size());
  f.entry = true;
  f.stop_at_yield = opt.stop_at_yield;
  f.capture = opt.capture;
  f.program = opt.program;
  for (Value v : opt.stack) Push(v);
  if (!opt.locals.empty()) {
    locals_.append(opt.locals.begin(), opt.locals.end());
  } else {
    locals_.append(args.begin(), args.end());
  }
  // Every frame holds at least the chunk's locals, which the steps rely on.
  if (locals_.size() - f.locals_base < std::size_t(std::max(chunk.local_count, 0))) {
    locals_.resize(std::size_t(f.locals_base) + std::size_t(chunk.local_count), vm::kIntZero);
  }
  frames_.push_back(f);
  std::size_t entry = frames_.size() - 1;
  // A C++ exception (an internal fault) leaving the loop takes the frames of
  // this entry with it; the entry point's guard resets the rest.
  return Loop(entry, result);
}

// Calls ----------------------------------------------------------------------------

// The caller's ip is saved in its frame before any call.
inline bool Interpreter::PushFrame(const bc::Chunk& callee, int nargs) {
  if (sp_ < std::size_t(nargs)) vm::Panic("stack underflow");
  if (frames_.size() > std::size_t(kMaxCallDepth)) {
    const Frame& caller = frames_.back();
    return Fail(kCodeStackOverflow, "vm/call/stack",
                fmt::format("stack overflow: maximum call depth ({}) exceeded", kMaxCallDepth),
                caller.chunk->LineForIP(caller.ip));
  }
  return PushFrame(callee, nargs, StepsFor(callee));
}

bool Interpreter::PushFrame(const bc::Chunk& callee, int nargs, const Step* steps) {
  if (sp_ < std::size_t(nargs)) vm::Panic("stack underflow");
  if (frames_.size() > std::size_t(kMaxCallDepth)) {
    const Frame& caller = frames_.back();
    return Fail(kCodeStackOverflow, "vm/call/stack",
                fmt::format("stack overflow: maximum call depth ({}) exceeded", kMaxCallDepth),
                caller.chunk->LineForIP(caller.ip));
  }
  std::size_t base = locals_.size();
  std::size_t n = std::size_t(std::max(nargs, callee.local_count));
  locals_.resize(base + n, vm::kIntZero);
  sp_ -= std::size_t(nargs);
  std::copy_n(stack_.data() + sp_, nargs, locals_.data() + base);
  Frame& f = frames_.push_back(Frame{});
  f.chunk = &callee;
  f.steps = steps;
  f.stack_base = std::uint32_t(sp_);
  f.locals_base = std::uint32_t(base);
  f.handler_base = std::uint32_t(handlers_.size());
  f.defer_base = std::uint32_t(defers_.size());
  return true;
}

bool Interpreter::CallRegistered(const vm::FunctionDef& fn, int nargs) {
  if (sp_ < std::size_t(nargs)) vm::Panic("stack underflow");
  // The arguments stay on the stack, reachable, while the body runs.
  std::vector<Value> args(stack_.begin() + std::ptrdiff_t(sp_ - std::size_t(nargs)),
                          stack_.begin() + std::ptrdiff_t(sp_));
  Value out = vm::kIntZero;
  try {
    out = fn.ExecuteBody(vm_, args);
  } catch (const ErrorFault& e) {
    // A compiled body run through the registry: its error is the call's.
    sp_ -= std::size_t(nargs);
    return FailPlain(e.error);
  }
  sp_ -= std::size_t(nargs);
  Push(out);
  return true;
}

bool Interpreter::InvokeNative(std::string_view name, std::span<const Value> args, Value* out, bool* found, int line) {
  *found = false;
  *out = vm::kIntZero;
  if (counting_) {
    ++state_.host_calls;
    SyncBudget();
    if (auto err = CheckExecution(ctx_, budget_, &state_)) {
      countdown_ = window_ = -1;  // a budget failure ends the run
      return FailPlain(*err);
    }
  }
  if (name == "strings.join" && args.size() == 2) {
    if (auto joined = vm_.JoinStringArray(args[0], args[1])) {
      *out = *joined;
      *found = true;
      return true;
    }
  }
  if (native_ == nullptr) return true;
  // The callers took the arguments off the stack into storage of their own,
  // which stays put for the call: they are rooted where they are.
  auto root = vm_.AddTemporaryRoot(args);
  NativeInvoker::Result r = native_->InvokeVMNative(ctx_, name, args);
  *found = r.found;
  if (!r.error) {
    *out = r.value;
    return true;
  }
  if (const RuntimeError* rec = AsRuntimeError(*r.error)) {
    auto same = std::make_shared<RuntimeError>(*rec);
    if (same->callable.empty()) same->callable = CurrentFunction();
    if (same->line == 0) same->line = line;
    return FailWith(std::move(same));
  }
  // A host error keeps what its own diagnostic says of itself; the message
  // names the native.
  diagnostics::Descriptor fallback;
  fallback.category = kCategoryHost;
  fallback.code = kCodeNativeCallFailed;
  fallback.path = kPathNative;
  fallback.message = fmt::format("native callable {} failed: {}", name, r.error->Text());
  diagnostics::Descriptor d = diagnostics::FromError(&*r.error, fallback);
  auto rec = NewRuntimeError(d.code, d.path, d.message);
  rec->category = d.category;
  rec->stack = d.stack;
  if (d.cause) rec->cause = *d.cause;
  rec->callable = CurrentFunction();
  rec->line = line;
  return FailWith(std::move(rec));
}

bool Interpreter::CallByName(const Step* site, const std::string& name, int nargs, int line) {
  // A safe point as the general instructions are: natives make strings too.
  ReclaimStringsIfDue();
  if (functions_ != nullptr && site != nullptr) {
    CallCacheEntry& slot = call_cache_[CacheSlot(site)];
    if (slot.site == site) return PushFrame(*slot.callee, nargs);
    if (auto it = functions_->find(name); it != functions_->end()) {
      slot = CallCacheEntry{site, 0, it->second.get(), StepsFor(*it->second)};
      return PushFrame(*it->second, nargs);
    }
  } else if (functions_ != nullptr) {
    if (auto it = functions_->find(name); it != functions_->end()) return PushFrame(*it->second, nargs);
  }
  if (auto fn = vm_.FuncReg().GetFunction(name)) return CallRegistered(*fn, nargs);
  if (sp_ < std::size_t(nargs)) vm::Panic("stack underflow");
  std::vector<Value> args(stack_.begin() + std::ptrdiff_t(sp_ - std::size_t(nargs)),
                          stack_.begin() + std::ptrdiff_t(sp_));
  sp_ -= std::size_t(nargs);
  Value out;
  bool found = false;
  if (!InvokeNative(name, args, &out, &found, line)) return false;
  if (!found)
    return Fail(kCodeUndefinedFunction, "vm/call/function", fmt::format("undefined function: {}", name), line);
  Push(out);
  return true;
}

bool Interpreter::CallValue(Value callee, int nargs, int line) {
  if (vm::IsClosure(callee)) {
    std::uint32_t index = std::uint32_t(callee);
    if (index >= closures_.size()) {
      if (sp_ < std::size_t(nargs)) vm::Panic("stack underflow");
      sp_ -= std::size_t(nargs);
      return Fail(kCodeUndefinedClosure, "vm/call/closure", fmt::format("invalid closure reference: {}", index), line);
    }
    Closure& c = closures_[index];
    for (Value cell : c.captures) Push(cell);
    if (c.epoch != code_epoch_) {
      c.steps = StepsFor(*c.chunk);
      c.epoch = code_epoch_;
    }
    return PushFrame(*c.chunk, nargs + int(c.captures.size()), c.steps);
  }
  return CallByName(nullptr, vm_.DecodeString(callee), nargs, line);
}

bool Interpreter::CallMethod(const Step* site, const std::string& method, int nargs, int line, bool super_call,
                             const std::string& owner) {
  if (sp_ < std::size_t(nargs) + 1) vm::Panic("stack underflow");
  Value receiver = stack_[sp_ - std::size_t(nargs) - 1];
  // Class instances first: the hot case, served from the call cache.
  std::shared_ptr<vm::ClassDef> cls;
  Value header = 0;
  CallCacheEntry* slot = nullptr;
  if (!super_call && vm::IsHandle(receiver)) {
    vm::Handle h = vm::DecodeHandle(receiver);
    if (h > 0 && h < vm_.MemTop() && vm::KindOfHeader(vm_.MemoryAt(h)) == vm::HeapKind::kClassInstance) {
      header = vm_.MemoryAt(h);
      slot = &call_cache_[CacheSlot(site)];
      if (slot->site == site && slot->header == header) return PushFrame(*slot->callee, nargs + 1);
      cls = vm_.ClassReg().GetClassByID(vm::ClassID((header >> 32) & 0x7FFFFFFF));
    }
  }
  if (cls == nullptr && vm_.IsStringValue(receiver)) {
    std::string text = vm_.DecodeString(receiver);
    std::vector<Value> args(stack_.begin() + std::ptrdiff_t(sp_ - std::size_t(nargs)),
                            stack_.begin() + std::ptrdiff_t(sp_));
    sp_ -= std::size_t(nargs) + 1;
    Value out;
    bool found = false;
    if (!text.empty() && !InvokeNative(text + "." + method, args, &out, &found, line)) return false;
    if (!found) {
      return Fail(kCodeUndefinedNativeCallable, kPathNative,
                  fmt::format("undefined native callable: {}.{}", text, method), line);
    }
    Push(out);
    return true;
  }
  // A method body runs as an ordinary nested call with the receiver in
  // slot 0, so its errors reach the caller's try blocks and defers.
  if (super_call) cls = vm_.ClassReg().GetClassByName(owner);
  const std::shared_ptr<vm::ClassDef> receiver_class = super_call ? nullptr : cls;
  for (; cls != nullptr && functions_ != nullptr; cls = cls->Parent()) {
    auto it = functions_->find(cls->Name() + "." + method);
    if (it != functions_->end()) {
      if (slot != nullptr) *slot = CallCacheEntry{site, header, it->second.get(), StepsFor(*it->second)};
      return PushFrame(*it->second, nargs + 1);
    }
  }
  // A method the VM holds without compiled code (the proxy of a host
  // object): its body runs with the receiver, and its failure is the call's.
  if (receiver_class != nullptr) {
    if (std::optional<vm::MethodDef> m = receiver_class->GetMethod(method); m && m->impl) {
      std::vector<Value> args(stack_.begin() + std::ptrdiff_t(sp_ - std::size_t(nargs)),
                              stack_.begin() + std::ptrdiff_t(sp_));
      Value out = vm::kIntZero;
      try {
        out = m->Call(vm_, vm::DecodeHandle(receiver), args);
      } catch (const ErrorFault& e) {
        sp_ -= std::size_t(nargs) + 1;
        return FailPlain(e.error);
      }
      sp_ -= std::size_t(nargs) + 1;
      Push(out);
      return true;
    }
  }
  return Fail(kCodeUndefinedFunction, "vm/call/function", fmt::format("undefined function: {}", method), line);
}

// The word of field `name` of the class instance obj, through the field cache
// of the instruction at site; -1 when obj is no class instance or has no
// such field (the general switch then reports it).
std::int64_t Interpreter::FieldWord(const Step* site, Value obj, const bc::Chunk& chunk) {
  if (!vm::IsHandle(obj)) return -1;
  vm::Handle h = vm::DecodeHandle(obj);
  if (h < 1 || h >= vm_.MemTop()) return -1;
  Value header = vm_.MemoryAt(h);
  FieldCacheEntry& e = field_cache_[CacheSlot(site)];
  if (e.site != site || e.header != header) {
    if (vm::IsStructHeader(header)) {
      // A struct's header names its struct (id and field count), so it
      // keys the cache as a class instance's does; fields follow it.
      auto def = vm_.StructReg().GetStructByID(vm::StructID(std::uint32_t(header >> 32) & 0x3FFFFFFF));
      if (def == nullptr) return -1;
      const int pos = def->FieldIndex(chunk.StringConstantAt(site->slot));
      if (pos < 0 || pos >= std::int64_t(std::uint32_t(header))) return -1;
      e = FieldCacheEntry{site, header, 1 + pos};
      const std::int64_t word = std::int64_t(h) + e.offset;
      if (word >= vm_.MemTop()) return -1;
      SetFieldCache(const_cast<Step&>(*site), header, e.offset);
      return word;
    }
    if (vm::KindOfHeader(header) != vm::HeapKind::kClassInstance) return -1;
    auto def = vm_.ClassReg().GetClassByID(vm::ClassID((header >> 32) & 0x7FFFFFFF));
    if (def == nullptr) return -1;
    const std::string& name = chunk.StringConstantAt(site->slot);
    const vm::FieldDef* found = nullptr;
    for (const vm::FieldDef& fd : def->AllFields()) {
      if (fd.name == name) {
        found = &fd;
        break;
      }
    }
    if (found == nullptr) return -1;
    e = FieldCacheEntry{site, header, found->offset};
  }
  std::int64_t word = std::int64_t(h) + e.offset;
  if (word >= vm_.MemTop()) return -1;
  // The steps are this interpreter's own (StepsFor), so it may fill their
  // caches; the run loop reads them first.
  SetFieldCache(const_cast<Step&>(*site), header, e.offset);
  return word;
}

// The key word that the MAP_GET_CONST_KEY or MAP_SET_CONST_KEY at site
// names, as maps store it, through the key cache. An entry holds until the
// VM's next collection, which may free an interned text and give its place
// to another. 0 (no string word) for a key too long to be interned, which
// is looked up by its text.
Value Interpreter::ConstKeyWord(const Step* site, const bc::Chunk& chunk) {
  KeyCacheEntry& e = key_cache_[CacheSlot(site)];
  if (e.site == site && e.collections == vm_.Collections()) return e.key;
  const std::string& text = chunk.StringConstantAt(site->slot);
  if (text.size() > std::size_t(vm::kMediumMax)) return 0;
  // Interning a text this short adds to the pool and allocates no heap
  // object, so nothing collects here.
  const Value key = vm_.EncodeString(text);
  e = KeyCacheEntry{site, vm_.Collections(), key};
  return key;
}

// A medium constant's interned word stays valid until the next collection,
// which may release a text no value holds (interning never collects). A
// constant lives as long as its chunk, and a chunk replaced at the same
// address clears this cache with the step-keyed ones. Short texts are
// encoded inline and long ones get objects of their own, as before.
Value Interpreter::ConstStringWord(const std::string& text) {
  if (text.size() <= std::size_t(vm::kShortMax) || text.size() > std::size_t(vm::kMediumMax)) {
    return vm_.EncodeString(text);
  }
  ConstTextEntry& e =
      const_text_cache_[(reinterpret_cast<std::uintptr_t>(&text) / sizeof(std::string)) % kCallCacheSize];
  if (e.text == &text && e.collections == vm_.Collections()) return e.word;
  const Value word = vm_.EncodeString(text);
  e = ConstTextEntry{&text, vm_.Collections(), word};
  return word;
}

// The word holding the value of map m under the constant key of the
// MAP_GET_CONST_KEY at site, or null (no map, no such key, a long key).
const Value* Interpreter::ConstKeySlot(const Step* site, Value m, const bc::Chunk& chunk) {
  const Value key = ConstKeyWord(site, chunk);
  return key == 0 ? nullptr : vm_.MapValueSlot(m, key);
}

bool Interpreter::ConstKeyStore(const Step* site, Value m, Value v, const bc::Chunk& chunk) {
  const Value key = ConstKeyWord(site, chunk);
  return key != 0 && vm_.MapStoreInPlace(m, key, v);
}

// The run loop -------------------------------------------------------------------

namespace {

// Comparison `which` of a family (0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >=).
[[gnu::always_inline]] inline bool CompareInts(int which, std::int32_t a, std::int32_t b) {
  switch (which) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a <= b;
    case 4: return a > b;
    default: return a >= b;
  }
}

// A double operation of the LocalLocalOp family.
[[gnu::always_inline]] inline double DoubleOp(LocalLocalOp which, double a, double b) {
  return which == LocalLocalOp::kAddDouble   ? a + b
         : which == LocalLocalOp::kSubDouble ? a - b
         : which == LocalLocalOp::kMulDouble ? a * b
                                             : a / b;
}

// Whether an arithmetic opcode is one of the generic instructions, which
// also compute on two int32s.
[[gnu::always_inline]] inline bool GenericArith(std::uint8_t op) {
  return op >= std::uint8_t(bc::Opcode::ADD) && op <= std::uint8_t(bc::Opcode::DIV);
}

// The word of a fused step's operation `which` (of the double family) on
// two words: two plain doubles with no zero divisor and a result that needs
// no box, or for the generic +, - and * two int32s, wrapping as the generic
// instructions do. False for anything else, which the instructions then
// run as written.
[[gnu::always_inline]] inline bool WordArith(LocalLocalOp which, bool generic, Value wa, Value wb, Value& out) {
  if (std::max(wa, wb) < vm::kTopByteMask) {
    const double a = std::bit_cast<double>(wa), b = std::bit_cast<double>(wb);
    if (which == LocalLocalOp::kDivDouble && b == 0) return false;
    out = vm::DoubleBits(DoubleOp(which, a, b));
    return !vm::IsTagged(out);
  }
  if (!generic || which == LocalLocalOp::kDivDouble || !vm::IsInt(wa) || !vm::IsInt(wb)) return false;
  const std::uint32_t a = std::uint32_t(wa), b = std::uint32_t(wb);
  out = vm::EncodeInt(std::int32_t(which == LocalLocalOp::kAddDouble   ? a + b
                                   : which == LocalLocalOp::kSubDouble ? a - b
                                                                       : a * b));
  return true;
}
}  // namespace

bool Interpreter::Loop(std::size_t entry, Value* result) {
  // The current frame's state and the operand-stack top live in locals for
  // speed. SAVE writes the stack top and the budget countdown back to the
  // members before anything that reads them (calls, the general switch,
  // allocation, error handling); LOAD refreshes every local from the
  // members and the innermost frame afterwards, since frames, locals and
  // the stack itself may have moved.
  //
  // The loop reads only the steps (StepTable): `pc` is the step being run,
  // or at the loop's top the next one to run; the instruction index after
  // the running step (the frame's `ip` while it runs) is QN_IP().
  Frame* f = nullptr;
  const bc::Chunk* chunk = nullptr;
  const Step* steps = nullptr;
  const Step* pc = nullptr;
  Value* L = nullptr;
  Value* base = nullptr;  // stack_[0]
  Value* sp = nullptr;    // the next free slot
  std::int64_t countdown = 0;
#define QN_SAVE()                 \
  do {                            \
    sp_ = std::size_t(sp - base); \
    countdown_ = countdown;       \
  } while (false)
// Refreshes the frame registers only, after a frame was pushed or popped
// without touching the operand stack's storage.
#define QN_IP() int(pc - steps + 1)
// One past the operand stack's last slot, read where a push needs it: a
// register of its own would cost more than the load.
#define QN_LIMIT (stack_.data() + stack_.size())
// Runs a call that leaves the loop's state as it is, with pc kept in a
// member meanwhile: pc then lives in no register across any call, and the
// register allocator keeps it in one everywhere else.
#define QN_KEEP_PC(...) \
  do {                  \
    kept_pc_ = pc;      \
    __VA_ARGS__;        \
    pc = kept_pc_;      \
  } while (false)
// The frame's ip as a step: past the end is the end step, below 0 the
// bad-jump step, which the loop's top reports.
#define QN_FRAME()                                                 \
  do {                                                             \
    f = &frames_.back();                                           \
    chunk = f->chunk;                                              \
    steps = f->steps;                                              \
    const int size_ = chunk->Size();                               \
    pc = steps + (f->ip < 0 ? size_ + 1 : std::min(f->ip, size_)); \
    L = locals_.data() + f->locals_base;                           \
  } while (false)
// Refreshes the operand-stack registers only, after the stack grew.
#define QN_STACK()        \
  do {                    \
    base = stack_.data(); \
    sp = base + sp_;      \
  } while (false)
#define QN_LOAD()           \
  do {                      \
    QN_FRAME();             \
    QN_STACK();             \
    countdown = countdown_; \
  } while (false)
// The arguments of a call into the callee's locals, then zeros up to n.
// Calls take a few arguments: those counts are written out, so that the
// common call runs no loop (a loop here is compiled with checks for
// overlap and vector copies, which cost more than the moves themselves).
#define QN_MOVE_ARGS(dst, src, nargs_expr, n_expr)                               \
  do {                                                                           \
    Value* const d_ = (dst);                                                     \
    const Value* const s_ = (src);                                               \
    const std::int64_t k_ = (nargs_expr);                                        \
    const std::size_t m_ = (n_expr);                                             \
    switch (k_) {                                                                \
      case 3: d_[2] = s_[2]; [[fallthrough]];                                    \
      case 2: d_[1] = s_[1]; [[fallthrough]];                                    \
      case 1: d_[0] = s_[0]; [[fallthrough]];                                    \
      case 0: break;                                                             \
      default:                                                                   \
        for (std::int64_t i_ = 0; i_ < k_; ++i_) d_[i_] = s_[i_];                \
    }                                                                            \
    for (std::size_t i_ = std::size_t(k_); i_ < m_; ++i_) d_[i_] = vm::kIntZero; \
  } while (false)
// Enters a compiled callee: its arguments move from the stack into its
// locals and its frame becomes the current one, `pc` at its first step
// (so QN_DISPATCH follows). The rare cases (the depth
// limit, a short stack) go through PushFrame, which reports them; a
// failure sets `end`.
#define QN_CALL(callee_expr, steps_expr, nargs_expr)                                                 \
  do {                                                                                               \
    const bc::Chunk& callee_ = (callee_expr);                                                        \
    const Step* steps_ = (steps_expr);                                                               \
    const std::int64_t nargs_ = (nargs_expr);                                                        \
    f->ip = QN_IP();                                                                                 \
    if (frames_.size() > std::size_t(kMaxCallDepth) || nargs_ < 0 || sp - base < nargs_) {           \
      QN_SAVE();                                                                                     \
      if (!PushFrame(callee_, int(nargs_))) {                                                        \
        end = End::kError;                                                                           \
        break;                                                                                       \
      }                                                                                              \
      QN_LOAD();                                                                                     \
    } else {                                                                                         \
      /* The callee's registers are known here; nothing is read back. */                             \
      const std::size_t lb_ = locals_.size();                                                        \
      const std::size_t n_ = std::size_t(std::max<std::int64_t>(nargs_, callee_.local_count));       \
      L = locals_.extend(n_);                                                                        \
      sp -= nargs_;                                                                                  \
      QN_MOVE_ARGS(L, sp, nargs_, n_);                                                               \
      f = &frames_.push_back(Frame{&callee_, 0, std::uint32_t(sp - base), std::uint32_t(lb_),        \
                                   std::uint32_t(handlers_.size()), std::uint32_t(defers_.size())}); \
      f->steps = steps_;                                                                             \
      chunk = &callee_;                                                                              \
      steps = steps_;                                                                                \
      pc = steps_;                                                                                   \
    }                                                                                                \
  } while (false)
// The word of the field that the GET_FIELD or SET_FIELD at site names in
// the class instance obj, or -1 (no instance, no such field). The step's
// own cache is read here; FieldWord fills it (and the shared one behind
// it). A handle word is its tag's base plus the handle, so one subtraction
// and one unsigned compare find a handle in [1, MemTop()); every other
// word (another kind, a handle word with other payload bits) takes
// FieldWord, which decodes it in full.
#define QN_FIELD_WORD(site_expr, obj_expr, word_var)                           \
  do {                                                                         \
    const Step* fsite_ = (site_expr);                                          \
    const Value fobj_ = (obj_expr);                                            \
    const std::uint64_t top_ = std::uint64_t(vm_.MemTop());                    \
    const std::uint64_t h_ = fobj_ - vm::TagBase(vm::Tag::kHandle);            \
    word_var = -1;                                                             \
    if (fsite_->field_offset != 0 && h_ - 1 < top_ - 1 &&                      \
        vm_.WordBelowTop(std::int64_t(h_)) == FieldHeader(*fsite_)) {          \
      word_var = std::int64_t(h_) + fsite_->field_offset;                      \
      if (std::uint64_t(word_var) >= top_) word_var = -1;                      \
    }                                                                          \
    if (word_var < 0) QN_KEEP_PC(word_var = FieldWord(fsite_, fobj_, *chunk)); \
  } while (false)
#define QN_PUSH(value)                  \
  do {                                  \
    Value pushed_ = (value);            \
    if (sp == QN_LIMIT) {               \
      QN_SAVE();                        \
      QN_KEEP_PC(PushGrowing(pushed_)); \
      QN_STACK();                       \
    } else {                            \
      *sp++ = pushed_;                  \
    }                                   \
  } while (false)

  QN_LOAD();

  // How an invocation ends: with a value (and what a capturing frame
  // reports), or with error_.
  enum class End { kNone, kValue, kError, kErrorNoHandler };
  enum class Capture { kNone, kBoundary, kLocalsOnly };

  // The hot instructions end by dispatching the next step themselves
  // (QN_NEXT), which spreads the dispatch over many branch sites the
  // processor predicts apart; everything else goes through the loop's top.
  // The executing instruction's operand, read from its step where it is
  // used rather than kept in a variable of its own: the loop has more state
  // than registers, and a copy would be stored and reloaded around every
  // dispatch.
#define QN_OPERAND (pc->slot)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
  void* targets[256];
  for (void*& t : targets) t = &&dispatch_switch;
#define QN_TARGET(name) targets[int(Opcode::name)] = &&op_##name
  QN_TARGET(LOAD_CONST_INT);
  QN_TARGET(POP);
  QN_TARGET(LOAD_LOCAL);
  QN_TARGET(STORE_LOCAL);
  QN_TARGET(STORE_LOCAL_POP);
  QN_TARGET(STORE_GLOBAL_POP);
  QN_TARGET(ADD_INT);
  QN_TARGET(SUB_INT);
  QN_TARGET(LOAD_CONST_DOUBLE);
  QN_TARGET(INDEX_GET);
  QN_TARGET(INDEX_SET);
  QN_TARGET(ARRAY_PUSH);
  QN_TARGET(LOAD_CELL_LOCAL);
  QN_TARGET(CALL_VALUE);
  QN_TARGET(EQ_INT);
  QN_TARGET(LT_INT);
  QN_TARGET(LE_INT);
  QN_TARGET(EQ);
  QN_TARGET(LT);
  QN_TARGET(LE);
  QN_TARGET(JUMP);
  QN_TARGET(JUMP_IF_FALSE);
  QN_TARGET(JUMP_IF_TRUE);
  QN_TARGET(INC_LOCAL_INT);
  QN_TARGET(DEC_LOCAL_INT);
  QN_TARGET(ADD_LOCAL_LOCAL_INT);
  QN_TARGET(JUMP_IF_LOCAL_LT_LOCAL_INT);
  QN_TARGET(GET_FIELD);
  QN_TARGET(SET_FIELD);
  QN_TARGET(CALL_DIRECT);
  QN_TARGET(CALL);
  QN_TARGET(CALL_METHOD);
  QN_TARGET(RETURN);
  QN_TARGET(RETURN_VOID);
  QN_TARGET(ITER_AT);
  QN_TARGET(MAP_GET_CONST_KEY);
  QN_TARGET(MAP_SET_CONST_KEY);
  QN_TARGET(ARRAY_LEN);
#undef QN_TARGET
  // Instructions that share the code of another: the int32 arithmetic, the
  // six comparisons of each family, and the generic remainder.
  for (Opcode o : {Opcode::MUL_INT, Opcode::DIV_INT, Opcode::MOD_INT}) targets[int(o)] = &&op_ADD_INT;
  for (Opcode o : {Opcode::NE_INT, Opcode::GT_INT, Opcode::GE_INT}) targets[int(o)] = &&op_EQ_INT;
  for (Opcode o : {Opcode::NE, Opcode::GT, Opcode::GE}) targets[int(o)] = &&op_EQ;
  targets[int(Opcode::MOD)] = &&double_arith;
  // Arithmetic of two plain doubles, typed or generic: one handler per
  // operation (QN_ARITH).
  targets[int(Opcode::ADD)] = &&arith_ADD;
  targets[int(Opcode::SUB)] = &&arith_SUB;
  targets[int(Opcode::MUL)] = &&arith_MUL;
  targets[int(Opcode::DIV)] = &&arith_DIV;
  targets[int(Opcode::ADD_DOUBLE)] = &&arith_ADD_DOUBLE;
  targets[int(Opcode::SUB_DOUBLE)] = &&arith_SUB_DOUBLE;
  targets[int(Opcode::MUL_DOUBLE)] = &&arith_MUL_DOUBLE;
  targets[int(Opcode::DIV_DOUBLE)] = &&arith_DIV_DOUBLE;
#define QN_STEP(name) targets[int(StepKind::name)] = &&step_##name
  QN_STEP(kConstInt);
  QN_STEP(kLocalAddConst);
  QN_STEP(kLocalSubConst);
  QN_STEP(kLocalLtConst);
  QN_STEP(kLocalLeConst);
  QN_STEP(kLocalEqConst);
  QN_STEP(kJumpIfLocalLtConst);
  QN_STEP(kJumpIfLocalLeConst);
  QN_STEP(kJumpIfLocalEqConst);
  QN_STEP(kJumpUnlessLocalLtConst);
  QN_STEP(kJumpUnlessLocalLeConst);
  QN_STEP(kJumpUnlessLocalEqConst);
  QN_STEP(kLocalGetField);
  QN_STEP(kLocalLocalOp);
  QN_STEP(kCompareJump);
  QN_STEP(kLocalCompareJump);
  QN_STEP(kConstWord);
  QN_STEP(kArithStoreLocal);
  QN_STEP(kSetFieldPop);
  QN_STEP(kTopLocalFieldArith);
  QN_STEP(kTopAddIntConst);
  QN_STEP(kTopSubIntConst);
  QN_STEP(kTopMulIntConst);
  QN_STEP(kTopDivIntConst);
  QN_STEP(kTopModIntConst);
  QN_STEP(kTopAddDoubleConst);
  QN_STEP(kTopSubDoubleConst);
  QN_STEP(kTopMulDoubleConst);
  QN_STEP(kTopDivDoubleConst);
  QN_STEP(kIncJumpIfLocalLtConst);
  QN_STEP(kIncJumpIfLocalLtLocal);
  QN_STEP(kConstWordLocal);
  QN_STEP(kLocalLocal);
  QN_STEP(kTopLocalLocalArith);
  QN_STEP(kLocalLocalOpStore);
  QN_STEP(kTopLocalIntArith);
  QN_STEP(kElementCompareJump);
  QN_STEP(kIncElementCompareJump);
  QN_STEP(kDecElementCompareJump);
  QN_STEP(kCastDouble);
  QN_STEP(kLocalLocalGetField);
  QN_STEP(kLocalFieldLocalArith);
  QN_STEP(kArithSetFieldPop);
  QN_STEP(kEnd);
  QN_STEP(kBadJump);
  QN_STEP(kGeneral);
#undef QN_STEP
  // Runs the step at pc when the budget window has room; otherwise the
  // loop's top does the budget check. The two steps after the code (its
  // end, a bad jump) give the count back and go to the loop's top too.
#define QN_DISPATCH()          \
  do {                         \
    if (countdown > 0) {       \
      --countdown;             \
      goto* targets[pc->kind]; \
    }                          \
    goto loop_top;             \
  } while (false)
  // Runs the step after the executing one.
#define QN_NEXT()  \
  do {             \
    ++pc;          \
    QN_DISPATCH(); \
  } while (false)
  // Runs the step at a jump target of the table (relative to pc).
#define QN_JUMP(target_expr) \
  do {                       \
    pc += (target_expr);     \
    QN_DISPATCH();           \
  } while (false)

  for (;;) {
  loop_top:
    End end = End::kNone;
    Capture capture = Capture::kNone;
    Value v = vm::kIntZero;

    const int size = chunk->Size();
    const int ip = int(pc - steps);
    if (ip > size) {
      QN_SAVE();
      vm::Panicf("jump target out of range: {}", f->ip < 0 ? f->ip : pc->value);
    }
    bool budget_ok = true;
    if (ip < size && --countdown < 0) {
      QN_SAVE();
      QN_KEEP_PC(budget_ok = SlowBudgetCheck());
      countdown = countdown_;  // the next window, or the failure mark
    }
    if (ip >= size) {
      QN_SAVE();
      f->ip = size;
      end = End::kValue;
      // A program that runs off its end leaves its result on the stack.
      if (f->program && sp_ > f->stack_base) v = stack_[--sp_];
    } else if (!budget_ok) {
      f->ip = ip;
      end = End::kError;
    } else {
      goto* targets[pc->kind];
    step_kEnd:
    step_kBadJump:
      ++countdown;
      goto loop_top;
    dispatch_switch:
      switch (bc::Opcode(pc->op)) {
        // Fused steps (StepTable). Each needs budget room for every
        // instruction it covers (its locals the table has checked);
        // otherwise the first instruction runs alone, as written.
#define QN_FALL_BACK() goto* targets[pc->op]
      step_kConstInt:
        QN_PUSH(EncodeInt(pc->value));
        QN_NEXT();
#define QN_LOCAL_CONST_ARITH(kind, expr)                                              \
  step_##kind : {                                                                     \
    if (countdown < 2) QN_FALL_BACK();                                                \
    const std::uint32_t a = std::uint32_t(L[pc->slot]), b = std::uint32_t(pc->value); \
    pc += 2;                                                                          \
    countdown -= 2;                                                                   \
    QN_PUSH(EncodeInt(std::int32_t(expr)));                                           \
    QN_NEXT();                                                                        \
  }
#define QN_LOCAL_CONST_TEST(kind, cmp)                   \
  step_##kind : {                                        \
    if (countdown < 2) QN_FALL_BACK();                   \
    const bool r = DecodeInt(L[pc->slot]) cmp pc->value; \
    pc += 2;                                             \
    countdown -= 2;                                      \
    QN_PUSH(EncodeBool(r));                              \
    QN_NEXT();                                           \
  }
#define QN_LOCAL_CONST_JUMP(kind, cmp, when)             \
  step_##kind : {                                        \
    if (countdown < 3) QN_FALL_BACK();                   \
    const bool r = DecodeInt(L[pc->slot]) cmp pc->value; \
    countdown -= 3;                                      \
    pc += r == when ? pc->target : 4;                    \
    QN_DISPATCH();                                       \
  }
        QN_LOCAL_CONST_ARITH(kLocalAddConst, a + b)
        QN_LOCAL_CONST_ARITH(kLocalSubConst, a - b)
        QN_LOCAL_CONST_TEST(kLocalLtConst, <)
        QN_LOCAL_CONST_TEST(kLocalLeConst, <=)
        QN_LOCAL_CONST_TEST(kLocalEqConst, ==)
        QN_LOCAL_CONST_JUMP(kJumpIfLocalLtConst, <, true)
        QN_LOCAL_CONST_JUMP(kJumpIfLocalLeConst, <=, true)
        QN_LOCAL_CONST_JUMP(kJumpIfLocalEqConst, ==, true)
        QN_LOCAL_CONST_JUMP(kJumpUnlessLocalLtConst, <, false)
        QN_LOCAL_CONST_JUMP(kJumpUnlessLocalLeConst, <=, false)
        QN_LOCAL_CONST_JUMP(kJumpUnlessLocalEqConst, ==, false)
      step_kLocalGetField : {
        if (countdown < 1) QN_FALL_BACK();
        std::int64_t word;
        QN_FIELD_WORD(pc + 1, L[pc->slot], word);
        if (word < 0) QN_FALL_BACK();  // GET_FIELD then reports or reads a map
        pc += 1;
        countdown -= 1;
        QN_PUSH(vm_.WordBelowTop(word));
        QN_NEXT();
      }
      // The value of a two-locals step's operation on its locals: doubles,
      // two plain ones and a result that needs no box; ints, as the typed
      // instructions, wrapping; an element, an array and an int32
      // position inside it. Anything else (a zero divisor, other words)
      // runs the loads as written.
#define QN_LOCAL_LOCAL_VALUE(which_expr, out)                                    \
  do {                                                                           \
    const Value wa = L[pc->slot], wb = L[pc->value];                             \
    const auto which = (which_expr);                                             \
    if (which == LocalLocalOp::kIndexGet) {                                      \
      if (!vm::IsInt(wb)) QN_FALL_BACK();                                        \
      const Value* slot = vm_.ArraySlot(wa, DecodeInt(wb));                      \
      if (slot == nullptr) QN_FALL_BACK();                                       \
      out = *slot;                                                               \
    } else if (which >= LocalLocalOp::kAddInt) {                                 \
      const std::uint32_t a = std::uint32_t(wa), b = std::uint32_t(wb);          \
      out = EncodeInt(std::int32_t(which == LocalLocalOp::kAddInt   ? a + b      \
                                   : which == LocalLocalOp::kSubInt ? a - b      \
                                                                    : a * b));   \
    } else {                                                                     \
      if (vm::IsTagged(wa) || vm::IsTagged(wb)) QN_FALL_BACK();                  \
      const double a = std::bit_cast<double>(wa), b = std::bit_cast<double>(wb); \
      if (which == LocalLocalOp::kDivDouble && b == 0) QN_FALL_BACK();           \
      out = vm::DoubleBits(DoubleOp(which, a, b));                               \
      if (vm::IsTagged(out)) QN_FALL_BACK();                                     \
    }                                                                            \
  } while (false)
      step_kLocalLocalOp : {
        // A short budget runs the loads as written too.
        if (countdown < 2) QN_FALL_BACK();
        Value pushed = 0;
        QN_LOCAL_LOCAL_VALUE(LocalLocalOp(pc->target), pushed);
        pc += 2;
        countdown -= 2;
        QN_PUSH(pushed);
        QN_NEXT();
      }
      step_kCompareJump : {
        // a b, compared as int32s and taken off: a generic comparison of
        // other words and a short budget run the comparison as written.
        if (countdown < 1 || sp - base < 2) QN_FALL_BACK();
        const Value wa = sp[-2], wb = sp[-1];
        if ((pc->value & kCompareGeneric) != 0 && !(vm::IsInt(wa) && vm::IsInt(wb))) goto compare_jump_words;
        sp -= 2;
        countdown -= 1;
        pc += CompareJumpTaken(pc->value, DecodeInt(wa), DecodeInt(wb)) ? pc->target : 2;
        QN_DISPATCH();
      }
      step_kLocalCompareJump : {
        // The top against a local, as above.
        if (countdown < 2 || sp == base) QN_FALL_BACK();
        const Value wa = sp[-1], wb = L[pc->slot];
        if ((pc->value & kCompareGeneric) != 0 && !(vm::IsInt(wa) && vm::IsInt(wb))) QN_FALL_BACK();
        --sp;
        countdown -= 2;
        pc += CompareJumpTaken(pc->value, DecodeInt(wa), DecodeInt(wb)) ? pc->target : 3;
        QN_DISPATCH();
      }
#undef QN_LOCAL_CONST_JUMP
#undef QN_LOCAL_CONST_TEST
#undef QN_LOCAL_CONST_ARITH

      // Inline instructions: the ones loop bodies are made of. Each hands
      // the unusual case (an empty stack, operands of other kinds) to the
      // general switch, which does the full work.
      op_LOAD_CONST_INT : {
        // The compiler's int constants are int32; other kinds convert.
        const std::int32_t* n = QN_OPERAND >= 0 && std::size_t(QN_OPERAND) < chunk->constants.size()
                                    ? std::get_if<std::int32_t>(&chunk->constants[std::size_t(QN_OPERAND)])
                                    : nullptr;
        if (n == nullptr) break;
        QN_PUSH(EncodeInt(*n));
        QN_NEXT();
      }
      op_POP:
        if (sp == base) break;
        --sp;
        QN_NEXT();
      op_LOAD_LOCAL:
        QN_PUSH(L[QN_OPERAND]);
        QN_NEXT();
      op_STORE_LOCAL:
        if (sp == base) break;
        L[QN_OPERAND] = sp[-1];
        QN_NEXT();
      op_STORE_LOCAL_POP:
        if (sp == base) break;
        L[QN_OPERAND] = *--sp;
        QN_NEXT();
      op_STORE_GLOBAL_POP:
        if (QN_OPERAND < 0 || QN_OPERAND >= int(globals_.size()) || sp == base) break;
        globals_[std::size_t(QN_OPERAND)] = *--sp;
        QN_NEXT();
      op_ADD_INT:
      op_SUB_INT : {
        // Wrapping int32 arithmetic; a zero or -1 divisor is the general
        // instruction's (its error, and the wrap of the smallest value).
        if (sp - base < 2) break;
        const std::uint32_t b = std::uint32_t(sp[-1]), a = std::uint32_t(sp[-2]);
        const auto kind = Opcode(pc->op);
        std::uint32_t r;
        if (kind == Opcode::ADD_INT) {
          r = a + b;
        } else if (kind == Opcode::SUB_INT) {
          r = a - b;
        } else if (kind == Opcode::MUL_INT) {
          r = a * b;
        } else {
          if (b == 0 || b == ~0u) break;
          r = std::uint32_t(kind == Opcode::DIV_INT ? std::int32_t(a) / std::int32_t(b)
                                                    : std::int32_t(a) % std::int32_t(b));
        }
        sp[-2] = EncodeInt(std::int32_t(r));
        --sp;
        QN_NEXT();
      }
      double_arith : {
        // The generic instructions (a remainder, or an operation whose
        // handler found no two plain doubles): two int32s (the int32
        // rule, wrapping), and an int32 beside a double (the double
        // kernel on the int's value), computed here when the result
        // needs no box and no zero divisor is met; every other case is
        // the general switch's, with the operands still in place.
        if (sp - base < 2) break;
        const auto kind = Opcode(pc->op);
        Value wb = sp[-1], wa = sp[-2];
        if (vm::IsTagged(wa) || vm::IsTagged(wb)) {
          if (vm::IsInt(wa) && vm::IsInt(wb)) {
            const std::uint32_t ib = std::uint32_t(wb), ia = std::uint32_t(wa);
            std::uint32_t r;
            if (kind == Opcode::ADD) {
              r = ia + ib;
            } else if (kind == Opcode::SUB) {
              r = ia - ib;
            } else if (kind == Opcode::MUL) {
              r = ia * ib;
            } else {
              if (ib == 0 || ib == ~0u) break;
              r = std::uint32_t(kind == Opcode::DIV ? std::int32_t(ia) / std::int32_t(ib)
                                                    : std::int32_t(ia) % std::int32_t(ib));
            }
            sp[-2] = EncodeInt(std::int32_t(r));
            --sp;
            QN_NEXT();
          }
          if (vm::IsInt(wa) && !vm::IsTagged(wb)) {
            wa = std::bit_cast<Value>(double(DecodeInt(wa)));
          } else if (vm::IsInt(wb) && !vm::IsTagged(wa)) {
            wb = std::bit_cast<Value>(double(DecodeInt(wb)));
          } else {
            break;
          }
        }
        if (kind == Opcode::MOD) break;  // the double remainder is the general instruction's
        const double b = std::bit_cast<double>(wb), a = std::bit_cast<double>(wa);
        double r;
        if (kind == Opcode::ADD) {
          r = a + b;
        } else if (kind == Opcode::SUB) {
          r = a - b;
        } else if (kind == Opcode::MUL) {
          r = a * b;
        } else {
          if (b == 0) break;
          r = a / b;
        }
        const Value bits = vm::DoubleBits(r);
        if (vm::IsTagged(bits)) break;
        sp[-2] = bits;
        --sp;
        QN_NEXT();
      }
      op_INDEX_GET : {
        // An array read at an int32 position inside it; maps, other
        // kinds and positions outside are the general instruction's.
        if (sp - base < 2 || !vm::IsInt(sp[-1])) break;
        const Value* slot = vm_.ArraySlot(sp[-2], DecodeInt(sp[-1]));
        if (slot == nullptr) break;
        sp[-2] = *slot;
        --sp;
        QN_NEXT();
      }
      op_ARRAY_PUSH : {
        // c v -> c, for an array with room for v.
        if (sp - base < 2) break;
        Value* slot = vm_.ArrayAppendSlot(sp[-2]);
        if (slot == nullptr) break;
        *slot = sp[-1];
        --sp;
        QN_NEXT();
      }
      op_LOAD_CELL_LOCAL : {
        const Value cell = L[QN_OPERAND];
        if (!vm::IsCell(cell) || std::uint32_t(cell) >= cells_.size()) break;
        QN_PUSH(cells_[std::uint32_t(cell)]);
        QN_NEXT();
      }
      op_INDEX_SET : {
        // c i v -> v, for an array and a position inside it.
        if (sp - base < 3 || !vm::IsInt(sp[-2])) break;
        Value* slot = vm_.ArraySlot(sp[-3], DecodeInt(sp[-2]));
        if (slot == nullptr) break;
        *slot = sp[-1];
        sp[-3] = sp[-1];
        sp -= 2;
        QN_NEXT();
      }
      op_LOAD_CONST_DOUBLE : {
        const double* d = QN_OPERAND >= 0 && std::size_t(QN_OPERAND) < chunk->constants.size()
                              ? std::get_if<double>(&chunk->constants[std::size_t(QN_OPERAND)])
                              : nullptr;
        if (d == nullptr || vm::IsTagged(vm::DoubleBits(*d))) break;
        QN_PUSH(vm::DoubleBits(*d));
        QN_NEXT();
      }
      // The six comparisons of a family are numbered in the order ==,
      // !=, <, <=, >, >=.
      op_EQ_INT:
      op_LT_INT:
      op_LE_INT : {
        if (sp - base < 2) break;
        std::int32_t b = DecodeInt(sp[-1]), a = DecodeInt(sp[-2]);
        sp[-2] = EncodeBool(CompareInts(int(pc->op) - int(Opcode::EQ_INT), a, b));
        --sp;
        QN_NEXT();
      }
      op_EQ:
      op_LT:
      op_LE : {
        if (sp - base < 2) break;
        if (Opcode(pc->op) <= Opcode::NE && vm::HasTag(sp[-1], vm::Tag::kShortString) &&
            vm::HasTag(sp[-2], vm::Tag::kShortString)) {
          // Two short strings are equal exactly when their words are.
          sp[-2] = EncodeBool((sp[-1] == sp[-2]) == (Opcode(pc->op) == Opcode::EQ));
          --sp;
          QN_NEXT();
        }
        if (!vm::IsInt(sp[-1]) || !vm::IsInt(sp[-2])) break;
        std::int32_t b = DecodeInt(sp[-1]), a = DecodeInt(sp[-2]);
        sp[-2] = EncodeBool(CompareInts(int(pc->op) - int(Opcode::EQ), a, b));
        --sp;
        QN_NEXT();
      }
      op_JUMP:
        QN_JUMP(pc->target);
      op_JUMP_IF_FALSE:
        if (sp == base) break;
        if (!vm::DecodeBool(*--sp)) QN_JUMP(pc->target);
        QN_NEXT();
      op_JUMP_IF_TRUE:
        if (sp == base) break;
        if (vm::DecodeBool(*--sp)) QN_JUMP(pc->target);
        QN_NEXT();
      op_INC_LOCAL_INT:
      op_DEC_LOCAL_INT:
        L[QN_OPERAND] = EncodeInt(
            std::int32_t(std::uint32_t(L[QN_OPERAND]) + (Opcode(pc->op) == Opcode::INC_LOCAL_INT ? 1u : ~0u)));
        QN_NEXT();
      op_ADD_LOCAL_LOCAL_INT : {
        const std::int64_t d = pc->slot, s = pc->value;
        L[d] = EncodeInt(std::int32_t(std::uint32_t(L[d]) + std::uint32_t(L[s])));
        QN_NEXT();
      }
      op_JUMP_IF_LOCAL_LT_LOCAL_INT : {
        if (DecodeInt(L[pc->slot]) < DecodeInt(L[pc->value])) QN_JUMP(pc->target);
        QN_NEXT();
      }
      op_GET_FIELD : {
        if (sp == base) break;
        std::int64_t word;
        QN_FIELD_WORD(pc, sp[-1], word);
        if (word < 0) break;
        sp[-1] = vm_.WordBelowTop(word);
        QN_NEXT();
      }
      op_SET_FIELD : {
        if (sp - base < 2) break;
        std::int64_t word;
        QN_FIELD_WORD(pc, sp[-2], word);
        if (word < 0) break;
        vm_.SetWordBelowTop(word, sp[-1]);
        sp[-2] = sp[-1];
        --sp;
        QN_NEXT();
      }

      op_MAP_GET_CONST_KEY : {
        // m -> m[k] for a map holding the constant key k; a missing key,
        // other kinds and keys too long to intern are the general
        // instruction's.
        if (sp == base) break;
        const Value* found;
        QN_KEEP_PC(found = ConstKeySlot(pc, sp[-1], *chunk));
        if (found == nullptr) break;
        sp[-1] = *found;
        QN_NEXT();
      }
      op_MAP_SET_CONST_KEY : {
        // m v -> v, storing v under the constant key k of a map that takes
        // it without growing; growth, other kinds and keys too long to
        // intern are the general instruction's.
        if (sp - base < 2) break;
        bool stored;
        QN_KEEP_PC(stored = ConstKeyStore(pc, sp[-2], sp[-1], *chunk));
        if (!stored) break;
        sp[-2] = sp[-1];
        --sp;
        QN_NEXT();
      }
      op_ARRAY_LEN : {
        if (sp == base) break;
        const std::int64_t n = vm_.ArrayLengthOr(sp[-1]);
        if (n < 0) break;  // a string, or no array
        sp[-1] = EncodeInt(std::int32_t(n));
        QN_NEXT();
      }

      // Calls push the callee's frame and go on in it; no native recursion.
      op_CALL_DIRECT : {
        CallCacheEntry& hit = call_cache_[CacheSlot(pc)];
        if (hit.site == pc) {
          QN_CALL(*hit.callee, hit.steps, bc::OperandHi(QN_OPERAND));
          if (end != End::kNone) break;
          QN_DISPATCH();
        }
        int id = bc::OperandLo(QN_OPERAND);
        if (id >= int(chunk->func_chunks.size()) || chunk->func_chunks[std::size_t(id)] == nullptr) {
          // The arguments stay on the stack.
          QN_SAVE();
          f->ip = QN_IP();
          Fail(kCodeUndefinedFunction, "vm/call/function", fmt::format("undefined direct function id: {}", id),
               chunk->LineForIP(f->ip));
          end = End::kError;
          break;
        }
        const bc::Chunk* callee = chunk->func_chunks[std::size_t(id)].get();
        const Step* callee_steps;
        QN_KEEP_PC(callee_steps = StepsFor(*callee));
        hit = CallCacheEntry{pc, 0, callee, callee_steps};
        QN_CALL(*callee, hit.steps, bc::OperandHi(QN_OPERAND));
        if (end != End::kNone) break;
        QN_DISPATCH();
      }
      op_CALL : {
        const CallCacheEntry& hit = call_cache_[CacheSlot(pc)];
        if (hit.site == pc) {
          QN_CALL(*hit.callee, hit.steps, bc::OperandHi(QN_OPERAND));
          if (end != End::kNone) break;
          QN_DISPATCH();
        }
        // The slow calls read the site from kept_pc_ and the ip from the
        // frame, so that pc is dead across them (QN_KEEP_PC).
        QN_SAVE();
        f->ip = QN_IP();
        kept_pc_ = pc;
        if (!CallByName(kept_pc_, chunk->StringConstantAt(bc::OperandLo(kept_pc_->slot)), bc::OperandHi(kept_pc_->slot),
                        chunk->LineForIP(f->ip))) {
          end = End::kError;
          break;
        }
        QN_LOAD();
        QN_DISPATCH();
      }
      op_CALL_VALUE : {
        // A closure whose steps this run already found, with room on the
        // stack for its captures: entered here. Other callees, and a
        // closure's first call of a run, take CallValue.
        if (sp != base && vm::IsClosure(sp[-1]) && std::uint32_t(sp[-1]) < closures_.size()) {
          const Closure& c = closures_[std::uint32_t(sp[-1])];
          const std::size_t ncap = c.captures.size();
          if (c.epoch == code_epoch_ && std::size_t(QN_LIMIT - sp) + 1 >= ncap) {
            --sp;
            for (Value cell : c.captures) *sp++ = cell;
            QN_CALL(*c.chunk, c.steps, std::int64_t(QN_OPERAND) + std::int64_t(ncap));
            if (end != End::kNone) break;
            QN_DISPATCH();
          }
        }
        QN_SAVE();
        f->ip = QN_IP();
        Value callee = Pop();  // pushed after the arguments
        if (!CallValue(callee, QN_OPERAND, chunk->LineForIP(f->ip))) {
          end = End::kError;
          break;
        }
        QN_LOAD();
        QN_DISPATCH();
      }
      op_CALL_METHOD : {
        // The cached method of the receiver's class, when the header of
        // the receiver matches; everything else takes the full path below.
        std::int64_t n = bc::OperandHi(QN_OPERAND);
        if (n < 0 || sp - base < n + 1 || !vm::IsHandle(sp[-n - 1])) goto call_method;
        {
          vm::Handle h = vm::DecodeHandle(sp[-n - 1]);
          if (h < 1 || h >= vm_.MemTop()) goto call_method;
          const CallCacheEntry& hit = call_cache_[CacheSlot(pc)];
          if (hit.site != pc || hit.header != vm_.MemoryAt(h)) goto call_method;
          QN_CALL(*hit.callee, hit.steps, n + 1);
          if (end != End::kNone) break;
          QN_DISPATCH();
        }
      }
      call_method:
        [[fallthrough]];
        case Opcode::CALL_SUPER: {
          QN_SAVE();
          f->ip = QN_IP();
          kept_pc_ = pc;
          const std::string& name = chunk->StringConstantAt(bc::OperandLo(kept_pc_->slot));
          bool ok = false;
          if (Opcode(kept_pc_->op) == Opcode::CALL_SUPER) {
            auto dot = name.find('.');
            std::string owner = name.substr(0, dot);
            std::string method = dot == std::string::npos ? name : name.substr(dot + 1);
            ok = CallMethod(kept_pc_, method, bc::OperandHi(kept_pc_->slot), chunk->LineForIP(f->ip), true, owner);
          } else {
            static const std::string kNoOwner;
            ok = CallMethod(kept_pc_, name, bc::OperandHi(kept_pc_->slot), chunk->LineForIP(f->ip), false, kNoOwner);
          }
          if (!ok) {
            end = End::kError;
            break;
          }
          QN_LOAD();
          QN_DISPATCH();
        }

        // Boundaries, and the ends of defer blocks.
        // The common return to a caller in this loop, first: the frame has
        // no catch handler or defer block left and is not a stream step or
        // the entry of a C++ caller. Its stack part and locals are dropped
        // and the value handed over.
        op_RETURN:
          if (sp != base && !f->entry && !f->stop_at_yield && defers_.size() == f->defer_base &&
              handlers_.size() == f->handler_base) {
            v = sp[-1];
            goto return_to_caller;
          }
          goto return_general;
        op_RETURN_VOID:
          if (!f->entry && !f->stop_at_yield && defers_.size() == f->defer_base &&
              handlers_.size() == f->handler_base) {
            v = vm::kIntZero;
            goto return_to_caller;
          }
          goto return_general;
        return_to_caller:
          sp = base + f->stack_base;
          locals_.truncate(f->locals_base);
          frames_.pop_back();
          // The caller's frame lies just below (the frames are one array),
          // and its ip was set by the call that pushed the frame just left
          // and nothing moved it since, so it names a step of its chunk:
          // the clamp of QN_FRAME (and the chunk's size it reads) is not
          // needed here.
          --f;
          assert(f == &frames_.back());
          chunk = f->chunk;
          steps = f->steps;
          assert(f->ip >= 0 && f->ip <= chunk->Size());
          pc = steps + f->ip;
          L = locals_.data() + f->locals_base;
          QN_PUSH(v);
          QN_DISPATCH();
        return_general : {
          bool with_value = Opcode(pc->op) == Opcode::RETURN;
          if (with_value && sp == base) {
            QN_SAVE();
            Pop();  // faults: stack underflow
          }
          if (f->stop_at_yield) {
            if (with_value) --sp;
            QN_NEXT();
          }
          if (defers_.size() > f->defer_base && !f->running_defers) {
            QN_SAVE();
            Value rv = with_value ? Pop() : vm::kIntZero;
            sp_ = f->stack_base;
            if (with_value) Push(rv);
            f->has_return = with_value;
            ClearPending(*f);
            StartDefers(*f);
            QN_LOAD();
            QN_DISPATCH();
          }
          v = with_value ? *--sp : vm::kIntZero;
          QN_SAVE();
          f->ip = QN_IP();
          end = End::kValue;
          break;
        }
        case Opcode::YIELD:
        case Opcode::YIELD_VOID:
          if (Opcode(pc->op) == Opcode::YIELD && sp == base) {
            QN_SAVE();
            Pop();  // faults: stack underflow
          }
          v = Opcode(pc->op) == Opcode::YIELD ? *--sp : vm::kIntZero;
          if (!f->stop_at_yield) QN_NEXT();
          QN_SAVE();
          f->ip = QN_IP();
          end = End::kValue;
          capture = Capture::kBoundary;
          break;
        case Opcode::HALT:
          QN_SAVE();
          v = sp_ > f->stack_base ? Pop() : vm::kIntZero;
          f->ip = QN_IP();
          end = End::kValue;
          capture = Capture::kBoundary;
          break;
        case Opcode::END_DEFER:
          if (defers_.size() > f->defer_base) defers_.pop_back();
          if (defers_.size() > f->defer_base) {
            // A defer block's start, which the table has not checked.
            f->ip = defers_.back();
            QN_FRAME();
            QN_DISPATCH();
          }
          if (!f->running_defers) QN_NEXT();
          QN_SAVE();
          f->running_defers = false;
          f->ip = QN_IP();
          if (f->has_pending) {
            raised_.reset();
            error_ = std::move(pending_.back().error);
            caught_from_ = pending_.back().caught_from;
            pending_.pop_back();
            f->has_pending = false;
            end = End::kErrorNoHandler;
            break;
          }
          v = f->has_return ? stack_[f->stack_base] : vm::kIntZero;
          sp_ = f->stack_base;
          end = End::kValue;
          capture = Capture::kLocalsOnly;
          break;
        case Opcode::PUSH_HANDLER:
          QN_KEEP_PC(handlers_.push_back(Handler{QN_OPERAND, std::uint32_t(sp - base), std::uint32_t(locals_.size()),
                                                 std::uint32_t(frames_.size())}));
          QN_NEXT();
        case Opcode::POP_HANDLER:
          if (handlers_.size() > f->handler_base) handlers_.pop_back();
          QN_NEXT();
        case Opcode::PUSH_DEFER:
          QN_KEEP_PC(defers_.push_back(QN_OPERAND));
          QN_NEXT();
          // Fused steps placed after every other handler, so that adding them
          // leaves the code of the others where it was: the loop's speed
          // depends on where its hot paths fall against the fetch windows.
#define QN_FALL_BACK_LATE() goto* targets[pc->op]
        step_kConstWord:
          QN_PUSH(ConstWord(*pc));
          QN_NEXT();
        step_kArithStoreLocal : {
          // a b, two plain doubles, into the local: a zero divisor, other
          // words, a result that needs a box and a short budget run the
          // operation as written.
          if (countdown < 1 || sp - base < 2) QN_FALL_BACK_LATE();
          const Value wa = sp[-2], wb = sp[-1];
          if (vm::IsTagged(wa) || vm::IsTagged(wb)) QN_FALL_BACK_LATE();
          const double a = std::bit_cast<double>(wa), b = std::bit_cast<double>(wb);
          const auto which = LocalLocalOp(pc->target);
          if (which == LocalLocalOp::kDivDouble && b == 0) QN_FALL_BACK_LATE();
          const Value bits = vm::DoubleBits(DoubleOp(which, a, b));
          if (vm::IsTagged(bits)) QN_FALL_BACK_LATE();
          L[pc->slot] = bits;
          sp -= 2;
          pc += 1;
          countdown -= 1;
          QN_NEXT();
        }
        step_kSetFieldPop : {
          // o v: the field's word through the cache, or the store as written.
          if (countdown < 1 || sp - base < 2) QN_FALL_BACK_LATE();
          std::int64_t word;
          QN_FIELD_WORD(pc, sp[-2], word);
          if (word < 0) QN_FALL_BACK_LATE();
          vm_.SetWordBelowTop(word, sp[-1]);
          sp -= 2;
          pc += 1;
          countdown -= 1;
          QN_NEXT();
        }
        step_kTopLocalFieldArith : {
          // a, then a field b of a local through the cache: two plain
          // doubles, a result that needs no box and no zero divisor;
          // otherwise (a miss, other words, a short budget) the local's load
          // runs as written.
          if (countdown < 2 || sp == base) QN_FALL_BACK_LATE();
          std::int64_t word;
          QN_FIELD_WORD(pc + 1, L[pc->slot], word);
          if (word < 0) QN_FALL_BACK_LATE();
          const Value wa = sp[-1], wb = vm_.WordBelowTop(word);
          if (std::max(wa, wb) >= vm::kTopByteMask) QN_FALL_BACK_LATE();
          const double a = std::bit_cast<double>(wa), b = std::bit_cast<double>(wb);
          const auto which = LocalLocalOp(pc->target);
          if (which == LocalLocalOp::kDivDouble && b == 0) QN_FALL_BACK_LATE();
          const Value bits = vm::DoubleBits(DoubleOp(which, a, b));
          if (vm::IsTagged(bits)) QN_FALL_BACK_LATE();
          sp[-1] = bits;
          pc += 2;
          countdown -= 2;
          QN_NEXT();
        }
        // The top and a constant. Ints: as the typed instructions, wrapping
        // (the table fused no divisor of 0 or -1). Doubles: a plain double
        // top, or an int32 one for the generic operations, and a result
        // that needs no box; otherwise the constant's load runs as written.
#define QN_TOP_INT_CONST(kind, OPER)                      \
  step_##kind : {                                         \
    if (countdown < 1 || sp == base) QN_FALL_BACK_LATE(); \
    sp[-1] = EncodeInt(OPER);                             \
    pc += 1;                                              \
    countdown -= 1;                                       \
    QN_NEXT();                                            \
  }
          QN_TOP_INT_CONST(kTopAddIntConst, std::int32_t(std::uint32_t(sp[-1]) + std::uint32_t(pc->value)))
          QN_TOP_INT_CONST(kTopSubIntConst, std::int32_t(std::uint32_t(sp[-1]) - std::uint32_t(pc->value)))
          QN_TOP_INT_CONST(kTopMulIntConst, std::int32_t(std::uint32_t(sp[-1]) * std::uint32_t(pc->value)))
          QN_TOP_INT_CONST(kTopDivIntConst, ConstantDivisor::Quotient(DecodeInt(sp[-1]), pc->value))
          QN_TOP_INT_CONST(kTopModIntConst, ConstantDivisor::Remainder(DecodeInt(sp[-1]), pc->value))
#undef QN_TOP_INT_CONST
#define QN_TOP_DOUBLE_CONST(kind, OPER)                                                                           \
  step_##kind : {                                                                                                 \
    if (countdown < 1 || sp == base) QN_FALL_BACK_LATE();                                                         \
    Value wa = sp[-1];                                                                                            \
    if (vm::IsTagged(wa)) {                                                                                       \
      const auto op_ = Opcode(pc[1].op);                                                                          \
      const bool generic_ = op_ == Opcode::ADD || op_ == Opcode::SUB || op_ == Opcode::MUL || op_ == Opcode::DIV; \
      if (!generic_ || !vm::IsInt(wa)) QN_FALL_BACK_LATE();                                                       \
      wa = std::bit_cast<Value>(double(DecodeInt(wa)));                                                           \
    }                                                                                                             \
    const Value bits = vm::DoubleBits(std::bit_cast<double>(wa) OPER std::bit_cast<double>(ConstWord(*pc)));      \
    if (vm::IsTagged(bits)) QN_FALL_BACK_LATE();                                                                  \
    sp[-1] = bits;                                                                                                \
    pc += 1;                                                                                                      \
    countdown -= 1;                                                                                               \
    QN_NEXT();                                                                                                    \
  }
          QN_TOP_DOUBLE_CONST(kTopAddDoubleConst, +)
          QN_TOP_DOUBLE_CONST(kTopSubDoubleConst, -)
          QN_TOP_DOUBLE_CONST(kTopMulDoubleConst, *)
          QN_TOP_DOUBLE_CONST(kTopDivDoubleConst, /)
#undef QN_TOP_DOUBLE_CONST
#undef QN_FALL_BACK_LATE
          // One operation on two plain doubles whose result needs no box, with
          // no zero divisor: one test of both words and the operation, with
          // nothing to decode. The generic instructions also take two int32s
          // (wrapping, as the typed int32 ones; first for + and -, which sums
          // and counters use most), and leave the mixed cases to double_arith;
          // the rest is the general switch's.
#define QN_ARITH_INTS(OPER)                                                       \
  do {                                                                            \
    if (vm::IsInt(wa) && vm::IsInt(wb)) {                                         \
      sp[-2] = EncodeInt(std::int32_t(std::uint32_t(wa) OPER std::uint32_t(wb))); \
      --sp;                                                                       \
      QN_NEXT();                                                                  \
    }                                                                             \
  } while (false)
#define QN_ARITH(name, OPER, generic, division)                                  \
  arith_##name : {                                                               \
    if (sp - base < 2) break;                                                    \
    const Value wb = sp[-1], wa = sp[-2];                                        \
    if (generic && #OPER[0] != '*' && !division) QN_ARITH_INTS(OPER);            \
    if (std::max(wa, wb) < vm::kTopByteMask) {                                   \
      const double b = std::bit_cast<double>(wb), a = std::bit_cast<double>(wa); \
      if (division && b == 0) break;                                             \
      const Value bits = vm::DoubleBits(a OPER b);                               \
      if (vm::IsTagged(bits)) break;                                             \
      sp[-2] = bits;                                                             \
      --sp;                                                                      \
      QN_NEXT();                                                                 \
    }                                                                            \
    if (!generic) break;                                                         \
    if (#OPER[0] == '*') QN_ARITH_INTS(OPER);                                    \
    goto double_arith;                                                           \
  }
          QN_ARITH(ADD, +, true, false)
          QN_ARITH(SUB, -, true, false)
          QN_ARITH(MUL, *, true, false)
          QN_ARITH(DIV, /, true, true)
          QN_ARITH(ADD_DOUBLE, +, false, false)
          QN_ARITH(SUB_DOUBLE, -, false, false)
          QN_ARITH(MUL_DOUBLE, *, false, false)
          QN_ARITH(DIV_DOUBLE, /, false, true)
#undef QN_ARITH
#undef QN_ARITH_INTS
        // Fused steps added last, after every other handler, for the same
        // reason as the ones above.
        step_kIncJumpIfLocalLtConst : {
          // The counter counts as INC_LOCAL_INT does; the test reads it as
          // the loop's test would.
          if (countdown < 4) QN_FALL_BACK();
          const std::int32_t count = std::int32_t(std::uint32_t(L[pc->slot]) + 1u);
          L[pc->slot] = EncodeInt(count);
          countdown -= 4;
          pc += count < pc->value ? pc->target : 5;
          QN_DISPATCH();
        }
        step_kIncJumpIfLocalLtLocal : {
          if (countdown < 1) QN_FALL_BACK();
          L[pc->slot] = EncodeInt(std::int32_t(std::uint32_t(L[pc->slot]) + 1u));
          countdown -= 1;
          pc += DecodeInt(L[pc->slot]) < DecodeInt(L[pc->value]) ? pc->target : 2;
          QN_DISPATCH();
        }
        step_kConstWordLocal:
        step_kLocalLocal : {
          // Two pushes; a short stack or budget runs the first as written.
          if (countdown < 1 || QN_LIMIT - sp < 2) QN_FALL_BACK();
          sp[0] = pc->kind == std::uint8_t(StepKind::kLocalLocal) ? L[pc->slot] : ConstWord(*pc);
          sp[1] = pc->kind == std::uint8_t(StepKind::kLocalLocal) ? L[pc->value] : L[pc->slot];
          sp += 2;
          pc += 1;
          countdown -= 1;
          QN_NEXT();
        }
        step_kTopLocalLocalArith : {
          // c, then c op2 (a op1 b) of two locals: three plain doubles, no
          // zero divisor and results that need no box; otherwise the first
          // load runs as written.
          if (countdown < 3 || sp == base) QN_FALL_BACK();
          const Value wa = L[pc->slot], wb = L[pc->value], wc = sp[-1];
          if (std::max({wa, wb, wc}) >= vm::kTopByteMask) QN_FALL_BACK();
          const auto inner = LocalLocalOp(pc->target & 15), outer = LocalLocalOp(pc->target >> 4);
          const double b = std::bit_cast<double>(wb);
          if (inner == LocalLocalOp::kDivDouble && b == 0) QN_FALL_BACK();
          const Value wd = vm::DoubleBits(DoubleOp(inner, std::bit_cast<double>(wa), b));
          if (vm::IsTagged(wd)) QN_FALL_BACK();
          const double d = std::bit_cast<double>(wd);
          if (outer == LocalLocalOp::kDivDouble && d == 0) QN_FALL_BACK();
          const Value bits = vm::DoubleBits(DoubleOp(outer, std::bit_cast<double>(wc), d));
          if (vm::IsTagged(bits)) QN_FALL_BACK();
          sp[-1] = bits;
          pc += 3;
          countdown -= 3;
          QN_NEXT();
        }
        step_kLocalLocalOpStore : {
          if (countdown < 3) QN_FALL_BACK();
          Value stored = 0;
          QN_LOCAL_LOCAL_VALUE(LocalLocalOp(pc->target & 15), stored);
          L[pc->target >> 4] = stored;
          pc += 3;
          countdown -= 3;
          QN_NEXT();
        }
        step_kTopLocalIntArith : {
          // As the typed int32 instruction, wrapping.
          if (countdown < 1 || sp == base) QN_FALL_BACK();
          const std::uint32_t a = std::uint32_t(sp[-1]), b = std::uint32_t(L[pc->slot]);
          const auto which = LocalLocalOp(pc->target);
          sp[-1] = EncodeInt(std::int32_t(which == LocalLocalOp::kAddInt   ? a + b
                                          : which == LocalLocalOp::kSubInt ? a - b
                                                                           : a * b));
          pc += 1;
          countdown -= 1;
          QN_NEXT();
        }
        step_kElementCompareJump : {
          // a[i] CMP p: an array and an int32 position inside it, and for a
          // generic comparison two int32s; otherwise the first load runs
          // as written.
          if (countdown < 5) QN_FALL_BACK();
          const Value wi = L[pc->value & 0xFFFF], wp = L[pc->value >> 16];
          if (!vm::IsInt(wi)) QN_FALL_BACK();
          const Value* slot = vm_.ArraySlot(L[pc->slot], DecodeInt(wi));
          if (slot == nullptr) QN_FALL_BACK();
          const Value we = *slot;
          const std::int32_t mask = pc->target & 15;
          if ((mask & kCompareGeneric) != 0 && !(vm::IsInt(we) && vm::IsInt(wp))) QN_FALL_BACK();
          countdown -= 5;
          pc += CompareJumpTaken(mask, DecodeInt(we), DecodeInt(wp)) ? (pc->target >> 4) : 6;
          QN_DISPATCH();
        }
        step_kCastDouble:
          // As CastValue answers for a plain double, unless an enum is
          // named double.
          if (sp == base || !vm::IsDouble(sp[-1]) || DoubleNamesEnum()) QN_FALL_BACK();
          QN_NEXT();
        step_kIncElementCompareJump:
        step_kDecElementCompareJump : {
          // The counter counts as INC_LOCAL_INT or DEC_LOCAL_INT does; the
          // element test after it runs here when kElementCompareJump would
          // run it, else as its own step.
          if (countdown < 6) QN_FALL_BACK();
          const std::uint32_t delta = pc->kind == std::uint8_t(StepKind::kIncElementCompareJump) ? 1u : ~0u;
          const std::int32_t count = std::int32_t(std::uint32_t(L[pc->slot]) + delta);
          L[pc->slot] = EncodeInt(count);
          const Value* slot = vm_.ArraySlot(L[pc->value & 0xFFFF], count);
          if (slot == nullptr) QN_NEXT();
          const Value we = *slot, wp = L[pc->value >> 16];
          const std::int32_t mask = pc->target & 15;
          if ((mask & kCompareGeneric) != 0 && !(vm::IsInt(we) && vm::IsInt(wp))) QN_NEXT();
          countdown -= 6;
          pc += CompareJumpTaken(mask, DecodeInt(we), DecodeInt(wp)) ? (pc->target >> 4) : 7;
          QN_DISPATCH();
        }
        compare_jump_words : {
          // A generic comparison of two plain doubles, or a generic == or !=
          // of two short strings, which are equal exactly when their words
          // are; everything else runs the comparison as written. (The same
          // for the top and a local measured no faster.)
          const Value wa = sp[-2], wb = sp[-1];
          const std::int32_t mask = pc->value & 7;
          if (std::max(wa, wb) < vm::kTopByteMask) {
            // Two plain doubles, neither a NaN (which no order holds for):
            // the mask's outcome of their order.
            const double a = std::bit_cast<double>(wa), b = std::bit_cast<double>(wb);
            if (a == a && b == b) {
              sp -= 2;
              countdown -= 1;
              pc += ((mask >> ((a > b) * 2 + (a == b))) & 1) != 0 ? pc->target : 2;
              QN_DISPATCH();
            }
          }
          if (!vm::HasTag(wa, vm::Tag::kShortString) || !vm::HasTag(wb, vm::Tag::kShortString) ||
              (mask & 1) != (mask >> 2)) {
            QN_FALL_BACK();
          }
          sp -= 2;
          countdown -= 1;
          pc += ((mask >> (wa == wb ? 1 : 0)) & 1) != 0 ? pc->target : 2;
          QN_DISPATCH();
        }
        op_ITER_AT : {
          // c i -> c[i]: an element of an array, or the byte of a string as
          // a one-byte string, at an int32 position inside it; maps, other
          // kinds and positions outside are the general instruction's.
          if (sp - base < 2 || !vm::IsInt(sp[-1])) break;
          const std::int32_t at = DecodeInt(sp[-1]);
          if (const Value* slot = vm_.ArraySlot(sp[-2], at)) {
            sp[-2] = *slot;
          } else {
            std::optional<Value> byte;
            QN_KEEP_PC(byte = vm_.StringByteAt(sp[-2], at));
            if (!byte) break;
            sp[-2] = *byte;
          }
          --sp;
          QN_NEXT();
        }
        // Field updates (o.f = o.f op t and the like), placed last for the
        // reason above. A miss of the field cache, other words and a short
        // budget or stack run the first instruction as written.
        step_kLocalLocalGetField : {
          if (countdown < 2 || QN_LIMIT - sp < 2) QN_FALL_BACK();
          std::int64_t word;
          QN_FIELD_WORD(pc + 2, L[pc->value], word);
          if (word < 0) QN_FALL_BACK();
          sp[0] = L[pc->slot];
          sp[1] = vm_.WordBelowTop(word);
          sp += 2;
          pc += 2;
          countdown -= 2;
          QN_NEXT();
        }
        step_kLocalFieldLocalArith : {
          if (countdown < 3 || sp == QN_LIMIT) QN_FALL_BACK();
          std::int64_t word;
          QN_FIELD_WORD(pc + 1, L[pc->slot], word);
          if (word < 0) QN_FALL_BACK();
          Value r;
          if (!WordArith(LocalLocalOp(pc->target), GenericArith(pc[3].op), vm_.WordBelowTop(word), L[pc->value], r)) {
            QN_FALL_BACK();
          }
          *sp++ = r;
          pc += 3;
          countdown -= 3;
          QN_NEXT();
        }
        step_kArithSetFieldPop : {
          if (countdown < 2 || sp - base < 3) QN_FALL_BACK();
          Value r;
          if (!WordArith(LocalLocalOp(pc->target), GenericArith(pc->op), sp[-2], sp[-1], r)) QN_FALL_BACK();
          std::int64_t word;
          QN_FIELD_WORD(pc + 1, sp[-3], word);
          if (word < 0) QN_FALL_BACK();
          vm_.SetWordBelowTop(word, r);
          sp -= 3;
          pc += 2;
          countdown -= 2;
          QN_NEXT();
        }
#undef QN_LOCAL_LOCAL_VALUE
#undef QN_FALL_BACK
        // A step whose locals the table found outside the frame's: the
        // general switch reports it.
        step_kGeneral:
        default: break;
      }
      if (end == End::kNone) {
        QN_SAVE();
        int next_ip = QN_IP();
        f->ip = next_ip;
        bool ok = ExecuteGeneral(*f, chunk->code[std::size_t(pc - steps)], next_ip);
        // Still the same frame: no general instruction pushes or pops one
        // (calls, returns, yields and defer blocks are the loop's own), but
        // a host call inside it may have moved the frame list.
        f = &frames_.back();
        f->ip = next_ip;
        if (ok) {
          QN_LOAD();
          continue;
        }
        end = End::kError;
      }
    }
    // From here on the members hold the state (every path above saved it).
    // A call may have moved the frame list.
    f = &frames_.back();

    if (end == End::kValue) {
      if (f->capture && suspension_ != nullptr) {
        suspension_->resume_ip = f->ip;
        suspension_->stack.clear();
        suspension_->locals.clear();
        if (capture == Capture::kBoundary) {
          suspension_->stack.assign(stack_.begin() + f->stack_base, stack_.begin() + std::ptrdiff_t(sp_));
        }
        if (capture != Capture::kNone) {
          suspension_->locals.assign(locals_.begin() + f->locals_base, locals_.end());
        }
      }
      bool was_entry = f->entry;
      PopFrame();
      if (was_entry) {
        *result = v;
        return true;
      }
      Push(v);
      QN_LOAD();
      continue;
    }

    // An error: each frame in turn, from the failing one outward, may take
    // it in a catch block or run its defer blocks; budget and context
    // failures pass every frame untouched.
    bool consult = end == End::kError;
    for (;;) {
      if (BudgetFailed()) {
        while (frames_.size() > entry) PopFrame();
        return false;
      }
      if (consult && HandleError(*f)) break;
      // An error re-raised after the defer blocks gets its trace from the
      // first caller that finds it without one, not from the frame that
      // ran them.
      if (consult) {
        if (!CatchesBelow(*f, entry)) {
          AttachTrace(*f);
        } else if (caught_from_ == nullptr) {
          caught_from_ = &f->chunk->source_name;
        }
      }
      consult = true;
      bool was_entry = f->entry;
      PopFrame();
      if (was_entry) return false;
      f = &frames_.back();
    }
    QN_LOAD();
  }
#undef QN_JUMP
#undef QN_NEXT
#undef QN_DISPATCH
#undef QN_OPERAND
#undef QN_IP
#undef QN_KEEP_PC
#undef QN_LIMIT
#pragma GCC diagnostic pop
#undef QN_PUSH
#undef QN_FIELD_WORD
#undef QN_CALL
#undef QN_FRAME
#undef QN_STACK
#undef QN_LOAD
#undef QN_SAVE
}

}  // namespace zarvo::internal::script::interp
