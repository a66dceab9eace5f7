/*
 * Checks the type catalogue from three sides: its tables against the listing in catalogue.yaml,
 * its registration with the schema library, and the exact bytes its records take in JSON and in
 * the binary format. The listing is parsed once by ReadListedTypes and serves as the reference for
 * ids, names and counts, while the expected JSON and binary output is written out as literals.
 * Keys are checked twice, by recomputing them for the described fields through the functions of
 * json_keys.h and by serializing sample records. RegisterCatalogue has to run before a type can be
 * looked up by id in the schema registry, so the test that needs this calls it first.
 */
#include "pkg/domain/gen/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/aigen_part2.h"
#include "pkg/domain/gen/aigen_part3.h"
#include "pkg/domain/gen/aigen_part4.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/json_keys.h"
#include "pkg/domain/gen/oracle.h"
#include "zarvo/schema/describe.h"
#include "zarvo/transport/json.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::domain {
namespace {

using zarvo::schema::NativeType;
using zarvo::schema::TypeOf;

// The types the data file lists, by id, read back from its group lines
// ("- <id>: [First, Second, ...]": the first type takes the line's id, each
// further one the next), and how many groups it has.
struct ListedTypes {
  // An ordered map, so begin() and rbegin() give the lowest and highest listed ids that
  // RangeAndCounts compares with the ends of the table.
  std::map<std::uint64_t, std::string> by_id;
  std::size_t groups = 0;
};

// Tests run in this folder, beside the data file.
const ListedTypes& ReadListedTypes() {
  // The static is filled on the first call and shared by the later ones. If the file cannot be
  // opened, the failure is therefore reported just once, in whichever test calls first, and the
  // later callers see an empty listing.
  static const ListedTypes listed = [] {
    ListedTypes out;
    std::ifstream in("catalogue.yaml");
    EXPECT_TRUE(in) << "catalogue.yaml not found beside the test";
    // Anchored to two spaces of indentation, and used with regex_search because the group's name
    // follows on the same line.
    const std::regex group_line(R"(^  - group: )");
    // Used with regex_match, so the whole line has to fit: some indentation, a decimal id, and a
    // bracketed list with at most blanks after it.
    const std::regex types_line(R"(^\s+- ([0-9]+): \[(.*)\]\s*$)");
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, group_line)) {
        ++out.groups;
      } else if (std::regex_match(line, m, types_line)) {
        // The pattern admits only digits, so stoull cannot meet a malformed number, though it
        // would throw on one that does not fit its range.
        std::uint64_t id = std::stoull(m[1].str());
        std::stringstream names(m[2].str());
        // The line "- 226: [AgentChatSubmitReq, AgentChatSubmitResp]" gives 226 to the first name
        // and 227 to the second. Empty brackets give no names and so use up no id.
        for (std::string name; std::getline(names, name, ',');) {
          // Both trims cope with a name made only of blanks: here npos erases the whole string,
          // and below npos + 1 wraps to 0, which erases from the start.
          name.erase(0, name.find_first_not_of(' '));
          name.erase(name.find_last_not_of(' ') + 1);
          // emplace keeps the first name for a repeated id and drops the second, while id moves on
          // either way. A repeated id in the listing thus leaves by_id smaller than the number of
          // names read.
          out.by_id.emplace(id++, name);
        }
      }
    }
    return out;
  }();
  return listed;
}

