/*
 * Exercises the snapshot, apply, diff and component-scan operations on small records declared here
 * with field tags. Most snapshot checks go through a text rendering that shows the type of each
 * value as well as its content, so a wrongly widened number fails the comparison. The round trip
 * feeds a snapshot back into an empty record, and the slot tests pass the result of a component
 * scan on to the slot snapshot. Error tests compare whole message texts, so rewording a message
 * means changing the expected strings here too.
 */
#include "wendrel/projection/snapshot.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wendrel::projection {
namespace {

using zarvo::schema::Any;
using zarvo::schema::Box;
using zarvo::schema::TypeOf;

struct Agent {
  std::string name;
  std::uint64_t tokens = 0;
  friend bool operator==(const Agent&, const Agent&) = default;
};
// The wire name is the text before the comma, so the second field is keyed "tokens" and the
// "omitempty" part does not enter the key.
ZARVO_RECORD(Agent, "ptest", ZARVO_FIELD(name, "Name", R"(json:"name")"),
             ZARVO_FIELD(tokens, "Tokens", R"(json:"tokens,omitempty")"));

// Has one field for each kind of value the snapshot code treats differently: integers of several
// widths, floats, text, a list, an array, two kinds of reference and a map. The last two fields
// are the ones a snapshot must leave out.
struct Sample {
  bool flag = false;
  std::int8_t small = 0;
  std::uint64_t big = 0;
  zarvo::schema::Uint word;
  float ratio = 0;
  double exact = 0;
  std::string title;
  std::vector<Agent> agents;
  std::array<std::int32_t, 3> triple{};
  Box<Agent> lead;
  std::optional<std::int64_t> maybe;
  std::map<std::string, std::int64_t> counts;
  std::string hidden;
  std::string secret;
  // The round-trip test compares whole records with this, so a field added to the struct is
  // covered there without further code.
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The tags cover the naming rules: "heading" replaces the declared name, an empty name before the
// comma falls back to "word", "-" removes the field, and the declared name "secret" is not public
// because it starts with a lower-case letter.
ZARVO_RECORD(Sample, "ptest", ZARVO_FIELD(flag, "Flag", ""), ZARVO_FIELD(small, "Small", ""),
             ZARVO_FIELD(big, "Big", ""), ZARVO_FIELD(word, "Word", R"(json:",omitempty")"),
             ZARVO_FIELD(ratio, "Ratio", ""), ZARVO_FIELD(exact, "Exact", ""),
             ZARVO_FIELD(title, "Title", R"(json:"heading")"), ZARVO_FIELD(agents, "Agents", ""),
             ZARVO_FIELD(triple, "Triple", ""), ZARVO_FIELD(lead, "Lead", ""), ZARVO_FIELD(maybe, "Maybe", ""),
             ZARVO_FIELD(counts, "Counts", ""), ZARVO_FIELD(hidden, "Hidden", R"(json:"-")"),
             ZARVO_FIELD(secret, "secret", ""));

// An actor state declaring components.
struct State {
  std::string title;
  Agent stats;
  std::vector<Agent> agents;
  std::int64_t plain = 0;
  std::map<std::string, std::int64_t> secret;
};
// Spaces around the tokens are deliberate and must be trimmed by the scan. "components" is a
// different token from "component", so Plain declares nothing, and the last field has no tag at
// all.
ZARVO_RECORD(State, "ptest", ZARVO_FIELD(title, "Title", R"(json:"heading" wendrel:"component")"),
             ZARVO_FIELD(stats, "Stats", R"(wendrel:"component, public")"),
             ZARVO_FIELD(agents, "Agents", R"(wendrel:" component ,admin ")"),
             ZARVO_FIELD(plain, "Plain", R"(wendrel:"components")"), ZARVO_FIELD(secret, "secret", ""));

// Faulty declarations, one per record.
struct BadVisibility {
  std::int64_t value = 0;
};
ZARVO_RECORD(BadVisibility, "ptest", ZARVO_FIELD(value, "Value", R"(wendrel:"component,hidden")"));
struct TooManyTokens {
  std::int64_t value = 0;
};
ZARVO_RECORD(TooManyTokens, "ptest", ZARVO_FIELD(value, "Value", R"(wendrel:"component,public,x")"));
struct Unexported {
  std::int64_t value = 0;
};
// The lower-case declared name makes the field non-public to the scan, although the C++ member
// itself is public.
ZARVO_RECORD(Unexported, "ptest", ZARVO_FIELD(value, "value", R"(wendrel:"component")"));

// Throws when copied, to stand for a fault while reading a value.
struct Boom {
  Boom() = default;
  // Default construction and assignment still work, so a test can put an element into a map in
  // place and meet the exception only when the map is copied.
  Boom(const Boom&) { throw std::runtime_error("kaput"); }
  Boom& operator=(const Boom&) = default;
};
ZARVO_RECORD(Boom, "ptest", );

struct HasBoom {
  std::map<std::string, Boom> bombs;
};
ZARVO_RECORD(HasBoom, "ptest", ZARVO_FIELD(bombs, "Bombs", ""));

// A readable rendering of a snapshot value that shows its exact types.
std::string Render(const Any& v) {
  if (v.IsNil()) return "nil";
  // The prefixes i and f keep an integer 1 and a double 1.0 apart, since both would otherwise
  // print as "1".
  if (auto* b = v.Get<bool>()) return *b ? "true" : "false";
  if (auto* i = v.Get<std::int64_t>()) return fmt::format("i{}", *i);
  if (auto* f = v.Get<double>()) return fmt::format("f{}", *f);
  if (auto* s = v.Get<std::string>()) return fmt::format("'{}'", *s);
  if (auto* l = v.Get<ValueList>()) {
    std::string out = "[";
    for (const Any& e : *l) out += Render(e) + " ";
    return out + "]";
  }
  if (auto* m = v.Get<FieldSnapshot>()) {
    std::string out = "{";
    for (const auto& [k, e] : *m) out += k + ":" + Render(e) + " ";
    return out + "}";
  }
  // Values that snapshots pass on unchanged, such as maps, end up here and show only their type,
  // so their contents need a check of their own.
  return fmt::format("<{}>", v.TypeName());
}
std::string Render(const FieldSnapshot& m) { return Render(Any(m)); }

Sample FullSample() {
  Sample s;
  s.flag = true;
  s.small = -5;
  // The largest unsigned value has all bits set, so it appears as -1 in a snapshot and tests the
  // wrap in both directions.
  s.big = std::numeric_limits<std::uint64_t>::max();
  s.word = 7;
  s.ratio = 1.5f;
  s.exact = 0.25;
  s.title = "T";
  s.agents = {{"a", 1}, {"b", 2}};
  s.triple = {1, 2, 3};
  s.lead = Agent{"lead", 9};
  s.maybe = 4;
  s.counts = {{"x", 1}};
  s.hidden = "h";
  s.secret = "s";
  return s;
}

TEST(SnapshotOfTest, RecordSnapshotByWireNameAndKind) {
  const Sample s = FullSample();
  auto snap = SnapshotOf(s);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  // Keys come out sorted because a snapshot is a std::map, which keeps this text stable whatever
  // the field order. The entry big:i-1 is the wrapped 64-bit maximum, and neither "hidden" nor
  // "secret" appears.
  EXPECT_EQ(Render(*snap),
            "{agents:[{name:'a' tokens:i1 } {name:'b' tokens:i2 } ] big:i-1 counts:<map[string]int64> "
            "exact:f0.25 flag:true heading:'T' lead:{name:'lead' tokens:i9 } maybe:i4 ratio:f1.5 small:i-5 "
            "triple:[i1 i2 i3 ] word:i7 }");
  // Maps travel as they are.
  using Counts = std::map<std::string, std::int64_t>;
  EXPECT_EQ(*snap->at("counts").Get<Counts>(), s.counts);
}

TEST(SnapshotOfTest, AbsentReferencesAreNil) {
  Sample s;
  auto snap = SnapshotOf(&s);
  ASSERT_TRUE(snap.has_value());
  // at() throws on a missing key, so this also proves that an absent reference keeps its key with
  // a nil value instead of being dropped.
  EXPECT_TRUE(snap->at("lead").IsNil());
  EXPECT_TRUE(snap->at("maybe").IsNil());
  // An empty list is a value of its own and must not turn into nil.
  EXPECT_EQ(Render(snap->at("agents")), "[]");
}

TEST(SnapshotOfTest, AnyFieldsAreFollowed) {
  // The description handed over is that of Any itself, so the snapshot has to look inside to find
  // the uint32 and widen it to int64.
  const Any number(std::uint32_t{3});
  EXPECT_EQ(Render(*SnapshotValue(TypeOf<Any>(), &number)), "i3");
  const Any nested(Agent{"n", 1});
  EXPECT_EQ(Render(*SnapshotValue(TypeOf<Any>(), &nested)), "{name:'n' tokens:i1 }");
  const Any nil;
  EXPECT_EQ(Render(*SnapshotValue(TypeOf<Any>(), &nil)), "nil");
}

TEST(SnapshotOfTest, Errors) {
  const std::int64_t number = 1;
  std::shared_ptr<Sample> none;
  // Both arguments are null here and the missing type is what gets reported; the next check has a
  // type but no address.
  EXPECT_EQ(SnapshotOf(nullptr, nullptr).error().Text(), "SnapshotOf: nil");
  EXPECT_EQ(SnapshotOf(static_cast<const Sample*>(nullptr)).error().Text(), "SnapshotOf: nil pointer");
  // The address of the shared_ptr is valid, but following it leads to no record, which gives the
  // same error as a null address.
  EXPECT_EQ(SnapshotOf(none).error().Text(), "SnapshotOf: nil pointer");
  EXPECT_EQ(SnapshotOf(number).error().Text(), "SnapshotOf: want struct or *struct, got int64");
  HasBoom boom;
  // operator[] builds the element in place without a copy. An entry is needed: copying an empty
  // map would copy no element, and nothing would throw.
  boom.bombs["b"];
  EXPECT_EQ(SnapshotOf(boom).error().Text(), "field Bombs: snapshot: panic: kaput");
}

TEST(ApplyToTest, RoundTripRestoresEveryPublicWireNamedField) {
  const Sample in = FullSample();
  auto snap = SnapshotOf(in);
  ASSERT_TRUE(snap.has_value());
  Sample out;
  // The target starts with empty references, so applying the snapshot must also create the values
  // behind "lead" and "maybe".
  ASSERT_TRUE(ApplyTo(&out, *snap).has_value());
  Sample want = in;
  want.hidden.clear();  // json "-": not in the snapshot
  want.secret.clear();  // not public
  EXPECT_EQ(out, want);
  EXPECT_EQ(out.big, std::numeric_limits<std::uint64_t>::max());
}

TEST(ApplyToTest, NilResetsReferencesAndMissingKeysKeepFields) {
  Sample s = FullSample();
  ASSERT_TRUE(ApplyTo(&s, FieldSnapshot{{"lead", Any()}, {"maybe", Any()}}).has_value());
  EXPECT_FALSE(s.lead);
  EXPECT_FALSE(s.maybe.has_value());
  // The title is keyed "heading" and has no entry in the applied fields, so it keeps its value.
  EXPECT_EQ(s.title, "T");
}

TEST(ApplyToTest, ConvertsNumbers) {
  Sample s;
  const FieldSnapshot fields{
      {"small", Any(-2.9)},                                     // float truncated toward zero
      {"big", Any(std::int64_t{-1})},                           // signed bits taken as unsigned
      {"word", Any(std::uint64_t{42})},                         // unsigned as it is
      {"ratio", Any(std::int64_t{3})},                          // integer to float
      {"exact", Any(std::nan(""))},                             // float as it is
      {"maybe", Any(std::numeric_limits<double>::infinity())},  // saturates
  };
  ASSERT_TRUE(ApplyTo(&s, fields).has_value());
  EXPECT_EQ(s.small, -2);
  EXPECT_EQ(s.big, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.word, 42u);
  EXPECT_EQ(s.ratio, 3.0f);
  // NaN differs from itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(s.exact));
  EXPECT_EQ(s.maybe, std::numeric_limits<std::int64_t>::max());
}

TEST(ApplyToTest, Errors) {
  struct Case {
    const char* label;
    FieldSnapshot fields;
    std::string want;
  };
  // Keys are wire names while messages use declared names, hence "small" against "Small". Nested
  // failures add their prefix from the outside in: in "bad element" the empty snapshot at index 0
  // applies without change, and index 1 fails on its Name field. Nil is accepted by references
  // only, so a bool refuses it.
  const Case cases[] = {
      {"text into integer", {{"small", Any("x")}}, "field Small: cannot apply string to int8"},
      {"scalar into record", {{"lead", Any(std::int64_t{1})}}, "field Lead: want nested map, got int64"},
      {"scalar into list", {{"agents", Any("x")}}, "field Agents: want slice, got string"},
      {"bad element",
       {{"agents", Any(ValueList{Any(FieldSnapshot{}), Any(FieldSnapshot{{"name", Any(true)}})})}},
       "field Agents: index 1: field Name: cannot apply bool to string"},
      {"array of another length",
       {{"triple", Any(ValueList{})}},
       "field Triple: cannot apply []interface {} to [3]int32"},
      {"nil into scalar", {{"flag", Any()}}, "field Flag: cannot apply <nil> to bool"},
  };
  for (const Case& c : cases) {
    // A failed apply may leave its target partly written, so each case starts from a new record.
    Sample s;
    auto st = ApplyTo(&s, c.fields);
    ASSERT_FALSE(st.has_value()) << c.label;
    EXPECT_EQ(st.error().Text(), c.want) << c.label;
  }

  std::int64_t number = 0;
  std::shared_ptr<Sample> none;
  EXPECT_EQ(ApplyTo(static_cast<Sample*>(nullptr), {}).error().Text(), "ApplyTo: want non-nil pointer");
  // An empty reference at the top is an error, whereas an empty reference in a field is filled.
  // The field set is empty in these three calls, so the target is checked even when there is
  // nothing to write.
  EXPECT_EQ(ApplyTo(&none, {}).error().Text(), "ApplyTo: nil pointer");
  EXPECT_EQ(ApplyTo(&number, {}).error().Text(), "applyStruct: want struct, got int64");
}

TEST(DiffTest, ReportsChangedAndNewKeysOnly) {
  const FieldSnapshot prev{{"a", Any(std::int64_t{1})}, {"b", Any(std::int64_t{2})}, {"gone", Any(true)}};
  const FieldSnapshot next{{"a", Any(std::int64_t{1})}, {"b", Any(std::int64_t{3})}, {"c", Any()}};
  // "a" is equal, "gone" exists only in the old snapshot, and the nil under the new key "c" counts
  // as unchanged, which leaves "b" alone.
  EXPECT_EQ(Render(Diff(prev, next)), "{b:i3 }");
  // Deep: a changed element inside a nested list is a change.
  const FieldSnapshot l1{{"l", Any(ValueList{Any(FieldSnapshot{{"x", Any(1.0)}})})}};
  const FieldSnapshot l2{{"l", Any(ValueList{Any(FieldSnapshot{{"x", Any(2.0)}})})}};
  EXPECT_TRUE(Diff(l1, l1).empty());
  EXPECT_EQ(Diff(l1, l2).size(), 1u);
  // Same number, other type: a change.
  EXPECT_EQ(Diff(FieldSnapshot{{"n", Any(1.0)}}, FieldSnapshot{{"n", Any(std::int64_t{1})}}).size(), 1u);
}

TEST(ScanComponentsTest, DeclaredFieldsInOrder) {
  State state;
  auto slots = ScanComponents(&state);
  ASSERT_TRUE(slots.has_value()) << slots.error().Text();
  // Title, Stats and Agents count; Plain and the untagged field do not.
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[0].Name, "Title");
  // The tag names no visibility, so the default applies.
  EXPECT_EQ((*slots)[0].Visibility, actor::kVisibilityInternal);
  // The slot points into the state itself and not at a copy, so the state must outlive its slots.
  EXPECT_EQ((*slots)[0].Ptr, &state.title);
  EXPECT_EQ((*slots)[0].Type, TypeOf<std::string>());
  EXPECT_EQ((*slots)[1].Name, "Stats");
  EXPECT_EQ((*slots)[1].Visibility, actor::kVisibilityPublic);
  EXPECT_EQ((*slots)[2].Name, "Agents");
  EXPECT_EQ((*slots)[2].Visibility, actor::kVisibilityAdmin);

