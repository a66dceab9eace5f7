// Costs of the web search actor's page fetch and download, each beside a
// reference measured in the same run:
// - "BM_ExtractPage": title, metadata and visible text of a 2 MiB page,
//   parse, extraction and sanitising (target: at most 150 ms, and no slower
//   than npm html-to-text 10.0.1 on the same page, "BM_HtmlToTextReference",
//   skipped when node or the package (scripts/setup.sh) is missing), and
//   "BM_ParseOnlyReference", the HTML parser alone on the same page with its
//   own allocator: the floor under the extraction, since the parse is most
//   of it;
// - "BM_Download500MiB": a 500 MiB body from a loopback server to a file
//   (target: at least 0.8 times the rate of "BM_CurlReference", `curl -o`
//   from the same server, with at most 8 MiB more resident memory, the
//   "extra_rss_mib" counter).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gumbo.h>

#include "pkg/actor/websearch/calls.h"
#include "pkg/actor/websearch/fetch/extract.h"
#include "pkg/actor/websearch/net/http_client.h"
#include "pkg/actor/websearch/testing/http_server.h"

namespace quillnest::websearch {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPageBytes = 2u << 20;
constexpr std::size_t kDownloadBytes = 500u << 20;

std::string NpmDir() {
  if (const char* dir = std::getenv("QN_NPM_DIR")) return dir;
  if (const char* cache = std::getenv("XDG_CACHE_HOME")) return std::string(cache) + "/quillnest/npm";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/quillnest/npm";
}

// A page as news and documentation sites are made: a header and navigation,
// then articles of headings, paragraphs with inline links and emphasis,
// lists and a table, up to 2 MiB.
const std::string& Page() {
  static const std::string page = [] {
    std::string p =
        "<!doctype html><html lang=\"en\"><head><title>Bench page</title><meta name=\"description\" "
        "content=\"A page to read\"><style>p{margin:0}</style><script>var x = 1;</script></head><body><header>"
        "<nav><a href=\"/\">Home</a> <a href=\"/docs\">Docs</a></nav></header><main>";
    for (int i = 0; p.size() < kPageBytes - 4096; ++i) {
      p += fmt::format(
          "<article><h2>Section {0}</h2><p>Paragraph {0} explains <a href=\"https://example.org/{0}\">a topic</a> "
          "with <b>bold</b> and <em>emphasis</em>, &amp; an entity or two &lt;like this&gt;.</p><ul><li>one</li>"
          "<li>two</li><li>three</li></ul><table><tr><td>a</td><td>b</td></tr><tr><td>{0}</td><td>d</td></tr>"
          "</table><div><span>inline</span> text <code>code()</code></div></article>",
          i);
    }
    p += "</main><footer>Footer</footer></body></html>";
    return p;
  }();
  return page;
}

void BM_ExtractPage(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    auto read = fetch::ReadPage(page);
    std::string text = fetch::SanitizeUserContent(read->text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ExtractPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseOnlyReference(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    benchmark::DoNotOptimize(parsed->root);
    gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParseOnlyReference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_HtmlToTextReference(benchmark::State& state) {
  const std::string script = QN_HTML_TO_TEXT_REFERENCE;
  if (!fs::exists(NpmDir() + "/node_modules/html-to-text/package.json") ||
      std::system("node --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("node or npm html-to-text missing (scripts/setup.sh)");
    return;
  }
  const fs::path file = fs::temp_directory_path() / fmt::format("qn-bench-page-{}.html", ::getpid());
  std::ofstream(file) << Page();
  double ms = 0;
  for (auto _ : state) {
    FILE* out = ::popen(fmt::format("node '{}' '{}' '{}' 5", script, NpmDir(), file.string()).c_str(), "r");
    char buf[64] = {};
    if (out == nullptr || std::fgets(buf, sizeof(buf), out) == nullptr) {
      if (out) ::pclose(out);
      state.SkipWithError("the reference did not answer");
      break;
    }
    ::pclose(out);
    ms = std::atof(buf);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = ms;
  fs::remove(file);
}
BENCHMARK(BM_HtmlToTextReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

testing::HttpServer& Server() {
  static testing::HttpServer server([](const testing::Received&) {
    return testing::Reply{.headers = {{"Content-Type", "application/octet-stream"}},
                          .body = std::string(4096, 'd'),
                          .repeat_size = kDownloadBytes};
  });
  return server;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void BM_Download500MiB(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / fmt::format("qn-bench-download-{}.bin", ::getpid());
  const net::Client client(std::chrono::seconds(300));
  (void)Server();
  long extra = 0;
  for (auto _ : state) {
    const long before = RssKiB();
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread watch([&] {
      while (!done) {
        peak = std::max(peak.load(), RssKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto got = Download(nullptr, client, nullptr,
                        domain::WebDownloadReq{.URL = Server().URL() + "/", .SavePath = file.string(), .MaxBytes = 0},
                        std::nullopt);
    done = true;
    watch.join();
    if (!got || got->BytesDownloaded != static_cast<std::int32_t>(kDownloadBytes)) {
      state.SkipWithError(got ? "short download" : got.error().Text().c_str());
      break;
    }
    extra = std::max(extra, peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
  state.counters["extra_rss_mib"] = static_cast<double>(extra) / 1024.0;
  fs::remove(file);
}
BENCHMARK(BM_Download500MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlReference(benchmark::State& state) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("curl missing");
    return;
  }
  const fs::path file = fs::temp_directory_path() / fmt::format("qn-bench-curl-{}.bin", ::getpid());
  const std::string cmd = fmt::format("curl -s -o '{}' '{}/'", file.string(), Server().URL());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
  fs::remove(file);
}
BENCHMARK(BM_CurlReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quillnest::websearch

BENCHMARK_MAIN();
