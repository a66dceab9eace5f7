// Spill files of oversized tool output, and their sweep.
#include "pkg/actor/agent/turn/spill.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/tokenest/tokenest.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::agent::turn {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

namespace {

// Writes one tool output to a file under a folder per agent, builds the preview text that points
// to it, and deletes old files by their last write time. WriteSpillFile makes the path from
// cleaned id segments and a random suffix, and its result is the path SpillPreview expects.
// Sweeping is separate: EnsureSpillSweep keeps one SpillSweeper per root string, and each sweeper
// runs SweepSpillFiles and then rearms a timer on its clock.
constexpr std::string_view kSpillFolder = "spill";

zb::Error SysError(std::string_view what) { return zb::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Creates `dir` and its missing parents, each for the owner only.
zb::Status MakeOwnerDirs(const fs::path& dir) {
  // Collected from the deepest folder upwards and created in reverse. With only /a present, /a/b/c
  // gives {/a/b/c, /a/b}, and mkdir then runs on /a/b first.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    // The root folder is its own parent, so without this stop the walk would never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another writer may create the same folder between the check above
    // and this call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return zb::Fail(SysError("mkdir " + it->string()));
  }
  return {};
}

// The byte offsets of the first `n` code points and of the last `n`.
std::size_t PrefixBytes(std::string_view text, std::size_t n) {
  // Gives the byte length of the first `n` code points, or of the whole text when it has fewer.
  // Cutting at this offset never splits a multibyte character.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    std::size_t size = 0;
    tokenest::DecodeRune(text.substr(pos), size);
    pos += size;
  }
  return pos;
}

}  // namespace

std::size_t CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    std::size_t size = 0;
    tokenest::DecodeRune(text.substr(pos), size);
    pos += size;
  }
  return count;
}

// Works per code point, so a two-byte letter becomes one "-", not two. Slashes are replaced as
// well, which keeps the result a single path component: "../x" becomes "..-x". Different inputs
// can give the same segment.
std::string SanitizeSpillSegment(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t size = 0;
    const char32_t cp = tokenest::DecodeRune(text.substr(pos), size);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '.' ||
                      cp == '_' || cp == '-';
    out.push_back(keep ? static_cast<char>(cp) : '-');
    pos += size;
  }
  if (out.empty() || out == "." || out == "..") return "x";
  return out;
}

std::string RandHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
    // `got` until all `n` are filled.
    const ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return "00000000";
    }
    got += static_cast<std::size_t>(r);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

