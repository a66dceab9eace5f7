/*
 * Checks how an app's schema descriptors become a registration and how a Manager then takes it in.
 * PingPongManifest and PingPongTable belong together through hashes worked out by hand, so an edit
 * to either has to go with new hash constants. The tests pass the pair through
 * ValidateAppSchemaDescriptors, give the result to ValidateAppProtocol and finally register it
 * with a manager. Failures are tables of cases that compare the exact error text, with "ok" for
 * success, so rewording a message in the library breaks them.
 */
#include "pkg/protocol/app_protocol.h"

#include <gtest/gtest.h>

#include "pkg/protocol/manager.h"
#include "pkg/protocol/testing/outcome.h"

namespace quillnest::protocol {
namespace {

using testing::Outcome;

namespace d = quillnest::domain;

// Leaves Element, Key and Value unset. The caller adds them for arrays and maps, so Type("array")
// alone is an array without an element type.
d::AppTypeDescriptor Type(std::string kind, std::string name = "") {
  d::AppTypeDescriptor t;
  t.Kind = std::move(kind);
  t.Name = std::move(name);
  return t;
}

d::AppFieldDescriptor Field(std::string name, d::AppTypeDescriptor type) {
  d::AppFieldDescriptor f;
  f.Name = std::move(name);
  f.Type = std::move(type);
  return f;
}

// The id is signed, which lets a failure case pass -5 and see it refused. Without fields the
// object still has a field list, encoded as "fields":[].
d::AppObjectDescriptor Object(std::string name, std::int64_t id, std::vector<d::AppFieldDescriptor> fields = {}) {
  d::AppObjectDescriptor o;
  o.Kind = "struct";
  o.Name = std::move(name);
  o.SchemaID = id;
  o.Fields = std::move(fields);
  return o;
}

// With id left at 0 the reference carries no schema ID. ValidateAppSchemaDescriptors accepts that,
// as the duplicate reference test shows, while RegisterAppManifest refuses it.
d::AppSchemaRef Ref(std::string name, std::string hash, std::int64_t id = 0) {
  d::AppSchemaRef r;
  r.Name = std::move(name);
  r.Hash = std::move(hash);
  r.SchemaID = id;
  return r;
}

// Two schemas whose canonical encodings and digests were worked out by
// hand:
//   Ping {"kind":"struct","name":"Ping","fields":[],"schemaId":128}
//   Pong {"kind":"struct","name":"Pong","fields":[{"name":"tags","type":
//        {"kind":"array","element":{"kind":"scalar","name":"string"}},
//        "description":"a \u003c b \u0026 c","optional":true}],"schemaId":129}
constexpr std::string_view kPingHash = "8753851b783f26144ca8b29d1047b2d28b22c761e6a021bc3c50ca3b913684bf";
// Covers the parts Ping lacks: a nested element type, an escaped description and the optional
// flag. A change in escaping or key order inside a field shows here even while Ping still matches.
constexpr std::string_view kPongHash = "836445a949d04bf341be9f887843926785f3fc81eb92464282bfe86adb83a1b1";
// SHA-256 of the Ping encoding followed by the Pong encoding.
constexpr std::string_view kProtocolHash = "41cd2f61ad7c407e3b9c1d5f33551d033c3f029d837a39d662a9259a3a994769";

AppDescriptorTable PingPongTable() {
  d::AppTypeDescriptor tags = Type("array");
  // Element has to be set before Field takes its copy of tags; set afterwards it would not reach
  // the field.
  tags.Element = Type("scalar", "string");
  d::AppFieldDescriptor field = Field("tags", tags);
  field.Description = "a < b & c";
  field.Optional = true;
  return {{"Ping", Object("Ping", 128)}, {"Pong", Object("Pong", 129, {field})}};
}

// References are listed as Pong, then Ping, the reverse of the table above. Other tests index into
// this order: 0 is Pong and 1 is Ping, in the manifest and in the registration made from it.
d::AppManifest PingPongManifest() {
  d::AppManifest m;
  m.Namespace = "app.pingpong";
  m.ProtocolVersion = 2;
  m.Schemas = {Ref("Pong", std::string(kPongHash), 129), Ref("Ping", std::string(kPingHash), 128)};
  // The callable uses both schemas, so a test that drops one of them must drop the callable as
  // well. Its id "ping" is repeated by the duplicate callable case.
  d::AppCallableDescriptor call;
  call.ID = "ping";
  call.RequestSchema = "Ping";
  call.ResponseSchema = "Pong";
  m.Callables = {call};
  return m;
}

// Ping is compared as text first, so a failure there shows which characters differ. Pong is
// checked by digest alone, which tells only that something changed.
TEST(AppProtocolTest, CanonicalEncodingAndHashes) {
  auto objects = AppObjectDescriptors(PingPongTable());
  ASSERT_TRUE(objects) << objects.error().Text();
  EXPECT_EQ(CanonicalObjectJSON(objects->at("Ping")), R"({"kind":"struct","name":"Ping","fields":[],"schemaId":128})");
  EXPECT_EQ(AppSchemaHash(objects->at("Ping")), kPingHash);
  EXPECT_EQ(AppSchemaHash(objects->at("Pong")), kPongHash);
}

// The manifest lists Pong first, yet the expected protocol hash covers Ping before Pong. Swapping
// the references at the end gives the same hash, so their order in the manifest has no influence
// on it.
TEST(AppProtocolTest, DescriptorsBecomeARegistration) {
  d::AppManifest manifest = PingPongManifest();
  // Hashes compare ignoring case.
  for (char& c : manifest.Schemas[1].Hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reg = ValidateAppSchemaDescriptors(manifest, PingPongTable());
  ASSERT_TRUE(reg) << reg.error().Text();
  const d::AppProtocolDescriptor& desc = reg->Descriptor;
  EXPECT_EQ(desc.Namespace, "app.pingpong");
  EXPECT_EQ(desc.ProtocolVersion, 2);
  EXPECT_EQ(desc.SchemaHash, kProtocolHash);
  // PingPongManifest sets no ABI, so these three values come from defaults or from the validation.
  EXPECT_EQ(desc.Abi.Name, "quillnest.app");
  EXPECT_EQ(desc.Abi.Version, 2);
  EXPECT_EQ(desc.Abi.Encoding, "tbc");
  EXPECT_EQ(desc.Schemas.size(), 2u);
  EXPECT_EQ(desc.Callables.size(), 1u);
  EXPECT_EQ(reg->Schemas.size(), 2u);
  // The tags field arrives with its element type attached, so the conversion carries nested types
  // along and not just the outer "array".
  EXPECT_EQ(reg->Schemas.at("Pong").fields.at(0).type.element->name, "string");
  EXPECT_TRUE(ValidateAppProtocol(*reg));

  // The protocol hash depends on names and encodings only.
  std::swap(manifest.Schemas[0], manifest.Schemas[1]);
  EXPECT_EQ(ValidateAppSchemaDescriptors(manifest, PingPongTable())->Descriptor.SchemaHash, kProtocolHash);
}

// Descriptors are judged before references. The first six cases run with a reference whose hash
// "h" can match no digest, yet they expect the descriptor's error and not a hash mismatch.
TEST(AppProtocolTest, DescriptorFailures) {
  d::AppTypeDescriptor bad_array = Type("array");
  bad_array.Element = Type("");
  // Here the type without a kind sits two levels down, as the element of the map's value. The
  // expected message names just the field, the same as for the plain array, so the check has to
  // descend through both Value and Element.
  d::AppTypeDescriptor deep_map = Type("map");
  deep_map.Key = Type("scalar", "string");
  deep_map.Value = bad_array;
  struct Case {
    std::string name;
    AppDescriptorTable table;
    std::vector<d::AppSchemaRef> refs;  // none: the Ping reference
    std::string error;
  };
  const std::vector<Case> cases = {
      {"key differs from name",
       {{"A", Object("B", 128)}},
       {},
       R"(app schema descriptor "A" has invalid name or schema ID)"},
      {"zero id", {{"A", Object("A", 0)}}, {}, R"(app schema descriptor "A" has invalid name or schema ID)"},
      {"negative id", {{"A", Object("A", -5)}}, {}, R"(app schema descriptor "A" has invalid name or schema ID)"},
      {"unnamed field",
       {{"A", Object("A", 128, {Field("", Type("scalar", "int"))})}},
       {},
       R"(app schema descriptor "A" has unnamed field)"},
      {"element without kind",
       {{"A", Object("A", 128, {Field("xs", bad_array)})}},
       {},
       R"(app schema descriptor "A" field "xs": type kind is required)"},
      {"deep type without kind",
       {{"A", Object("A", 128, {Field("m", deep_map)})}},
       {},
       R"(app schema descriptor "A" field "m": type kind is required)"},
      {"missing descriptor",
       {{"Ping", Object("Ping", 128)}},
       {Ref("Ping", std::string(kPingHash)), Ref("Pong", "x")},
       R"(app schema "Pong" descriptor is missing)"},
      {"hash mismatch",
       {{"Ping", Object("Ping", 128)}},
       {Ref("Ping", std::string(kPongHash))},
       R"(app schema "Ping" hash mismatch)"},
      {"undeclared descriptor",
       PingPongTable(),
       {Ref("Ping", std::string(kPingHash))},
       "app protocol contains undeclared schema descriptors"},
  };
  for (const Case& c : cases) {
    d::AppManifest manifest;
    manifest.Namespace = "app.x";
    manifest.ProtocolVersion = 1;
    // An empty refs list stands for a single reference to "A" with hash "h". It serves the cases
    // that fail on the descriptor itself.
    manifest.Schemas = c.refs.empty() ? std::vector{Ref("A", "h")} : c.refs;
    EXPECT_EQ(Outcome(ValidateAppSchemaDescriptors(manifest, c.table)), c.error) << c.name;
  }
}

// Each case makes one change to a valid registration, so the error can be traced to that change.
// The "ok" cases mark the limits of the rules: a callable gives both request and response or
// neither, "void" counts as given and needs no descriptor, and an event may go without a payload
// while a projection may not.
TEST(AppProtocolTest, RegistrationFailures) {
  struct Case {
    std::string name;
    // Edits the case's copy in place. Cases that use the callable, event or projection helper
    // capture it by reference, so the helpers have to be declared before the table and live as
    // long as it does.
    std::function<void(AppProtocolRegistration&)> change;
    std::string error;
  };
  auto callable = [](std::string id, std::string req, std::string resp) {
    d::AppCallableDescriptor c;
    c.ID = std::move(id);
    c.RequestSchema = std::move(req);
    c.ResponseSchema = std::move(resp);
    return c;
  };
  auto event = [](std::string id, std::string payload) {
    d::AppEventDescriptor e;
    e.ID = std::move(id);
    e.PayloadSchema = std::move(payload);
    return e;
  };
  auto projection = [](std::string id, std::string payload) {
    d::AppProjectionDescriptor p;
    p.ID = std::move(id);
    p.PayloadSchema = std::move(payload);
    return p;
  };
  using R = AppProtocolRegistration;
  // Some texts depend on the order of the checks. In "unknown request" both names are unknown and
  // the request is reported. In "shared id" Pong is named first because its reference comes first
  // and Ping is the one that clashes.
  const std::vector<Case> cases = {
      {"unchanged", [](R&) {}, "ok"},
      {"no namespace", [](R& r) { r.Descriptor.Namespace.clear(); }, "app protocol metadata is incomplete"},
      {"version 0", [](R& r) { r.Descriptor.ProtocolVersion = 0; }, "app protocol metadata is incomplete"},
      {"no hash", [](R& r) { r.Descriptor.SchemaHash.clear(); }, "app protocol metadata is incomplete"},
      {"reference without hash", [](R& r) { r.Descriptor.Schemas[0].Hash.clear(); },
       "app protocol schema reference is incomplete"},
      {"duplicate reference", [](R& r) { r.Descriptor.Schemas[1] = r.Descriptor.Schemas[0]; },
       R"(duplicate app protocol schema "Pong")"},
      {"missing object", [](R& r) { r.Schemas.erase("Ping"); }, R"(app protocol schema "Ping" descriptor is missing)"},
      {"object without id", [](R& r) { r.Schemas["Ping"].schema_id = 0; },
       R"(app protocol schema "Ping" has no schema ID)"},
      {"object named otherwise", [](R& r) { r.Schemas["Ping"].name = "Pang"; },
       R"(app protocol schema "Ping" descriptor name is "Pang")"},
      {"object without name", [](R& r) { r.Schemas["Ping"].name.clear(); }, "ok"},
      {"shared id", [](R& r) { r.Schemas["Ping"].schema_id = r.Schemas["Pong"].schema_id = 300; },
       R"(app protocol schemas "Pong" and "Ping" share schema ID 300)"},
      {"undeclared object", [](R& r) { r.Schemas["Extra"] = r.Schemas["Ping"]; },
       "app protocol contains undeclared schema descriptors"},
      {"callable without id", [&](R& r) { r.Descriptor.Callables.push_back(callable("", "", "")); },
       "app protocol callable is incomplete"},
      {"callable with request only", [&](R& r) { r.Descriptor.Callables.push_back(callable("c", "Ping", "")); },
       "app protocol callable is incomplete"},
      {"callable without schemas", [&](R& r) { r.Descriptor.Callables.push_back(callable("c", "", "")); }, "ok"},
      {"callable taking and giving void",
       [&](R& r) { r.Descriptor.Callables.push_back(callable("c", "void", "void")); }, "ok"},
      {"callable giving void", [&](R& r) { r.Descriptor.Callables.push_back(callable("c", "Ping", "void")); }, "ok"},
      {"callable taking void", [&](R& r) { r.Descriptor.Callables.push_back(callable("c", "void", "Pong")); }, "ok"},
      {"callable without request giving void",
       [&](R& r) { r.Descriptor.Callables.push_back(callable("c", "", "void")); },
       "app protocol callable is incomplete"},
      {"duplicate callable", [&](R& r) { r.Descriptor.Callables.push_back(callable("ping", "", "")); },
       R"(duplicate app protocol callable "ping")"},
      {"unknown request", [&](R& r) { r.Descriptor.Callables.push_back(callable("c", "Nope", "Nada")); },
       R"(app protocol callable request "c" references unknown schema "Nope")"},
      {"unknown response", [&](R& r) { r.Descriptor.Callables.push_back(callable("c", "Ping", "Nada")); },
       R"(app protocol callable response "c" references unknown schema "Nada")"},
      {"event without id", [&](R& r) { r.Descriptor.Events.push_back(event("", "Ping")); },
       "app protocol event is incomplete"},
      {"event without payload", [&](R& r) { r.Descriptor.Events.push_back(event("e", "")); }, "ok"},
      {"event with void payload", [&](R& r) { r.Descriptor.Events.push_back(event("e", "void")); }, "ok"},
      {"event with unknown payload", [&](R& r) { r.Descriptor.Events.push_back(event("e", "Nope")); },
       R"(app protocol event "e" references unknown schema "Nope")"},
      {"projection without payload", [&](R& r) { r.Descriptor.Projections.push_back(projection("p", "")); },
       "app protocol projection is incomplete"},
      {"projection with unknown payload", [&](R& r) { r.Descriptor.Projections.push_back(projection("p", "Nope")); },
       R"(app protocol projection "p" references unknown schema "Nope")"},
  };
  auto base = ValidateAppSchemaDescriptors(PingPongManifest(), PingPongTable());
  ASSERT_TRUE(base) << base.error().Text();
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes apart. On a shared registration, the case that
    // erases "Ping" would make the later ones fail for the wrong reason.
    AppProtocolRegistration reg = *base;
    c.change(reg);
    EXPECT_EQ(Outcome(ValidateAppProtocol(reg)), c.error) << c.name;
  }
}

// A manifest naming one schema twice passes the hash check for both
// references, then fails as a duplicate.
TEST(AppProtocolTest, DuplicateReferencePassesHashesButNotTheProtocolCheck) {
  d::AppManifest manifest = PingPongManifest();
  // Both references carry Ping's right hash and find the same descriptor, so comparing hashes has
  // nothing to object to.
  manifest.Schemas = {Ref("Ping", std::string(kPingHash)), Ref("Ping", std::string(kPingHash))};
  // The callable answers with Pong, which is no longer referenced. It is removed so that the
  // duplicate is the only thing left to report.
  manifest.Callables.clear();
  auto reg = ValidateAppSchemaDescriptors(manifest, {{"Ping", Object("Ping", 128)}});
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_EQ(Outcome(ValidateAppProtocol(*reg)), R"(duplicate app protocol schema "Ping")");
}

// Takes one app through registering, registering again, removing and registering once more on the
// same manager, so each step depends on the state left by the one before.
TEST(AppProtocolTest, ManagerRegistersAnAppInItsOwnNamespace) {
  auto m = Manager::New({}, {});
  ASSERT_TRUE(m) << m.error().Text();
  Manager& mgr = **m;
  auto reg = ValidateAppSchemaDescriptors(PingPongManifest(), PingPongTable());
  ASSERT_TRUE(reg);
  ASSERT_TRUE(mgr.RegisterAppProtocol(*reg));
  EXPECT_EQ(mgr.LookupLocal("app.pingpong", "Pong"), 129u);
  // The first external namespace gets offset 0x400000 (4194304), so local id 128 goes out on the
  // wire as 4194432.
  EXPECT_EQ(*mgr.WireID("app.pingpong", 128), 0x400000u + 128);
  // Registering again without removing first conflicts.
  EXPECT_EQ(Outcome(mgr.RegisterAppProtocol(*reg)),
            R"(schema conflict: duplicate dynamic struct "Ping" in namespace "app.pingpong" (ids 128 and 128))");
  ASSERT_TRUE(mgr.UnregisterAppProtocol("app.pingpong"));
  EXPECT_EQ(mgr.LookupLocal("app.pingpong", "Pong"), 0u);
  // Succeeds only if the removal cleared the names too; a leftover "Ping" would give the conflict
  // seen above.
  ASSERT_TRUE(mgr.RegisterAppProtocol(*reg));

  // A bad registration changes nothing.
  AppProtocolRegistration bad = *reg;
  bad.Descriptor.Namespace = "app.other";
  bad.Descriptor.SchemaHash.clear();
  EXPECT_EQ(Outcome(mgr.RegisterAppProtocol(bad)), "app protocol metadata is incomplete");
  // WireID answers for a valid local id in any bound namespace, so an error here shows that
  // "app.other" was not even bound, beyond having no schemas.
  EXPECT_FALSE(mgr.WireID("app.other", 128));
}

// Registers from references alone, with no descriptor table and no hashes. The cases share one
// manager, so the successful ones use namespaces of their own and leave them behind for the checks
// after the loop.
TEST(AppProtocolTest, ManagerRegistersAManifestAlone) {
  auto m = Manager::New({}, {});
  ASSERT_TRUE(m);
  Manager& mgr = **m;
  struct Case {
    std::string name;
    std::string ns;
    std::vector<d::AppSchemaRef> refs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no namespace", "", {Ref("A", "", 200)}, "app manifest namespace cannot be empty"},
      {"id 0", "app.a", {Ref("A", "")}, R"(app manifest schema "A" has no schema ID)"},
      {"negative id", "app.a", {Ref("A", "", -1)}, R"(app manifest schema "A" has invalid schema ID)"},
      {"builtin id",
       "app.a",
       {Ref("A", "", 5)},
       R"(dynamic schema "A" in namespace "app.a": local schemaId 5 is reserved for builtin scalars, use id >= 128)"},
      {"no schemas", "app.b", {}, "ok"},
      {"later reference wins", "app.c", {Ref("A", "", 200), Ref("A", "", 201)}, "ok"},
  };
  for (const Case& c : cases) {
    d::AppManifest manifest;
    manifest.Namespace = c.ns;
    manifest.Schemas = c.refs;
    EXPECT_EQ(Outcome(mgr.RegisterAppManifest(manifest)), c.error) << c.name;
  }
  // WireID needs just a bound namespace, not a schema with id 200, so the error means "app.b" has
  // no offset.
  EXPECT_FALSE(mgr.WireID("app.b", 200)) << "a manifest without schemas binds nothing";
  // "A" was listed with 200 and then with 201, and the second id is the one kept.
  EXPECT_EQ(mgr.LookupLocal("app.c", "A"), 201u);
}

}  // namespace
}  // namespace quillnest::protocol
