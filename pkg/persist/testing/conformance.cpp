/*
 * Runs one set of behaviour checks against whichever backend is registered.
 * RegisterConformanceTests adds a GoogleTest case per entry of kCases; when such a case runs, its
 * body opens stores through the backend's open function, and TearDown closes those that can be
 * closed. Listing, appending and atomic batches are optional abilities, found with As<...>, and
 * the bodies skip or adapt where one is absent. Bodies use the small helpers for loading and
 * listing, which record a failure and carry on.
 */
#include "pkg/persist/testing/conformance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pkg/persist/errors.h"
#include "pkg/persist/name.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::persist::testing {

namespace {

// The document every case stores; the text carries the characters the
// encoding escapes.
struct Card {
  std::string text;
  std::int64_t n = 0;
  friend bool operator==(const Card&, const Card&) = default;
};
ZARVO_RECORD(Card, "persistconformance", ZARVO_FIELD(text, "Text", R"(json:"text")"),
             ZARVO_FIELD(n, "N", R"(json:"n")"));

using Names = std::vector<std::string>;

// Lists are compared in byte order, so a backend is free to return names in an order of its own.
// In that order "50%/x" comes before "500/x", and "a/b" before "a_b/x" before "ab".
Names Sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Adapts a plain function to a GoogleTest case: the body receives the fixture and opens its stores
// through it. The shared backend keeps the open function alive until the last case is gone.
class ConformanceCase : public ::testing::Test {
 public:
  using Body = void (*)(ConformanceCase&);

  ConformanceCase(std::shared_ptr<const BackendUnderTest> backend, std::string ns, Body body)
      : backend_(std::move(backend)), ns_(std::move(ns)), body_(body) {}

  void TestBody() override { body_(*this); }

  // GoogleTest also runs this when the body stopped early at a failed assertion, so opened stores
  // are closed then too. A store without Closer is passed over.
  void TearDown() override {
    for (auto& store : opened_) {
      if (auto* closer = As<Closer>(store)) {
        EXPECT_TRUE(closer->Close());
      }
    }
  }

  // The case's store; `other` opens a second store of another name.
  std::shared_ptr<Persist> Open(std::string_view suffix = "") {
    auto store = backend_->open(ns_ + std::string(suffix));
    EXPECT_TRUE(store) << (store ? "" : store.error().Text());
    // Covers both a failed open and a success that holds a null store. The body gets null in
    // either case and must assert on it.
    if (!store || !*store) return nullptr;
    opened_.push_back(*store);
    return *store;
  }

  const BackendUnderTest& backend() const { return *backend_; }
  // The name Open() gives the case's own store.
  const std::string& ns() const { return ns_; }

