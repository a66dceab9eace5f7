/*
 * Tests build callable descriptors from small helpers, pass them through the stage rules and the
 * description builders, and compare the resulting records and envelopes field by field. Stage
 * refusals are examined twice, as error text and as the ContractError carried in the detail. Hints
 * and descriptions are read back from the process-wide code table, which relies on the
 * registration done before main. The last test declares a small record with json tags to exercise
 * external field names.
 */
#include "zarvo/invoke/contract.h"

#include <gtest/gtest.h>

#include "zarvo/diagnostics/code_table.h"

// Tables of cases name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarvo::invoke::contract_test {
namespace {

using diagnostics::Value;
using schema::CallableDesc;
using schema::TypeDesc;

TypeDesc Scalar(std::string name) { return TypeDesc{.kind = "scalar", .name = std::move(name)}; }

CallableDesc Unary(std::string name, std::vector<TypeDesc> returns = {}) {
  return CallableDesc{.name = std::move(name), .returns = std::move(returns), .mode = "unary"};
}

// The two schemas have different types, string for next and long for final, so a result type shows
// which of them was picked.
CallableDesc Streaming(std::string name, bool next, bool final) {
  CallableDesc d{.name = std::move(name), .mode = "streaming"};
  d.streaming.emplace();
  if (next) d.streaming->next = Scalar("string");
  if (final) d.streaming->final = Scalar("long");
  return d;
}

TEST(ValidateInvocationStageTest, StageRules) {
  struct Case {
    const char* name;
    CallableDesc desc;
    std::string stage;
    const char* code;  // nullptr: accepted
    const char* path;
    const char* expected;
    const char* actual;
    const char* message;
  };
  // Accepted rows stop at the null code; the fields after it are null and are not read because the
  // loop continues first.
  const Case cases[] = {
      {"unary", Unary("m.f"), "unary", nullptr},
      {"empty mode is unary", CallableDesc{.name = "m.f"}, "unary", nullptr},
      {"unary with empty stage", Unary("m.f"), "", "invalid_invocation_stage", "binding/invocation/stage", "unary", "",
       "unary callable \"m.f\" does not support \"\" stage"},
      {"unary with next", Unary("m.f"), "next", "invalid_invocation_stage", "binding/invocation/stage", "unary", "next",
       "unary callable \"m.f\" does not support \"next\" stage"},
      {"streaming next", Streaming("m.s", true, true), "next", nullptr},
      {"streaming final", Streaming("m.s", true, true), "final", nullptr},
      {"final only accepts final", Streaming("m.s", false, true), "final", nullptr},
      {"final only refuses next", Streaming("m.s", false, true), "next", "missing_stream_next_schema",
       "binding/stream/schema/next", "next schema", "nil", "streaming callable \"m.s\" does not define next schema"},
      {"next only refuses final", Streaming("m.s", true, false), "final", "missing_stream_final_schema",
       "binding/stream/schema/final", "final schema", "nil", "streaming callable \"m.s\" does not define final schema"},
      {"streaming unary", Streaming("m.s", true, true), "unary", "invalid_invocation_stage", "binding/invocation/stage",
       "next|final", "unary", "streaming callable \"m.s\" does not support \"unary\" stage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = ValidateInvocationStage(c.stage, c.desc);
    if (c.code == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.message);
    const ContractError* ce = st.error().As<ContractError>();
    // Asserted before the fields are read, since As gives null when the detail is not a
    // ContractError.
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, c.code);
    EXPECT_EQ(ce->path, c.path);
    EXPECT_EQ(ce->expected, c.expected);
    EXPECT_EQ(ce->actual, c.actual);
    EXPECT_EQ(ce->callable, c.desc.name);
    EXPECT_EQ(ce->stage, c.stage);
  }
}

TEST(ValidateInvocationStageTest, DescriptorErrorsComeFirst) {
  // "batch" is refused by the descriptor check, so the stage rules and their unsupported-mode
  // error are not reached.
  base::Status st = ValidateInvocationStage("unary", CallableDesc{.name = "m.f", .mode = "batch"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().As<ContractError>(), nullptr);
  st = ValidateInvocationStage("unary", CallableDesc{});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(schema::kErrCallableNameEmpty));
}

TEST(ContractErrorTest, DiagnosticTakesCodeTableHintAndOneFrame) {
  ContractError e{};
  // The record has no hint field; the hint expected below is found through this code.
  e.code = kCodeNilArgument;
  e.callable = "m.f";
  e.stage = "unary";
  e.path = "binding/args/nil";
  e.message = "boom";
  e.cause = base::Error("inner");
  base::Error err = e.ToError();
  EXPECT_EQ(err.Text(), "boom");
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Text(), "inner");