// The generated tables hold exactly the types the data file lists, each
// under its id, in ascending id order and with unique names.
TEST(CatalogueTest, RangeAndCounts) {
  const ListedTypes& listed = ReadListedTypes();
  // An empty listing would let the comparisons below agree on nothing, and ids.front() needs at
  // least one element, so the test stops here.
  ASSERT_FALSE(listed.by_id.empty());
  const SchemaNameTable& names = SchemaNameTable::Get();
  ASSERT_EQ(names.Size(), listed.by_id.size());
  EXPECT_EQ(SchemaTypeTable::Get().Size(), listed.by_id.size());
  EXPECT_EQ(CatalogueGroups().size(), listed.groups);

  std::vector<std::uint64_t> ids;
  std::map<std::string, std::uint64_t, std::less<>> by_name;
  names.Walk([&](std::uint64_t id, std::string_view name) {
    ids.push_back(id);
    by_name.emplace(name, id);
    const auto it = listed.by_id.find(id);
    // The iterator is tested before it is read, so an unlisted id is reported as a failure and is
    // not dereferenced.
    EXPECT_TRUE(it != listed.by_id.end() && it->second == name) << id << " " << name << " is not listed so";
  });
  // Equal counts, ids that are all listed and strict ascent together prove that the table and the
  // listing hold the same set; no one of these checks would do so alone.
  ASSERT_EQ(ids.size(), listed.by_id.size());
  EXPECT_EQ(ids.front(), listed.by_id.begin()->first);
  EXPECT_EQ(ids.back(), listed.by_id.rbegin()->first);
  // greater_equal makes adjacent_find stop at the first neighbours where the left id is not
  // smaller, so a repeated id such as 5, 5 fails just as 6, 5 does.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()), ids.end()) << "ids ascend";
  // emplace ignores a name it already holds, so two ids sharing a name leave by_name shorter than
  // ids.
  EXPECT_EQ(by_name.size(), ids.size()) << "names are unique";
}

TEST(CatalogueTest, FindsTypesByIDAndName) {
  // A name index built once by walking the name table, as services build it.
  std::map<std::string, std::uint64_t, std::less<>> index;
  // The keys are copied into strings, and std::less<> lets the lookups below pass a string_view
  // without building a string first.
  SchemaNameTable::Get().Walk([&](std::uint64_t id, std::string_view name) { index.emplace(name, id); });

  struct Case {
    std::uint64_t id;
    // nullopt marks an id that no type holds. It has the shape of the name table's own answer, so
    // one comparison covers hits and misses.
    std::optional<std::string_view> name;
    std::string_view group;
  };
  // The missing ids sit right beside present ones: 127 before 128, 1264 between 1263 and 1265,
  // 4388 before 4389, 6669 after 6668. A lookup that is off by one at the edge of a run of ids
  // fails on one of them.
  const Case cases[] = {
      {128, "AgentStatusResp", "agent"},
      {226, "AgentChatSubmitReq", "agent.chat"},
      {227, "AgentChatSubmitResp", "agent.chat"},
      {353, "AIAggregatorStatusResp", "aigen.part2"},  // a series continues its run
      {1263, "WikiListTimersResp", "project.wiki.part1"},
      {1265, "CardValidationError", "project.wiki.part2"},
      {4385, "CloudAccountStatus", "cloudaccount"},  // a block off the multiples of 16
      {4389, "ContentListItem", "cloudaccount"},     // a line's own id after a gap
      {4400, "CloudAccountSessionTokenReq", "cloudaccount"},
      {6668, "StoreInstallResp", "storeclient"},
      {0, std::nullopt, ""},
      {127, std::nullopt, ""},
      {1264, std::nullopt, ""},
      {1772, std::nullopt, ""},
      {4388, std::nullopt, ""},
      {6669, std::nullopt, ""},
      {std::uint64_t{1} << 21, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SchemaNameTable::Get().Find(c.id), c.name);
    const NativeType* t = SchemaTypeTable::Get().Find(c.id);
    const CatalogueEntry* e = FindCatalogueEntry(c.id);
    if (!c.name) {
      // A missing id has to give null from both lookups, and the continue keeps the checks below
      // from dereferencing it.
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(e, nullptr);
      continue;
    }
    // ASSERT leaves the whole test and not just this case, so the remaining cases do not run after
    // a null here.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name, *c.name);
    // The written name carries the package prefix, as in "gen.AgentStatusResp" for id 128, while
    // name holds the bare type name.
    EXPECT_EQ(t->written_name, "gen." + std::string(*c.name));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->group, c.group);
    EXPECT_EQ(index.find(*c.name)->second, c.id);
  }
  // Compares addresses: the table must hand out the very descriptor that TypeOf returns for the
  // C++ type, not an equal copy.
  EXPECT_EQ(SchemaTypeTable::Get().Find(226), TypeOf<AgentChatSubmitReq>());
  EXPECT_EQ(SchemaTypeTable::Get().Find(227), TypeOf<AgentChatSubmitResp>());
}

