#include <gtest/gtest.h>

#include <cmath>

#include "pkg/protocol/request_layout.h"
#include "pkg/protocol/testing/descriptor_builders.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::protocol {
namespace {

namespace zs = zarvo::schema;
using zarvo::transport::AnyList;
using zarvo::transport::AnyMap;
using namespace testing;  // NOLINT: the descriptor builders

std::shared_ptr<const RequestLayout> Layout(std::vector<zs::FieldDesc> fields,
                                            std::map<std::string, zs::ObjectDesc> others = {}) {
  others["Req"] = Object("struct", "Req", std::move(fields));
  auto layout = LayoutFromObjectTable("Req", others);
  EXPECT_TRUE(layout) << layout.error().Text();
  return *layout;
}

AnyMap Decode(std::string_view json) {
  AnyMap m;
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, m)) << json;
  return m;
}

std::string Encode(const AnyMap& m) { return *zarvo::transport::MarshalJSON(m); }

std::vector<std::string> Texts(const RequestLayout::Problems& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) out.push_back(p.Text());
  return out;
}

// The model defaults request: a list of records with two required and four
// optional fields.
std::shared_ptr<const RequestLayout> ModelDefaults() {
  return Layout({Field("Items", Array(Ref("struct", "ModelDefault")))},
                {{"ModelDefault",
                  Object("struct", "ModelDefault",
                         {Field("Prefix", Scalar("string")), Field("MaxContextLength", Scalar("int32")),
                          Field("MaxTokens", Scalar("int32"), true), Field("Modality", Scalar("string"), true),
                          Field("CostInput", Scalar("double"), true), Field("CostOutput", Scalar("double"), true)})}});
}

TEST(PayloadTest, ModelDefaultsNormalisedAndValidated) {
  auto layout = ModelDefaults();
  const AnyMap payload =
      Decode(R"({"Items":[{"Prefix":"x","MaxContextLength":"8192","MaxTokens":1.5,"Note":"keep"},{}]})");
  const std::string before = Encode(payload);
  RequestLayout::Normalized n = layout->Normalize(&payload);
  ASSERT_TRUE(n.object);
  EXPECT_EQ(Encode(*n.object),
            R"({"Items":[{"MaxContextLength":8192,"MaxTokens":1.5,"Note":"keep","Prefix":"x"},{}]})");
  EXPECT_EQ(Texts(n.problems),
            (std::vector<std::string>{"Items[0].MaxTokens: expected integer, got non-integral number",
                                      "Items[1].Prefix is required", "Items[1].MaxContextLength is required"}));
  EXPECT_EQ(Encode(payload), before);  // the input is left alone
  EXPECT_EQ(Texts(layout->Validate(&payload)),
            (std::vector<std::string>{"Items[0].MaxContextLength: expected integer, got string",
                                      "Items[0].MaxTokens: expected integer, got number", "Items[1].Prefix is required",
                                      "Items[1].MaxContextLength is required"}));
}

