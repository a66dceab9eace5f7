// CPU profiles through libprofiler; function names through the stack-trace
// library, which reads the program's own symbols and debug information.
#include "pkg/debug/profiler.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <boost/stacktrace/frame.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "wendrel/concurrency/blocking.h"

namespace quillnest::debug {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

const zb::Error& kErrProfilerBusy = *new zb::Error(zb::Error("cpu profiling already in use"));

namespace {

// Held for the whole of a capture: the profiler is one per process.
std::mutex& CaptureMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

zb::Result<std::string> CaptureCPUProfile(const wc::ContextPtr& ctx, std::chrono::milliseconds duration) {
  std::unique_lock lk(CaptureMutex(), std::try_to_lock);
  if (!lk.owns_lock()) return zb::Fail(kErrProfilerBusy);
  // libprofiler writes to a file; a fresh one per capture, removed after.
  std::string path = (std::filesystem::temp_directory_path() / "quillnest-cpu-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return zb::Fail(zb::Errorf("create profile file: {}", std::strerror(errno)));
  ::close(fd);
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{path};

  if (ProfilerStart(path.c_str()) == 0) return zb::Fail(kErrProfilerBusy);
  {
    const wc::BlockingScope blocking;
    if (ctx) {
      (void)ctx->Done().WaitFor(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  }
  ProfilerStop();

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return zb::Fail("cpu profile: empty profile file");
  return bytes;
}

std::string LookupSymbols(std::string_view addresses) {
  std::string out = "num_symbols: 1\n";
  std::size_t start = 0;
  while (start < addresses.size()) {
    std::size_t plus = addresses.find('+', start);
    if (plus == std::string_view::npos) plus = addresses.size();
    std::string word(addresses.substr(start, plus - start));
    start = plus + 1;
    char* end = nullptr;
    const unsigned long long pc = std::strtoull(word.c_str(), &end, 16);
    if (word.empty() || end == word.c_str() || *end != '\0' || pc == 0) continue;
    const boost::stacktrace::frame frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc));
    std::string name = frame.name();
    if (name.empty()) continue;
    out += fmt::format("{:#x} {}\n", pc, name);
  }
  return out;
}

}  // namespace quillnest::debug
