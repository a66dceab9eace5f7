// The program files and handler stubs for small definitions.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/appdef/appdef.h"
#include "pkg/codegen/generate/handlers.h"
#include "pkg/codegen/generate/program.h"

namespace quillnest::codegen::generate {
namespace {

appdef::AppDef Parse(const std::string& text) {
  appdef::ParseResult r = appdef::ParseFile(text);
  EXPECT_FALSE(r.Error.has_value()) << r.Error->Text();
  for (const auto& d : r.Diagnostics) ADD_FAILURE() << d.Error();
  return r.Def.value_or(appdef::AppDef{});
}

const char* const kNotes = R"(app Notes {
  id: "com.acme.notes"
  name: "Notes"
  permissions: ["state.get", "llm.complete"]

  struct Note {
    id: string
    count: int
    optional title: string
  }

  struct Query {
    id: string
    count: long
    title: string
  }

  callable get_note {
    request: Query
    response: Note
    effect: read
    expose: agent
  }

  callable touch {
    effect: mutate
    watch: [changed, gone, unknown]
    expose: agent
  }

  callable score {
    response: double
    expose: agent
  }

  event changed {
    payload: Note
  }

  event gone { }
}
)";

TEST(ProgramTest, MainRegistersEverythingAndAgentOnlyCallablesStayOffHTTP) {
  const appdef::AppDef def = Parse(kNotes);
  const std::string main_go = generateMainGo(def, "abc123");
  EXPECT_NE(main_go.find("// @generated-hash: abc123\npackage main\n\nimport (\n\t\n\tsdk \""), std::string::npos)
      << "no listens: a lone tab line and no JSON import";
  EXPECT_NE(main_go.find("\t\t\tPermissions: []string{\"app.state\", \"llm.invoke\", \"app.emit\"},\n"),
            std::string::npos)
      << main_go;
  EXPECT_NE(main_go.find("{ID: \"touch\", Description: \"\", RequestSchema: \"\", ResponseSchema: \"void\", Effect: "
                         "\"mutate\", ToolName: \"\", Service: \"com.acme.notes\", Streaming: false, TimeoutMs: 0, "
                         "Expose: \"agent\", Watch: []string{\"changed\", \"gone\", \"unknown\"}}"),
            std::string::npos)
      << main_go;
  EXPECT_NE(main_go.find("func EmitChanged(payload Note) error {\n\treturn sdk.EmitEvent(\"changed\", payload)\n}\n"),
            std::string::npos);
  EXPECT_NE(main_go.find("func EmitGone(payload struct{}) error {\n\treturn sdk.EmitEvent(\"gone\", nil)\n}\n"),
            std::string::npos);

  const std::string server = generateServerGenGo(def);
  EXPECT_EQ(server.find("import"), std::string::npos);
  EXPECT_TRUE(
      server.ends_with("package main\n\nfunc init() {\n\t// No frontend-exposed callables declared in .appdef.\n}\n"))
      << server;
  EXPECT_EQ(generateMainRunGo(), generateMainRunGo());
}

TEST(ProgramTest, AnEmptyDefinitionHasEmptyListsAndABareOnLoad) {
  const appdef::AppDef def = Parse("app E {\n  id: \"app.e\"\n}\n");
  const std::string main_go = generateMainGo(def, "h");
  EXPECT_NE(main_go.find("Callables: []sdk.Callable{},\n"), std::string::npos);
  EXPECT_NE(main_go.find("Entrypoints: []sdk.Entrypoint{},\n"), std::string::npos);
  EXPECT_NE(main_go.find("OnLoad: func(ctx sdk.Context) error {\n\t\t\t\n\t\t\treturn nil\n"), std::string::npos);
  EXPECT_NE(main_go.find("Version:     \"0.1.0\","), std::string::npos);
}

