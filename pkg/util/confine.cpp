// Landlock rulesets, the bubblewrap command line, the agents' own folders
// and the refused paths a command's output names.
#include "pkg/util/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/util/path.h"

namespace quillnest::util {

namespace zb = zarvo::base;

namespace {

// Access rights of later kernels than the headers this is built with know.
constexpr std::uint64_t kAccessRefer = 1ULL << 13;     // version 2
constexpr std::uint64_t kAccessTruncate = 1ULL << 14;  // version 3
constexpr std::uint64_t kAccessIoctlDev = 1ULL << 15;  // version 5

// The rights that apply to a file (the others only to folders).
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | kAccessTruncate | kAccessIoctlDev;
// Execute belongs to reading, as the system's programs are run from folders that are granted
// read-only.
constexpr std::uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// With a null attribute, size 0 and the version flag the call creates nothing and returns the
// Landlock version. An error, such as from a kernel without Landlock, becomes 0, so callers need
// only compare with 1.
int LandlockVersion() {
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

// Every file-system right the running kernel knows: all of them are
// handled, so whatever no rule grants is refused.
std::uint64_t HandledRights(int version) {
  // The kernel refuses a ruleset that names a right it doesn't know, so later rights are added by
  // version. MAKE_SYM is bit 12, which gives 0x1fff here; version 3 or 4 gives 0x7fff, version 5
  // and up 0xffff.
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1: bits 0-12
  if (version >= 2) rights |= kAccessRefer;
  if (version >= 3) rights |= kAccessTruncate;
  if (version >= 5) rights |= kAccessIoctlDev;
  return rights;
}

// Only an absolute value counts. An unset, empty or relative one gives the fallback, so
// TMPDIR=work still leads to /tmp.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : std::move(fallback);
}

std::string HomeDir() { return EnvOr("HOME", ""); }

bool ProbeBubblewrap() {
  // One start of a process that does nothing tells whether this kernel
  // lets bubblewrap make its namespaces.
  const std::string bwrap = "/usr/bin/bwrap";
  if (::access(bwrap.c_str(), X_OK) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    // bubblewrap's complaints go to the null device rather than into this process's own output.
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const char* argv[] = {bwrap.c_str(), "--ro-bind", "/", "/", "--unshare-pid", "--", "/bin/true", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A failed exec (127), a refusal by bubblewrap and a death by signal all count as "does not
  // work".
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool BubblewrapWorks() {
  // Probed once per process, as each probe costs a fork and an exec. A bubblewrap installed later
  // is noticed only after a restart.
  static const bool works = ProbeBubblewrap();
  return works;
}

// Makes `path` a folder of ours with mode 0700: an existing one must be a
// real folder (no link) owned by this user, so nobody sharing the
// temporary folder can hand us theirs.
zb::Status OwnFolder(const std::string& path) {
  // An existing entry is no error yet; the checks below decide whether it is acceptable. Only the
  // last folder of the path is made, so its parent must exist.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return zb::Fail(zb::Errorf("confine: make {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(path.c_str(), &st) != 0) return zb::Fail(zb::Errorf("confine: {}: {}", path, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return zb::Fail(zb::Errorf("confine: {} is not a folder of this user", path));
  }
  // Tightens a folder that others may enter: 0755 & 077 is 055, so it is set to 0700. For 0700 the
  // result is 0 and nothing is changed.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return zb::Fail(zb::Errorf("confine: chmod {}: {}", path, std::strerror(errno)));
  }
  return {};
}

// Turns a key into a single folder name: "team/a.b" becomes "team_a_b" and an empty key "_". With
// no "/" or "." left, the name can't lead out of the folder it is appended to.
std::string SafeKey(std::string_view key) {
  std::string out;
  for (char ch : key) {
    const bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    out.push_back(ok ? ch : '_');
  }
  return out.empty() ? std::string("_") : out;
}

// The slash in the prefix keeps a name such as /devel from counting as a device.
bool IsDevicePath(std::string_view p) { return p == "/dev" || p.starts_with("/dev/"); }

}  // namespace

ConfineMethod AvailableConfineMethod() {
  // Landlock comes first, so the bubblewrap probe and its fork happen only on a kernel without it.
  // The answer is kept for the life of the process.
  static const ConfineMethod method = [] {
    if (LandlockVersion() >= 1) return ConfineMethod::kLandlock;
    if (BubblewrapWorks()) return ConfineMethod::kBubblewrap;
    return ConfineMethod::kNone;
  }();
  return method;
}

std::string_view ConfineMethodName(ConfineMethod method) {
  switch (method) {
    case ConfineMethod::kLandlock: return "landlock";
    case ConfineMethod::kBubblewrap: return "bubblewrap";
    case ConfineMethod::kNone: break;
  }
  return "none";
}

std::string ConfinementMissingReason() {
  // An empty text means that commands can be confined.
  if (AvailableConfineMethod() != ConfineMethod::kNone) return {};
  return "this system's kernel offers no Landlock and bubblewrap cannot run here, so an agent's commands cannot be "
         "confined to its project: every command an agent runs is put to the user first, in every mode";
}

std::vector<std::string> SystemReadPaths() {
  // Covers several system layouts at once. Entries a machine lacks do no harm: the Landlock rules
  // pass over them and bubblewrap gets them as "try" binds.
  return {"/usr",        "/bin",        "/sbin", "/lib",  "/lib32", "/lib64",
          "/libx32",     "/etc",        "/opt",  "/proc", "/sys",   "/run/systemd/resolve",
          "/dev/random", "/dev/urandom"};
}

std::vector<std::string> SystemWritePaths() {
  return {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/pts", "/dev/ptmx", "/dev/shm"};
}

// Returns the agent's folder of one kind, making it when missing. "cache" lies under the user's
// cache folder; any other kind lies under the temporary folder with the user id in its name, for
// example /tmp/quillnest-agents-1000/key.
zb::Result<std::string> AgentFolder(std::string_view kind, std::string_view key) {
  std::string top;
  if (kind == "cache") {
    const std::string home = HomeDir();
    // The order is XDG_CACHE_HOME, then .cache in the home folder, then TMPDIR, then /tmp. An
    // empty result means that neither of the first two could be used.
    std::string cache = EnvOr("XDG_CACHE_HOME", home.empty() ? std::string() : home + "/.cache");
    if (cache.empty()) cache = EnvOr("TMPDIR", "/tmp");
    // The user's own cache folder is made when missing, never changed.
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
      return zb::Fail(zb::Errorf("confine: make {}: {}", cache, std::strerror(errno)));
    }
    top = cache + "/quillnest-agents";
  } else {
    top = fmt::format("{}/quillnest-agents-{}", EnvOr("TMPDIR", "/tmp"), ::geteuid());
  }
  // The top folder is checked before anything is made in it: while another user controlled it,
  // they could swap the agent's folder after its own check.
  if (zb::Status st = OwnFolder(top); !st) return zb::Fail(st.error());
  const std::string agent = top + "/" + SafeKey(key);
  if (zb::Status st = OwnFolder(agent); !st) return zb::Fail(st.error());
  return agent;
}

std::vector<std::string> ConfinedEnvironment(std::vector<std::string> base, const std::string& tmp_dir,
                                             const std::string& cache_dir) {
  const std::vector<std::pair<std::string, std::string>> set = {
      {"TMPDIR", tmp_dir},
      {"TMP", tmp_dir},
      {"TEMP", tmp_dir},
      {"XDG_CACHE_HOME", cache_dir},
      {"GOCACHE", cache_dir + "/go-build"},
      {"GOMODCACHE", cache_dir + "/go-mod"},
      {"npm_config_cache", cache_dir + "/npm"},
      {"PIP_CACHE_DIR", cache_dir + "/pip"},
  };
  // Old entries go first, since with two entries of one name it depends on the reader which one
  // counts.
  std::erase_if(base, [&](const std::string& entry) {
    for (const auto& [name, value] : set) {
      // The size test keeps the index in range, and the "=" test demands the whole name:
      // "TMPDIR=/x" does not match TMP, because its fourth character is "D".
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    }
    return false;
  });
  for (const auto& [name, value] : set) base.push_back(name + "=" + value);
  return base;
}

// Works from the wording of error messages, so it finds only paths that stand on the same line as
// one of the two English phrases. The result keeps the order of first appearance, without
// duplicates.
std::vector<std::string> RefusedPathsInOutput(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The lower-case copy serves only the phrase search; paths are cut from the original line and
    // keep their case.
    std::string lower(line);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("permission denied") == std::string::npos &&
        lower.find("operation not permitted") == std::string::npos) {
      continue;
    }
    // Each absolute path on the line, without the quotes and punctuation
    // the programs put around it.
    std::size_t i = 0;
    while ((i = line.find('/', i)) != std::string_view::npos) {
      // A slash inside a word, as in src/a.c, starts no absolute path, so the rest of that word is
      // skipped.
      if (i > 0 && line[i - 1] != ' ' && line[i - 1] != '\'' && line[i - 1] != '"' && line[i - 1] != '`' &&
          line[i - 1] != '(' && line[i - 1] != '[' && line[i - 1] != '=') {
        i = line.find_first_of(" \t", i);
        if (i == std::string_view::npos) break;
        continue;
      }
      // In "sh: /root/x: Permission denied" the word runs to the blank as "/root/x:", and the loop
      // below trims it to "/root/x".
      std::size_t j = line.find_first_of(" \t'\"`", i);
      if (j == std::string_view::npos) j = line.size();
      std::string_view word = line.substr(i, j - i);
      while (!word.empty() && (word.back() == ':' || word.back() == ',' || word.back() == ')' || word.back() == ']' ||
                               word.back() == '.')) {
        word.remove_suffix(1);
      }
      // A lone "/" is dropped.
      if (word.size() > 1) {
        std::string path = CleanSlashPath(word);
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
      }
      // Goes on behind the word, so the slashes within it are not taken for further paths.
      i = j;
    }
  }
  return out;
}