TEST(PayloadTest, ScalarCoercion) {
  // One field per case; `out` is the normalised member as JSON, "" for a
  // case whose value stays as it was.
  const struct {
    std::string scalar;
    zs::Any in;
    std::string out;
    std::string normalize_problem;
    std::string validate_problem;
  } cases[] = {
      {"int64", std::string("42"), "42", "", "f: expected integer, got string"},
      {"int", std::string("-7"), "-7", "", "f: expected integer, got string"},
      {"int", std::string("42.0"), R"("42.0")", "f: expected integer, got string", "f: expected integer, got string"},
      {"int", std::string(" 42"), R"(" 42")", "f: expected integer, got string", "f: expected integer, got string"},
      {"int", std::string("9223372036854775808"), R"("9223372036854775808")", "f: expected integer, got string",
       "f: expected integer, got string"},
      {"int", 3.0, "3", "", ""},
      {"int", 3.5, "3.5", "f: expected integer, got non-integral number", "f: expected integer, got number"},
      {"int", 9223372036854775808.0, "9223372036854776000", "f: expected integer, got non-integral number",
       "f: expected integer, got number"},
      {"int", -9223372036854775808.0, "-9223372036854776000", "", ""},
      {"uint32", zs::Int(5), "5", "", "f: expected integer, got int"},
      {"double", std::int64_t{6}, "6", "", "f: expected number, got int64"},
      {"double", std::string("4.2e1"), "42", "", "f: expected number, got string"},
      {"double", std::string("0x1p-2"), "0.25", "", "f: expected number, got string"},
      {"double", std::string("1_000.5"), "1000.5", "", "f: expected number, got string"},
      {"double", std::string("1__0"), R"("1__0")", "f: expected number, got string", "f: expected number, got string"},
      {"double", std::string("1e999"), R"("1e999")", "f: expected number, got string",
       "f: expected number, got string"},
      {"double", std::string("0x1.8"), R"("0x1.8")", "f: expected number, got string",
       "f: expected number, got string"},
      {"double", true, "true", "f: expected number, got bool", "f: expected number, got bool"},
      {"bool", std::string("true"), "true", "", "f: expected bool, got string"},
      {"bool", std::string("TRUE"), R"("TRUE")", "f: expected bool, got string", "f: expected bool, got string"},
      {"bool", std::string("yes"), R"("yes")", "f: expected bool, got string", "f: expected bool, got string"},
      {"bool", 1.0, "1", "f: expected bool, got number", "f: expected bool, got number"},
      {"string", nullptr, "null", "f: expected string, got null", "f: expected string, got null"},
      {"string", 2.0, "2", "f: expected string, got number", "f: expected string, got number"},
      {"bytes", std::string("aGk="), R"("aGk=")", "", ""},
      {"object", 2.0, "2", "", "f: expected object, got number"},
      {"any", nullptr, "null", "", ""},
      {"uuid", AnyList{}, "[]", "", ""},
  };
  for (const auto& c : cases) {
    auto layout = Layout({Field("f", Scalar(c.scalar), true)});
    const AnyMap payload{{"f", c.in}};
    RequestLayout::Normalized n = layout->Normalize(&payload);
    const std::string label = c.scalar + " " + c.out;
    EXPECT_EQ(Encode(*n.object), R"({"f":)" + c.out + "}") << label;
    EXPECT_EQ(Texts(n.problems),
              c.normalize_problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.normalize_problem})
        << label;
    EXPECT_EQ(Texts(layout->Validate(&payload)),
              c.validate_problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.validate_problem})
        << label;
  }
  // The text nan becomes NaN (which JSON cannot write).
  auto layout = Layout({Field("f", Scalar("float64"))});
  const AnyMap payload{{"f", std::string("nan")}};
  const auto n = layout->Normalize(&payload);
  ASSERT_TRUE(n.object->at("f").Is<double>());
  EXPECT_TRUE(std::isnan(*n.object->at("f").Get<double>()));
}