 private:
  std::shared_ptr<const BackendUnderTest> backend_;
  std::string ns_;
  Body body_;
  std::vector<std::shared_ptr<Persist>> opened_;
};

// Loads `name` and expects the not-found value itself, with the target left
// as it was.
void ExpectNotFound(Persist& store, std::string_view name) {
  // Values no case stores, so a load that clears or partly fills its target before failing is
  // noticed.
  Card target{"untouched", 7};
  Status st = store.Load(name, target);
  ASSERT_FALSE(st) << name << " loaded";
  // Identity is checked besides the text: a wrapped or newly made error with the same words would
  // not do.
  EXPECT_TRUE(st.error().SameAs(ErrStateNotExist)) << name << ": " << st.error().Text();
  EXPECT_EQ(st.error().Text(), "persist: state does not exist");
  EXPECT_EQ(target, (Card{"untouched", 7}));
}

// After a failed load this returns a default Card, so the caller's comparison normally fails as
// well and shows what was wanted.
Card LoadOrFail(Persist& store, std::string_view name) {
  Card c;
  Status st = store.Load(name, c);
  EXPECT_TRUE(st) << name << ": " << (st ? "" : st.error().Text());
  return c;
}

// A store that cannot list gives an empty result without a failure. Callers check for Lister
// first, or an expected empty list would pass unproved.
Names ListOrFail(Persist& store, std::string_view prefix) {
  auto* lister = As<Lister>(store);
  if (lister == nullptr) return {};
  auto names = lister->List(prefix);
  EXPECT_TRUE(names) << "List(" << prefix << "): " << (names ? "" : names.error().Text());
  return names ? Sorted(*names) : Names{};
}

void SaveAllOrFail(Persist& store, const Names& names) {
  for (const auto& name : names) {
    // The text is made from the name, as in "doc a/b", so a load that returns another document's
    // content is caught. A failed assertion here leaves this helper only, not the case that called
    // it.
    ASSERT_TRUE(store.Save(name, Card{"doc " + name, 1})) << name;
  }
}

void SavedDocumentsLoadBack(ConformanceCase& t) {
  auto store = t.Open();
  ASSERT_TRUE(store);
  const Card first{"<tag> & \"quotes\" é", 42};
  ASSERT_TRUE(store->Save("card", first));
  EXPECT_EQ(LoadOrFail(*store, "card"), first);
  const Card second{"replaced", -1};
  ASSERT_TRUE(store->Save("card", second));
  EXPECT_EQ(LoadOrFail(*store, "card"), second);
  // No document exists at "deep" or "deep/er"; a nested name must not need its parents saved
  // first.
  ASSERT_TRUE(store->Save("deep/er/card", first));
  EXPECT_EQ(LoadOrFail(*store, "deep/er/card"), first);
  // A second store of the same name sees the same documents.
  auto again = t.Open();
  // The first store is still open at this point, so the document has to be visible without closing
  // it.
  ASSERT_TRUE(again);
  EXPECT_EQ(LoadOrFail(*again, "card"), second);
}

void MissingDocumentsAreTheNotFoundValue(ConformanceCase& t) {
  auto store = t.Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save("parent", Card{"p", 1}));
  ASSERT_TRUE(store->Save("gone", Card{"g", 1}));
  ASSERT_TRUE(store->Delete("gone"));
  // Four ways to be missing: never saved, below a document that exists, saved and then deleted,
  // and a mere beginning of the existing name "parent".
  for (std::string_view name : {"never", "parent/child", "gone", "paren"}) {
    SCOPED_TRACE(std::string(name));
    ExpectNotFound(*store, name);
  }
  // LoadOrZero treats it as success.
  Card zero;
  EXPECT_TRUE(LoadOrZero(*store, "never", zero));
}

void BadNamesFailWithTheNameRuleTexts(ConformanceCase& t) {
  auto store = t.Open();
  ASSERT_TRUE(store);
  auto* appender = As<Appender>(store);
  // Covers the empty name, absolute paths with either slash, a drive letter, and "." and ".." as
  // whole parts, with "\" counting as a separator too.
  for (std::string_view name : {"", "/abs", "\\abs", "C:\\x", ".", "a/..", "a/../b", "..\\x"}) {
    SCOPED_TRACE("name \"" + std::string(name) + "\"");
    Status rule = ValidateName(name);
    ASSERT_FALSE(rule);
    // The wanted text is taken from ValidateName itself, so each operation must report the shared
    // rule unchanged, with no prefix of its own.
    const std::string want = rule.error().Text();
    Card c;
    auto text = [](const Status& st) { return st ? std::string("success") : st.error().Text(); };
    EXPECT_EQ(text(store->Save(name, Card{})), want);
    EXPECT_EQ(text(store->Load(name, c)), want);
    EXPECT_EQ(text(store->Delete(name)), want);
    if (appender != nullptr) {
      EXPECT_EQ(text(appender->Append(name, "x")), want);
    }
  }
}