TEST(CatalogueTest, EveryTypeIsRegisteredOnceUnderItsID) {
  RegisterCatalogue();
  std::size_t seen = 0;
  SchemaTypeTable::Get().Walk([&](std::uint64_t id, const NativeType* t) {
    // Counted so that a walk which visits nothing, or stops early, cannot pass by making no
    // comparisons.
    ++seen;
    EXPECT_EQ(zarvo::schema::StructTypeByID(id), t) << id;
    EXPECT_EQ(SchemaNameTable::Get().Find(id), t->name) << id;
  });
  EXPECT_EQ(seen, ReadListedTypes().by_id.size());

  // Registers one type by hand under the id it already has and then repeats the whole catalogue.
  // Id 226 must still list a single type, which shows that repeated registration adds no
  // duplicate.
  zarvo::schema::RegisterStructType<AgentChatSubmitReq>(226);
  RegisterCatalogue();
  const auto under_226 = zarvo::schema::StructTypesByID(226);
  ASSERT_TRUE(under_226.has_value());
  EXPECT_EQ(under_226->size(), 1u);
}

TEST(CatalogueTest, EntriesSayWhetherTheirFieldsAreKnown) {
  std::set<std::string_view> known;
  for (const CatalogueGroup& g : CatalogueGroups()) {
    for (const CatalogueEntry& e : g.entries) {
      EXPECT_EQ(e.group, g.name);
      // Source and fields_known have to agree both ways: a described type names where its fields
      // come from, and a type that is not described leaves the source empty.
      EXPECT_EQ(e.fields_known, !e.source.empty()) << e.name;
      if (e.fields_known) {
        known.insert(e.name);
      } else {
        // A type whose fields are not known must still have a descriptor, but an empty one, so
        // that readers are not misled by guessed fields.
        EXPECT_TRUE(e.type()->Fields().empty()) << e.name << " has invented fields";
      }
    }
  }
  // The shared records are known from the start; later services add theirs.
  for (std::string_view name : {"ModelUnit",
                                "UsageData",
                                "ContentBlock",
                                "ChatMessage",
                                "ToolSpec",
                                "ImageEntry",
                                "AttachmentEntry",
                                "Step",
                                "StepEvent",
                                "TurnContextBudgetPayload",
                                "AgentRef",
                                "AgentChildRef",
                                "CompactionPolicy",
                                "TurnEvent",
                                "TurnTask",
                                "TurnFileChange",
                                "ExploreResult",
                                "Turn",
                                "StoragePolicy",
                                "ModelRef",
                                "ModelSlot",
                                "AgentModeState",
                                "TurnAssessment",
                                "CallableParam",
                                "CallableInterface",
                                "TurnRequestStat",
                                "TurnLifecycleEvent",
                                "AgentKindInfo",
                                "RandomNameConfig",
                                "AgentComponentListReq",
                                "AppManifest",
                                "AppSchemaRef",
                                "AppObjectDescriptor",
                                "AppFieldDescriptor",
                                "AppTypeDescriptor",
                                "AppProtocolDescriptor",
                                "AppAbiDescriptor",
                                "OracleReportDiagnosticReq",
                                "Session",
                                "RawSession",
                                "PendingSubmit",
                                "SessionRequestRecord",
                                "CompactionEvent",
                                "CompactionLockState",
                                "TurnStatus",
                                "AgentMessage"}) {
    EXPECT_TRUE(known.contains(name)) << name;
  }
  EXPECT_EQ(FindCatalogueEntry(320)->source, "conversation-records");
  EXPECT_EQ(FindCatalogueEntry(412)->source, "turn-lifecycle");
  EXPECT_EQ(FindCatalogueEntry(1830)->source, "agent-kinds");
  EXPECT_EQ(FindCatalogueEntry(320)->type()->Fields().size(), 3u);
  EXPECT_EQ(FindCatalogueEntry(230)->source, "workspace") << "WorkspaceCoordinatorLookupResp";
  EXPECT_EQ(FindCatalogueEntry(230)->type()->Fields().size(), 3u);
  // A described request may rightly have no fields, so an empty field list does not by itself mean
  // that the fields are unknown; fields_known is what tells the two apart.
  EXPECT_TRUE(FindCatalogueEntry(2502)->type()->Fields().empty()) << "component_list takes no arguments";
}

