/*
 * Checks how an error's payload is merged into a base descriptor and where the hint comes from.
 * Most tests fill a FakeDiagnostic, attach it with WithDiag and run FromError over Base, whose
 * fields are distinctive enough to show whether each one was kept or replaced. The wrapping test
 * follows the error's cause by hand to reach the inner payload.
 */
#include "zarvo/diagnostics/diagnostic.h"

#include <gtest/gtest.h>

#include "zarvo/diagnostics/code_table.h"

namespace zarvo::diagnostics {
namespace {

using base::Error;

// A payload offering exactly the operations whose fields are set.
struct FakeDiagnostic : Diagnostic {
  // Each starts as nullopt, so a test sets just the operations it wants offered; assigning ""
  // offers an empty answer.
  Offered<std::string> code, path, expected, actual, hint;
  Offered<Category> category;
  Offered<Span> span;
  Offered<std::vector<Frame>> stack;
  Offered<std::optional<Descriptor>> cause;

  Offered<std::string> DiagnosticCode() const override { return code; }
  Offered<Category> DiagnosticCategory() const override { return category; }
  Offered<Span> DiagnosticSpan() const override { return span; }
  Offered<std::string> DiagnosticPath() const override { return path; }
  Offered<std::vector<Frame>> DiagnosticStack() const override { return stack; }
  Offered<std::optional<Descriptor>> DiagnosticCause() const override { return cause; }
  Offered<std::string> DiagnosticExpected() const override { return expected; }
  Offered<std::string> DiagnosticActual() const override { return actual; }
  Offered<std::string> DiagnosticHint() const override { return hint; }
};

// The payload is copied into shared ownership, so later changes to the caller's fake do not reach
// the error.
Error WithDiag(const std::string& text, const FakeDiagnostic& d) {
  return Error(text).WithDetail(std::make_shared<FakeDiagnostic>(d));
}

// Message, hint, stage and span stay empty, so tests can see the message and hint being filled in.
Descriptor Base() {
  Descriptor b;
  b.category = "base-cat";
  b.code = "base.code";
  b.path = "base/path";
  b.expected = "base-exp";
  b.stack = {Frame{"base-frame", "", {}}};
  b.cause = std::make_unique<Descriptor>();
  b.cause->message = "base cause";
  return b;
}

TEST(FromError, NoErrorAndEmptyBaseGivesOnlyTheCategory) {
  Descriptor want;
  want.category = "runtime";
  EXPECT_EQ(FromError(nullptr), want);
  // With no error there is no text or hint to add, and the category is already set, so the base
  // comes back unchanged.
  EXPECT_EQ(FromError(nullptr, Base()), Base());
}

TEST(FromError, PlainErrorGivesItsTextAsMessage) {
  Error e("boom");
  Descriptor d = FromError(&e, Base());
  EXPECT_EQ(d.message, "boom");
  EXPECT_EQ(d.code, "base.code");
  // The kept "base.code" is not looked up for a hint, because the plain error itself offers no
  // code.
  EXPECT_EQ(d.hint, "");

  Descriptor with_message = Base();
  with_message.message = "kept";
  EXPECT_EQ(FromError(&e, with_message).message, "kept");
}

TEST(FromError, OfferedOperationsReplaceFieldsEvenWhenEmpty) {
  FakeDiagnostic fake;
  fake.code = "";
  fake.path = "";
  fake.expected = "int";
  fake.actual = "";
  fake.span = Span{{}, {7, 0}};
  fake.category = "";
  // Offers "no cause": the outer optional is set and the inner one is empty. Assigning
  // std::nullopt would mean "not offered" and keep the base's cause.
  fake.cause = std::optional<Descriptor>{};
  Error e = WithDiag("bad", fake);

  Descriptor d = FromError(&e, Base());
  EXPECT_EQ(d.code, "");
  EXPECT_EQ(d.path, "");
  EXPECT_EQ(d.expected, "int");
  EXPECT_EQ(d.span.end.line, 7);
  EXPECT_EQ(d.category, "runtime");  // an offered empty category is defaulted again
  EXPECT_EQ(d.cause, nullptr);
  // The fake offers no stack, so the base's frame survives.
  EXPECT_EQ(d.stack, Base().stack);
}

TEST(FromError, StackReplacesOnlyWhenNonEmpty) {
  FakeDiagnostic empty_stack;
  // An offered but empty stack is the one empty answer that does not replace the base's value.
  empty_stack.stack = std::vector<Frame>{};
  Error e1 = WithDiag("x", empty_stack);
  EXPECT_EQ(FromError(&e1, Base()).stack, Base().stack);

  FakeDiagnostic own_stack;
  own_stack.stack = std::vector<Frame>{Frame{"a", "s", {}}, Frame{"b", "", {}}};
  Error e2 = WithDiag("x", own_stack);
  EXPECT_EQ(FromError(&e2, Base()).stack, *own_stack.stack);
}

TEST(FromError, OfferedCauseReplacesTheBaseCause) {
  Descriptor cause;
  cause.message = "underlying";
  FakeDiagnostic fake;
  // Assigning a descriptor sets both optional levels at once.
  fake.cause = cause;
  Error e = WithDiag("x", fake);
  Descriptor d = FromError(&e, Base());
  ASSERT_NE(d.cause, nullptr);
  EXPECT_EQ(*d.cause, cause);
}

// Operations are read from the error value itself: a wrapper without a
// payload of its own describes only its text, and the inner diagnostic is
// found by asking the wrapped error.
TEST(FromError, FindsThePayloadThroughWrapping) {
  // The last argument is the hint that HintFor finds through the code; without this entry the
  // inner hint checks below would get an empty string.
  RegisterCode("diagnostic_test.inner", "x", "y", "inner hint");
  FakeDiagnostic fake;
  fake.code = "diagnostic_test.inner";
  fake.path = "inner/path";
  Error e = Error::Prefix("project.read", WithDiag("bad", fake));

  Descriptor outer = FromError(&e);
  // The message is the whole wrapped text, though the code, path and hint of the inner payload are
  // not taken over.
  EXPECT_EQ(outer.message, "project.read: bad");
  EXPECT_EQ(outer.code, "");
  EXPECT_EQ(outer.path, "");
  EXPECT_EQ(outer.hint, "");
  EXPECT_EQ(HintFor(&e), "");
  // The wrapper offers nothing, so the base's code stays and the inner one does not replace it.
  EXPECT_EQ(FromError(&e, Base()).code, Base().code);

  ASSERT_NE(e.Cause(), nullptr);
  Descriptor inner = FromError(e.Cause());
  EXPECT_EQ(inner.message, "bad");
  EXPECT_EQ(inner.code, "diagnostic_test.inner");
  EXPECT_EQ(inner.path, "inner/path");
  EXPECT_EQ(inner.hint, "inner hint");
  EXPECT_EQ(HintFor(e.Cause()), "inner hint");

  // A wrapper that carries a payload of its own is described by it, not by
  // the one inside.
  FakeDiagnostic own;
  own.path = "outer/path";
  Error both = Error::Wrap("outer", e).WithDetail(std::make_shared<FakeDiagnostic>(own));
  Descriptor d = FromError(&both);
  EXPECT_EQ(d.path, "outer/path");
  // The outer payload offers only a path; its missing code is not filled from the error it wraps.
  EXPECT_EQ(d.code, "");
}

TEST(HintFor, PrefersOwnHintThenRegisteredCode) {
  RegisterCode("diagnostic_test.code", "x", "y", "registered hint");
  struct Case {
    const char* name;
    Offered<std::string> code, hint;
    const char* want;
  };
  Case cases[] = {
      {"registered code without own hint", "diagnostic_test.code", std::nullopt, "registered hint"},
      {"multi-error code", kCodeMultipleDiagnostics, std::nullopt, "查看每个 cause 诊断并逐项修复"},
      {"own empty hint wins over the code", "diagnostic_test.code", "", ""},
      {"own hint", std::nullopt, "do this", "do this"},
      {"unregistered code", "diagnostic_test.unknown", std::nullopt, ""},
      {"nothing offered", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakeDiagnostic fake;
    fake.code = c.code;
    fake.hint = c.hint;
    Error e = WithDiag("x", fake);
    EXPECT_EQ(HintFor(&e), c.want) << c.name;
    // The default base has no hint, so FromError must give the same result as HintFor in every
    // case.
    EXPECT_EQ(FromError(&e).hint, c.want) << c.name;
  }
  EXPECT_EQ(HintFor(nullptr), "");
}

// A hint in the base outranks the payload's own, unlike code or path, where an offered answer
// wins.
TEST(FromError, BaseHintIsKept) {
  FakeDiagnostic fake;
  fake.hint = "error hint";
  Error e = WithDiag("x", fake);
  Descriptor base;
  base.hint = "base hint";
  EXPECT_EQ(FromError(&e, base).hint, "base hint");
}

}  // namespace
}  // namespace zarvo::diagnostics
