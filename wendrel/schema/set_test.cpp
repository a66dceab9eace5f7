/*
 * Exercises the schema set through its public interface: namespace rules, automatic and explicit
 * ids, lookups, JSON output, imports, manifests and parallel use. Each test builds fresh sets with
 * MustNew, so ids start over and no state passes between tests. Small descriptors come from
 * StructRef, Scalar and Object, and results are compared as whole values where possible. Failure
 * cases also check that the set was left unchanged or, for manifests, changed just up to the
 * failing schema. Expected automatic ids follow from the number of own entries plus 128, so adding
 * a registration to a test shifts the ids after it.
 */
#include "wendrel/schema/set.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace wendrel::schema {
namespace {

namespace zs = zarvo::schema;

// The ASSERT macros need a function returning void, so a failure is recorded with EXPECT and a
// null pointer is returned.
std::shared_ptr<Set> MustNew(std::string_view ns) {
  auto s = New(ns);
  EXPECT_TRUE(s) << ns;
  return s ? *s : nullptr;
}

zs::TypeDesc Scalar(std::string name) {
  zs::TypeDesc d;
  d.kind = zs::kKindScalar;
  d.name = std::move(name);
  return d;
}

// The descriptor has a name because LookupObject treats an unnamed one as absent; the single field
// gives comparisons some content to check.
zs::ObjectDesc Object(std::string name) {
  zs::ObjectDesc o;
  o.kind = zs::kKindStruct;
  o.name = std::move(name);
  o.fields.push_back(zs::FieldDesc{"id", Scalar("string"), "", false, false});
  return o;
}

TEST(NewTest, ValidatesNamespace) {
  // Digits and underscores are accepted anywhere but in first place, which "x9_" shows.
  for (const char* ok : {"a", "cell_stats", "x9_"}) {
    EXPECT_TRUE(New(ok)) << ok;
  }
  // "app" fits the pattern and fails only because it is reserved; the others break the pattern at
  // the first character, at a later one, or by being empty.
  for (const char* bad : {"app", "", "A", "1a", "a-b", "_a", "aB", "a b"}) {
    auto s = New(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().Is(kErrInvalidNamespace));
    EXPECT_EQ(s.error().Text(), "wendrel/schema: invalid namespace");
  }
  EXPECT_EQ(MustNew("cell_stats")->Namespace(), "cell_stats");
}

TEST(RegisterAutoTest, HandsOutIdsFrom128InRegistrationOrder) {
  auto s = MustNew("a");
  EXPECT_EQ(s->RegisterAuto("Order", StructRef("Order")), 128u);
  EXPECT_EQ(s->RegisterAuto("Item", StructRef("Item")), 129u);
  // Same name, matching descriptor: the id it already has.
  zs::TypeDesc same_class = StructRef("Other");
  // Only the class name is changed, so name and class name now disagree; the match must come from
  // the class name.
  same_class.class_name = "Order";
  EXPECT_EQ(s->RegisterAuto("Order", same_class), 128u);
  // The class name is now "Invoice", so the taken name is an error and no second entry appears:
  // Len() stays 2.
  auto clash = s->RegisterAuto("Order", StructRef("Invoice"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(kErrNameTaken));
  EXPECT_EQ(clash.error().Text(), "wendrel/schema: name already taken in namespace");
  EXPECT_EQ(s->Len(), 2u);

  auto entry = s->Lookup(129);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (Entry{"a", 129, "Item", StructRef("Item"), zs::ObjectDesc{}}));
}

TEST(RegisterAutoTest, NonStructDescriptorsMatchOnlyWhenEqual) {
  auto s = MustNew("a");
  zs::TypeDesc list;
  list.kind = zs::kKindArray;
  list.name = "array";
  list.element = StructRef("Order");
  ASSERT_EQ(s->RegisterAuto("Orders", list), 128u);
  EXPECT_EQ(s->RegisterAuto("Orders", list), 128u);
  // Kind and name still agree and only the element differs, which is enough to refuse a descriptor
  // that is not a struct.
  list.element = StructRef("Item");
  EXPECT_TRUE(s->RegisterAuto("Orders", list).error().Is(kErrNameTaken));
}

TEST(RegisterAutoTest, BuiltinDescriptorsStoreNothing) {
  auto s = MustNew("a");
  // The descriptor decides here, not the name passed in: "Name" is never recorded, as the lookup
  // by name below confirms.
  EXPECT_EQ(s->RegisterAuto("Name", Scalar("string")), 12u);
  EXPECT_EQ(s->RegisterAuto("Auth", StructRef("AuthOk")), 65u);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_FALSE(s->LookupByName("Name"));
}

TEST(RegisterAutoTest, CandidateCountsOwnEntries) {
  auto s = MustNew("a");
  ASSERT_TRUE(s->Register(128, "A", StructRef("A"), {}));
  ASSERT_TRUE(s->Register(129, "B", StructRef("B"), {}));
  // Two own entries give the candidate 2 + 128 = 130, which is free at once.
  EXPECT_EQ(s->RegisterAuto("C", StructRef("C")), 130u);

  auto t = MustNew("b");
  ASSERT_TRUE(t->Register(5, "Low", StructRef("Low"), {}));
  // The entry with id 5 counts too, so the candidate is 1 + 128 = 129 and id 128 stays unused.
  EXPECT_EQ(t->RegisterAuto("C", StructRef("C")), 129u);

  // A taken candidate is stepped over.
  auto u = MustNew("c");
  ASSERT_TRUE(u->Register(129, "B", StructRef("B"), {}));
  // One own entry gives the candidate 129, which that very entry holds, so the next id is used.
  EXPECT_EQ(u->RegisterAuto("C", StructRef("C")), 130u);
}

TEST(RegisterTest, Failures) {
  auto s = MustNew("a");
  ASSERT_TRUE(s->Register(200, "Order", StructRef("Order"), Object("Order")));
  struct Case {
    SchemaID id;
    const char* name;
    const zarvo::base::Error* want;
    const char* text;
  };
  // Each row is refused before anything is stored, so all rows run against the same single entry.
  // In the third row both id and name are taken, which pins down that the id is reported first.
  const Case cases[] = {
      {0, "Fresh", &kErrIDReserved, "wendrel/schema: id 0 is reserved"},
      {200, "Fresh", &kErrIDTaken, "wendrel/schema: id already taken in namespace"},
      {200, "Order", &kErrIDTaken, "wendrel/schema: id already taken in namespace"},
      {201, "Order", &kErrNameTaken, "wendrel/schema: name already taken in namespace"},
  };
  for (const Case& c : cases) {
    auto st = s->Register(c.id, c.name, StructRef("X"), {});
    ASSERT_FALSE(st) << c.id << " " << c.name;
    EXPECT_TRUE(st.error().Is(*c.want));
    EXPECT_EQ(st.error().Text(), c.text);
  }
  EXPECT_EQ(s->Len(), 1u);
  // Explicit registration accepts ids below 128, a range that automatic ids do not enter.
  EXPECT_TRUE(s->Register(3, "Low", StructRef("Low"), {}));
}

TEST(LookupTest, ObjectOnlyWhenNamed) {
  auto s = MustNew("a");
  // RegisterAuto stores an empty object descriptor, so the type descriptor can be found under this
  // id but the object cannot.
  const SchemaID auto_id = *s->RegisterAuto("Order", StructRef("Order"));
  EXPECT_FALSE(s->LookupObject(auto_id));
  EXPECT_EQ(s->LookupSchema(auto_id), StructRef("Order"));

  ASSERT_TRUE(s->Register(300, "Item", StructRef("Item"), Object("Item")));
  EXPECT_EQ(s->LookupObject(300), Object("Item"));
  EXPECT_EQ(s->LookupByName("Item")->ID, 300u);
  EXPECT_FALSE(s->LookupSchema(301));
  EXPECT_FALSE(s->LookupObject(301));
}

TEST(MarshalTest, EmptySet) { EXPECT_EQ(MustNew("x")->Marshal(), R"({"ns":"x","entries":[]})"); }

TEST(MarshalTest, OwnEntriesByAscendingId) {
  auto s = MustNew("x");
  ASSERT_TRUE(s->Register(300, "B<&>", StructRef("B"), Object("B")));
  ASSERT_TRUE(s->Register(200, "A", StructRef("A"), {}));
  auto other = MustNew("y");
  // With id 100 this entry would come first in the output if imports were written, so the exact
  // comparison also proves that they are left out.
  ASSERT_TRUE(other->Register(100, "Imported", StructRef("I"), {}));
  ASSERT_TRUE(s->Import(other.get()));

  const std::string want =
      std::string(R"({"ns":"x","entries":[)") + R"({"Namespace":"x","ID":200,"Name":"A","Desc":)" +
      zs::DescriptorToJSON(StructRef("A")) + R"(,"Object":)" + zs::DescriptorToJSON(zs::ObjectDesc{}) + "}," +
      R"({"Namespace":"x","ID":300,"Name":"B\u003c\u0026\u003e","Desc":)" + zs::DescriptorToJSON(StructRef("B")) +
      R"(,"Object":)" + zs::DescriptorToJSON(Object("B")) + "}]}";
  EXPECT_EQ(s->Marshal(), want);
}

TEST(ImportTest, ResolvesImportedNamespaces) {
  auto a = MustNew("a");
  ASSERT_TRUE(a->Register(128, "Order", StructRef("Order"), Object("Order")));
  auto b = MustNew("b");
  // Both namespaces use id 128 for different entries, since an id is unique only within its
  // namespace; Resolve must keep them apart.
  ASSERT_TRUE(b->Register(128, "Item", StructRef("Item"), {}));
  ASSERT_TRUE(b->Import(a.get()));
  auto c = MustNew("c");
  ASSERT_TRUE(c->Register(130, "Own", StructRef("Own"), {}));
  // "b" is imported before "a" so that the ascending result of Namespaces() cannot come from the
  // call order.
  ASSERT_TRUE(c->Import(b.get()));
  ASSERT_TRUE(c->Import(a.get()));

  EXPECT_EQ(c->Namespaces(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c->Len(), 1u);
  EXPECT_EQ(c->Resolve("a", 128)->Name, "Order");
  EXPECT_EQ(c->Resolve("a", 128)->Object, Object("Order"));
  EXPECT_EQ(c->ResolveByName("b", "Item")->ID, 128u);
  EXPECT_EQ(c->Resolve("c", 130)->Name, "Own");
  EXPECT_EQ(c->ResolveByName("c", "Own")->ID, 130u);
  EXPECT_FALSE(c->Resolve("z", 128));
  EXPECT_FALSE(c->ResolveByName("z", "Order"));
  // Own look-ups never see imports.
  EXPECT_FALSE(c->Lookup(128));
  EXPECT_FALSE(c->LookupByName("Item"));
  EXPECT_FALSE(c->LookupSchema(128));

  // b's own import of a is not carried into c.
  auto d = MustNew("d");
  // Although b has imported a, only the own entries of b are copied, so "a" is missing from the
  // list below.
  ASSERT_TRUE(d->Import(b.get()));
  EXPECT_EQ(d->Namespaces(), (std::vector<std::string>{"b", "d"}));
}

TEST(ImportTest, RefusesItselfAndItsOwnNamespace) {
  auto a = MustNew("a");
  auto twin = MustNew("a");
  // The three cases are the set itself, a different set with the same namespace, and null; all
  // give the same error.
  for (const Set* other :
       {static_cast<const Set*>(a.get()), static_cast<const Set*>(twin.get()), static_cast<const Set*>(nullptr)}) {
    auto st = a->Import(other);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrImportConflict));
    EXPECT_EQ(st.error().Text(), "wendrel/schema: import conflict");
  }
}

