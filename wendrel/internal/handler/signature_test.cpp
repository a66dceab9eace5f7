/*
 * Builds handlers, mostly from lambdas, and checks what the signature functions say about their
 * mode, descriptor, top-level types, strict rules and schema ids. Shapes that no function can have
 * are put together through Erased. The tests that allocate ids go through Allocate, which
 * describes the handler first and then asks either a RecordingRegistrar, which logs the names it
 * is asked for, or a registrar over a real schema set. No handler is ever called, since only its
 * types count here. Error texts are compared whole, so a changed word in a message breaks these
 * tests.
 */
#include "wendrel/internal/handler/signature.h"

#include <complex>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/actor/testing/records.h"
#include "wendrel/schema/builtin.h"
#include "wendrel/schema/set.h"
#include "zarvo/schema/describe.h"
#include "zarvo/schema/media.h"

namespace wendrel::internal::handler {
namespace {

using actor::ContextPtr;
using actor::EmitterPtr;
using actor::Handler;
using actor::PureContextPtr;
using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;
namespace zs = zarvo::schema;
using actor::testing::TestChunk;
using actor::testing::TestReq;
using actor::testing::TestResp;

// Records without a name, as far as schemas can tell.
struct SigAnonA {
  std::string a;
};
ZARVO_RECORD_AS(SigAnonA, "", "sig", ZARVO_FIELD(a, "A", R"(json:"a")"));
// A second unnamed record with a different field, so that the fallback test can show two distinct
// types meeting under one registered name.
struct SigAnonB {
  std::string b;
};
ZARVO_RECORD_AS(SigAnonB, "", "sig", ZARVO_FIELD(b, "B", R"(json:"b")"));

// Gives Erased a function to hold, so that the handler is not taken for an empty one. Its result
// is of no interest.
Handler::Fn NoCall() {
  return [](const PureContextPtr&, std::span<zs::Any>, const EmitterPtr&) -> Result<zs::Any> { return zs::Any(); };
}

// An erased handler with the given shape, for shapes a function cannot have.
Handler Erased(actor::HandlerMode mode, std::vector<actor::HandlerParam> params,
               std::vector<const zs::NativeType*> results) {
  // The shape is taken as given, so a refusal comes from the function under test and not from
  // building the handler.
  return Handler(mode, std::move(params), std::move(results), NoCall());
}

actor::HandlerParam Param(const zs::NativeType* t) { return actor::HandlerParam{t}; }
// A parameter without a native type stands for the emitter: put into a parameter list, it is what
// makes the handler a streaming one.
const actor::HandlerParam kEmitter{};

// Text of kErrInvalidHandlerSignature and the separator, which come before the detail in each
// refusal checked below.
const std::string kInvalid = "wendrel/internal/handler: invalid handler signature: ";

TEST(ClassifyHandlerModeTest, ModeComesFromTheContextParameter) {
  EXPECT_EQ(*ClassifyHandlerMode(Handler([](ContextPtr) {})), actor::kStateful);
  EXPECT_EQ(*ClassifyHandlerMode(Handler([](PureContextPtr, TestReq) {})), actor::kStateless);
}

// The empty handler fails before its mode is looked at. The second one holds a function, so it
// passes that check and is refused for its mode.
TEST(ClassifyHandlerModeTest, RefusesEmptyHandlersAndUnknownModes) {
  auto nil = ClassifyHandlerMode(Handler());
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), kInvalid + "handler is nil");
  EXPECT_TRUE(nil.error().Is(kErrInvalidHandlerSignature));

