// The code generator's whole run and its Go formatter.
//
//   BM_GenerateTemplate      Generate of the template into an empty folder
//                            (SDK copy, every file, go.mod; tidy off)
//   BM_CopyGeneratedTree     `cp -r` of the tree that run leaves, for scale
//   BM_EmitHostProtoAllSDK   hostproto.gen.go of every SDK call and host
//                            event, emitted and formatted
//   BM_GofmtHostProtoAllSDK  gofmt of that same text, for scale
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/appbinding/catalogue.h"
#include "pkg/codegen/generate/generate.h"
#include "pkg/codegen/hostproto/hostproto.h"

namespace {

using namespace quillnest;
namespace fs = std::filesystem;

// Times generating an app from the template and emitting the host protocol Go text, each beside an
// external command that handles the same output. The benchmarks that write to disk work in a fresh
// folder from TempDir and remove it after the loop. AllSDKCalls and AllEvents turn the appbinding
// tables into the emitter's input, so the measured text grows with those tables. The commands run
// through std::system, so their rows include starting a shell and a process.
std::string TempDir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / fmt::format("qn-bench-{}-XXXXXX", name)).string();
  // mkdtemp overwrites the six X characters in place, so tmpl must be writable and holds the real
  // path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_GenerateTemplate(benchmark::State& state) {
  const std::string root = TempDir("generate");
  codegen::generate::GenerateOptions options;
  options.Template = true;
  options.Tidy = false;
  int n = 0;
  for (auto _ : state) {
    // Each pass gets its own folder, app0, app1 and so on. They stay until the loop ends, so
    // deleting them is not timed but disk use grows with the iterations.
    const std::string dir = fmt::format("{}/app{}", root, n++);
    auto r = codegen::generate::Generate(dir, options);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      // Leaves by break, not return, so that the folder is still removed below.
      break;
    }
    benchmark::DoNotOptimize(r->Files.size());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_GenerateTemplate)->Unit(benchmark::kMillisecond);

void BM_CopyGeneratedTree(benchmark::State& state) {
  const std::string root = TempDir("copy");
  codegen::generate::GenerateOptions options;
  options.Template = true;
  options.Tidy = false;
  if (!codegen::generate::Generate(root + "/app", options)) {
    state.SkipWithError("generate failed");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    // The target must be a new name: cp -r into an existing folder would put app inside it instead
    // of making a copy beside it.
    const std::string cmd = fmt::format("cp -r {}/app {}/copy{}", root, root, n++);
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
  }
  fs::remove_all(root);
}
BENCHMARK(BM_CopyGeneratedTree)->Unit(benchmark::kMillisecond);

std::map<std::string, codegen::hostproto::HostCallSpec> AllSDKCalls() {
  std::map<std::string, codegen::hostproto::HostCallSpec> calls;
  for (const auto& [id, c] : appbinding::Tables().sdkCalls) {
    calls[id] = codegen::hostproto::SpecFromSDKCall(id, c.ReqType, c.RespType, c.Note, c.StreamChunkKind);
  }
  return calls;
}

// The order follows SubscribableEventKinds, and at throws for a kind that the catalogue does not
// hold.
std::vector<appbinding::HostEvent> AllEvents() {
  std::vector<appbinding::HostEvent> events;
  for (const auto& kind : appbinding::SubscribableEventKinds())
    events.push_back(appbinding::Tables().EventCatalog.at(kind));
  return events;
}

// The calls and events are collected before the loop, so only the emitter is timed.
void BM_EmitHostProtoAllSDK(benchmark::State& state) {
  const auto calls = AllSDKCalls();
  const auto events = AllEvents();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = codegen::hostproto::EmitHostProtocolGo("main", calls, events);
    if (!text) {
      state.SkipWithError(text.error().Text().c_str());
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EmitHostProtoAllSDK)->Unit(benchmark::kMillisecond);

void BM_GofmtHostProtoAllSDK(benchmark::State& state) {
  // Checks the same path the command uses, so a missing program is reported as such and not as a
  // failed run.
  if (::access("/usr/bin/gofmt", X_OK) != 0) {
    state.SkipWithError("gofmt is not installed");
    return;
  }
  auto text = codegen::hostproto::EmitHostProtocolGo("main", AllSDKCalls(), AllEvents());
  if (!text) {
    state.SkipWithError(text.error().Text().c_str());
    return;
  }
  const std::string root = TempDir("gofmt");
  const std::string file = root + "/hostproto.gen.go";
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fwrite(text->data(), 1, text->size(), f);
    std::fclose(f);
  }
  // Without -w gofmt prints its result and leaves the file as it was, so each pass formats the
  // same input.
  const std::string cmd = "/usr/bin/gofmt " + file + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("gofmt failed");
      break;
    }
  }
  fs::remove_all(root);
}
BENCHMARK(BM_GofmtHostProtoAllSDK)->Unit(benchmark::kMillisecond);

}  // namespace