// Builds the whole reach of one agent's command: system folders and extra_read for reading; roots,
// approved paths and the agent's own two folders for writing. It fails when one of those two
// folders can't be had, or when a hidden folder can't be hidden.
zb::Result<AgentCommand> ConfineAgentCommand(const AgentReach& reach) {
  AgentCommand out;
  zb::Result<std::string> tmp = AgentFolder("tmp", reach.key);
  if (!tmp) return zb::Fail(tmp.error());
  zb::Result<std::string> cache = AgentFolder("cache", reach.key);
  if (!cache) return zb::Fail(cache.error());
  out.tmp_dir = *tmp;
  out.cache_dir = *cache;
  out.reach_hidden = reach.hidden;
  Confinement& c = out.confinement;
  c.read_only = SystemReadPaths();
  c.read_only.insert(c.read_only.end(), reach.extra_read.begin(), reach.extra_read.end());
  // The user's git settings (who commits, which editor): git refuses to run
  // at all when it finds its global settings file but may not read it.
  // Credentials live elsewhere (~/.git-credentials), which stays unreadable.
  if (const std::string home = HomeDir(); !home.empty()) {
    c.read_only.push_back(home + "/.gitconfig");
    c.read_only.push_back(EnvOr("XDG_CONFIG_HOME", home + "/.config") + "/git");
  }
  c.read_write = SystemWritePaths();
  c.read_write.insert(c.read_write.end(), reach.roots.begin(), reach.roots.end());
  c.read_write.insert(c.read_write.end(), reach.approved.begin(), reach.approved.end());
  c.read_write.push_back(out.tmp_dir);
  c.read_write.push_back(out.cache_dir);
  // A hidden folder needs work only when it lies inside a granted one. With the root /home/u/proj,
  // /home/u/proj/data is kept, while a folder outside all the lists is dropped, as nothing grants
  // it anyway.
  for (const std::string& h : reach.hidden) {
    if (h.empty()) continue;
    bool below = false;
    for (const std::vector<std::string>* list : {&c.read_only, &c.read_write}) {
      for (const std::string& p : *list) {
        if (!p.empty() && PathWithin(h, p)) below = true;
      }
    }
    if (below) c.hidden.push_back(h);
  }
  // Landlock rules only grant: a right on a folder holds for everything beneath it and can't be
  // taken back for one subfolder. Hiding therefore needs bubblewrap, even where Landlock works.
  if (!c.hidden.empty()) {
    // With no method at all, the missing bubblewrap is not reported as an error; Start then runs
    // the command as it is.
    if (AvailableConfineMethod() == ConfineMethod::kNone) return out;
    if (!BubblewrapWorks()) {
      return zb::Fail(zb::Errorf(
          "the program's data folder {} lies inside a folder this command may reach, and bubblewrap, which could "
          "hide it, cannot run here: move the data folder (data_dir in quillnest.yaml) out of the project",
          c.hidden.front()));
    }
    // Start follows a method set here instead of choosing by itself, which would give Landlock
    // wherever the kernel has it.
    c.method = ConfineMethod::kBubblewrap;
  }
  return out;
}