  // 7 is neither stateful nor stateless, and no context parameter of a lambda could yield it. The
  // message shows the raw number.
  auto odd = ClassifyHandlerMode(Erased(actor::HandlerMode{7}, {}, {}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(),
            kInvalid + "first parameter must be actor.Context or actor.PureContext, got actor.HandlerMode(7)");
  EXPECT_TRUE(odd.error().Is(kErrInvalidHandlerSignature));
}

// One handler and the descriptor expected of it. The type lists hold payload types only: the
// context and the emitter do not appear in them.
struct ShapeCase {
  std::string label;
  Handler fn;
  std::string mode;
  std::vector<std::string> params;  // descriptor text of each parameter
  std::vector<std::string> returns;
  bool has_error;
};

// The cases with Status and Result show how an error result is split off: Status gives no return
// and has_error, while Result of TestResp gives the one return TestResp and has_error.
TEST(DescribeHandlerTest, TypicalShapes) {
  const std::vector<ShapeCase> cases = {
      {"context only", Handler([](ContextPtr) {}), "unary", {}, {}, false},
      {"pure req resp",
       Handler([](PureContextPtr, TestReq) { return TestResp{}; }),
       "unary",
       {"TestReq"},
       {"TestResp"},
       false},
      {"req status", Handler([](ContextPtr, TestReq) -> Status { return {}; }), "unary", {"TestReq"}, {}, true},
      {"req result",
       Handler([](PureContextPtr, TestReq) -> Result<TestResp> { return TestResp{}; }),
       "unary",
       {"TestReq"},
       {"TestResp"},
       true},
      {"streaming req",
       Handler([](ContextPtr, TestReq, EmitterPtr) -> Status { return {}; }),
       "streaming",
       {"TestReq"},
       {},
       true},
      {"streaming bare", Handler([](PureContextPtr, EmitterPtr) {}), "streaming", {}, {}, false},
      {"emitter first", Handler([](PureContextPtr, EmitterPtr, TestReq) {}), "streaming", {"TestReq"}, {}, false},
      {"two params", Handler([](ContextPtr, TestReq, std::string) {}), "unary", {"TestReq", "string"}, {}, false},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto desc = DescribeHandler("svc.call", c.fn);
    ASSERT_TRUE(desc) << desc.error().Text();
    EXPECT_EQ(desc->name, "svc.call");
    EXPECT_EQ(desc->mode, c.mode);
    // The sizes are asserted, not just expected, because the loop indexes both lists by the
    // expected size.
    ASSERT_EQ(desc->parameters.size(), c.params.size());
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      // Numbers count payload parameters alone. In the "emitter first" case the emitter comes
      // before TestReq, yet TestReq is still arg0.
      EXPECT_EQ(desc->parameters[i].name, "arg" + std::to_string(i));
      EXPECT_EQ(desc->parameters[i].type.String(), c.params[i]);
    }
    ASSERT_EQ(desc->returns.size(), c.returns.size());
    for (std::size_t i = 0; i < c.returns.size(); ++i) EXPECT_EQ(desc->returns[i].String(), c.returns[i]);
    EXPECT_EQ(desc->has_error, c.has_error);
    if (c.mode == "streaming") {
      // Both boxes must be filled before the comparison below may dereference them.
      ASSERT_TRUE(desc->streaming);
      ASSERT_TRUE(desc->streaming->next);
      // The whole descriptor is compared, so Next must be a bare scalar with no ids, class name or
      // nested types.
      EXPECT_EQ(*desc->streaming->next, (zs::TypeDesc{.kind = "scalar",
                                                      .name = "any",
                                                      .type_id = 0,
                                                      .element = {},
                                                      .key = {},
                                                      .value = {},
                                                      .class_name = {},
                                                      .class_id = 0}));
      EXPECT_FALSE(desc->streaming->final);
      EXPECT_FALSE(desc->streaming->message);
    } else {
      EXPECT_FALSE(desc->streaming);
    }
  }
}

// Each case breaks one rule, and the whole message is checked, including the position or type it
// names. The complex types can be held by a Handler; they are refused only when it is described.
TEST(DescribeHandlerTest, RefusesBadShapes) {
  const zs::NativeType* str = zs::TypeOf<std::string>();
  const zs::NativeType* i64 = zs::TypeOf<std::int64_t>();
  const zs::NativeType* err = zs::ErrorType();
  // Positions start at 0 and skip the context: in the complex128 case the string is param 0 and
  // the complex number param 1. In the first case the error is result 0 of 2, so it is not the
  // last.
  const std::vector<std::pair<Handler, std::string>> cases = {
      {Erased(actor::kStateless, {Param(str)}, {err, str}),
       "error must be the last return value (found at position 0 of 2)"},
      {Erased(actor::kStateless, {}, {str, i64}), "at most one non-error return allowed (got string and int64)"},
      {Erased(actor::kStateful, {kEmitter}, {str}), "streaming handler cannot have non-error returns"},
      {Handler([](PureContextPtr, std::string, std::complex<double>) {}),
       "param 1 (complex128): unsupported native type complex128"},
      {Erased(actor::kStateless, {}, {zs::TypeOf<std::complex<float>>()}),
       "return 0 (complex64): unsupported native type complex64"},
  };
  for (const auto& [fn, detail] : cases) {
    auto desc = DescribeHandler("svc.call", fn);
    ASSERT_FALSE(desc) << detail;
    EXPECT_EQ(desc.error().Text(), kInvalid + detail);
    EXPECT_TRUE(desc.error().Is(kErrInvalidHandlerSignature));
  }
}