  Agent no_components;
  auto none = ScanComponents(&no_components);
  ASSERT_TRUE(none.has_value());
  // A record without component tags is a success with no slots, not an error.
  EXPECT_TRUE(none->empty());
}

TEST(ScanComponentsTest, Errors) {
  struct Case {
    const zarvo::schema::NativeType* type;
    std::string want;
  };
  const Case cases[] = {
      {TypeOf<BadVisibility>(),
       R"(field "Value" tag has invalid visibility "hidden"; expected public, admin, diagnostic, or internal)"},
      {TypeOf<TooManyTokens>(),
       R"(field "Value" tag has 3 comma-separated tokens; expected 1 or 2 (component[,visibility]))"},
      {TypeOf<Unexported>(), R"(field "value" is unexported; component fields must be exported)"},
  };
  for (const Case& c : cases) {
    // All three records have the same layout.
    const BadVisibility state;
    auto slots = ScanComponents(c.type, &state);
    ASSERT_FALSE(slots.has_value()) << c.want;
    // The text starts with the code and a colon, which the table leaves out of its expected
    // strings.
    EXPECT_EQ(slots.error().Text(), "wendrel.projection.tag_invalid: " + c.want);
    EXPECT_EQ(slots.error().Code(), kCodeTagInvalid);
  }

  const std::int64_t number = 0;
  std::shared_ptr<State> none;
  std::shared_ptr<std::int64_t> to_number = std::make_shared<std::int64_t>(1);
  EXPECT_EQ(ScanComponents(nullptr, nullptr).error().Text(),
            "wendrel.projection.tag_invalid: actor is nil; expected pointer to struct");
  EXPECT_EQ(ScanComponents(&none).error().Text(),
            "wendrel.projection.tag_invalid: actor is a nil pointer; expected pointer to struct");
  EXPECT_EQ(ScanComponents(&number).error().Text(),
            "wendrel.projection.tag_invalid: actor is int64; expected pointer to struct");
  // A reference to something other than a record has its own wording, "points to", unlike the
  // plain integer just above.
  EXPECT_EQ(ScanComponents(&to_number).error().Text(),
            "wendrel.projection.tag_invalid: actor points to int64; expected pointer to struct");
}

TEST(SnapshotOfSlotsTest, KeysAreLoweredDeclaredNames) {
  State state;
  state.title = "hello";
  state.stats = {"s", 3};
  state.agents = {{"a", 1}};
  auto slots = ScanComponents(&state);
  ASSERT_TRUE(slots.has_value());
  auto snap = SnapshotOfSlots(&state, *slots);
  ASSERT_TRUE(snap.has_value());
  // "title", not the json name "heading".
  EXPECT_EQ(Render(*snap), "{agents:[{name:'a' tokens:i1 } ] stats:{name:'s' tokens:i3 } title:'hello' }");

  // With no slots the state is not needed, so even a null one gives an empty map; the next line
  // shows that the same null state fails once there are slots to read.
  EXPECT_TRUE(SnapshotOfSlots(static_cast<const State*>(nullptr), {})->empty());
  EXPECT_EQ(SnapshotOfSlots(static_cast<const State*>(nullptr), *slots).error().Text(), "SnapshotOfSlots: nil pointer");
  EXPECT_EQ(SnapshotOfSlots(nullptr, nullptr, *slots).error().Text(), "SnapshotOfSlots: nil");
  const std::int64_t number = 0;
  EXPECT_EQ(SnapshotOfSlots(&number, *slots).error().Text(), "SnapshotOfSlots: want struct or *struct, got int64");
}

TEST(SnapshotOfSlotsTest, NonPublicFieldOfUnreadableKindFails) {
  State state;
  // Built by hand because the scan would not return either entry. The first matches no field and
  // is skipped despite its null pointer and type; the second reaches a non-public map.
  const ComponentSlot slots[] = {
      {"Missing", nullptr, nullptr, actor::kVisibilityInternal},
      {"secret", &state.secret, TypeOf<decltype(state.secret)>(), actor::kVisibilityInternal},
  };
  auto snap = SnapshotOfSlots(&state, slots);
  ASSERT_FALSE(snap.has_value());
  // The map is empty, so it is the kind that is refused, not the contents. A public map field,
  // such as the counts in the record snapshot, passes through as it is.
  EXPECT_EQ(snap.error().Text(), "field secret: unsupported kind map");
}

TEST(LowerFirstTest, LowersTheFirstCharacterOnly) {
  EXPECT_EQ(LowerFirst(""), "");
  EXPECT_EQ(LowerFirst("Agents"), "agents");
  // Only one letter changes even when the name starts with a run of capitals.
  EXPECT_EQ(LowerFirst("URL"), "uRL");
  // This letter takes two bytes in UTF-8, so the function must lower a whole character and not a
  // single byte.
  EXPECT_EQ(LowerFirst("Élan"), "élan");
  EXPECT_EQ(LowerFirst("Ωmega"), "ωmega");
  EXPECT_EQ(LowerFirst("_x"), "_x");
}

}  // namespace
}  // namespace wendrel::projection