TEST(ImportTest, TwiceChangesNothingAndConflictsLeaveTheSetAsItWas) {
  auto b = MustNew("b");
  ASSERT_TRUE(b->Register(128, "Item", StructRef("Item"), {}));
  auto c = MustNew("c");
  ASSERT_TRUE(c->Import(b.get()));
  ASSERT_TRUE(c->Import(b.get()));
  EXPECT_EQ(c->Resolve("b", 128)->Name, "Item");

  // Object descriptors do not take part in the comparison.
  auto b_doc = MustNew("b");
  ASSERT_TRUE(b_doc->Register(128, "Item", StructRef("Item"), Object("Item")));
  EXPECT_TRUE(c->Import(b_doc.get()));

  // Another set of namespace b: a fresh entry then a clash on id 128.
  auto b_clash = MustNew("b");
  // Entries are merged by ascending id, so 127 is accepted before 128 clashes. Without that order
  // the test would not show that an accepted entry is dropped again when the import fails.
  ASSERT_TRUE(b_clash->Register(127, "Fresh", StructRef("Fresh"), {}));
  ASSERT_TRUE(b_clash->Register(128, "Item", StructRef("Changed"), {}));
  auto st = c->Import(b_clash.get());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrImportConflict));
  EXPECT_EQ(c->Resolve("b", 128)->Desc, StructRef("Item"));
  // Finding 127 here would mean that part of the failed import had been kept.
  EXPECT_FALSE(c->Resolve("b", 127));

  // Same name under another id.
  auto b_renumbered = MustNew("b");
  // Id 140 is unknown to c, so the clash is found through the name: "Item" is held under 128, and
  // entries with different ids are not equal.
  ASSERT_TRUE(b_renumbered->Register(140, "Item", StructRef("Item"), {}));
  EXPECT_TRUE(c->Import(b_renumbered.get()).error().Is(kErrImportConflict));
}