TEST(ValidateTopLevelTest, ParametersReturnsAndChunks) {
  struct Case {
    std::string label;
    Handler fn;
    // The chunk type declared at registration, or null when none is declared.
    const zs::NativeType* chunk;
    std::string error;  // empty: accepted
  };
  // What an array or map holds decides the outcome: a vector of strings passes, while a vector of
  // TestReq fails, although TestReq alone would be a valid parameter.
  const std::vector<Case> cases = {
      {"list of records", Handler([](PureContextPtr, std::vector<TestReq>) {}), nullptr,
       "wendrel.callable.signature_mismatch: svc.call param \"arg0\": top-level arrays must contain scalar elements"},
      {"list of texts", Handler([](PureContextPtr, std::vector<std::string>) {}), nullptr, ""},
      {"map text to integers", Handler([](PureContextPtr, std::map<std::string, std::int64_t>) {}), nullptr, ""},
      {"map text to records", Handler([](PureContextPtr, std::map<std::string, TestReq>) {}), nullptr,
       "wendrel.callable.signature_mismatch: svc.call param \"arg0\": top-level maps must use scalar keys and "
       "scalar values"},
      {"media", Handler([](PureContextPtr, zs::Media) {}), nullptr,
       "wendrel.callable.signature_mismatch: svc.call param \"arg0\": unsupported top-level type kind \"media\""},
      {"returned list of records",
       Handler([](PureContextPtr) -> Result<std::vector<TestResp>> { return std::vector<TestResp>{}; }), nullptr,
       "wendrel.callable.signature_mismatch: svc.call return 0: top-level arrays must contain scalar elements"},
      {"declared chunk list of records", Handler([](PureContextPtr, EmitterPtr) {}),
       zs::TypeOf<std::vector<TestChunk>>(),
       "wendrel.callable.signature_mismatch: svc.call stream chunk: top-level arrays must contain scalar elements"},
      {"declared chunk record", Handler([](PureContextPtr, EmitterPtr) {}), zs::TypeOf<TestChunk>(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto desc = DescribeHandler("svc.call", c.fn);
    // Describing must succeed in every case, which shows that these types are refused by the
    // top-level rules and not for being unsupported.
    ASSERT_TRUE(desc);
    Status st = ValidateTopLevelCallableTypes("svc.call", c.fn, c.chunk, *desc);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // The code has to be attached to the error as well as written in its text, as callers can
      // ask for it without parsing the message.
      EXPECT_EQ(st.error().Code(), kCodeSignatureMismatch);
    }
  }
}

TEST(ValidateTopLevelTest, TopLevelAnyWarnsWithoutFailing) {
  Handler plain([](PureContextPtr, EmitterPtr) {});
  auto desc = DescribeHandler("svc.watch", plain);
  ASSERT_TRUE(desc);
  // Each capture is ended by GetCapturedStderr before the next one starts, because googletest
  // allows only one stderr capture at a time.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ValidateTopLevelCallableTypes("svc.watch", plain, nullptr, *desc));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "wendrel: warning: callable svc.watch uses top-level any in stream chunk\n");

  testing::internal::CaptureStderr();
  // The declared TestChunk takes the place of the emitter's "any", so there is nothing to warn
  // about, though the descriptor is the same as before.
  EXPECT_TRUE(ValidateTopLevelCallableTypes("svc.watch", plain, zs::TypeOf<TestChunk>(), *desc));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  Handler any_param([](PureContextPtr, zs::Any) {});
  auto any_desc = DescribeHandler("svc.take", any_param);
  ASSERT_TRUE(any_desc);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ValidateTopLevelCallableTypes("svc.take", any_param, nullptr, *any_desc));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "wendrel: warning: callable svc.take uses top-level any in param arg0\n");

  // The runtime's own event and projection calls take any on purpose.
  auto own_desc = DescribeHandler("wendrel.projection.watch", plain);
  ASSERT_TRUE(own_desc);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ValidateTopLevelCallableTypes("wendrel.projection.watch", plain, nullptr, *own_desc));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Only the errors about anonymous structs arrive with a code in front. The others are plain text,