// The keys of every described field, recomputed from the key rule and its
// listed exceptions; the optional marks follow the reference rules.
TEST(CatalogueTest, EveryKeyFollowsTheRuleOrItsListedException) {
  // Mismatches are gathered over the whole walk and reported together, so one run shows all the
  // keys that differ.
  std::vector<std::string> differences;
  SchemaTypeTable::Get().Walk([&](std::uint64_t, const NativeType* t) {
    for (const zarvo::schema::NativeField& f : t->Fields()) {
      if (auto diff = JsonKeyDifference(t->name, f.name, f.json_name)) differences.push_back(*diff);
      const auto kind = f.type->kind;
      // A pointer field must be left out when null, and a record held by value must be written
      // even when it is zero, as "Abi" is in the protocol descriptor below. Other kinds are free
      // to do either and are not checked here.
      if (kind == zarvo::schema::Kind::kPointer) {
        EXPECT_TRUE(f.omitempty) << t->name << "." << f.name;
      }
      if (kind == zarvo::schema::Kind::kRecord) {
        EXPECT_FALSE(f.omitempty) << t->name << "." << f.name;
      }
    }
  });
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);

  auto desc = zarvo::schema::DescribeNativeStruct<ModelUnit>();
  ASSERT_TRUE(desc.has_value());
  ASSERT_EQ(desc->fields.size(), 3u);
  // The description carries the JSON key, "thinkLevel", and not the member name ThinkLevel, and
  // its optional flag matches the field's omission when empty.
  EXPECT_EQ(desc->fields[2].name, "thinkLevel");
  EXPECT_TRUE(desc->fields[2].optional);
  EXPECT_FALSE(desc->fields[0].optional);
}

// Turns a failed write into text starting with "error: ", so a comparison with the expected JSON
// fails and shows the reason in its message.
template <class T>
std::string JSON(const T& value) {
  auto out = zarvo::transport::MarshalJSON(value);
  return out ? *out : "error: " + out.error().Text();
}

TEST(CatalogueTest, SharedRecordsWriteTheirExactKeys) {
  ContentBlock text;
  text.Type = "text";
  text.Text = "hi";
  EXPECT_EQ(JSON(text), R"({"Type":"text","Text":"hi"})");

  // Keys come out in the record's own field order, not in the order of assignment: ImageURL is set
  // before IsError here but is written after it.
  ContentBlock image;
  image.Type = "image";
  image.ID = "b1";
  image.ToolUseID = "u1";
  image.ImageURL = "data:image/png;base64,AA==";
  image.IsError = true;
  EXPECT_EQ(JSON(image),
            R"({"Type":"image","Id":"b1","ToolUseId":"u1","IsError":true,"ImageUrl":"data:image/png;base64,AA=="})");

  // An empty Content list is written as [], so readers find an array there even for a message
  // without blocks.
  ChatMessage message;
  message.ID = "m1";
  message.Role = "user";
  EXPECT_EQ(JSON(message), R"({"Id":"m1","Role":"user","Content":[]})");

  // The initializers follow the field order Model, Provider, ThinkLevel. The empty third one is
  // left out of the JSON until it is given a value.
  ModelUnit unit{"glm-4", "zp", ""};
  EXPECT_EQ(JSON(unit), R"({"model":"glm-4","provider":"zp"})");
  unit.ThinkLevel = "high";
  EXPECT_EQ(JSON(unit), R"({"model":"glm-4","provider":"zp","thinkLevel":"high"})");

  // Both keys are listed exceptions: the rule alone would give "Kind" and "AggregatorId".
  ModelRef ref;
  ref.Kind = "aggregator";
  ref.AggregatorID = "pool-1";
  EXPECT_EQ(JSON(ref), R"({"kind":"aggregator","AggregatorID":"pool-1"})");

  // Two conventions for zero numbers: UsageData drops them all, while the budget payload writes
  // each 0.
  EXPECT_EQ(JSON(UsageData{}), "{}");
  EXPECT_EQ(JSON(TurnContextBudgetPayload{}), R"({"EstimatedTokens":0,"ContextWindowSize":0,"TokenBudget":0})");

  StepEvent event;
  event.Kind = "step.opened";
  event.StepID = "s1";
  event.TurnID = "turn-1";
  event.Block = text;
  event.Usage = UsageData{};
  // Usage has to hold a value before its members can be reached, hence the assignment of an empty
  // UsageData just above.
  event.Usage->InputTokens = 5;
  const std::string written = JSON(event);
  EXPECT_EQ(written, R"({"Kind":"step.opened","StepId":"s1","TurnId":"turn-1","Block":{"Type":"text","Text":"hi"},)"
                     R"("Usage":{"InputTokens":5}})");
  // The round trip is judged by writing the parsed value again and comparing the text, which also
  // shows that no key was lost while reading.
  StepEvent read;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(written, read));
  EXPECT_EQ(JSON(read), written);
}