void ListFollowsThePrefixRules(ConformanceCase& t) {
  auto store = t.Open();
  ASSERT_TRUE(store);
  if (As<Lister>(store) == nullptr) GTEST_SKIP() << t.backend().name << " does not list";
  // Several names are decoys for unescaped wildcards: "a_b/%" would also match "axb/c", and
  // "50%/%" would also match "500/x". "x!!y/z" catches a prefix whose "!" was doubled but then
  // compared literally.
  SaveAllOrFail(*store, {"a", "a/b", "a/c/d", "ab", "b", "a_b/x", "axb/c", "50%/x", "500/x", "x!y/z", "x!!y/z"});
  struct Case {
    std::string prefix;
    Names want;
  };
  const Case cases[] = {
      {"a", {"a/b", "a/c/d"}},  // never "a" itself, never the sibling "ab"
      {"a/", {"a/b", "a/c/d"}},
      {"a/c", {"a/c/d"}},
      {"a_b", {"a_b/x"}},  // "_" matches only itself
      {"50%", {"50%/x"}},  // "%" too
      {"x!y", {"x!y/z"}},  // and the escape character
      {"nothing", {}},
      {"", {"50%/x", "500/x", "a", "a/b", "a/c/d", "a_b/x", "ab", "axb/c", "b", "x!!y/z", "x!y/z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix \"" + c.prefix + "\"");
    EXPECT_EQ(ListOrFail(*store, c.prefix), c.want);
  }
}

void DeleteTakesTheWholeSubtree(ConformanceCase& t) {
  auto store = t.Open();
  ASSERT_TRUE(store);
  SaveAllOrFail(*store, {"a", "a/b", "a/c/d", "ab", "a_b/x", "axb/c", "50%/x", "500/x"});
  ASSERT_TRUE(store->Delete("a"));
  // Nothing is stored at "a_b" or "50%" itself; deleting such a name must still remove what lies
  // below it, while "axb/c" and "500/x" stay.
  ASSERT_TRUE(store->Delete("a_b"));
  ASSERT_TRUE(store->Delete("50%"));
  ASSERT_TRUE(store->Delete("no/such/doc"));  // deleting what is not there succeeds
  for (std::string_view gone : {"a", "a/b", "a/c/d", "a_b/x", "50%/x"}) {
    SCOPED_TRACE(std::string(gone));
    ExpectNotFound(*store, gone);
  }
  for (std::string_view kept : {"ab", "axb/c", "500/x"}) {
    EXPECT_EQ(LoadOrFail(*store, kept), (Card{"doc " + std::string(kept), 1}));
  }
  if (As<Lister>(store) != nullptr) {
    EXPECT_EQ(ListOrFail(*store, ""), (Names{"500/x", "ab", "axb/c"}));
  }
}

void StoresOfDifferentNamesAreApart(ConformanceCase& t) {
  auto user = t.Open("-user");
  auto agent = t.Open("-agent");
  ASSERT_TRUE(user && agent);
  ASSERT_TRUE(user->Save("same", Card{"user", 1}));
  ASSERT_TRUE(agent->Save("same", Card{"agent", 2}));
  ASSERT_TRUE(user->Save("only/user", Card{"u", 1}));
  EXPECT_EQ(LoadOrFail(*user, "same"), (Card{"user", 1}));
  EXPECT_EQ(LoadOrFail(*agent, "same"), (Card{"agent", 2}));
  ExpectNotFound(*agent, "only/user");
  if (As<Lister>(agent) != nullptr) {
    EXPECT_EQ(ListOrFail(*agent, ""), Names{"same"});
  }
  // Both stores hold "same", so a delete that ignored the store's name would take the user's copy
  // too.
  ASSERT_TRUE(agent->Delete("same"));
  EXPECT_EQ(LoadOrFail(*user, "same"), (Card{"user", 1}));
}

void AppendsStayApartFromDocuments(ConformanceCase& t) {
  auto store = t.Open();
  ASSERT_TRUE(store);
  auto* appender = As<Appender>(store);
  if (appender == nullptr) GTEST_SKIP() << t.backend().name << " does not append";
  for (std::string_view rec : {"one\n", "two\n", "three\n"}) ASSERT_TRUE(appender->Append("log", rec));
  ASSERT_TRUE(appender->Append("log2", "sibling\n"));
  // An append stream is no document: it neither loads nor lists.
  ExpectNotFound(*store, "log");
  if (As<Lister>(store) != nullptr) {
    EXPECT_EQ(ListOrFail(*store, ""), Names{});
  }

  const auto& appended = t.backend().appended;
  // Reading appended records back is optional for a backend. Without it, the case still checks
  // that the appends and the delete succeed and that no document appears.
  if (appended) {
    auto got = appended(*store, t.ns(), "log");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "one\ntwo\nthree\n");  // every record, in append order
  }
  ASSERT_TRUE(store->Delete("log"));
  if (appended) {
    auto got = appended(*store, t.ns(), "log");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "");
    auto sibling = appended(*store, t.ns(), "log2");
    ASSERT_TRUE(sibling) << sibling.error().Text();
    EXPECT_EQ(*sibling, "sibling\n");  // a name that merely begins alike stays
  }
  // A deleted stream can be appended to again and starts empty: only the new record may come back,
  // none of the three earlier ones.
  ASSERT_TRUE(appender->Append("log", "again\n"));
  if (appended) {
    auto got = appended(*store, t.ns(), "log");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "again\n");
  }
}

