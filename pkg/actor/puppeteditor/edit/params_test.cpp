/*
 * Drives the parameter commands through History::Edit and compares the returned Detail texts
 * character for character, so a change of wording in a command or validator has to be repeated
 * here. What the bindings do is read from History::Projected, while h.document shows the stored
 * state. Each test that needs a document builds its own with Rig, and the steps within a test
 * build on one another. The last test calls the value check and the float formatting directly,
 * without a history.
 */
#include "pkg/actor/puppeteditor/edit/params.h"

#include <gtest/gtest.h>

#include "pkg/actor/puppeteditor/edit/history.h"
#include "pkg/actor/puppeteditor/edit/values.h"

namespace quillnest::puppeteditor::edit {
namespace {

domain::PuppetEditCommand PCmd(std::string kind, std::string target, std::map<std::string, std::string> params) {
  domain::PuppetEditCommand c;
  c.Kind = std::move(kind);
  c.TargetGuid = std::move(target);
  c.Params = std::move(params);
  return c;
}

// A document with a root and two children, arm and leg.
History Rig() {
  History h = History::Seed();
  domain::PuppetNode arm, leg;
  arm.Guid = "node_arm";
  arm.Name = "Arm";
  arm.Kind = "part";
  leg.Guid = "node_leg";
  leg.Name = "Leg";
  leg.Kind = "part";
  // Copies the nodes, so their fields must be filled in before this line. Tests address them by
  // position: Children[0] is the arm, Children[1] the leg. Writing to the document directly also
  // bypasses Edit.
  h.document.Root.Children = {arm, leg};
  return h;
}

// Applies or fails the test with the refusal.
domain::PuppetEditResp Apply(History& h, const domain::PuppetEditCommand& c) {
  auto resp = h.Edit("alice", "", c);
  // A failed expectation doesn't stop the test; the response is still returned, and later checks
  // run against whatever state resulted.
  EXPECT_TRUE(resp.Applied) << c.Kind << ": " << resp.Detail;
  return resp;
}

// The cases share one history and rely on refusals leaving it unchanged: "f" is refused under
// several commands and must never come to exist, or later cases would report a duplicate instead.
TEST(PuppetParams, RefusalsCarryTheModelAndValueTexts) {
  History h = Rig();
  Apply(h, PCmd("param_create", "n", {{"name", "N"}, {"kind", "int"}, {"default", "0"}}));
  // The space in "1, 2" is accepted because vec2 parts are trimmed. This parameter exists to be
  // refused by set_param_binding for its kind.
  Apply(h, PCmd("param_create", "v", {{"name", "V"}, {"kind", "vec2"}, {"default", "1, 2"}}));
  // Most texts begin with the command's name. The exception is the update of "n" to min 3, where
  // the model's message comes through alone. The duplicate "n" has to be valid otherwise, since
  // the model is checked before the document is searched for the id.
  struct Case {
    domain::PuppetEditCommand cmd;
    std::string detail;
  } cases[] = {
      {PCmd("param_create", "b", {{"name", "B"}, {"kind", "bool"}, {"default", "true"}, {"min", "0"}}),
       "param_create: param \"b\": min is only valid for numeric kinds (float|int), not \"bool\""},
      {PCmd("param_create", "f", {{"name", "F"}, {"kind", "float"}, {"default", "0"}, {"min", "5"}, {"max", "1"}}),
       "param_create: param \"f\": min 5 exceeds max 1"},
      {PCmd("param_create", "f", {{"name", "F"}, {"kind", "float"}, {"default", "2"}, {"max", "1"}}),
       "param_create: param \"f\": default 2 above max 1"},
      {PCmd("param_create", "f", {{"name", "F"}, {"kind", "string"}, {"default", "2"}}),
       "param_create: param \"f\": unknown kind \"string\" (whitelist: float, int, bool, vec2, color)"},
      {PCmd("param_create", "f", {{"name", " "}, {"kind", "float"}, {"default", "2"}}),
       "param_create: param \"f\": name must not be empty"},
      {PCmd("param_create", "c", {{"name", "C"}, {"kind", "color"}, {"default", "#12345"}}),
       "param_create: param \"c\": invalid default: not a #RRGGBB[AABB] color: \"#12345\""},
      {PCmd("param_create", "n", {{"name", "N"}, {"kind", "int"}, {"default", "0"}}),
       "param_create: param \"n\" already exists"},
      {PCmd("set_param_value", "n", {{"value", "1.5"}}), "set_param_value: param \"n\": not an int: \"1.5\""},
      {PCmd("set_param_value", "n", {}), "set_param_value: missing param \"value\""},
      {PCmd("param_update", "n", {}),
       "param_update: no fields to update (provide at least one of name, kind, default, min, max, step, group, "
       "no_inherit)"},
      {PCmd("param_update", "n", {{"no_inherit", ""}}),
       "param_update: invalid no_inherit=\"\": strconv.ParseBool: parsing \"\": invalid syntax"},
      {PCmd("param_update", "x", {{"name", "X"}}), "param_update: param \"x\" not found"},
      {PCmd("param_update", "n", {{"min", "3"}}), "param \"n\": default 0 below min 3"},
      {PCmd("set_param_binding", "v", {{"action", "add"}, {"node", "node_arm"}, {"property", "z"}}),
       "set_param_binding: param \"v\" has kind \"vec2\"; bindings require a numeric kind (float|int)"},
      {PCmd("set_param_binding", "n", {{"action", "Add"}, {"node", "node_arm"}, {"property", "z"}}),
       "set_param_binding: invalid action \"Add\" (want add|update|remove)"},
      {PCmd("set_param_binding", "n", {{"action", "remove"}, {"node", "node_arm"}, {"property", "z"}}),
       "set_param_binding: no binding from param \"n\" to node \"node_arm\" property \"z\""},
      {PCmd("set_param_binding", "n", {{"action", "add"}, {"node", "node_arm"}, {"property", "z"}, {"offset", "x"}}),
       "set_param_binding: invalid offset=\"x\": strconv.ParseFloat: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto resp = h.Edit("alice", "", c.cmd);
    EXPECT_FALSE(resp.Applied) << c.detail;
    EXPECT_EQ(resp.Detail, c.detail);
  }
  // The two creates at the top account for two of these, and the remaining one was there before
  // them. A refused command must not add a revision.
  EXPECT_EQ(h.revisions.size(), 3u);
  // An empty no_inherit on create counts as false.
  Apply(h, PCmd("param_create", "k", {{"name", "K"}, {"kind", "bool"}, {"default", "T"}, {"no_inherit", ""}}));
}

TEST(PuppetParams, CreateValueAndBindingSummaries) {
  History h = Rig();
  auto created = Apply(h, PCmd("param_create", "tilt",
                               {{"name", "Tilt"}, {"kind", "float"}, {"default", "0.5"}, {"min", "0"}, {"max", "1"}}));
  // The summary ends after the range because no group was given.
  EXPECT_EQ(created.Detail, "param_create tilt: kind float default 0.5 range [0,1]");
  EXPECT_TRUE(created.AffectedGuids.empty());
  auto bound = Apply(h, PCmd("set_param_binding", "tilt",
                             {{"action", "add"}, {"node", "node_arm"}, {"property", "z"}, {"multiplier", "10"}}));
  // The offset was left out, so it appears as 0.
  EXPECT_EQ(bound.Detail, "set_param_binding add: param \"tilt\" -> node \"node_arm\".z (x10 +0)");
  EXPECT_EQ(bound.AffectedGuids, std::vector<std::string>{"node_arm"});
  // Refused although it asks for a different multiplier, the default 1: the numbers are not part
  // of a binding's identity.
  auto again = h.Edit("alice", "",
                      PCmd("set_param_binding", "tilt", {{"action", "add"}, {"node", "node_arm"}, {"property", "z"}}));
  EXPECT_EQ(again.Detail, "set_param_binding: node \"node_arm\" property \"z\" is already bound (update it instead)");
  auto value = Apply(h, PCmd("set_param_value", "tilt", {{"value", "0.25"}}));
  // No value had been set yet, so the old value shown is the default, 0.5.
  EXPECT_EQ(value.Detail, "set_param_value tilt: 0.5 -> 0.25 (range [0,1])");
  EXPECT_EQ(value.AffectedGuids, std::vector<std::string>{"node_arm"});
  // The refusal leaves the value at 0.25, which the projection below relies on.
  auto below = h.Edit("alice", "", PCmd("set_param_value", "tilt", {{"value", "-1"}}));
  EXPECT_EQ(below.Detail, "set_param_value: param \"tilt\": value -1 below min 0");
  // The stored tree keeps its Z; only the projection shows the value.
  EXPECT_EQ(h.document.Root.Children[0].Z, 0);
  // 0.25 times 10 plus 0 is 2.5, and the half rounds away from zero to 3.
  EXPECT_EQ(h.Projected().Root.Children[0].Z, 3);
}

// -0.25 times 10 is -2.5 and must give -3, not -2. The other properties expect Z to stay 0, which
// shows that only "z" reaches it.
TEST(PuppetParams, ProjectionRoundsHalvesAwayAndWritesShortestFloats) {
  struct Case {
    std::string value, multiplier, property;
    std::int32_t z;
    // Empty for the "z" cases, which skips the look into the node's Params.
    std::string param;
  } cases[] = {
      {"0.5", "10", "z", 5, ""},       {"0.25", "10", "z", 3, ""},
      {"-0.25", "10", "z", -3, ""},    {"1", "2000000", "scale", 0, "2e+06"},
      {"0.5", "1", "alpha", 0, "0.5"}, {"1", "0.00001", "tiny", 0, "1e-05"},
  };
  for (const Case& c : cases) {
    // A fresh history for each case, since creating "p" a second time would be refused.
    History h = Rig();
    Apply(h, PCmd("param_create", "p", {{"name", "P"}, {"kind", "float"}, {"default", "0"}}));
    Apply(h, PCmd("set_param_binding", "p",
                  {{"action", "add"}, {"node", "node_leg"}, {"property", c.property}, {"multiplier", c.multiplier}}));
    Apply(h, PCmd("set_param_value", "p", {{"value", c.value}}));
    // Held in a named object because `leg` refers into it.
    const domain::PuppetDocument projected = h.Projected();
    const domain::PuppetNode& leg = projected.Root.Children[1];
    EXPECT_EQ(leg.Z, c.z) << c.value << " x " << c.multiplier;
    if (!c.param.empty()) {
      EXPECT_EQ(leg.Params.at(c.property), c.param) << c.property;
    }
  }
}

TEST(PuppetParams, RemoveCascadesBindingsAndKindChangeDisablesThem) {
  History h = Rig();
  // The value is never set in this test, so the bindings work from the default, 2.
  Apply(h, PCmd("param_create", "p", {{"name", "P"}, {"kind", "int"}, {"default", "2"}}));
  Apply(h, PCmd("set_param_binding", "p", {{"action", "add"}, {"node", "node_arm"}, {"property", "z"}}));
  Apply(h, PCmd("set_param_binding", "p", {{"action", "add"}, {"node", "node_leg"}, {"property", "z"}}));
  Apply(h, PCmd("set_param_binding", "p", {{"action", "add"}, {"node", "node_arm"}, {"property", "scale"}}));
  // Only the offset is given, so the multiplier keeps the 1 it received on "add".
  auto upd = Apply(h, PCmd("set_param_binding", "p",
                           {{"action", "update"}, {"node", "node_arm"}, {"property", "scale"}, {"offset", "0.5"}}));
  EXPECT_EQ(upd.Detail, "set_param_binding update: param \"p\" -> node \"node_arm\".scale (x1 +0.5)");
  // 2 times 1 plus 0.5. An int parameter can still yield a fraction, as only "z" is rounded.
  EXPECT_EQ(h.Projected().Root.Children[0].Params.at("scale"), "2.5");
  // Kind and default change together, because the merged parameter is validated as a whole.
  Apply(h, PCmd("param_update", "p", {{"kind", "bool"}, {"default", "true"}}));
  // With the binding still active Z would be 2. The projection skips it, so the stored 0 shows.
  EXPECT_EQ(h.Projected().Root.Children[0].Z, 0);
  // The kind is checked before the binding is looked up, so nothing is removed and all three
  // bindings remain for the cascade below.
  auto refused = h.Edit(
      "alice", "", PCmd("set_param_binding", "p", {{"action", "remove"}, {"node", "node_arm"}, {"property", "z"}}));
  EXPECT_EQ(refused.Detail,
            "set_param_binding: param \"p\" has kind \"bool\"; bindings require a numeric kind (float|int)");
  auto removed = Apply(h, PCmd("param_remove", "p", {}));
  EXPECT_EQ(removed.Detail, "param_remove p: removed param, 3 binding(s) cascaded");
  // The arm had two bindings but is listed once, in the order in which the nodes were first bound.
  EXPECT_EQ(removed.AffectedGuids, (std::vector<std::string>{"node_arm", "node_leg"}));
  EXPECT_TRUE(h.document.Bindings.empty());
  EXPECT_TRUE(h.document.Params.empty());
}

TEST(PuppetValues, ValueTextsByKind) {
  // The int cases sit at the edge of 64 bits: -2^63 fits and 2^63 is one too many. " 1" fails as
  // an int while a vec2 with spaces passes, and 1e400 is refused as too large for a double,
  // although "-Inf" is accepted when written out.
  struct Case {
    std::string kind, value;
    bool ok;
  } cases[] = {
      {"int", "-9223372036854775808", true},
      {"int", "9223372036854775808", false},
      {"int", " 1", false},
      {"float", "0x1p-2", true},
      {"float", "-Inf", true},
      {"float", "NaN", true},
      {"float", "1e400", false},
      {"float", "1,5", false},
      {"bool", "False", true},
      {"bool", "yes", false},
      {"vec2", " 1 , 2.5 ", true},
      {"vec2", "1,2,3", false},
      {"color", "#a0B0c0", true},
      {"color", "A0B0C0FF", true},
      {"color", "#a0b0c", false},
      {"text", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<bool>(ValidateParamValue(c.kind, c.value)), c.ok) << c.kind << " " << c.value;
  EXPECT_EQ(ValidateParamValue("text", "x").error().Text(), "unknown param kind \"text\"");
  // The shortest text that identifies the float: widened to double, 0.1f would show further
  // digits, such as 0.10000000149.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(123456.0f), "123456");
  // One digit more than the line above, and the text switches to exponent form. The projection
  // writes such texts into node Params.
  EXPECT_EQ(FormatFloat32(1234567.0f), "1.234567e+06");
  EXPECT_EQ(FormatFloat64(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat32(-2.5f), "-2.5");
}

}  // namespace
}  // namespace quillnest::puppeteditor::edit
