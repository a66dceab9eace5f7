// The page's typed client and the id naming rules.
#include "pkg/codegen/client_ts.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::codegen {
namespace {

appdef::AppDef ClientDef(const std::string& body) {
  const appdef::ParseResult r = appdef::ParseFile("app Demo {\n  id: app.demo\n" + body + "\n}\n");
  EXPECT_TRUE(r.Def.has_value()) << (r.Error ? r.Error->Text() : "");
  return r.Def.value_or(appdef::AppDef{});
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(NamingRules, TurnIdsIntoNames) {
  struct Case {
    std::string id, handler, go_event, ts, ts_event, hook;
  };
  const std::vector<Case> cases = {
      {"list_items", "handleListItems", "ListItems", "listItems", "onListItems", "useListItemsList"},
      {"_private_call", "handlePrivateCall", "PrivateCall", "PrivateCall", "onPrivateCall", "usePrivateCallList"},
      {"item__added", "handleItemAdded", "ItemAdded", "itemAdded", "onItemAdded", "useItemAddedList"},
      {"ping", "handlePing", "Ping", "ping", "onPing", "usePingList"},
      {"__", "handle", "", "", "on", "useList"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CallableIDToHandlerName(c.id), c.handler);
    EXPECT_EQ(EventIDToGoFuncName(c.id), c.go_event);
    EXPECT_EQ(CallableIDToTSFuncName(c.id), c.ts);
    EXPECT_EQ(EventIDToTSFuncName(c.id), c.ts_event);
    EXPECT_EQ(WatchedListHookName(c.id), c.hook);
  }
}

TEST(GenerateClientTS, CallablesByExposeAndShape) {
  const std::string ts = generateClientTS(
      ClientDef("  struct Item { n: string }\n"
                "  callable for_agent { expose: agent\n watch: [e] }\n"
                "  callable for_page { expose: frontend }\n  callable for_both { expose: both }\n  callable plain { }\n"
                "  callable stream_items { request: Item\n response: array<Item>\n streaming: true }\n"
                "  event e { }"));
  EXPECT_FALSE(Has(ts, "forAgent"));
  EXPECT_FALSE(Has(ts, "WatchedQuery"));
  EXPECT_TRUE(Has(ts,
                  "export async function forPage(req: void): Promise<void> {\n"
                  "\treturn invoke<void>(\"for_page\", req as unknown as Record<string, unknown>);\n}\n"));
  EXPECT_TRUE(Has(ts, "export async function forBoth(req: void): Promise<void> {"));
  EXPECT_TRUE(Has(ts, "export async function plain(req: void): Promise<void> {"));
  EXPECT_TRUE(Has(ts,
                  "export function streamItems(req: Item, onChunk: (c: Item[]) => void): Promise<Item[]> {\n"
                  "\treturn invokeStream<Item[], Item[]>(\"stream_items\", req as unknown as Record<string, "
                  "unknown>, onChunk);\n}\n"));
  EXPECT_TRUE(ts.starts_with("// client.gen.ts \u2014 generated from appdef. DO NOT EDIT.\n"));
  EXPECT_TRUE(Has(ts, "export async function uploadFile("));
  EXPECT_TRUE(Has(ts, "export async function streamVideo("));
}

TEST(GenerateClientTS, EventsAndHooks) {
  const std::string ts =
      generateClientTS(ClientDef("  struct Item { n: string }\n  event cleared { payload: void }\n  event quiet { }\n"
                                 "  event item_added { payload: Item }\n  callable list_items { response: array<Item>\n"
                                 "watch: [item_added, cleared] }"));
  EXPECT_TRUE(Has(ts,
                  "export function onCleared(cb: () => void): () => void {\n"
                  "\treturn subscribeEvent(\"cleared\", () => cb());\n}\n"));
  EXPECT_TRUE(Has(ts, "export function onQuiet(cb: () => void): () => void {"));
  EXPECT_TRUE(Has(ts,
                  "export function onItemAdded(cb: (p: Item) => void): () => void {\n"
                  "\treturn subscribeEvent(\"item_added\", (raw) => cb(raw as Item));\n}\n"));
  EXPECT_TRUE(
      Has(ts, "// \u2500\u2500 Watched-list hooks (watch field: fetch + refetch on watched events) \u2500\u2500"));
  EXPECT_TRUE(Has(ts,
                  "// useListItemsList: fetch list_items immediately and refetch when one of item_added, cleared "
                  "fires.\nexport function useListItemsList(req: void, onChange: (s: WatchedQuery<Item[]>) => "
                  "void): () => void {\n  const watched = [\"item_added\", \"cleared\"];\n"));
}

TEST(GenerateClientTS, FieldTypes) {
  struct Case {
    std::string field, ts;
  };
  const std::vector<Case> cases = {
      {"a: map<string, Item>", "  a: { [key: string]: any };"},
      {"a: array<Item>", "  a: Item[];"},
      {"a: array<int>", "  a: number[];"},
      {"a: array<array<int>>", "  a: any[][];"},
      {"a: array<map<string, int>>", "  a: any[];"},
      {"optional a: bool", "  a?: boolean;"},
      {"a: bytes", "  a: Uint8Array;"},
      {"a: long", "  a: number;"},
      {"a: any", "  a: any;"},
      {"a: Item", "  a: Item;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string ts =
        generateClientTS(ClientDef("  struct Item { n: string }\n  struct S {\n    " + c.field + "\n  }"));
    EXPECT_TRUE(Has(ts, "export interface S {\n" + c.ts + "\n}\n")) << ts.substr(ts.find("export interface S"));
  }
}

TEST(GenerateClientTS, DeepReferencesDoNotExhaustTheStack) {
  appdef::AppDef d;
  d.Meta.ID = "app.demo";
  appdef::CallableDecl c;
  c.ID = "deep";
  for (int i = 0; i < 100000; ++i) c.Response += "array<";
  c.Response += "Item" + std::string(100000, '>');
  c.Request = "map<string, " + c.Response + ">";
  d.Callables.push_back(c);
  const std::string ts = generateClientTS(d);
  EXPECT_TRUE(Has(ts, "export async function deep(req: { [key: string]: any"));
  EXPECT_TRUE(Has(ts, "): Promise<any"));
}

TEST(GenerateClientTS, AliasReferences) {
  const std::string ts = generateClientTS(
      ClientDef("  struct Item { n: string }\n  type Names = array<string>\n  type Lookup = map<string, array<Item>>\n"
                "  type Flag = bool"));
  EXPECT_TRUE(Has(ts,
                  "export type Names = string[];\nexport type Lookup = { [key: string]: Item[] };\n"
                  "export type Flag = boolean;\n"));
}

}  // namespace
}  // namespace quillnest::codegen
