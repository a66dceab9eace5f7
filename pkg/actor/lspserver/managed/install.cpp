// The install tasks: managed downloads through the installer, the Go
// toolchain's "go install", progress and the TypeScript companion.
#include "pkg/actor/lspserver/managed/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/actor/lspserver/discovery/discovery.h"
#include "pkg/exec/launch.h"
#include "pkg/exec/stream_fd.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::lspserver::managed {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

namespace {

// Counted in bytes after trimming and without the "...(truncated)" marker, so the longest text
// TruncatedOutput returns is 512 + 14 = 526 bytes.
constexpr std::size_t kOutputCut = 512;

// Local time, RFC 3339 with whole seconds and the zone's offset.
std::string NowLocal() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  // strftime's %z writes the offset without a colon, so the last five characters are taken off and
  // rebuilt: "+0530" becomes "+05:30" and "+0000" becomes "Z".
  std::string s = buf;  // +hhmm -> +hh:mm, or Z for UTC
  if (s.size() >= 5) {
    const std::string zone = s.substr(s.size() - 5);
    s.resize(s.size() - 5);
    s += zone == "+0000" ? std::string("Z") : zone.substr(0, 3) + ":" + zone.substr(3);
  }
  return s;
}

// Runs a program to its end, its standard output and error together.
zb::Status RunCombined(const wc::ContextPtr& ctx, const std::string& program, std::vector<std::string> args,
                       std::string& output) {
  int out[2];
  // O_CLOEXEC keeps the pipe's ends out of other programs started at the same time. One of them
  // holding the write end would keep the read loop below from seeing the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) return zb::Fail(zb::Error(std::strerror(errno)));
  auto cmd = util::CommandContext(ctx, program, std::move(args));
  cmd->stdout_fd = out[1];
  cmd->stderr_fd = out[1];
  cmd->new_process_group = true;
  // The parent's copy of the write end is closed right after the start, whether or not it worked.
  // While it stayed open, the pipe would not report its end and the read loop would hang.
  zb::Status started = cmd->Start();
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    return started;
  }
  // Nothing here triggers `stop`; the loop runs until ReadPiece has no more to give. The output is
  // drained before Wait because a child that fills the pipe blocks on its write and would not
  // exit.
  exec::StopFd stop;
  while (std::optional<std::string> piece = exec::ReadPiece(out[0], stop, exec::kReadPiece)) output += *piece;
  ::close(out[0]);
  return cmd->Wait();
}

// Sets the companion's folder inside the main tool's folder.
Manifest Companion(const Manifest& main, Manifest companion) {
  // With a main InstallDir of "a" and a companion Tool of "b" this gives "a/b". Both callers go
  // through here, so a full install and the automatic companion install name the same folder.
  companion.InstallDir = main.InstallDir + "/" + companion.Tool;
  return companion;
}

}  // namespace

ProgressSink::ProgressSink(std::string language, std::function<void(const domain::LspInstallProgressEvent&)> emit)
    : language_(std::move(language)), emit_(std::move(emit)) {}

// Works out a whole percentage, drops small steps under the lock and emits after releasing it, so
// a slow receiver does not hold up other reports. With a total of 1000 and 50 sent last, 510 gives
// 51 and is dropped, while 520 gives 52 and is sent.
void ProgressSink::Report(std::int64_t done, std::int64_t total) {
  // A zero or negative total gives no percentage, and zero would divide by zero below.
  if (total <= 0) return;
  int pct = 0;
  {
    std::lock_guard lk(mu_);
    // Capped at 99 even when all bytes are in, because unpacking or a companion may still follow;
    // 100 comes with the "done" event.
    pct = static_cast<int>(std::min<std::int64_t>(done * 100 / total, 99));
    // The second test lets 99 through after 98, where the two-point rule would wait for 100, a
    // value the cap rules out. As last_ starts at 0, reports of 0 and 1 percent are dropped too.
    if (pct < last_ + 2 && pct < 99) return;
    last_ = pct;
  }
  if (emit_) {
    emit_(domain::LspInstallProgressEvent{
        .Language = language_, .State = std::string(kStateRunning), .Percent = pct, .Error = ""});
  }
}

std::string TruncatedOutput(std::string_view output) {
  std::string s(zb::TrimSpace(output));
  if (s.size() > kOutputCut) {
    s.resize(kOutputCut);
    s += "...(truncated)";
  }
  return s;
}