zb::Result<std::string> WriteSpillFile(std::string_view root, std::string_view agent_id, std::string_view turn_id,
                                       std::string_view tool_use_id, std::string_view output) {
  const fs::path dir = fs::path(root) / SanitizeSpillSegment(agent_id);
  if (zb::Status st = MakeOwnerDirs(dir); !st) return zb::Fail(zb::Error::Prefix("spill: mkdir", st.error()));
  // Four random bytes add eight hex digits, so a second spill for the same turn and tool use gets
  // its own name instead of truncating the first file.
  const fs::path file =
      dir / fmt::format("{}-{}-{}.txt", SanitizeSpillSegment(turn_id), SanitizeSpillSegment(tool_use_id), RandHex(4));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return zb::Fail(zb::Error::Prefix("spill: write", SysError("open " + file.string())));
  zb::Status st;
  // The mode given to open is narrowed by the umask and ignored for a file that already exists;
  // fchmod sets it exactly, before any output is written.
  if (::fchmod(fd, 0600) != 0) st = zb::Fail(SysError("chmod"));
  // A failed fchmod leaves `st` false and skips the writing. A short write is continued from
  // `done`.
  for (std::size_t done = 0; st && done < output.size();) {
    const ssize_t w = ::write(fd, output.data() + done, output.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      st = zb::Fail(SysError("write"));
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  // The descriptor is closed on every path from here, but a close error is reported only when
  // nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && st) st = zb::Fail(SysError("close"));
  if (!st) return zb::Fail(zb::Error::Prefix("spill: write", st.error()));
  return file.string();
}

std::string SpillPreview(std::string_view output, std::string_view path) {
  const std::size_t head = PrefixBytes(output, kSpillHead);
  const std::size_t total = CountCodePoints(output);
  // The tail is found by skipping from the front: with 16500 code points it starts after the first
  // 15500. A text under 3000 code points would show its middle twice, as head and tail then
  // overlap.
  const std::size_t tail_start = total > kSpillTail ? PrefixBytes(output, total - kSpillTail) : 0;
  return fmt::format(
      "{}\n\n...[output too large for context; {} bytes spilled to {}]\n{}\n\n[full output is at the path above; "
      "read it in ranges with a shell command, e.g. sed -n '1,200p' <path>, or grep it]",
      output.substr(0, head), output.size(), path, output.substr(tail_start));
}

std::string DefaultSpillRoot() { return (fs::path(config::ActorDataDir()) / kSpillFolder).string(); }

std::size_t SweepSpillFiles(std::string_view root, std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds retention) {
  const auto cutoff = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(retention);
  std::size_t removed = 0;
  std::error_code ec;
  // `ec` ends the whole walk, also at once when `root` is missing, while `file_ec` only skips the
  // file at hand. Folders are left in place even when emptied.
  for (fs::recursive_directory_iterator it(fs::path(root), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const fs::file_time_type written = it->last_write_time(file_ec);
    if (file_ec) continue;
    // The comparison is strict, so a file written exactly at the cutoff stays until a later sweep.
    if (std::chrono::file_clock::to_sys(written) < cutoff && fs::remove(it->path(), file_ec)) ++removed;
  }
  return removed;
}

struct SpillSweeper::State : std::enable_shared_from_this<State> {
  State(std::string r, wendrel::concurrency::Clock& c, std::chrono::nanoseconds keep)
      : root(std::move(r)), clock(c), retention(keep) {}

  void Sweep() { SweepSpillFiles(root, clock.Now().ToSysTime(), retention); }

  void Arm() {
    std::lock_guard lk(mu);
    // Checked under the same lock as the timer is set, so a sweep still running when Stop is
    // called cannot arm another timer after it.
    if (stopped) return;
    // The state holds the timer, so a strong pointer in the callback could keep both alive in a
    // cycle. With a weak one, a callback firing after the sweeper is gone does nothing.
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock.AfterFunc(kSpillSweepInterval, [weak] {
      if (std::shared_ptr<State> self = weak.lock()) {
        self->Sweep();
        self->Arm();
      }
    });
  }

  const std::string root;
  // Held by reference, so the clock must outlive this state.
  wendrel::concurrency::Clock& clock;
  const std::chrono::nanoseconds retention;
  std::mutex mu;
  bool stopped = false;               // guarded by mu
  wendrel::concurrency::Timer timer;  // guarded by mu
};

SpillSweeper::SpillSweeper(std::string root, wendrel::concurrency::Clock& clock, std::chrono::nanoseconds retention)
    : state_(std::make_shared<State>(std::move(root), clock, retention)) {}

SpillSweeper::~SpillSweeper() { Stop(); }

// The first sweep runs on the caller's thread before this returns. After Stop, a further Start
// still sweeps once but arms no timer, since `stopped` is never reset.
void SpillSweeper::Start() {
  state_->Sweep();
  state_->Arm();
}

void SpillSweeper::Stop() {
  wendrel::concurrency::Timer timer;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    timer = state_->timer;
  }
  // Called with `mu` released, so this thread does not hold the lock that Arm needs while it is
  // inside the timer.
  timer.Stop();
}

void EnsureSpillSweep(const std::string& root, std::chrono::nanoseconds retention,
                      std::shared_ptr<wendrel::concurrency::Clock> clock) {
  struct Entry {
    std::shared_ptr<wendrel::concurrency::Clock> clock;  // outlives the sweeper's timers
    std::unique_ptr<SpillSweeper> sweeper;
  };
  struct Sweepers {
    std::mutex mu;
    std::map<std::string, Entry> by_root;  // guarded by mu
  };
  static zarvo::base::NoDestructor<Sweepers> sweepers;
  SpillSweeper* started = nullptr;
  {
    std::lock_guard lk(sweepers->mu);
    // The key is the string as given, so two spellings of one folder get two sweepers. For a known
    // root, the clock and retention of a later call are ignored.
    Entry& slot = sweepers->by_root[root];
    if (slot.sweeper) return;
    slot.clock = std::move(clock);
    slot.sweeper = std::make_unique<SpillSweeper>(root, *slot.clock, retention);
    started = slot.sweeper.get();
  }
  // Run outside the lock because the first sweep does disk work and would hold up calls for other
  // roots. The pointer stays valid, as entries are never erased.
  started->Start();
}

}  // namespace quillnest::agent::turn