// The app records keep the keys apps write in their manifests and
// descriptor tables; the problem report keeps the diagnostics service's.
TEST(CatalogueTest, AppAndDiagnosticRecordsWriteTheirExactKeys) {
  AppTypeDescriptor list;
  list.Kind = "array";
  // Element starts out unset and needs a descriptor of its own before the lines below can fill it
  // in.
  list.Element = AppTypeDescriptor{};
  list.Element->Kind = "struct";
  list.Element->ClassName = "Item";
  list.Element->ClassID = 300;
  AppFieldDescriptor field;
  field.Name = "items";
  field.Type = list;
  field.Optional = true;
  AppObjectDescriptor object;
  object.Kind = "struct";
  object.Name = "Order";
  // The object is built from the inside out, because the field is copied here with the type it
  // holds at this point; later changes to field would not reach the object.
  object.Fields = {field};
  object.SchemaID = 128;
  const std::string written = JSON(object);
  EXPECT_EQ(written, R"({"Kind":"struct","Name":"Order","Fields":[{"Name":"items","Type":{"Kind":"array","Element":)"
                     R"({"Kind":"struct","ClassName":"Item","ClassId":300}},"Optional":true}],"SchemaId":128})");
  AppObjectDescriptor read;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(written, read));
  EXPECT_EQ(JSON(read), written);

  AppSchemaRef ref;
  ref.Name = "Order";
  ref.Hash = "ab";
  EXPECT_EQ(JSON(ref), R"({"Name":"Order","Hash":"ab"})");
  // Only Namespace is set, which shows that the rest is written regardless: numbers as 0, strings
  // as "", lists as [], and the nested Abi with all its keys.
  AppProtocolDescriptor protocol;
  protocol.Namespace = "app.shop";
  EXPECT_EQ(JSON(protocol),
            R"({"Namespace":"app.shop","ProtocolVersion":0,"SchemaHash":"",)"
            R"("Abi":{"Name":"","Version":0,"Encoding":""},"Schemas":[],"Callables":[],"Events":[],"Projections":[]})");

  OracleReportDiagnosticReq report;
  report.Severity = "error";
  report.Source = "goroutine.x";
  report.Message = "m";
  report.CallableID = "goroutine.x";
  report.RawData = "r";
  EXPECT_EQ(JSON(report),
            R"({"Severity":"error","Source":"goroutine.x","Message":"m","CallableId":"goroutine.x","RawData":"r"})");
}