Installer::Installer(std::shared_ptr<InstallHooks> hooks, InstallerOptions options, SpecTable specs)
    : hooks_(std::move(hooks)), options_(std::move(options)), specs_(std::move(specs)) {}

void Installer::Emit(const std::string& language, std::string_view state, int percent, const std::string& error) {
  hooks_->Emit(domain::LspInstallProgressEvent{
      .Language = language, .State = std::string(state), .Percent = percent, .Error = error});
}

std::function<void(const domain::LspInstallProgressEvent&)> Installer::EmitFn() const {
  // Captures the hooks and not `this`, so the returned function keeps the hooks alive by itself
  // and needs no reference to the Installer.
  return [hooks = hooks_](const domain::LspInstallProgressEvent& ev) { hooks->Emit(ev); };
}

// Checks the request and builds the manifest on the caller's thread, so these errors go back as
// the result. What goes wrong later, inside the task, reaches the user as a "failed" event
// instead.
Result<bool> Installer::Install(const wc::ContextPtr& lifetime, const std::string& language) {
  if (language.empty()) return zb::Fail("lsp.install: language is required");
  auto it = specs_.find(language);
  // From here on at least one of the two install ways exists. The task relies on this when it
  // dereferences `manifest` for a language without go_install.
  if (it == specs_.end() || (!it->second.manifest && !it->second.go_install)) {
    return zb::Fail(zb::Errorf("lsp.install: no managed install configured for language {}", zb::Quote(language)));
  }
  const LanguageSpec& spec = it->second;
  std::optional<Manifest> manifest;
  if (spec.manifest) {
    Result<Manifest> m = spec.manifest();
    if (!m) return zb::Fail(zb::Wrapf(m.error(), "lsp.install: {}", m.error().Text()));
    manifest = std::move(*m);
  }
  // The mark is taken after the last early error return, since the task is what clears it. An
  // error return after this point would leave the language marked as in flight.
  if (!book_.TryBegin(language)) return true;
  std::vector<Manifest> companions;
  for (const ManifestFn& dep : spec.deps) {
    // A companion whose manifest cannot be built is left out, and the main install goes ahead
    // without it.
    if (Result<Manifest> c = dep()) companions.push_back(std::move(*c));
  }
  const std::optional<GoInstallSpec> go = spec.go_install;
  std::shared_ptr<Installer> self = shared_from_this();
  // BeginTask runs while the captures are built, before the task is handed over, so WaitForTasks
  // counts a task that has not yet been scheduled. `self` keeps the Installer alive until the task
  // ends.
  wc::Go([self, task = BeginTask(), lifetime, language, manifest, companions, go] {
    // The Go way wins when a language has both, though its manifest has been built by then and
    // must have succeeded.
    if (go) {
      self->RunGo(lifetime, language, *go);
    } else {
      self->RunManaged(lifetime, language, *manifest, companions);
    }
    self->book_.End(language);
  });
  return true;
}

// Held through a shared_ptr, so copies of the task's closure share one guard and the count drops
// once, when the last copy goes.
class Installer::TaskGuard {
 public:
  explicit TaskGuard(std::shared_ptr<Installer> owner) : owner_(std::move(owner)) {}
  ~TaskGuard() {
    // The lock is released at the end of the destructor's body, before owner_ is destroyed. The
    // mutex therefore outlives its use even when this guard holds the last reference to the
    // Installer.
    std::lock_guard lk(owner_->tasks_mu_);
    if (--owner_->tasks_ == 0) owner_->tasks_done_.notify_all();
  }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

 private:
  const std::shared_ptr<Installer> owner_;
};

std::shared_ptr<Installer::TaskGuard> Installer::BeginTask() {
  {
    std::lock_guard lk(tasks_mu_);
    ++tasks_;
  }
  return std::make_shared<TaskGuard>(shared_from_this());
}

bool Installer::WaitForTasks(std::chrono::milliseconds limit) {
  const wc::BlockingScope blocking;
  std::unique_lock lk(tasks_mu_);
  // The predicate is tested before the first wait, so with no tasks this returns true at once; it
  // also covers spurious wakeups.
  return tasks_done_.wait_for(lk, limit, [this] { return tasks_ == 0; });
}