std::string RefusedPathsNote(std::string_view output, const Confinement& c) {
  std::vector<std::string> outside;
  for (const std::string& p : RefusedPathsInOutput(output)) {
    bool reachable = false;
    // Only the writable folders are asked. A refused write to /etc/hosts is thus reported although
    // /etc may be read.
    for (const std::string& r : c.read_write) {
      if (!r.empty() && PathWithin(p, r)) reachable = true;
    }
    // Comes after the loop above because it overrides it: a path in a hidden folder counts as
    // outside even when a root contains it.
    for (const std::string& h : c.hidden) {
      if (!h.empty() && PathWithin(p, h)) reachable = false;
    }
    if (!reachable) outside.push_back(p);
  }
  if (outside.empty()) return {};
  std::string shown;
  for (const std::string& p : outside) {
    if (!shown.empty()) shown += ", ";
    shown += p;
  }
  return fmt::format(
      "[quillnest: the command may not reach {}: outside the project's roots. If the task needs it, run the "
      "command again naming that path, so the user is asked to allow it.]",
      shown);
}

namespace confine_internal {

// On success the caller owns the returned descriptor; Start closes it after the child has been
// launched. On a failed rule it is closed here.
zb::Result<int> MakeLandlockRuleset(const Confinement& c) {
  const int version = LandlockVersion();
  if (version < 1) return zb::Fail(std::string("confine: the kernel offers no Landlock"));
  const std::uint64_t handled = HandledRights(version);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return zb::Fail(zb::Errorf("confine: landlock ruleset: {}", std::strerror(errno)));
  const int ruleset = static_cast<int>(fd);
  const auto add = [&](const std::string& path, std::uint64_t rights) -> zb::Status {
    // O_PATH only names the place for the rule and needs no read permission on the target itself.
    const int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (target < 0) return {};  // a folder this machine lacks grants nothing
    struct stat st {};
    if (::fstat(target, &st) != 0) {
      ::close(target);
      return {};
    }
    landlock_path_beneath_attr rule{};
    // The kernel rejects a rule that gives a plain file folder rights, or that names a right the
    // ruleset doesn't handle. For /dev/urandom, kReadRights thus loses READ_DIR.
    rule.allowed_access = (rights & handled) & (S_ISDIR(st.st_mode) ? ~0ULL : kFileRights);
    rule.parent_fd = target;
    const long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    // Saved at once, because close may overwrite errno.
    const int err = errno;
    ::close(target);
    if (rc != 0) return zb::Fail(zb::Errorf("confine: landlock rule for {}: {}", path, std::strerror(err)));
    return {};
  };
  for (const std::string& p : c.read_only) {
    if (zb::Status st = add(p, kReadRights); !st) {
      ::close(ruleset);
      return zb::Fail(st.error());
    }
  }
  // Rights add up within a ruleset: a path on both lists ends with the wider rights, and a
  // read-only entry inside a writable folder does not narrow it.
  for (const std::string& p : c.read_write) {
    if (zb::Status st = add(p, handled); !st) {
      ::close(ruleset);
      return zb::Fail(st.error());
    }
  }
  return ruleset;
}

std::vector<std::string> BubblewrapArgv(const Confinement& c, const std::string& dir,
                                        const std::vector<std::string>& argv) {
  // Nothing is mounted but what is bound: the rest of the file system,
  // the home folder and the program's data folder among it, does not exist
  // inside. Its own process table and a minimal /dev.
  std::vector<std::string> out = {
      "/usr/bin/bwrap", "--die-with-parent", "--unshare-pid", "--unshare-ipc", "--proc", "/proc", "--dev", "/dev"};
  for (const std::string& p : c.read_only) {
    // /proc and /dev are already made by the options above. bubblewrap works through its options
    // in order, so binding the machine's own would cover the private ones.
    if (p == "/proc" || IsDevicePath(p)) continue;
    out.insert(out.end(), {"--ro-bind-try", p, p});
  }
  for (const std::string& p : c.read_write) {
    // Of the device paths only /dev/shm is bound from the machine; the others are left to the
    // minimal /dev.
    if (IsDevicePath(p) && p != "/dev/shm") continue;
    out.insert(out.end(), {"--bind-try", p, p});
  }
  // Must follow the binds, since a later mount covers an earlier one. Placed before them, the
  // empty tmpfs would vanish under the bind of the project that contains the folder.
  for (const std::string& h : c.hidden) out.insert(out.end(), {"--tmpfs", h});
  if (!dir.empty()) out.insert(out.end(), {"--chdir", dir});
  // Ends bubblewrap's own options, so a command argument that begins with "-" is not read as one
  // of them.
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace confine_internal

}  // namespace quillnest::util