// In the binary format a record sent with its schema id numbers its fields by
// the byte order of their keys: capitals before lower case.
TEST(CatalogueTest, BinaryFieldNumbersFollowTheKeys) {
  // wire_order holds indexes into Fields(), so position n of the returned list is the key that
  // travels as field number n.
  const auto wire = [](const NativeType* t) {
    std::vector<std::string> names;
    for (std::uint32_t i : t->record().wire_order) names.push_back(t->Fields()[i].wire_name);
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(wire(TypeOf<ModelUnit>()), (Names{"model", "provider", "thinkLevel"}));
  // ModelRef shows the difference from JSON, where "kind" is written before "AggregatorID". By
  // byte value 'A' and 'U' come before 'k', so "kind" gets the last number, 2.
  EXPECT_EQ(wire(TypeOf<ModelRef>()), (Names{"AggregatorID", "Unit", "kind"}));
  EXPECT_EQ(wire(TypeOf<ContentBlock>()),
            (Names{"CacheControl", "Id", "ImageUrl", "Input", "IsError", "MimeType", "RecognitionText", "Recognized",
                   "Text", "ToolName", "ToolUseId", "Type"}));
  EXPECT_EQ(wire(TypeOf<ImageEntry>()), (Names{"Alt", "MimeType", "Url"}));

  auto desc = zarvo::schema::DescribeReflectType<ModelUnit>();
  ASSERT_TRUE(desc.has_value());
  // The id is set before encoding, so the record goes out under 320. That takes two bytes in
  // groups of seven bits, 0xC0 0x02: 64 + 2 * 128 = 320.
  desc->class_id = 320;
  const zarvo::transport::BinaryCodec codec;
  // The empty ThinkLevel is still sent as field 2 with length 0, unlike in JSON. The expected
  // string below is given its length, 19, because it contains zero bytes that would otherwise end
  // it early.
  auto view = codec.Encode(*desc, {}, ModelUnit{"m", "p", ""});
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  // "TBC" 3, a record under id 320 with 3 fields: 0 "m", 1 "p", 2 "".
  EXPECT_EQ(view->data, std::string("TBC\x03\x0C\xC0\x02\x03"
                                    "\x00\x07\x01m\x01\x07\x01p\x02\x07\x00",
                                    19));
}

}  // namespace
}  // namespace quillnest::domain

namespace quillnest::domain {
namespace {

// The session records as the agent stores them: keys in field order, the
// always-written keys present in a zero value, the lock's key kept whole.
TEST(CatalogueTest, SessionRecordsKeepTheirStoredKeys) {
  // An untouched RawSession still writes its lists, counters and retention policy, while the unset
  // compaction lock is absent.
  RawSession raw;
  EXPECT_EQ(*zarvo::transport::MarshalJSON(raw),
            R"({"SummarySegments":[],"Artifacts":[],"CompactionEvents":[],"NextIdx":0,"NextSeq":0,)"
            R"("NextTurnOrder":0,"RetentionPolicy":""})");
  // The values follow the field order TurnID, Trigger, StartedAt, Seq. "TurnID" stays whole
  // because this record is listed as an exception; elsewhere the rule would write "TurnId".
  raw.CompactionLock = CompactionLockState{"t1", "auto", "s", 4};
  EXPECT_EQ(*zarvo::transport::MarshalJSON(*raw.CompactionLock),
            R"({"TurnID":"t1","Trigger":"auto","StartedAt":"s","Seq":4})");
  // In contrast to RawSession, a zero Session leaves out all its keys.
  EXPECT_EQ(*zarvo::transport::MarshalJSON(Session{}), "{}");
  PendingSubmit submit;
  submit.ID = "p";
  submit.Text = "hi";
  submit.Timestamp = "t";
  EXPECT_EQ(*zarvo::transport::MarshalJSON(submit), R"({"Id":"p","Text":"hi","Timestamp":"t"})");
  // ID becomes "Id" here through the rule, as this record has no listed exception.
  SessionRequestRecord record;
  record.ID = "r";
  record.Kind = "llm";
  record.Seq = 2;
  EXPECT_EQ(*zarvo::transport::MarshalJSON(record), R"({"Id":"r","Kind":"llm","Seq":2})");
}

}  // namespace
}  // namespace quillnest::domain