Result<installer::EnsureResult> Installer::EnsureWithServer(const wc::ContextPtr& ctx, const std::string& language,
                                                            const Manifest& manifest,
                                                            const installer::ProgressFn& progress) {
  installer::EnsureOptions options{.client = options_.client, .progress = progress};
  const std::string root = hooks_->Root();
  Result<installer::EnsureResult> r = installer::Ensure(ctx, root, options, manifest);
  // Failures and fresh installs go back as they are. A skipped install is checked further: it
  // stands if the server's archive entry is found or the binary for this platform exists on disk.
  if (!r || r->Outcome != installer::kOutcomeSkipped) return r;
  // A record alone makes the installer skip; when the server's files are
  // gone the folder is set aside and installed again.
  if (!ManagedArchiveEntryPath(language, r->Dir).empty()) return r;
  if (Result<Asset> a = manifest.Select(installer::kGOOS, installer::kGOARCH);
      a && !ManagedBinaryPath(manifest, *a, r->Dir).empty() && fs::exists(ManagedBinaryPath(manifest, *a, r->Dir))) {
    return r;
  }
  // The new name sits beside the old folder, so the rename moves it away in one step, and the UUID
  // avoids a clash with leftovers of an earlier removal.
  const std::string aside = r->Dir + ".old-" + installer::NewUUID();
  std::error_code ec;
  fs::rename(r->Dir, aside, ec);
  // If the folder cannot be moved, the skipped result is returned as it stands and the install
  // goes on with it. An error from the removal below is ignored and merely leaves the renamed
  // folder behind.
  if (ec) return r;
  fs::remove_all(aside, ec);
  return installer::Ensure(ctx, root, options, manifest);
}

// Installs the main tool, then its companions, then records the result. The order matters because
// companions live inside the main folder, which EnsureWithServer may remove and install anew.
void Installer::RunManaged(const wc::ContextPtr& ctx, const std::string& language, const Manifest& manifest,
                           const std::vector<Manifest>& companions) {
  Emit(language, kStateRunning, 0);
  auto sink = std::make_shared<ProgressSink>(language, EmitFn());
  Result<installer::EnsureResult> r =
      EnsureWithServer(ctx, language, manifest, [sink](std::int64_t d, std::int64_t t) { sink->Report(d, t); });
  if (!r) {
    options_.log->Error("lspserver: managed install failed",
                        {"language", language, "tool", manifest.Tool, "error", r.error().Text()});
    Emit(language, kStateFailed, 0, r.error().Text());
    return;
  }
  for (const Manifest& c : companions) {
    const Manifest placed = Companion(manifest, c);
    Result<installer::EnsureResult> cr =
        installer::Ensure(ctx, hooks_->Root(), installer::EnsureOptions{.client = options_.client}, placed);
    // One failed companion fails the whole install: Finish is not reached, so no record is written
    // and no engine restarts, although the main tool stays on disk.
    if (!cr) {
      options_.log->Error("lspserver: managed install failed",
                          {"language", language, "tool", c.Tool, "error", cr.error().Text()});
      Emit(language, kStateFailed, 0, fmt::format("{}: {}", c.Tool, cr.error().Text()));
      return;
    }
    options_.log->Info("lspserver: companion install complete",
                       {"language", language, "tool", c.Tool, "dir", (fs::path(r->Dir) / c.Tool).string()});
  }
  Result<Asset> selected = manifest.Select(installer::kGOOS, installer::kGOARCH);
  // With no asset for this platform an empty one is used, and the path is then looked up through
  // the archive entry if the first lookup gives nothing.
  const Asset asset = selected ? *selected : Asset{};
  std::string binary = ManagedBinaryPath(manifest, asset, r->Dir);
  if (binary.empty()) binary = ManagedArchiveEntryPath(language, r->Dir);
  Finish(language, ManagedInstall{.Tool = manifest.Tool,
                                  .Version = manifest.Version,
                                  .Dir = r->Dir,
                                  .BinaryPath = binary,
                                  .InstalledAt = NowLocal(),
                                  .SelectedAsset = asset});
}

