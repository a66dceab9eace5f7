// The host call surface over a small manifest and the real capability
// catalogue.
#include "pkg/actor/appmanager/devloop/host_protocol.h"

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

namespace quillnest::appmanager::devloop {
namespace {

// Three system calls as the program's manifest lists them, plus one call
// addressed to an actor (no service), which the surface leaves out.
constexpr std::string_view kManifest = R"({"schemas":[],"callables":[
  {"namespace":"quillnest","name":"list_project","service":"workspace","visibility":"public","mode":"unary",
   "reqSchemaId":0,"finalSchemaId":1837,"req":{},"final":{}},
  {"namespace":"quillnest","name":"agent_read_message","service":"workspace","visibility":"public","mode":"unary",
   "reqSchemaId":277,"finalSchemaId":278,"req":{},"final":{}},
  {"namespace":"quillnest","name":"dispatch","service":"aiaggregator","visibility":"public","mode":"streaming",
   "reqSchemaId":2001,"finalSchemaId":0,"chunkSchemaId":2002,"req":{},"final":{}},
  {"namespace":"quillnest","name":"read_messages","visibility":"public","mode":"unary",
   "reqSchemaId":1,"finalSchemaId":2,"req":{},"final":{}}]})";

// The result points into the response and is valid only while that response lives, so the tests
// keep the response in a named variable. Null means that the capability was not listed.
const domain::AppManagerHostCapabilityInfo* Find(const domain::AppManagerHostProtocolResp& r, std::string_view cap) {
  for (const auto& c : r.Capabilities) {
    if (c.Capability == cap) return &c;
  }
  return nullptr;
}

// Points into the capability passed in, under the same lifetime rule as Find.
const domain::AppManagerHostCallInfo* FindCall(const domain::AppManagerHostCapabilityInfo& c, std::string_view id) {
  for (const auto& call : c.Calls) {
    if (call.CallID == id) return &call;
  }
  return nullptr;
}

TEST(HostProtocolTest, BackedCallsCarryTheirTargetAndTypes) {
  zarvo::base::Result<HostCallSurface> surface = ResolveHostCalls(kManifest);
  ASSERT_TRUE(surface) << surface.error().Text();
  // An empty request sets neither filter, so each capability of the catalogue is in the answer.
  const domain::AppManagerHostProtocolResp all = AnswerHostProtocol(*surface, {});

  const domain::AppManagerHostCallInfo* list = nullptr;
  // The test does not fix which capability gates this call, so it looks through them until the
  // first hit.
  for (const auto& cap : all.Capabilities) {
    if (!list) list = FindCall(cap, "workspace.list_projects");
  }
  ASSERT_NE(list, nullptr);
  // The host call id is plural and the system call behind it singular; the two are joined through
  // the catalogue's target table.
  EXPECT_EQ(list->TargetCallID, "workspace.list_project");
  EXPECT_EQ(list->Service, "workspace");
  // The manifest gives request schema id 0 for this call, so there is neither a type name nor an
  // id to show.
  EXPECT_EQ(list->RequestType, "");
  EXPECT_EQ(list->RequestSchemaID, 0u);
  // The manifest carries just the number 1837; the name comes from the program's schema name
  // table.
  EXPECT_EQ(list->ResponseType, "ProjectRefListResp");
  EXPECT_EQ(list->ResponseSchemaID, 1837u);
  // The target's own id is not listed for the host call that names it.
  EXPECT_EQ(surface->count("workspace.list_project"), 0u);

  const domain::AppManagerHostCapabilityInfo* llm = Find(all, "llm.invoke");
  ASSERT_NE(llm, nullptr);
  for (std::string_view id : {"llm.complete", "llm.chat"}) {
    const domain::AppManagerHostCallInfo* c = FindCall(*llm, id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ(c->TargetCallID, "aiaggregator.dispatch");
    EXPECT_TRUE(c->Streaming);
    // The manifest lists 2001 and 2002 for the dispatch call, but both host ids are SDK calls.
    // Their types therefore come from the SDK's records, and the ids checked below stay zero.
    EXPECT_EQ(c->RequestType, "LLMReq");
    EXPECT_EQ(c->ResponseType, "LLMResp");
    EXPECT_EQ(c->RequestSchemaID, 0u);
    EXPECT_EQ(c->ResponseSchemaID, 0u);
  }
}

TEST(HostProtocolTest, FiltersByCapabilityAndQuery) {
  zarvo::base::Result<HostCallSurface> surface = ResolveHostCalls(kManifest);
  ASSERT_TRUE(surface);
  // The capability filter is trimmed before it is compared, so the padded id still selects exactly
  // one entry.
  const domain::AppManagerHostProtocolResp padded =
      AnswerHostProtocol(*surface, {.Query = "", .Capability = " llm.invoke "});
  ASSERT_EQ(padded.Capabilities.size(), 1u);
  EXPECT_EQ(padded.Capabilities[0].Capability, "llm.invoke");

  // One matching call id (in capitals) brings its capability with every
  // call it gates.
  const domain::AppManagerHostProtocolResp one = AnswerHostProtocol(*surface, {.Query = "LLM.CHAT", .Capability = ""});
  ASSERT_EQ(one.Capabilities.size(), 1u);
  EXPECT_NE(FindCall(one.Capabilities[0], "llm.complete"), nullptr);
  EXPECT_NE(FindCall(one.Capabilities[0], "llm.chat"), nullptr);

  const domain::AppManagerHostProtocolResp none =
      AnswerHostProtocol(*surface, {.Query = "no capability has this", .Capability = ""});
  EXPECT_TRUE(none.Capabilities.empty());
  EXPECT_EQ(*zarvo::transport::MarshalJSON(none), R"({"Capabilities":[]})");  // written, and empty
  EXPECT_TRUE(AnswerHostProtocol(*surface, {.Query = "", .Capability = "no.such"}).Capabilities.empty());
}

TEST(HostProtocolTest, LocalCallsAreListedWithoutSchemas) {
  // With no callables in the manifest, whatever the surface holds comes from the table of local
  // host calls.
  zarvo::base::Result<HostCallSurface> surface = ResolveHostCalls(R"({"callables":[]})");
  ASSERT_TRUE(surface);
  // Without this check an empty surface would let the loop below pass without testing anything.
  ASSERT_FALSE(surface->empty());
  for (const auto& [id, s] : *surface) {
    EXPECT_EQ(s.TargetCallID, id);
    EXPECT_EQ(s.Service, "");
    // The ids are unsigned, so one sum stands for three comparisons with zero.
    EXPECT_EQ(s.ReqSchemaID + s.FinalSchemaID + s.ChunkSchemaID, 0u);
  }
}

TEST(HostProtocolTest, UndecodableManifestFails) {
  // The input is broken at its first member. Just the prefix is compared, because the decoder's
  // own words follow it.
  zarvo::base::Result<HostCallSurface> surface = ResolveHostCalls("{not json");
  ASSERT_FALSE(surface);
  EXPECT_TRUE(surface.error().Text().starts_with("parse wendrel manifest: ")) << surface.error().Text();
}

}  // namespace
}  // namespace quillnest::appmanager::devloop