void FailedBatchSaveLeavesEarlierDocuments(ConformanceCase& t) {
  auto store = t.Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save("keep", Card{"before", 1}));
  const Card after{"after", 2};
  // The bad name stands in the middle on purpose: "keep" shows what happens to a save before the
  // failure, "fresh" to one after it.
  Status st = SaveAll(*store, {Doc::Of("keep", after), Doc::Of("", after), Doc::Of("fresh", after)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "persist: name must not be empty");
  ExpectNotFound(*store, "fresh");  // nothing after the failure is saved
  if (As<Saver>(store) != nullptr) {
    // One operation: all of the batch or none of it.
    EXPECT_EQ(LoadOrFail(*store, "keep"), (Card{"before", 1}));
  } else {
    // One by one: what came before the failure stays saved.
    EXPECT_EQ(LoadOrFail(*store, "keep"), after);
  }
  // The same batch without the bad name goes through, which shows that the failed one left the
  // store usable.
  ASSERT_TRUE(SaveAll(*store, {Doc::Of("keep", after), Doc::Of("fresh", after)}));
  EXPECT_EQ(LoadOrFail(*store, "keep"), after);
  EXPECT_EQ(LoadOrFail(*store, "fresh"), after);
}

struct NamedCase {
  const char* name;
  ConformanceCase::Body body;
};

// Each name serves twice, as the GoogleTest case name and as part of the store name, so names must
// differ for the cases to stay apart.
constexpr NamedCase kCases[] = {
    {"SavedDocumentsLoadBack", SavedDocumentsLoadBack},
    {"MissingDocumentsAreTheNotFoundValue", MissingDocumentsAreTheNotFoundValue},
    {"BadNamesFailWithTheNameRuleTexts", BadNamesFailWithTheNameRuleTexts},
    {"ListFollowsThePrefixRules", ListFollowsThePrefixRules},
    {"DeleteTakesTheWholeSubtree", DeleteTakesTheWholeSubtree},
    {"StoresOfDifferentNamesAreApart", StoresOfDifferentNamesAreApart},
    {"AppendsStayApartFromDocuments", AppendsStayApartFromDocuments},
    {"FailedBatchSaveLeavesEarlierDocuments", FailedBatchSaveLeavesEarlierDocuments},
};

}  // namespace

bool RegisterConformanceTests(BackendUnderTest backend) {
  auto shared = std::make_shared<const BackendUnderTest>(std::move(backend));
  const std::string suite = shared->name + "/Conformance";
  for (const auto& c : kCases) {
    // Each case works in stores of its own name, so cases never meet even
    // when they share one server.
    std::string ns = "conf-" + std::string(c.name);
    ::testing::RegisterTest(
        suite.c_str(), c.name, nullptr, nullptr, __FILE__, __LINE__,
        [shared, ns, body = c.body]() -> ::testing::Test* { return new ConformanceCase(shared, ns, body); });
  }
  return true;
}

}  // namespace quillnest::persist::testing