TEST(HandlersTest, StubsEchoPublishAndCompileForEveryResponseShape) {
  const appdef::AppDef def = Parse(kNotes);
  struct Case {
    std::size_t callable;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0,
       "// TODO(agent): implement get_note\nfunc handleGetNote(req sdk.Request) (sdk.Response, error) {\n"
       "\tvar payload Query\n\tif err := json.Unmarshal(req.Payload, &payload); err != nil {\n"
       "\t\treturn sdk.Response{}, err\n\t}\n"
       "\t// Stub: echoes same-named request fields; all other response fields are zero values.\n"
       "\treturn sdk.Response{Payload: Note{\n\t\tId: payload.Id,\n\t}}, nil\n}\n"},
      {1,
       "// TODO(agent): implement touch\nfunc handleTouch(req sdk.Request) (sdk.Response, error) {\n"
       "\tif err := sdk.EmitEvent(\"changed\", nil); err != nil {\n\t\treturn sdk.Response{}, err\n\t}\n"
       "\tif err := sdk.EmitEvent(\"gone\", nil); err != nil {\n\t\treturn sdk.Response{}, err\n\t}\n"
       "\t// Stub: emits the watched event(s) above with nil payloads \u2014 build real payloads.\n"
       "\treturn sdk.Response{Payload: nil}, nil\n}\n"},
      {2,
       "// TODO(agent): implement score\nfunc handleScore(req sdk.Request) (sdk.Response, error) {\n"
       "\t// Stub: zero-value response.\n\treturn sdk.Response{Payload: *new(float64)}, nil\n}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(generateCallableStub(def, def.Callables.at(c.callable)).text, c.want);
}

TEST(HandlersTest, OnlyTopLevelHandlerFunctionsCount) {
  const auto got = parseExistingFunctions(
      "func handleA(req sdk.Request) {}\n"
      "  func   OnStep (ev StepEvent) error {\n"
      "func (s *svc) handleB(req sdk.Request) {}\n"
      "// func handleC(req sdk.Request) {}\n"
      "func helper() {}\n"
      "func handle() {}\n"
      "func handleD[T any](x T) {}\n");
  EXPECT_EQ(got, (std::set<std::string>{"OnStep", "handleA"}));
}

TEST(HandlersTest, AHandWrittenMethodDoesNotStandForTheHandler) {
  const appdef::AppDef def = Parse(kNotes);
  const std::string path = ::testing::TempDir() + "/qn-handlers-method.go";
  const std::string mine =
      "package main\n\nimport (\n\tsdk \"github.com/quillnest/quillnest-plugin-sdk\"\n)\n\n"
      "type svc struct{}\n\nfunc (s *svc) handleGetNote(req sdk.Request) (sdk.Response, error) {\n"
      "\treturn sdk.Response{}, nil\n}\n\nfunc handleTouch(req sdk.Request) (sdk.Response, error) {\n"
      "\treturn sdk.Response{}, nil\n}";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(mine.c_str(), f);
  std::fclose(f);
  auto merged = mergeHandlers(path, def);
  std::remove(path.c_str());
  ASSERT_TRUE(merged.has_value()) << merged.error().Text();
  // Kept byte for byte, two line feeds after a text without one, the JSON
  // import added to its group, and stubs for the two missing handlers only.
  const std::string with_json =
      "package main\n\nimport (\n\t\"encoding/json\"\n\tsdk \"github.com/quillnest/quillnest-plugin-sdk\"\n)\n\n";
  EXPECT_TRUE(
      merged->starts_with(with_json + mine.substr(mine.find("type svc")) + "\n\n// TODO(agent): implement get_note\n"))
      << *merged;
  EXPECT_EQ(merged->find("implement touch"), std::string::npos);
  EXPECT_NE(merged->find("func handleScore("), std::string::npos);
}

TEST(HandlersTest, ImportsAreAddedWhereTheFileHasThem) {
  const std::string sdk_import = std::string("sdk \"") + "github.com/quillnest/quillnest-plugin-sdk" + "\"";
  EXPECT_EQ(ensureHandlersJSONImport("package main\n\nimport (\n\t" + sdk_import + "\n)\n"),
            "package main\n\nimport (\n\t\"encoding/json\"\n\t" + sdk_import + "\n)\n");
  EXPECT_EQ(ensureHandlersJSONImport("package main\n\nimport " + sdk_import + "\n"),
            "package main\n\nimport (\n\t\"encoding/json\"\n\n\t" + sdk_import + "\n)\n");
  const std::string has = "import \"encoding/json\"\n";
  EXPECT_EQ(ensureHandlersJSONImport(has), has);
}

}  // namespace
}  // namespace quillnest::codegen::generate