TEST(ImportFromManifestTest, RegistersSchemasAndSkipsTakenNames) {
  auto s = MustNew("a");
  ASSERT_TRUE(s->Register(150, "Taken", StructRef("Taken"), {}));

  zs::Manifest m;
  // The foreign namespace in this schema has no effect; the entry is expected under "a", the
  // namespace of the set.
  m.schemas.push_back(zs::ManifestSchema{"other_ns", 140, "Order", "public", Object("Order")});
  // Id 141 is free on purpose: a taken id would be reported first and end the import instead of
  // being skipped.
  m.schemas.push_back(zs::ManifestSchema{"a", 141, "Taken", "", Object("Taken")});
  m.schemas.push_back(zs::ManifestSchema{"a", 142, "Item", "", Object("Item")});
  ASSERT_TRUE(ImportFromManifest(*s, m));

  auto order = s->Lookup(140);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->Namespace, "a");
  EXPECT_EQ(order->Name, "Order");
  zs::TypeDesc want = StructRef("Order");
  // ImportFromManifest also fills in the class id, which a plain StructRef does not carry in this
  // comparison.
  want.class_id = 140;
  EXPECT_EQ(order->Desc, want);
  EXPECT_EQ(order->Object, Object("Order"));
  EXPECT_FALSE(s->Lookup(141));
  EXPECT_TRUE(s->Lookup(142));

  // Any other failure stops at once, the schemas before it registered.
  zs::Manifest bad;
  bad.schemas.push_back(zs::ManifestSchema{"a", 160, "First", "", Object("First")});
  // The name is new but id 140 was stored above, so this fails with kErrIDTaken, and the schema
  // after it is not tried.
  bad.schemas.push_back(zs::ManifestSchema{"a", 140, "Clash", "", Object("Clash")});
  bad.schemas.push_back(zs::ManifestSchema{"a", 161, "Never", "", Object("Never")});
  auto st = ImportFromManifest(*s, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrIDTaken));
  EXPECT_TRUE(s->Lookup(160));
  EXPECT_FALSE(s->Lookup(161));
}

TEST(ConcurrencyTest, ParallelRegistrationsGetDistinctIds) {
  auto s = MustNew("a");
  auto other = MustNew("b");
  ASSERT_TRUE(other->Register(128, "X", StructRef("X"), {}));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own inner vector, so the results need no lock.
  std::vector<std::vector<SchemaID>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
        auto id = s->RegisterAuto(name, StructRef(name));
        ASSERT_TRUE(id);
        ids[t].push_back(*id);
        (void)s->Lookup(*id);
        (void)s->Marshal();
        // Reading, writing out and importing run between registrations to mix shared and exclusive
        // locking. Imports do not count as own entries, so they do not shift the ids.
        ASSERT_TRUE(s->Import(other.get()));
      }
    });
  }
  // The threads must be joined before their results are read.
  for (auto& th : threads) th.join();
  std::set<SchemaID> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 128u);
  // 4 * 50 = 200 registrations end at 128 + 200 - 1 = 327. With 200 distinct ids between 128 and
  // 327, none can have been left out.
  EXPECT_EQ(*all.rbegin(), 128u + kThreads * kPerThread - 1);
}

}  // namespace
}  // namespace wendrel::schema