// Needs the go tool on PATH. Each failing step goes through `fail`, which logs and emits "failed",
// and then returns before Finish, so an existing record stays untouched.
void Installer::RunGo(const wc::ContextPtr& ctx, const std::string& language, const GoInstallSpec& spec) {
  Emit(language, kStateRunning, 0);
  auto fail = [&](const std::string& text) {
    options_.log->Error("lspserver: managed go install failed",
                        {"language", language, "tool", spec.Tool, "error", text});
    Emit(language, kStateFailed, 0, text);
  };
  const std::string go = discovery::LookPath("go");
  if (go.empty()) {
    fail(fmt::format("go toolchain not found on PATH; cannot install {}@{}", spec.Module, spec.Version));
    return;
  }
  std::string output;
  // Module and version form a single argument, such as "m@v1", passed directly and not through a
  // shell. The output collected so far goes, shortened, into the error text.
  if (zb::Status st = RunCombined(ctx, go, {"install", spec.Module + "@" + spec.Version}, output); !st) {
    fail(
        fmt::format("go install {}@{}: {}: {}", spec.Module, spec.Version, st.error().Text(), TruncatedOutput(output)));
    return;
  }
  // A successful run does not tell where the binary went, so it is searched for. The search is for
  // gopls and takes nothing from `spec`.
  Result<std::string> found = discovery::FindGoplsInstall();
  if (!found) {
    fail(fmt::format("go install {}@{} succeeded but binary not found: {}", spec.Module, spec.Version,
                     found.error().Text()));
    return;
  }
  Finish(language, ManagedInstall{.Tool = spec.Tool,
                                  .Version = spec.Version,
                                  .Dir = fs::path(*found).parent_path().string(),
                                  .BinaryPath = *found,
                                  .InstalledAt = NowLocal(),
                                  .SelectedAsset = Asset{}});
}

// Shared end of both install ways. The record goes into the book before the restart, so that
// engines started afterwards can find the new install, and "done" goes out last.
void Installer::Finish(const std::string& language, ManagedInstall record) {
  // Copied first because `record` is moved into the book, while the log line below still needs
  // these values.
  const std::string tool = record.Tool, version = record.Version, dir = record.Dir;
  book_.Put(language, std::move(record));
  // A failed save is logged and does not fail the install: the record is in the book, so the
  // restart and the "done" event still follow.
  if (zb::Status st = hooks_->Save(); !st) {
    options_.log->Error("lspserver: managed install state persist failed",
                        {"language", language, "error", st.error().Text()});
  }
  options_.log->Info("lspserver: managed install complete",
                     {"language", language, "tool", tool, "version", version, "dir", dir});
  hooks_->Restart(language);
  Emit(language, kStateDone, 100);
}

// Takes the first of the "typescript" dependencies. Each early return comes before the task starts
// and is silent, with no event and no log line.
void Installer::AutoInstallTSCompanion(const wc::ContextPtr& lifetime) {
  auto it = specs_.find("typescript");
  if (it == specs_.end() || !it->second.manifest || it->second.deps.empty()) return;
  Result<Manifest> main = it->second.manifest();
  if (!main) return;
  Result<Manifest> dep = it->second.deps.front()();
  if (!dep) return;
  const Manifest companion = Companion(*main, *dep);
  // Uses the same key as a full "typescript" install, so the two cannot write into the same folder
  // at once. The manifests are built beforehand so that their failures leave no mark behind.
  if (!book_.TryBegin("typescript")) return;
  std::shared_ptr<Installer> self = shared_from_this();
  wc::Go([self, task = BeginTask(), lifetime, companion] {
    const std::string language = "typescript";
    self->options_.log->Info("lspserver: auto-installing typescript companion (missing tsserver)");
    self->Emit(language, kStateRunning, 0);
    auto sink = std::make_shared<ProgressSink>(language, self->EmitFn());
    installer::EnsureOptions options{.client = self->options_.client,
                                     .progress = [sink](std::int64_t d, std::int64_t t) { sink->Report(d, t); }};
    Result<installer::EnsureResult> r = installer::Ensure(lifetime, self->hooks_->Root(), options, companion);
    if (!r) {
      self->options_.log->Error("lspserver: auto companion install failed", {"error", r.error().Text()});
      self->Emit(language, kStateFailed, 0, r.error().Text());
    } else {
      self->options_.log->Info("lspserver: auto companion install complete");
      self->Emit(language, kStateDone, 100);
    }
    // Reached after success and failure alike; without it later installs of "typescript" would be
    // taken for already running.
    self->book_.End(language);
  });
}

}  // namespace quillnest::lspserver::managed