// and a strict table's RegisterNative puts the signature mismatch code before whatever comes back.
TEST(ValidateStrictSignatureTest, Cases) {
  // No parameter is fine for a unary handler but not for a streaming one, and a single scalar is
  // refused for both. Record returns are checked too, as the handler returning SigAnonA shows.
  const std::vector<std::pair<Handler, std::string>> cases = {
      {Handler([](ContextPtr) -> Result<TestResp> { return TestResp{}; }), ""},
      {Handler([](PureContextPtr, TestReq) {}), ""},
      {Handler([](ContextPtr, TestReq, EmitterPtr) {}), ""},
      {Handler([](ContextPtr, TestReq, TestResp) {}), "callable x.y: expected exactly one struct parameter, got 2"},
      {Handler([](ContextPtr, std::string) {}), "callable x.y: request parameter must be a struct, got scalar"},
      {Handler([](ContextPtr, SigAnonA) {}),
       "wendrel.callable.anonymous_struct: callable x.y: request parameter is an anonymous struct; declare a named "
       "struct type so the schema ID is stable"},
      {Handler([](ContextPtr) { return SigAnonA{}; }),
       "wendrel.callable.anonymous_struct: callable x.y: return 0 is an anonymous struct; declare a named struct "
       "type so the schema ID is stable"},
      {Handler([](ContextPtr, EmitterPtr) {}),
       "callable x.y: streaming handler must accept exactly one struct parameter (got 0)"},
      {Handler([](ContextPtr, std::string, EmitterPtr) {}),
       "callable x.y: streaming request parameter must be a struct, got scalar"},
      {Handler([](ContextPtr, SigAnonA, EmitterPtr) {}),
       "wendrel.callable.anonymous_struct: callable x.y: streaming request parameter is an anonymous struct; "
       "declare a named struct type so the schema ID is stable"},
  };
  for (const auto& [fn, error] : cases) {
    auto desc = DescribeHandler("x.y", fn);
    ASSERT_TRUE(desc);
    Status st = ValidateStrictSignature("x.y", *desc);
    if (error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st) << error;
      EXPECT_EQ(st.error().Text(), error);
    }
  }
}

// Walks down the order of preference: class name first, then the plain name, then the fallback.
TEST(SchemaNameForDescTest, OnlyRecordsGetNames) {
  zs::TypeDesc named{.kind = "struct",
                     .name = "struct",
                     .type_id = 0,
                     .element = {},
                     .key = {},
                     .value = {},
                     .class_name = "Req",
                     .class_id = 0};
  EXPECT_EQ(SchemaNameForDesc(named, "ns"), "Req");
  zs::TypeDesc by_name = named;
  by_name.class_name = "";
  by_name.name = "Thing";
  EXPECT_EQ(SchemaNameForDesc(by_name, "ns"), "Thing");
  // "struct" says only what kind of type this is, so it does not count as a name and the fallback
  // is used.
  by_name.name = "struct";
  EXPECT_EQ(SchemaNameForDesc(by_name, "ns"), "ns");
  EXPECT_EQ(SchemaNameForDesc(*zs::DescribeReflectType<std::string>(), "ns"), "");
}

// Records the names it is asked for and numbers them like a schema set.
class RecordingRegistrar : public SchemaRegistrar {
 public:
  // A repeated name gets its earlier id, like in a real set. The first name gets 128 + 0 and the
  // second 128 + 1; asking for the first again offers a new number, but try_emplace keeps the
  // stored 128.
  Result<std::uint64_t> RegisterAuto(std::string_view name, const zs::TypeDesc&) override {
    // Noted before the failure check, so the refused name is also in the list.
    names.emplace_back(name);
    if (name == fail_on) return zarvo::base::Fail(Error("refused"));
    auto [it, inserted] = ids.try_emplace(std::string(name), 128 + ids.size());
    return it->second;
  }
  std::vector<std::string> names;
  std::map<std::string, std::uint64_t> ids;
  // The name whose registration fails, used to stop an allocation halfway.
  std::string fail_on;
};

// Follows the same order as RegisterNative, describing first and then allocating, but without the
// mode, strict and top-level checks in between.
Result<SchemaIDs> Allocate(SchemaRegistrar* reg, std::string_view call_id, const Handler& fn,
                           const zs::NativeType* chunk = nullptr) {
  auto desc = DescribeHandler(call_id, fn);
  if (!desc) return zarvo::base::Fail(desc.error());
  return AllocateSchemaIDs(reg, call_id, fn, chunk, *desc);
}

// The handler has a record parameter and a record result, so the zeros are due to the missing
// registrar alone. The id lists stay empty instead of being filled with zeros.
TEST(AllocateSchemaIDsTest, WithoutRegistrarEverythingIsZero) {
  auto ids = Allocate(nullptr, "svc.call", Handler([](ContextPtr, TestReq) { return TestResp{}; }));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->request_id, 0u);
  EXPECT_EQ(ids->return_id, 0u);
  EXPECT_EQ(ids->chunk_id, 0u);
  EXPECT_TRUE(ids->param_ids.empty());
  EXPECT_TRUE(ids->return_ids.empty());
}

