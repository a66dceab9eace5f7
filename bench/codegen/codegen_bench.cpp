// The app definition road on a large app: 2,000 structs and 2,000
// callables in about 1 MB of definition text.
//
//   BM_ParseAndValidate      ParseFile and Validate of the whole text
//   BM_ParseAllObjectDescs   the script front end alone on its struct text
//   BM_EmitFiles             manifest, descriptors, Go types and client
//   BM_Emit/<file>           each of the four alone, to see where it goes
//   BM_CopyFileBytes         the same number of bytes copied into strings
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/appdef/appdef.h"
#include "pkg/codegen/client_ts.h"
#include "pkg/codegen/descriptors.h"
#include "pkg/codegen/manifest.h"
#include "pkg/codegen/schemas_go.h"
#include "zarvo/script/object_schema.h"

namespace {

using namespace quillnest;

// Times reading one large synthetic app definition and generating four outputs from it.
// BigDefinition writes the text, Text keeps it, and Def keeps its parsed form, which the struct
// parser and the generators borrow. Emit runs the four generators together for the combined row
// and also supplies the strings that the copy row duplicates as a yardstick. Changing the
// constants or the text shifts every row, so figures compare only for the same definition.
constexpr int kStructs = 2000;
constexpr int kCallables = 2000;
// Event i carries Record i and callable i requests Record i, so neither kEvents nor kCallables may
// exceed kStructs, or names would point at structs that do not exist.
constexpr int kEvents = 50;

std::string BigDefinition() {
  std::string s =
      "// A large app.\napp Big {\n  id: \"app.big\"\n  version: \"1.0.0\"\n  namespace: big\n"
      "  permissions: [\"state.get\", \"llm.complete\"]\n  type Tags = map<string, int>\n";
  for (int i = 0; i < kStructs; ++i) {
    // Each record holds an array of the next one and the last wraps round: for i = 1999, (1999 +
    // 1) % 2000 is 0. Every reference resolves, and the structs form one cycle.
    fmt::format_to(std::back_inserter(s),
                   "  struct Record{0} {{\n    id: string\n    title: string\n    optional qty: int\n"
                   "    price: double\n    tags: Tags\n    items: array<Record{1}>\n    extras: map<string, long>\n"
                   "    optional note: string\n    created: long\n    updated: long\n  }}\n",
                   i, (i + 1) % kStructs);
  }
  for (int i = 0; i < kEvents; ++i)
    fmt::format_to(std::back_inserter(s), "  event changed_{0} {{ payload: Record{0} }}\n", i);
  for (int i = 0; i < kCallables; ++i) {
    // The remainders keep the names in range: callable 1995 answers with Record2, as 2002 % 2000
    // is 2, and callable 1999 watches changed_49.
    fmt::format_to(std::back_inserter(s),
                   "  // Reads the records of page {0}, newest first, with their tags and extras.\n"
                   "  callable read_records_{0} {{\n"
                   "    request: Record{0}\n    response: Record{1}\n    effect: \"read\"\n"
                   "    toolName: read-records-{0}\n    service: \"big.records\"\n    timeout: 1m\n    expose: both\n  "
                   "  watch: [changed_{2}]\n  }}\n",
                   i, (i + 7) % kStructs, i % kEvents);
  }
  // The bundle names callables 0 and 1, so kCallables must be at least 2. The last brace closes
  // the app block.
  s.append("  bundle {\n    title: \"All\"\n    tools: [read_records_0, read_records_1]\n  }\n}\n");
  return s;
}

// The library may call a benchmark several times while it settles the iteration count; the static
// keeps the text from being rebuilt.
const std::string& Text() {
  static const std::string text = BigDefinition();
  return text;
}

// The definition is stored by value, so it outlives the temporary parse result, and references to
// it stay good until exit.
const appdef::AppDef& Def() {
  static const appdef::AppDef def = *appdef::ParseFile(Text()).Def;
  return def;
}

void BM_ParseAndValidate(benchmark::State& state) {
  for (auto _ : state) {
    appdef::ParseResult r = appdef::ParseFile(Text());
    if (!r.Def || !r.Diagnostics.empty()) state.SkipWithError("the definition does not read cleanly");
    auto findings = appdef::Validate(*r.Def);
    if (!findings.empty()) state.SkipWithError(findings.front().Error().c_str());
    benchmark::DoNotOptimize(findings);
  }
  // This total over all iterations gives a rate per second, while the bytes counter below is the
  // size of one text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
  state.counters["bytes"] = static_cast<double>(Text().size());
}
BENCHMARK(BM_ParseAndValidate)->Unit(benchmark::kMillisecond);

void BM_ParseAllObjectDescs(benchmark::State& state) {
  // Calling Def here keeps the full definition parse out of the loop.
  const std::string& source = Def().SchemaSource;
  for (auto _ : state) {
    auto objects = zarvo::script::ParseAllObjectDescs(source);
    // The count must match as well, so that a parser that dropped structs could not pass for a
    // faster one.
    if (!objects || objects->size() != kStructs) state.SkipWithError("the struct text does not parse");
    benchmark::DoNotOptimize(objects);
  }
  state.counters["bytes"] = static_cast<double>(source.size());
}
BENCHMARK(BM_ParseAllObjectDescs)->Unit(benchmark::kMillisecond);

struct Files {
  std::string manifest, descriptors, go, ts;
  std::size_t Size() const { return manifest.size() + descriptors.size() + go.size() + ts.size(); }
};

// No generator takes another's output, only def, which is why BM_Emit can time each one alone.
Files Emit(const appdef::AppDef& def) {
  Files f;
  f.manifest = *codegen::generateManifest(def);
  f.descriptors = *codegen::generateDescriptorsFile(def);
  f.go = *codegen::generateSchemasGo(def);
  f.ts = codegen::generateClientTS(def);
  return f;
}

void BM_EmitFiles(benchmark::State& state) {
  const appdef::AppDef& def = Def();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Files f = Emit(def);
    bytes = f.Size();
    benchmark::DoNotOptimize(f);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EmitFiles)->Unit(benchmark::kMillisecond);

// One file alone: 0 manifest, 1 descriptors, 2 Go types, 3 client.
void BM_Emit(benchmark::State& state) {
  const appdef::AppDef& def = Def();
  const auto which = state.range(0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    switch (which) {
      case 0: out = *codegen::generateManifest(def); break;
      case 1: out = *codegen::generateDescriptorsFile(def); break;
      case 2: out = *codegen::generateSchemasGo(def); break;
      // Takes 3, the last value DenseRange passes.
      default: out = codegen::generateClientTS(def); break;
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Emit)->ArgName("file")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_CopyFileBytes(benchmark::State& state) {
  const Files files = Emit(Def());
  for (auto _ : state) {
    // New strings each pass, so every assign allocates as well as copies; reused ones would keep
    // their capacity and leave only the copying.
    Files copy;
    copy.manifest.assign(files.manifest.data(), files.manifest.size());
    copy.descriptors.assign(files.descriptors.data(), files.descriptors.size());
    copy.go.assign(files.go.data(), files.go.size());
    copy.ts.assign(files.ts.data(), files.ts.size());
    benchmark::DoNotOptimize(copy);
  }
  state.counters["bytes"] = static_cast<double>(files.Size());
}
BENCHMARK(BM_CopyFileBytes)->Unit(benchmark::kMillisecond);

}  // namespace