  diagnostics::Descriptor d = diagnostics::FromError(&err);
  EXPECT_EQ(d.category, "contract");
  EXPECT_EQ(d.code, "nil_argument");
  EXPECT_EQ(d.hint, "为该参数提供非 nil 值");
  EXPECT_EQ(d.path, "binding/args/nil");
  ASSERT_EQ(d.stack.size(), 1u);
  EXPECT_EQ(d.stack[0].callable, "m.f");
  EXPECT_EQ(d.stack[0].stage, "unary");
  ASSERT_NE(d.cause, nullptr);
  // The inner error is plain text, so its category comes from DiagnosticCause.
  EXPECT_EQ(d.cause->category, "contract");
  EXPECT_EQ(d.cause->message, "inner");

  // With no callable and no cause the record offers an empty stack and an empty cause instead of a
  // frame with an empty name.
  ContractError bare{};
  bare.message = "x";
  EXPECT_TRUE(bare.DiagnosticStack()->empty());
  EXPECT_FALSE(bare.DiagnosticCause()->has_value());
}

TEST(ContractCodesTest, RegisteredWithCategoryAndDescription) {
  const std::pair<std::string_view, std::string_view> codes[] = {
      {kCodeInvalidArgumentCount, "Callable received the wrong number of arguments"},
      {kCodeNilArgument, "Callable argument cannot be nil"},
      {kCodeInvalidArgumentType, "Callable argument type does not match schema"},
      {kCodeInvalidInvocationStage, "Invocation stage is not allowed for this callable"},
      {kCodeMissingStreamNextSchema, "Streaming callable is missing next schema"},
      {kCodeMissingStreamFinalSchema, "Streaming callable is missing final schema"},
      {kCodeUnsupportedCallableMode, "Callable mode is unsupported"},
      {kCodeMediaInlineTooLarge, "Inline media data: URL exceeds the size limit"},
  };
  // Looks the codes up without registering them first, so it passes on the registration made
  // during static initialization.
  for (auto [code, description] : codes) {
    auto info = diagnostics::LookupCode(code);
    ASSERT_TRUE(info.has_value()) << code;
    EXPECT_EQ(info->category, "contract");
    EXPECT_EQ(info->description, description);
    // Hints are checked for presence alone; the exact text of one is pinned in the test above.
    EXPECT_FALSE(info->hint.empty());
  }
}

TEST(DescribeInvocationResultTest, StageValueTypes) {
  // Two returns, to show that the first one becomes the value type.
  auto unary = DescribeInvocationResult("unary", Unary("m.f", {Scalar("long"), Scalar("string")}));
  ASSERT_TRUE(unary.has_value());
  EXPECT_EQ(unary->callable, "m.f");
  EXPECT_EQ(unary->mode, "unary");
  EXPECT_EQ(unary->stage, "unary");
  EXPECT_EQ(unary->kind, "value");
  EXPECT_EQ(unary->value, Scalar("long"));
  EXPECT_FALSE(unary->error.has_value());

  // An empty mode is written out as "unary", and without returns the value stays unset, as for a
  // void callable.
  auto empty_mode = DescribeInvocationResult("unary", CallableDesc{.name = "m.v"});
  ASSERT_TRUE(empty_mode.has_value());
  EXPECT_EQ(empty_mode->mode, "unary");
  EXPECT_FALSE(empty_mode->value.has_value());

  auto next = DescribeInvocationResult("next", Streaming("m.s", true, true));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->value, Scalar("string"));
  auto final = DescribeInvocationResult("final", Streaming("m.s", true, true));
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(final->value, Scalar("long"));

  EXPECT_FALSE(DescribeInvocationResult("next", Unary("m.f")).has_value());
}

