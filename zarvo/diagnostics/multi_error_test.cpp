/*
 * Checks when errors are joined and how the joined error reads as text, descriptors, a cause chain
 * and JSON. Most tests join through NewMultiErrorWithFallback and reach the payload with Multi;
 * one constructs MultiError directly to see its own defaults.
 */
#include "zarvo/diagnostics/multi_error.h"

#include <gtest/gtest.h>

namespace zarvo::diagnostics {
namespace {

using base::Error;

// The reference points into the payload held by the error, so the error must outlive its use.
const MultiError& Multi(const std::optional<Error>& e) {
  const auto* m = e->As<MultiError>();
  EXPECT_NE(m, nullptr);
  return *m;
}

TEST(NewMultiErrorWithFallback, FewerThanTwoErrorsAreNotJoined) {
  EXPECT_FALSE(NewMultiErrorWithFallback({}, {}).has_value());
  EXPECT_FALSE(NewMultiErrorWithFallback({std::nullopt}, {}).has_value());

  Error a("a");
  auto one = NewMultiErrorWithFallback({a}, {});
  ASSERT_TRUE(one.has_value());
  // A single error is handed back as it is, with no MultiError around it.
  EXPECT_TRUE(one->SameAs(a));
}

TEST(MultiError, SkipsEmptyEntries) {
  auto e = NewMultiErrorWithFallback({Error("first"), std::nullopt, Error("second")}, {});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Text(), "2 diagnostics: first; second");
  const MultiError& m = Multi(e);
  EXPECT_EQ(m.Text(), e->Text());
  // Unwrap keeps the empty entry, while the text and the descriptors count two.
  EXPECT_EQ(m.Unwrap().size(), 3u);
  auto diags = m.Diagnostics();
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].message, "first");
  EXPECT_EQ(diags[1].message, "second");
  EXPECT_EQ(diags[1].category, "runtime");
}

TEST(MultiError, CauseChainsThePartsInOrder) {
  Descriptor fallback;
  fallback.stage = "load";
  auto e = NewMultiErrorWithFallback({Error("A"), Error("B"), std::nullopt, Error("C")}, fallback);
  auto cause = Multi(e).DiagnosticCause();
  ASSERT_TRUE(cause.has_value() && cause->has_value());
  // Walks the chain link by link; the empty entry between B and C must leave no gap, and the
  // fallback's stage must appear on each link.
  const Descriptor* d = &**cause;
  for (const char* want : {"A", "B", "C"}) {
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->message, want);
    EXPECT_EQ(d->stage, "load");
    d = d->cause.get();
  }
  EXPECT_EQ(d, nullptr);
}

TEST(MultiError, WithOnlyEmptyEntriesHasNoCause) {
  auto e = NewMultiErrorWithFallback({std::nullopt, std::nullopt}, {});
  ASSERT_TRUE(e.has_value());
  // Two entries are enough to join even when both are empty, so an error still results.
  EXPECT_EQ(e->Text(), "0 diagnostics: ");
  auto cause = Multi(e).DiagnosticCause();
  // The answer is offered but holds no descriptor, which FromError reads as clearing the cause.
  ASSERT_TRUE(cause.has_value());
  EXPECT_FALSE(cause->has_value());
  EXPECT_EQ(Multi(e).MarshalJSON(), "[]");
}

TEST(MultiError, FromErrorDescribesTheWhole) {
  Descriptor fallback;
  fallback.path = "mod/x";
  auto e = NewMultiErrorWithFallback({Error("A"), Error("B")}, fallback);
  Descriptor d = FromError(&*e);
  EXPECT_EQ(d.code, "multiple_diagnostics");
  EXPECT_EQ(d.category, "runtime");  // the fallback's category was defaulted when joined
  EXPECT_EQ(d.path, "mod/x");
  EXPECT_EQ(d.message, "2 diagnostics: A; B");
  // MultiError offers no hint of its own, so this text is the one registered for its code.
  EXPECT_EQ(d.hint, "查看每个 cause 诊断并逐项修复");
  ASSERT_NE(d.cause, nullptr);
  EXPECT_EQ(d.cause->message, "A");
  ASSERT_NE(d.cause->cause, nullptr);
  EXPECT_EQ(d.cause->cause->message, "B");
  EXPECT_EQ(d.cause->cause->cause, nullptr);
}

TEST(MultiError, EmptyFallbackFieldsReportLoadDefaults) {
  // Built directly, the fallback's category stays empty and "load" applies, where joining would
  // have set "runtime".
  MultiError m({Error("A"), Error("B")}, Descriptor{});
  EXPECT_EQ(m.DiagnosticCategory(), "load");
  EXPECT_EQ(m.DiagnosticPath(), "frontend/diagnostics");
  EXPECT_EQ(MultiError({}, Descriptor{}).Text(), "");
}

TEST(MultiError, MarshalJSONIsTheArrayOfEnvelopes) {
  Descriptor fallback;
  fallback.code = "load.failed";
  fallback.span.start.line = 3;
  auto e = NewMultiErrorWithFallback({Error("a<b"), Error("c")}, fallback);
  EXPECT_EQ(Multi(e).Envelope().size(), 2u);
  EXPECT_EQ(Multi(e).MarshalJSON(), R"([{"category":"runtime","code":"load.failed","message":"a\u003cb",)"
                                    R"("span":{"start":{"line":3}}},)"
                                    R"({"category":"runtime","code":"load.failed","message":"c",)"
                                    R"("span":{"start":{"line":3}}}])");
}

}  // namespace
}  // namespace zarvo::diagnostics
