/*
 * Checks the definition and replace request validators, the record descriptions and the yield
 * counter. Most definition tests start from Valid(), a definition that passes every rule, and
 * alter it, so that the expected failure comes from the alteration alone. Error texts are compared
 * in full, which pins the wording, the reported index and the order of the rules.
 */
#include "wendrel/actor/definition.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::actor {
namespace {

// Leaves the initial state empty, which validation does not look at.
ComponentDecl Component(std::string name, std::uint64_t schema_id) {
  return ComponentDecl{std::move(name), schema_id, zarvo::schema::Any()};
}

// The defaults make a handler that passes with just a call id; tests override the mode or source
// to break a rule.
HandlerDecl Script(std::string call_id, HandlerMode mode = kStateful, std::string source = "return 1") {
  return HandlerDecl{std::move(call_id), mode, std::move(source), zarvo::schema::Any()};
}

// The cases below index into this definition, so its order matters: component 0 is "store" and 1
// is "stats", handler 0 is the stateful "notes.add" and 1 the stateless "notes.list". Changing it
// means revisiting the expected texts.
Definition Valid() {
  Definition def;
  def.Namespace = "notes";
  def.Components = {Component("store", 130), Component("stats", 131)};
  def.Handlers = {Script("notes.add"), Script("notes.list", kStateless)};
  def.Meta = {{"author", "tests"}};
  return def;
}

TEST(ValidateDefinition, AbsentAndWellFormedDefinitionsPass) {
  EXPECT_TRUE(ValidateDefinition(nullptr));
  const Definition def = Valid();
  EXPECT_TRUE(ValidateDefinition(&def));

  Definition compiled_only = Valid();
  // With the source gone, the compiled form alone has to satisfy the rule. Its content is not
  // inspected, only that it is not nil, so any string will do.
  compiled_only.Handlers[0].Source.clear();
  compiled_only.Handlers[0].Compiled = std::string("bytecode");
  EXPECT_TRUE(ValidateDefinition(&compiled_only));
}

TEST(ValidateDefinition, ReportsTheFirstFailureInRuleOrder) {
  // `change` breaks a valid definition in place, and `text` is the complete message expected from
  // it.
  struct Case {
    std::string name;
    std::function<void(Definition&)> change;
    std::string text;
  };
  // Several cases break two rules at once to fix which is reported. A second component named
  // "store" with schema id 0 must be called a duplicate, and a handler with mode 2 and no source
  // must fail on its mode. Swapping checks in the validator would change these texts.
  const std::vector<Case> cases{
      {"empty namespace", [](Definition& d) { d.Namespace = ""; },
       R"(wendrel.actor.definition_invalid: namespace "" is not a valid identifier (^[a-z][a-z0-9_]*$))"},
      {"runtime namespace fails the identifier rule first", [](Definition& d) { d.Namespace = "_wendrel_"; },
       R"(wendrel.actor.definition_invalid: namespace "_wendrel_" is not a valid identifier (^[a-z][a-z0-9_]*$))"},
      {"dotted namespace", [](Definition& d) { d.Namespace = "notes.v2"; },
       R"(wendrel.actor.definition_invalid: namespace "notes.v2" is not a valid identifier (^[a-z][a-z0-9_]*$))"},
      {"app namespace", [](Definition& d) { d.Namespace = "app"; },
       R"(wendrel.actor.definition_invalid: namespace "app" is reserved by wendrel)"},
      {"empty component name", [](Definition& d) { d.Components[1].Name = ""; },
       "wendrel.actor.definition_invalid: component[1] has empty Name"},
      {"duplicate before schema id", [](Definition& d) { d.Components[1] = Component("store", 0); },
       R"(wendrel.actor.definition_invalid: component[1] Name "store" is duplicated within Definition)"},
      {"zero schema id", [](Definition& d) { d.Components[0].SchemaID = 0; },
       R"(wendrel.actor.definition_invalid: component[0] "store" has SchemaID 0; must be non-zero)"},
      {"components before handlers",
       [](Definition& d) {
         // Both parts are broken here; the component error must win because handlers are checked
         // only after the components pass.
         d.Components[0].Name = "";
         d.Handlers[0].CallID = "Bad";
       },
       "wendrel.actor.definition_invalid: component[0] has empty Name"},
      {"invalid call id", [](Definition& d) { d.Handlers[1].CallID = "notes.List"; },
       R"(wendrel.actor.definition_invalid: handler[1] CallID "notes.List" is not a valid identifier (wendrel.callable.invalid_id))"},
      {"other namespace", [](Definition& d) { d.Handlers[0].CallID = "todo.add"; },
       R"(wendrel.actor.definition_invalid: handler[0] CallID "todo.add" first segment is not "notes" (wendrel.callable.namespace_mismatch))"},
      {"call id without a dot", [](Definition& d) { d.Handlers[0].CallID = "notes"; },
       R"(wendrel.actor.definition_invalid: handler[0] CallID "notes" first segment is not "notes" (wendrel.callable.namespace_mismatch))"},
      {"mode before missing source", [](Definition& d) { d.Handlers[0] = Script("notes.add", HandlerMode(2), ""); },
       R"(wendrel.actor.definition_invalid: handler[0] "notes.add" Mode 2 is not one of Stateful (0) / Stateless (1))"},
      {"negative mode", [](Definition& d) { d.Handlers[1].Mode = HandlerMode(-1); },
       R"(wendrel.actor.definition_invalid: handler[1] "notes.list" Mode -1 is not one of Stateful (0) / Stateless (1))"},
      {"no source or compiled form", [](Definition& d) { d.Handlers[1].Source = ""; },
       R"(wendrel.actor.definition_invalid: handler[1] "notes.list" has neither Source nor Compiled set)"},
      {"duplicate call id", [](Definition& d) { d.Handlers.push_back(Script("notes.add", kStateless)); },
       R"(wendrel.actor.definition_invalid: handler[2] CallID "notes.add" is duplicated within Definition)"},
  };
  for (const Case& c : cases) {
    // A fresh definition for each case, so one case's change cannot leak into the next.
    Definition def = Valid();
    c.change(def);
    auto st = ValidateDefinition(&def);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
    // The code is the same for every rule. The "wendrel.callable" codes of the call id rules
    // appear only inside the text.
    EXPECT_EQ(st.error().Code(), kCodeDefinitionInvalid) << c.name;
  }
}

TEST(ValidateReplaceReq, DemandsConsentToDropState) {
  auto absent = ValidateReplaceReq(nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(),
            "wendrel.actor.replace_without_drop: ReplaceReq is nil; _wendrel_.script_replace requires a payload");
  EXPECT_EQ(absent.error().Code(), kCodeReplaceWithoutDrop);

  // The definition is valid, so the missing consent is the only possible reason for the refusal.
  ReplaceReq keep{std::make_shared<Definition>(Valid()), false};
  auto refused = ValidateReplaceReq(&keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "wendrel.actor.replace_without_drop: _wendrel_.script_replace requires DropState=true; "
            "refusing to drop component state silently");

  // Consent is all that is checked: neither an absent nor an invalid
  // definition is refused here.
  ReplaceReq drop{nullptr, true};
  EXPECT_TRUE(ValidateReplaceReq(&drop));
  drop.Definition = std::make_shared<Definition>();
  // A default Definition has an empty namespace, which ValidateDefinition would refuse.
  EXPECT_TRUE(ValidateReplaceReq(&drop));
}

// The JSON keys of the control call payloads come from these descriptions, so renaming or
// reordering a record's fields shows up here.
TEST(DefinitionRecords, AreDescribedWithTheirFieldNames) {
  const auto fields = zarvo::schema::TypeOf<ReplaceReq>()->Fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].json_name, "Definition");
  EXPECT_EQ(fields[1].json_name, "DropState");
  // Index 1 is Mode, the second field listed for HandlerDecl; it must be described as a
  // HandlerMode, not as a plain number.
  EXPECT_EQ(zarvo::schema::TypeOf<HandlerDecl>()->Fields()[1].type, zarvo::schema::TypeOf<HandlerMode>());
}

TEST(YieldCount, CountsTheWordAndASpaceAnywhereInTheSource) {
  // In the second source no "yield" has a space behind it: they are followed by "(", "ing" and a
  // newline, hence 0.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"yield 1\n yield 2", 2},
      {"yield(1) yielding yield\n", 0},  // the word must be followed by a space
      {"// yield later\nreturn 1", 1},   // comments count too
      {"\"yield \" + x", 1},             // and strings
      {"yield yield ", 2},               // without overlap
      {"", 0},
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(YieldCount(src), want) << src;
}

}  // namespace
}  // namespace wendrel::actor
