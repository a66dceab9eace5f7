// The process's own profiler behind "capture_profile": the runner's job
// sites ("goroutine") and thread-start stacks ("threadcreate") written in
// the grouped text layout, the allocator's heap samples ("heap", where the
// process runs on gperftools' allocator with sampling on), and gperftools'
// sampling CPU profiler; and the analyser as a child process.
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <boost/stacktrace/frame.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "pkg/actor/agent/debug/pprof.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::agent {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

// The analyser's output is cut to the text limit later; reading stops
// keeping bytes well past it.
constexpr std::size_t kAnalyserOutputCap = 4 * kProfileTextLimit;

// One frame line of the grouped layout for a return address: the address,
// the function and the source position of the call (one byte before the
// return address), the function's name standing in for an unknown position.
std::string FrameLine(std::uintptr_t pc) {
  const std::uintptr_t call = pc > 0 ? pc - 1 : pc;
  const boost::stacktrace::frame frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(call));
  std::string name = frame.name();
  std::string offset;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(call), &info) != 0 && info.dli_saddr != nullptr) {
    offset = fmt::format("+{:#x}", pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
  }
  if (name.empty()) name = fmt::format("{:#x}", pc);
  std::string position = name;
  if (const std::string file = frame.source_file(); !file.empty()) {
    position = fmt::format("{}:{}", file, frame.source_line());
  }
  return fmt::format("#\t{:#x}\t{}{}\t{}\n", pc, name, offset, position);
}

std::string Addresses(const std::vector<std::uintptr_t>& pcs) {
  std::string out;
  for (std::uintptr_t pc : pcs) out += fmt::format(" {:#x}", pc);
  return out;
}

// Stacks with counts in the grouped layout (level 1), or each stack with
// its frames spelled out in full (level 2).
std::string WriteStacks(std::string_view header, std::string_view unit, std::vector<wc::RunnerStack> stacks,
                        int level) {
  std::sort(stacks.begin(), stacks.end(),
            [](const wc::RunnerStack& a, const wc::RunnerStack& b) { return a.count > b.count; });
  std::size_t total = 0;
  for (const wc::RunnerStack& s : stacks) total += s.count;
  std::string out = fmt::format("{}: total {}\n", header, total);
  for (const wc::RunnerStack& s : stacks) {
    if (level >= 2) {
      out += fmt::format("\n{} {}:\n", s.count, unit);
      for (std::uintptr_t pc : s.pcs) {
        const boost::stacktrace::frame frame(
            reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc > 0 ? pc - 1 : pc));
        const std::string name = frame.name();
        out += fmt::format("{}\n\t{}:{} ({:#x})\n", name.empty() ? "??" : name, frame.source_file(),
                           frame.source_line(), pc);
      }
      continue;
    }
    out += fmt::format("{} @{}\n", s.count, Addresses(s.pcs));
    for (std::uintptr_t pc : s.pcs) out += FrameLine(pc);
    out += "\n";
  }
  return out;
}

// gperftools' allocator, when the process runs on it: looked up at run
// time so that nothing here links it in or changes the allocator.
MallocExtension* Allocator() {
  using InstanceFn = MallocExtension* (*)();
  static const InstanceFn instance =
      reinterpret_cast<InstanceFn>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance != nullptr ? instance() : nullptr;
}

// The allocator's heap sample with frame lines under each entry; the
// trailing memory map is left out.
std::string HeapLevel1(std::string_view sample) {
  std::string out;
  std::size_t start = 0;
  while (start < sample.size()) {
    const std::size_t nl = sample.find('\n', start);
    const std::string_view line =
        sample.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? sample.size() : nl + 1;
    if (line.starts_with("MAPPED_LIBRARIES")) break;
    out += line;
    out += '\n';
    const std::size_t at = line.find(" @ ");
    if (!IsEntryLine(line) || at == std::string_view::npos) continue;
    for (std::string_view rest = line.substr(at + 3); !rest.empty();) {
      rest = zb::TrimSpace(rest);
      const std::size_t sp = rest.find(' ');
      const std::string word(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      const std::uintptr_t pc = std::strtoull(word.c_str(), nullptr, 16);
      if (pc != 0) out += FrameLine(pc);
    }
  }
  return out;
}

class GperfProfiler final : public ProcessProfiler {
 public:
  bool Has(std::string_view name) override {
    if (name == "goroutine" || name == "threadcreate") return true;
    if (name == "heap") return Allocator() != nullptr;
    return false;  // lock contention and blocking are not recorded
  }

  zb::Result<std::string> Write(std::string_view name, int level) override {
    if (name == "goroutine") {
      return WriteStacks("goroutine profile", "jobs", wc::DefaultRunner().JobSites(), level);
    }
    if (name == "threadcreate") {
      return WriteStacks("threadcreate profile", "threads", wc::DefaultRunner().ThreadStarts(), level);
    }
    if (name == "heap") {
      MallocExtension* allocator = Allocator();
      if (allocator == nullptr) return zb::Fail(std::string("heap profile: allocator keeps no samples"));
      std::string sample;
      allocator->GetHeapSample(&sample);
      if (level >= 2) return sample;
      return HeapLevel1(sample);
    }
    return zb::Fail(fmt::format("profile {} not recorded", zb::Quote(name)));
  }

  zb::Status StartCPU() override {
    std::lock_guard lock(mu_);
    if (!path_.empty()) return zb::Fail(std::string("cpu profiling already in use"));
    // The profiler writes to a file; it is read back into memory on stop.
    std::string path = (std::filesystem::temp_directory_path() / "quillnest-cpuraw-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return zb::Fail(std::string(std::strerror(errno)));
    ::close(fd);
    if (ProfilerStart(path.c_str()) == 0) {
      std::remove(path.c_str());
      return zb::Fail(std::string("cpu profiling already in use"));
    }
    path_ = std::move(path);
    return {};
  }

  std::string StopCPU() override {
    std::lock_guard lock(mu_);
    if (path_.empty()) return {};
    ProfilerStop();
    std::ifstream in(path_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path_.c_str());
    path_.clear();
    return bytes;
  }

 private:
  std::mutex mu_;
  std::string path_;  // the running capture's file; empty when none runs. Guarded by mu_.
};

}  // namespace

ProcessProfilerPtr DefaultProcessProfiler() {
  static const ProcessProfilerPtr profiler = std::make_shared<GperfProfiler>();
  return profiler;
}

namespace {

class ChildProcessAnalyser final : public ProfileAnalyser {
 public:
  zb::Result<std::string> Analyse(const wc::ContextPtr& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return zb::Fail(zb::Errorf("pipe: {}", std::strerror(errno)));
    std::unique_ptr<util::ProcessCommand> cmd = util::CommandContext(ctx, program, args);
    cmd->stdout_fd = fds[1];
    zb::Status started = cmd->Start();
    ::close(fds[1]);
    if (!started) {
      ::close(fds[0]);
      return zb::Fail(started.error());
    }
    std::string out;
    {
      const wc::BlockingScope blocking;  // the child's output and exit are waited for
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < kAnalyserOutputCap) out.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fds[0]);
      if (zb::Status st = cmd->Wait(); !st) return zb::Fail(st.error());
    }
    if (auto err = ctx->Err()) return zb::Fail(*err);
    return out;
  }
};

}  // namespace

std::shared_ptr<ProfileAnalyser> DefaultProfileAnalyser() { return std::make_shared<ChildProcessAnalyser>(); }

}  // namespace quillnest::agent