TEST(NewInvocationErrorDescWithDiagnosticTest, CopiesFieldsButNotExpectedActualHint) {
  // The category is left unset, which is why "runtime" is expected further down.
  diagnostics::Descriptor d;
  d.code = "boom_code";
  d.message = "it broke";
  d.span = {{3, 4}, {3, 9}};
  d.path = "vm/x";
  d.identity = "alice";
  // These three are set so that their absence from the envelope proves they were dropped, not that
  // they were empty.
  d.expected = "e";
  d.actual = "a";
  d.hint = "h";
  // The frame names m.g while the call is to m.f: the stack is kept as given and the error's
  // callable comes from the descriptor.
  d.stack = {{"m.g", "unary", {}}};
  d.cause = std::make_unique<diagnostics::Descriptor>();
  d.cause->message = "root";

  auto r = NewInvocationErrorDescWithDiagnostic("unary", Unary("m.f", {Scalar("long")}), d);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, "error");
  EXPECT_FALSE(r->value.has_value());
  ASSERT_TRUE(r->error.has_value());
  const InvocationErrorDesc& e = *r->error;
  EXPECT_EQ(e.callable, "m.f");
  EXPECT_EQ(e.stage, "unary");
  EXPECT_EQ(e.message, "it broke");
  EXPECT_EQ(e.diagnostic_code, "boom_code");
  EXPECT_EQ(e.category, "runtime");
  EXPECT_EQ(e.span, d.span);
  EXPECT_EQ(e.path, "vm/x");
  EXPECT_EQ(e.identity, "alice");
  EXPECT_EQ(e.stack, d.stack);
  ASSERT_TRUE(e.cause.has_value());
  EXPECT_EQ(e.cause->message, "root");

  Value::Map env = Envelope(e);
  // The three counts add up to zero just when none of the keys is present.
  EXPECT_EQ(env.count("expected") + env.count("actual") + env.count("hint"), 0u);
  EXPECT_EQ(env.at("category"), Value("runtime"));
  EXPECT_EQ(env.at("code"), Value("boom_code"));
  EXPECT_EQ(env.at("span"), Value(Value::Map{{"start", Value::Map{{"line", int64_t(3)}, {"column", int64_t(4)}}},
                                             {"end", Value::Map{{"line", int64_t(3)}, {"column", int64_t(9)}}}}));
  // The nested cause shows its message alone: the runtime default is applied to the outer error,
  // not to an unset category inside a cause.
  EXPECT_EQ(env.at("cause"), Value(Value::Map{{"message", "root"}}));

  // The stage is checked for failures too, so a unary callable cannot report one for "final".
  EXPECT_FALSE(NewInvocationErrorDescWithDiagnostic("final", Unary("m.f"), d).has_value());
}

TEST(EnvelopeTest, ResultKeys) {
  InvocationResultDesc bare{.callable = "m.f", .mode = "unary", .stage = "unary", .kind = "value"};
  EXPECT_EQ(Envelope(bare),
            (Value::Map{{"callable", "m.f"}, {"mode", "unary"}, {"stage", "unary"}, {"kind", "value"}}));
  // The four basic keys appear even when their values are empty, unlike value and error.
  InvocationResultDesc empty{};
  EXPECT_EQ(Envelope(empty), (Value::Map{{"callable", ""}, {"mode", ""}, {"stage", ""}, {"kind", ""}}));

  InvocationResultDesc typed = bare;
  typed.value = TypeDesc{.kind = "array", .name = "array", .element = Scalar("long")};
  EXPECT_EQ(Envelope(typed).at("value"), Value("array"));

  InvocationResultDesc failed = bare;
  failed.kind = "error";
  failed.error = InvocationErrorDesc{.callable = "m.f", .stage = "unary", .message = "no"};
  // No category was set on the error, yet its envelope shows "runtime"; unset code, path, span,
  // identity and stack leave no key.
  EXPECT_EQ(Envelope(failed).at("error"),
            Value(Value::Map{{"category", "runtime"}, {"message", "no"}, {"callable", "m.f"}, {"stage", "unary"}}));
}

// Each field carries one tag shape: none, a name with an option, an option alone, a lone dash, and
// a dash followed by a comma.
struct Tagged {
  int plain = 0;
  int named = 0;
  int bare_options = 0;
  int skipped = 0;
  int dash_comma = 0;
};
ZARVO_RECORD(Tagged, "invoketest", ZARVO_FIELD(plain, "Plain", ""),
             ZARVO_FIELD(named, "Named", R"(json:"name,omitempty")"),
             ZARVO_FIELD(bare_options, "BareOptions", R"(json:",omitempty")"),
             ZARVO_FIELD(skipped, "Skipped", R"(json:"-")"), ZARVO_FIELD(dash_comma, "DashComma", R"(json:"-,")"));

TEST(JSONTagNameTest, Table) {
  auto fields = schema::TypeOf<Tagged>()->Fields();
  // The indexes below need five fields, so a wrong count ends the test here.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(JSONTagName(fields[0]), "Plain");
  EXPECT_EQ(JSONTagName(fields[1]), "name");
  EXPECT_EQ(JSONTagName(fields[2]), "BareOptions");
  EXPECT_EQ(JSONTagName(fields[3]), "-");
  // The tag "-," is cut at the comma, which leaves "-", the same answer as for the lone dash.
  EXPECT_EQ(JSONTagName(fields[4]), "-");
}

}  // namespace
}  // namespace zarvo::invoke::contract_test