TEST(PayloadTest, ShapesPathsAndMembers) {
  const std::map<std::string, zs::ObjectDesc> others = {
      {"Color", Object("enum", "Color", {Field("red", {}), Field("blue", {})})},
      {"Point", Object("struct", "Point", {Field("x", Scalar("int")), Field("at", Ref("struct", "Point"), true)})},
  };
  auto layout =
      Layout({Field("name", Scalar("string")), Field("color", Ref("enum", "Color"), true),
              Field("mood", Ref("enum", "Mood"), true), Field("tags", Array(Scalar("string")), true),
              Field("scores", Map(Scalar("double")), true), Field("points", Array(Ref("struct", "Point")), true),
              Field("loose", Ref("struct", "Elsewhere"), true), Field("secret", Scalar("string"), true, true),
              Field("misc", Ref("media"), true)},
             others);
  const struct {
    std::string name;
    std::string payload;
    std::string normalized;
    std::vector<std::string> normalize_problems;
    std::vector<std::string> validate_problems;
  } cases[] = {
      {"empty object", "{}", "{}", {"name is required"}, {"name is required"}},
      {"null counts as present",
       R"({"name":null,"misc":null})",
       R"({"misc":null,"name":null})",
       {"name: expected string, got null"},
       {"name: expected string, got null"}},
      {"undeclared kept, private dropped",
       R"({"name":"n","extra":[1],"secret":"s"})",
       R"({"extra":[1],"name":"n"})",
       {},
       {}},
      {"enum members are exact",
       R"({"name":"n","color":"Red","mood":"anything"})",
       R"({"color":"Red","mood":"anything","name":"n"})",
       {R"(color: "Red" is not a valid Color value (allowed: red, blue))"},
       {R"(color: "Red" is not a valid Color value (allowed: red, blue))"}},
      {"enum needs text",
       R"({"name":"n","color":3})",
       R"({"color":3,"name":"n"})",
       {"color: expected string (enum), got number"},
       {"color: expected string (enum), got number"}},
      // A Point inside a Point is the same object again within its own
      // chain: it must be an object, but its members are not walked.
      {"map members, list elements and a nested self reference",
       R"({"name":"n","scores":{"a":"1.5","b":"x"},"points":[{"x":1},{"x":"2","at":{"x":"z"}},{"x":1,"at":5}]})",
       R"({"name":"n","points":[{"x":1},{"at":{"x":"z"},"x":2},{"at":5,"x":1}],"scores":{"a":1.5,"b":"x"}})",
       {"scores.b: expected number, got string", "points[2].at: expected object, got number"},
       {"scores.a: expected number, got string", "scores.b: expected number, got string",
        "points[1].x: expected integer, got string", "points[2].at: expected object, got number"}},
      {"wrong containers",
       R"({"name":"n","tags":"a","scores":[],"points":{},"loose":1})",
       R"({"loose":1,"name":"n","points":{},"scores":[],"tags":"a"})",
       {"tags: expected array, got string", "scores: expected object, got array", "points: expected array, got object",
        "loose: expected object, got number"},
       {"tags: expected array, got string", "scores: expected object, got array", "points: expected array, got object",
        "loose: expected object, got number"}},
      {"an unknown struct must be an object; its members are not looked at",
       R"({"name":"n","loose":{"x":"?"}})",
       R"({"loose":{"x":"?"},"name":"n"})",
       {},
       {}},
  };
  for (const auto& c : cases) {
    const AnyMap payload = Decode(c.payload);
    const auto n = layout->Normalize(&payload);
    EXPECT_EQ(Encode(*n.object), c.normalized) << c.name;
    EXPECT_EQ(Texts(n.problems), c.normalize_problems) << c.name;
    EXPECT_EQ(Texts(layout->Validate(&payload)), c.validate_problems) << c.name;
    EXPECT_EQ(Texts(layout->ValidateJSON(c.payload)), c.validate_problems) << c.name;
  }
}

TEST(PayloadTest, ListOfTextsFromCode) {
  auto layout = Layout({Field("tags", Array(Scalar("string"))), Field("raw", Ref("array"))});
  const AnyMap payload{{"tags", std::vector<std::string>{"a", "b"}}, {"raw", std::vector<std::string>{"c"}}};
  const auto n = layout->Normalize(&payload);
  EXPECT_TRUE(n.problems.empty());
  EXPECT_EQ(Encode(*n.object), R"({"raw":["c"],"tags":["a","b"]})");
  EXPECT_TRUE(n.object->at("tags").Is<AnyList>());
  EXPECT_TRUE(n.object->at("raw").Is<AnyList>());
  EXPECT_EQ(Texts(layout->Validate(&payload)),
            (std::vector<std::string>{"tags: expected array, got []string", "raw: expected array, got []string"}));
}

TEST(PayloadTest, AbsentAndUndecodablePayloads) {
  auto layout = Layout({Field("a", Scalar("string"))});
  EXPECT_EQ(Texts(layout->Validate(nullptr)), std::vector<std::string>{"payload must be a JSON object"});
  const auto n = layout->Normalize(nullptr);
  EXPECT_FALSE(n.object);
  EXPECT_EQ(Texts(n.problems), std::vector<std::string>{"payload must be a JSON object"});
  EXPECT_EQ(Texts(layout->ValidateJSON("null")), std::vector<std::string>{"payload must be a JSON object"});
  const auto bad = Texts(layout->ValidateJSON("[]"));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].rfind("payload is not a JSON object: ", 0), 0u) << bad[0];
  EXPECT_EQ(Texts(layout->ValidateJSON(R"({"a":"x","a":1})")),
            std::vector<std::string>{"a: expected string, got number"});
}

}  // namespace
}  // namespace quillnest::protocol
