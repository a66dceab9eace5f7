/*
 * Tests the contract checks from whole cards down to single declarations and values. Small helpers
 * build a card holding one contract section, which then goes through the same public calls that a
 * caller would use. Two tests are tables of cases run in a loop, where each case carries what it
 * expects. Issues are compared by code, field and exact message, so a change to the wording or to
 * the order of issues shows up here.
 */
#include "pkg/actor/project/cardcheck/contract_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/actor/project/cardcheck/card_contract.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {
namespace {

namespace zs = zarvo::schema;
using cards::CardRecord;
using cards::DataMap;
using cards::DataValue;
using AnyList = std::vector<zs::Any>;
using AnyMap = std::map<std::string, zs::Any>;

// Must name a record that KnownStructName accepts, spelled in this exact case. The cases with a
// lower-case spelling and with "NoSuchRecord" rely on the lookup refusing those.
constexpr std::string_view kStruct = "CardValidationError";  // a catalogue record

DataValue Decl(DataMap m) { return DataValue::Map(std::move(m)); }
DataValue S(std::string s) { return DataValue::String(std::move(s)); }
// Builds a number kept as its literal text, so that the cases reach the branch that reads digits.
// A plain 12.0 would take the floating-point branch.
zs::Any Num(const char* literal) { return zarvo::transport::JSONNumber(std::string(literal)); }

// Puts the contract under the given section name alone. A card built for "inputs" thus has no
// "outputs" section, which the first test uses to show that the two do not mix.
CardRecord WithSection(std::string_view section, DataValue contract) {
  CardRecord card;
  card.Title = "t";
  card.Type = "task";
  card.Data = DataMap{{std::string(section), std::move(contract)}};
  return card;
}

// The contract is given as JSON text, so these tests also cover decoding it. "summary" is written
// before "count" on purpose to the order checks below: issues follow the byte order of the names,
// not the order in the text.
CardRecord SummaryCount() { return WithSection("outputs", S(R"({"summary": "string", "count": "int"})")); }

TEST(ContractCheck, JSONTextContractChecksEachField) {
  const CardRecord card = SummaryCount();
  // The whole-number double 3.0 satisfies "int", and 3.5 in the next call does not. Numbers of a
  // JSON body may arrive as doubles, so the value decides and not its native type.
  EXPECT_TRUE(ValidateOutputsAgainstContract(card, {{"summary", std::string("s")}, {"count", 3.0}}).empty());

  CardValidationErrors e = ValidateOutputsAgainstContract(card, {{"summary", std::string("s")}, {"count", 3.5}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Code, "outputs_type_mismatch");
  EXPECT_EQ(e[0].Field, "outputs.count");
  EXPECT_EQ(e[0].Message, "outputs.count: expected int, got number");

  // Missing fields come in byte order of their names; a present null counts
  // as present (and then mismatches).
  e = ValidateOutputsAgainstContract(card, {});
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Code, "outputs_missing_field");
  EXPECT_EQ(e[0].Field, "outputs.count");
  EXPECT_EQ(e[0].Message, R"(outputs: required field "count" is missing)");
  EXPECT_EQ(e[1].Field, "outputs.summary");
  // Three rules in one call: null gets past the missing-field test but is no string, 1.0 passes as
  // an integer, and the undeclared "extra" raises nothing.
  e = ValidateOutputsAgainstContract(card, {{"summary", nullptr}, {"count", 1.0}, {"extra", true}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Message, "outputs.summary: expected string, got null");

  // The same contract under inputs speaks of inputs.
  const CardRecord in = WithSection("inputs", S(R"({"count": "int"})"));
  e = ValidateInputsAgainstContract(in, {});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Code, "inputs_missing_field");
  EXPECT_EQ(e[0].Message, R"(inputs: required field "count" is missing)");
  // A text of digits is not converted: "3" stays a string and fails "int".
  e = ValidateInputsAgainstContract(in, {{"count", std::string("3")}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Code, "inputs_type_mismatch");
  EXPECT_EQ(e[0].Message, "inputs.count: expected int, got string");
  EXPECT_TRUE(ValidateOutputsAgainstContract(in, {}).empty());  // no outputs section
}

// Every way for a section to declare nothing. The values are left empty throughout, so a contract
// with even one field would show itself by a missing-field issue.
TEST(ContractCheck, NoContract) {
  const std::vector<std::pair<const char*, CardRecord>> cases = {
      {"no data", CardRecord{}},
      {"text not JSON", WithSection("outputs", S("{summary: string"))},
      {"JSON not an object", WithSection("outputs", S(R"(["string"])"))},
      {"empty table", WithSection("outputs", Decl({}))},
      {"empty JSON object", WithSection("outputs", S("{}"))},
      {"a boolean", WithSection("outputs", DataValue::Bool(true))},
      {"a list", WithSection("outputs", DataValue::StringList({"string"}))},
  };
  for (const auto& [name, card] : cases) {
    EXPECT_FALSE(ContractDeclMap(card, "outputs")) << name;
    EXPECT_TRUE(ValidateOutputsAgainstContract(card, {}).empty()) << name;
  }
}

// Runs each declaration through ParseOutputType and through ResolveTypeSpec, which must accept and
// refuse the same forms. If they drifted apart, a card could pass one check and then fail the
// other.
TEST(ContractCheck, DeclarationsParse) {
  struct Case {
    const char* name;
    DataValue decl;
    bool parses;
    // The expected kind and scalar are compared only for declarations that parse, so the refused
    // cases leave them at their defaults.
    OutputTypeKind kind = OutputTypeKind::kAny;
    std::string scalar = {};
  };
  // Used as the element of an array in the last case, which covers a table declaration nested in
  // another one.
  const DataValue of_bool = Decl({{"type", S("map")}, {"of", S("bool")}});
  const std::vector<Case> cases = {
      {"mixed case scalar", S("String"), true, OutputTypeKind::kScalar, "string"},
      {"blank-trimmed upper scalar", S(" STRING "), true, OutputTypeKind::kScalar, "string"},
      {"any", S("ANY"), true, OutputTypeKind::kAny},
      {"object", S("Object"), true, OutputTypeKind::kObject},
      {"catalogue name", S(std::string(kStruct)), true, OutputTypeKind::kStruct},
      {"catalogue name, wrong case", S("cardvalidationerror"), false},
      {"bare array", S("array"), false},
      {"bare map", S("map"), false},
      {"empty", S("  "), false},
      {"a boolean", DataValue::Bool(true), false},
      {"a list", DataValue::FlowList({"int"}), false},
      {"table any", Decl({{"type", S("Any")}}), true, OutputTypeKind::kAny},
      {"table object", Decl({{"type", S("object")}}), true, OutputTypeKind::kObject},
      {"table object with schema", Decl({{"type", S("object")}, {"schema", S(std::string(kStruct))}}), true,
       OutputTypeKind::kStruct},
      {"table object, unknown schema", Decl({{"type", S("object")}, {"schema", S("NoSuchRecord")}}), false},
      {"table schema alone", Decl({{"schema", S(std::string(kStruct))}}), true, OutputTypeKind::kStruct},
      {"table unknown schema alone", Decl({{"schema", S("NoSuchRecord")}}), false},
      {"table nothing", Decl({}), false},
      {"table scalar", Decl({{"type", S(" Uint ")}}), true, OutputTypeKind::kScalar, "uint"},
      {"table catalogue type", Decl({{"type", S(std::string(kStruct))}}), true, OutputTypeKind::kStruct},
      {"array without of", Decl({{"type", S("array")}}), false},
      {"array of bad", Decl({{"type", S("array")}, {"of", S("array")}}), false},
      {"array of map of bool", Decl({{"type", S("array")}, {"of", of_bool}}), true, OutputTypeKind::kArray},
  };
  for (const Case& c : cases) {
    std::optional<OutputType> t = ParseOutputType(c.decl);
    // An assertion rather than an expectation: the lines below read the parsed type, which is
    // there only if both sides agree that the declaration parses.
    ASSERT_EQ(t.has_value(), c.parses) << c.name;
    // The declaration check of a card's contract agrees on every form.
    EXPECT_EQ(ResolveTypeSpec(c.decl).empty(), c.parses) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->kind, c.kind) << c.name;
    EXPECT_EQ(t->scalar, c.scalar) << c.name;
  }
  // An unparseable declaration with its value present is a bad contract.
  CardValidationErrors e =
      ValidateOutputsAgainstContract(WithSection("outputs", Decl({{"x", S("cardvalidationerror")}})), {{"x", 1.0}});
  // The value has to be present for this. Without it the field would be reported as missing and
  // its declaration would not be read.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Code, "outputs_bad_contract");
  EXPECT_EQ(e[0].Message, R"(outputs: field "x" has an unparseable type declaration)");
}

// Sends every value through a full card check with a single field "v", so the expected messages
// all begin with "outputs.v".
TEST(ContractCheck, ValuesMatchDeclarations) {
  struct Case {
    // Pasted as it stands into the text {"v": ...}, so a name form has to bring its own JSON
    // quotes, as in R"("uint")".
    const char* decl;  // JSON text of the declaration
    zs::Any value;
    std::string message;  // "" when the value matches
  };
  const AnyMap bools = {{"a", true}, {"b", false}};
  // Differs from the table above in one member. One text among the booleans is enough to fail the
  // whole nested list.
  const AnyMap with_text = {{"a", true}, {"b", std::string("no")}};
  // Two levels, so that a match has to go through the list and then through each table in it. The
  // message still speaks of the outer array only.
  const char* nested = R"({"type": "array", "of": {"type": "map", "of": "bool"}})";
  const std::vector<Case> cases = {
      {R"("uint")", std::int64_t{-1}, ""},
      {R"("byte")", 300.0, ""},
      {R"("long")", Num("12"), ""},
      {R"("int")", Num("1.5"), "outputs.v: expected int, got number"},
      {R"("int")", 1e19, "outputs.v: expected int, got number"},
      {R"("int")", 2.0F, ""},
      {R"("int")", true, "outputs.v: expected int, got bool"},
      {R"("double")", std::uint8_t{4}, ""},
      {R"("float")", Num("1e3"), ""},
      {R"("float")", std::string("1"), "outputs.v: expected float, got string"},
      {R"("bool")", false, ""},
      {R"("bytes")", std::string("aGk="), ""},
      {R"("any")", nullptr, ""},
      {R"("object")", nullptr, "outputs.v: expected object, got null"},
      {R"("object")", AnyList{}, "outputs.v: expected object, got array"},
      {R"("CardValidationError")", AnyMap{}, ""},
      {R"("CardValidationError")", std::string("x"), "outputs.v: expected object, got string"},
      {nested, AnyList{bools, bools}, ""},
      {nested, AnyList{bools, with_text}, "outputs.v: expected array, got array"},
      {R"({"type": "map", "of": "int"})", AnyMap{{"n", 1.0}}, ""},
      {R"({"type": "map", "of": "int"})", AnyList{}, "outputs.v: expected map, got array"},
  };
  for (const Case& c : cases) {
    // With the declaration "int" quoted, the section text becomes {"v": "int"}.
    const CardRecord card = WithSection("outputs", S(std::string(R"({"v": )") + c.decl + "}"));
    CardValidationErrors e = ValidateOutputsAgainstContract(card, {{"v", c.value}});
    if (c.message.empty()) {
      EXPECT_TRUE(e.empty()) << c.decl << " " << (e.empty() ? "" : e[0].Message);
      continue;
    }
    ASSERT_EQ(e.size(), 1u) << c.decl;
    EXPECT_EQ(e[0].Code, "outputs_type_mismatch") << c.decl;
    EXPECT_EQ(e[0].Message, c.message) << c.decl;
  }
}

}  // namespace
}  // namespace quillnest::project