TEST(AllocateSchemaIDsTest, RegistersInRequestParamsReturnChunkOrder) {
  RecordingRegistrar reg;
  auto ids = Allocate(&reg, "svc.call", Handler([](ContextPtr, TestReq, TestChunk) { return TestResp{}; }));
  ASSERT_TRUE(ids);
  // The first parameter is asked for twice, once as the request and once as a parameter, and the
  // result twice for the same reason. A changed order would change which ids a fresh set hands
  // out.
  EXPECT_EQ(reg.names, (std::vector<std::string>{"TestReq", "TestReq", "TestChunk", "TestResp", "TestResp"}));
  EXPECT_EQ(ids->request_id, 128u);
  // TestReq came first and got 128, TestChunk was the second new name and got 129, which leaves
  // 130 for TestResp.
  EXPECT_EQ(ids->param_ids, (std::vector<std::uint64_t>{128, 129}));
  EXPECT_EQ(ids->return_id, 130u);
  EXPECT_EQ(ids->return_ids, (std::vector<std::uint64_t>{130}));

  RecordingRegistrar failing;
  failing.fail_on = "TestChunk";
  auto failed = Allocate(&failing, "svc.call", Handler([](ContextPtr, TestReq, TestChunk) { return TestResp{}; }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "refused");
  // Allocation stops at the refused name: TestResp is never asked for, and what was registered
  // before is not taken back.
  EXPECT_EQ(failing.names, (std::vector<std::string>{"TestReq", "TestReq", "TestChunk"}));
}

TEST(AllocateSchemaIDsTest, ChunkIDs) {
  auto set = schema::New("sig");
  ASSERT_TRUE(set);
  // The registrar gets its own share of the set, so the test can still look names up in it
  // afterwards.
  auto reg = NewSetRegistrar(*set);
  Handler stream([](PureContextPtr, TestReq, EmitterPtr) {});

  auto plain = Allocate(reg.get(), "svc.watch", stream);
  ASSERT_TRUE(plain);
  // Without a declared type the chunk is "any", which has a built-in id and needs no registration.
  EXPECT_EQ(plain->chunk_id, schema::kIDAny);

  auto typed = Allocate(reg.get(), "svc.watch", stream, zs::TypeOf<TestChunk>());
  ASSERT_TRUE(typed);
  auto entry = (*set)->LookupByName("TestChunk");
  ASSERT_TRUE(entry);
  EXPECT_EQ(typed->chunk_id, entry->ID);
  // The second allocation registers TestReq again under the same name and must get the id it
  // already has.
  EXPECT_EQ(typed->request_id, plain->request_id);
}

TEST(AllocateSchemaIDsTest, UnnamedRecordsFallBackToTheNamespace) {
  auto set = schema::New("sig");
  ASSERT_TRUE(set);
  auto reg = NewSetRegistrar(*set);
  // Both call ids are cut at their last dot to "workspace", so the second record is given the id
  // of the first, despite its different field.
  auto a = Allocate(reg.get(), "workspace.list_agents", Handler([](ContextPtr, SigAnonA) {}));
  auto b = Allocate(reg.get(), "workspace.other", Handler([](ContextPtr, SigAnonB) {}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_GE(a->request_id, schema::kFirstAppID);
  EXPECT_EQ(a->request_id, b->request_id);
  EXPECT_TRUE((*set)->LookupByName("workspace"));

  // Without a dot there is no namespace to fall back on. The record then gets id 0, and the
  // allocation still succeeds.
  auto no_dot = Allocate(reg.get(), "lonely", Handler([](ContextPtr, SigAnonA) {}));
  ASSERT_TRUE(no_dot);
  EXPECT_EQ(no_dot->request_id, 0u);
}

TEST(AllocateSchemaIDsTest, BuiltinTypesKeepBuiltinIDs) {
  RecordingRegistrar reg;
  auto ids = Allocate(&reg, "svc.call", Handler([](ContextPtr, std::string) -> Result<std::int64_t> { return 1; }));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->request_id, schema::kIDString);
  EXPECT_EQ(ids->return_id, schema::kIDLong);
  // Built-in ids are found without the registrar, so it must not have been asked for any name.
  EXPECT_TRUE(reg.names.empty());
}

}  // namespace
}  // namespace wendrel::internal::handler
