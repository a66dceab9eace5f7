/*
 * Checks the parts of the script owner that need no living cell: call id parsing, value
 * normalisation, the described interfaces and the early failures of Load and Invoke. Show flattens
 * a value to its type and content, so one string comparison covers both. The last test makes an
 * owner with neither codec nor cell and stops before any script function runs.
 */
#include "wendrel/internal/scriptactor/owner.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/actor/definition.h"
#include "wendrel/internal/scriptactor/capability.h"
#include "zarvo/transport/json.h"

namespace wendrel::internal::scriptactor {
namespace {

namespace zs = zarvo::schema;
using zs::Any;

TEST(ScriptOwnerTest, CallIDsNameTheirScriptFunction) {
  // The last three cases keep the whole id: no dot, a dot at the end, and an empty id.
  const std::pair<std::string, std::string> cases[] = {
      {"sa.echo", "echo"}, {"a.b.run", "run"}, {"plain", "plain"}, {"ends.", "ends."}, {"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(CallableName(id), want) << id;
}

std::string Show(const Any& v) {
  // Strings are shown without JSON quotes and under the word "text", so the text {"a":1} cannot be
  // mistaken for the map decoded from it.
  if (const auto* s = v.Get<std::string>()) return "text " + *s;
  auto json = zarvo::transport::MarshalJSON(v);
  return std::string(v.TypeName()) + " " + (json ? *json : "?");
}

// A record is neither a scalar nor a generic map, so it takes the path through JSON, where its
// tags supply the keys "x" and "label".
struct Point {
  std::int32_t X = 0;
  std::string Label;
};
ZARVO_RECORD(Point, "scriptactortest", ZARVO_FIELD(X, "X", R"(json:"x")"),
             ZARVO_FIELD(Label, "Label", R"(json:"label")"));

TEST(ScriptOwnerTest, RepliesAreNormalisedForScripts) {
  struct Case {
    Any in;
    bool raw_as_text;
    std::string want;
  };
  // The same bytes appear with both flag values: the flag changes the result for valid JSON and
  // makes no difference for "not json".
  const Case cases[] = {
      {Any(zs::Bytes(R"({"a":1})")), false, R"(map[string]interface {} {"a":1})"},
      {Any(zs::Bytes(R"({"a":1})")), true, R"(text {"a":1})"},
      {Any(zs::Bytes("not json")), false, "text not json"},
      {Any(zs::Bytes("not json")), true, "text not json"},
      {Any(std::int32_t{7}), false, "int32 7"},
      {Any(std::string("t")), false, "text t"},
      {Any(Point{3, "p"}), false, R"(map[string]interface {} {"label":"p","x":3})"},
      {Any(), false, "<nil> null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(NormalizeValue(c.in, c.raw_as_text)), c.want) << c.want;
  // Numbers of a decoded JSON document are floating point.
  Any decoded = NormalizeValue(Any(zs::Bytes(R"({"a":1})")), false);
  // Show prints the double 1 as 1, so the table above cannot tell it from an integer; the stored
  // type has to be checked here.
  const auto* m = decoded.Get<std::map<std::string, Any>>();
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->at("a").Get<double>(), nullptr);
}

TEST(ScriptOwnerTest, ContextMethodsAreDescribedInOrder) {
  std::vector<std::string> names;
  for (const zs::MethodDesc& m : ContextInterface().methods) names.push_back(m.name);
  // The whole list is compared, so adding, renaming or moving a context method means changing this
  // test too.
  EXPECT_EQ(names, (std::vector<std::string>{"self", "parent", "namespace", "children", "now", "lookup_id",
                                             "lookup_service", "spawn", "stop", "watch", "unwatch", "after", "root",
                                             "done", "check_policy", "policy_version", "plan", "call", "stream"}));
  EXPECT_EQ(ActorRefInterface().methods.size(), 2u);
  EXPECT_EQ(StreamInterface().methods.size(), 2u);
}

TEST(ScriptOwnerTest, AFailedLoadKeepsNothingAndCallsNeedAScript) {
  auto owner = ScriptOwner::New(nullptr, {});
  actor::Definition def;
  def.Namespace = "sa";
  // The source breaks off inside its parameter list, so the failure comes from loading the module,
  // after the runtime and the capability are set up.
  def.Handlers.push_back(actor::HandlerDecl{"sa.f", actor::kStateful, "export fun f( {", {}});
  auto loaded = owner->Load(&def);
  ASSERT_FALSE(loaded);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // script's own message after it is left open.
  EXPECT_EQ(loaded.error().Text().rfind("script load: ", 0), 0u) << loaded.error().Text();
  EXPECT_TRUE(owner->Load(nullptr));

  // No script invoker is set, and Invoke tests that before it enters the gate or loads, so the
  // error names the invoker and not the failed load.
  handler::Invoker native;
  native.CallID = "sa.f";
  handler::InvokeEnv env;
  auto ran = owner->Invoke(native, env);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "script invoke: nil script invoker");
}

}  // namespace
}  // namespace wendrel::internal::scriptactor
