// The tesseract command as the fallback recogniser: the image goes in as
// PNG on its standard input, TSV words come back on its standard output,
// under a 30-second limit after which it is killed.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#include <cstring>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"
#include "pkg/actor/computeruse/internal/capture/ocr/internal.h"
#include "pkg/actor/computeruse/internal/capture/ocr/tsv.h"
#include "pkg/util/command.h"
#include "pkg/util/secret_env.h"
#include "wendrel/concurrency/blocking.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::computeruse::internal::capture::ocr {

namespace zb = zarvo::base;

namespace {

constexpr auto kTesseractLimit = std::chrono::seconds(30);

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::int64_t Int(std::string_view s) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

double Float(std::string_view s) {
  const std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  return end != copy.c_str() && *end == '\0' ? v : 0;
}

// The line being assembled.
struct Accum {
  std::string key;
  std::vector<std::string> words;
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  double conf_sum = 0;
  std::int64_t conf_n = 0;
  bool has_box = false;

  void Flush(std::vector<Line>& out, std::int64_t dx, std::int64_t dy) {
    if (has_box && !words.empty()) {
      Line line;
      for (std::size_t i = 0; i < words.size(); ++i) line.Text += (i == 0 ? "" : " ") + words[i];
      line.Bounds = Rect(left + dx, top + dy, right + dx, bottom + dy);
      line.Confidence = conf_n == 0 ? 0 : conf_sum / static_cast<double>(conf_n) / 100;
      out.push_back(std::move(line));
    }
    *this = Accum{};
  }
};

struct TesseractPath {
  std::mutex mu;
  std::string path;  // guarded by mu; empty until found
};
TesseractPath& Remembered() {
  static zb::NoDestructor<TesseractPath> p;
  return *p;
}

// "tesseract" on the search path; remembered once found, looked for again
// while it is not.
Result<std::string> TesseractBin() {
  TesseractPath& t = Remembered();
  std::lock_guard lock(t.mu);
  if (!t.path.empty()) return t.path;
  const char* path = std::getenv("PATH");
  for (std::string_view dir : Split(path != nullptr ? path : "", ':')) {
    if (dir.empty()) continue;
    const std::string candidate = fmt::format("{}/tesseract", dir);
    if (access(candidate.c_str(), X_OK) == 0) {
      t.path = candidate;
      return t.path;
    }
  }
  return zb::Fail("ocr engine not available (install tesseract)");
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void Close(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

struct RunOutcome {
  std::string out, err;
  bool timed_out = false;
  Status status;
};

// Feeds `input` to the child and collects both of its outputs, all in one
// poll loop so that neither side can stall the other.
RunOutcome RunWithInput(const std::string& program, std::vector<std::string> args,
                        std::span<const std::uint8_t> input) {
  RunOutcome r;
  Pipe in, out, err;
  if (pipe2(in.fd, O_CLOEXEC) != 0 || pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) {
    r.status = zb::Fail(fmt::format("pipe: {}", std::strerror(errno)));
    return r;
  }
  auto cmd = util::Command(program, std::move(args));
  // Tesseract's OpenMP team meets at a barrier many times per image, and on
  // a busy machine each meeting waits until every thread of the team has
  // been scheduled: with six busy cores a small capture took 3-7 s instead
  // of 0.2 s, and under a full load it ran past the time limit. One thread
  // reads a capture as fast on an idle machine.
  std::vector<std::string> env = util::ChildEnvironment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("OMP_THREAD_LIMIT="); });
  env.emplace_back("OMP_THREAD_LIMIT=1");
  cmd->env = std::move(env);
  cmd->stdin_fd = in.fd[0];
  cmd->stdout_fd = out.fd[1];
  cmd->stderr_fd = err.fd[1];
  if (Status started = cmd->Start(); !started) {
    r.status = started;
    return r;
  }
  in.Close(0);
  out.Close(1);
  err.Close(1);
  fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + kTesseractLimit;
  std::size_t written = 0;
  if (input.empty()) in.Close(1);
  {
    const SigPipeHold hold;
    const wendrel::concurrency::BlockingScope blocking;
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.timed_out = true;
        cmd->Kill();
        break;
      }
      pollfd p[3] = {{in.fd[1], POLLOUT, 0}, {out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
      if (poll(p, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      if (in.fd[1] >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = write(in.fd[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written == input.size()) in.Close(1);
      }
      for (int i = 1; i < 3; ++i) {
        Pipe& pipe = i == 1 ? out : err;
        if (pipe.fd[0] < 0 || (p[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        char buf[65536];
        const ssize_t n = read(pipe.fd[0], buf, sizeof buf);
        if (n > 0) {
          (i == 1 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          pipe.Close(0);
        }
      }
    }
    in.Close(1);
    r.status = cmd->Wait();
  }
  return r;
}

}  // namespace

SigPipeHold::SigPipeHold() {
  sigset_t pipe_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
}

SigPipeHold::~SigPipeHold() {
  if (!was_pending_ && !sigismember(&old_, SIGPIPE)) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::vector<Line> ParseTSV(std::string_view tsv, std::int64_t dx, std::int64_t dy) {
  std::vector<Line> out;
  Accum acc;
  const std::vector<std::string_view> rows = Split(tsv, '\n');
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::string_view row = rows[i];
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    if (row.empty()) continue;
    const std::vector<std::string_view> f = Split(row, '\t');
    if (f.size() < 12) continue;
    if (f[0] == "5") {
      const std::string text(zb::TrimSpace(f[11]));
      if (text.empty()) continue;
      const std::int64_t left = Int(f[6]), top = Int(f[7]), width = Int(f[8]), height = Int(f[9]);
      const double conf = Float(f[10]);
      const std::string key = fmt::format("{}/{}/{}", f[2], f[3], f[4]);
      if (key != acc.key) {
        acc.Flush(out, dx, dy);
        acc.key = key;
      }
      acc.words.push_back(text);
      if (conf >= 0) {
        acc.conf_sum += conf;
        ++acc.conf_n;
      }
      if (!acc.has_box) {
        acc.left = left, acc.top = top, acc.right = left + width, acc.bottom = top + height;
        acc.has_box = true;
      } else {
        acc.left = std::min(acc.left, left);
        acc.top = std::min(acc.top, top);
        acc.right = std::max(acc.right, left + width);
        acc.bottom = std::max(acc.bottom, top + height);
      }
    } else if (f[0] == "4") {
      acc.Flush(out, dx, dy);
    }
  }
  acc.Flush(out, dx, dy);
  return out;
}

Result<Recognition> RunTesseract(std::span<const std::uint8_t> pixels, std::int64_t w, std::int64_t h,
                                 const std::string& language, const Rectangle& area) {
  Result<std::string> bin = TesseractBin();
  if (!bin) return zb::Fail(bin.error());
  std::string lang(zb::TrimSpace(language));
  if (lang.empty()) lang = "eng";
  // The language names data files tesseract opens (eng, chi_sim,
  // eng+deu); a caller's text must not name a path instead.
  if (!std::all_of(lang.begin(), lang.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+';
      })) {
    return zb::Fail(fmt::format("ocr: invalid language {:?}", lang));
  }
  Result<std::shared_ptr<const encoder::Encoder>> png = encoder::New("png");
  if (!png) return zb::Fail(png.error());
  Result<Bytes> image = (*png)->Encode(pixels, Rect(0, 0, w, h), 0);
  if (!image) return zb::Fail(zb::Wrapf(image.error(), "ocr: encode png: {}", image.error().Text()));
  RunOutcome run = RunWithInput(*bin, {"stdin", "stdout", "-l", lang, "tsv"}, *image);
  if (run.timed_out) return zb::Fail("ocr: tesseract timed out after 30s");
  if (!run.status) {
    return zb::Fail(zb::Wrapf(run.status.error(), "ocr: tesseract failed: {} (stderr: {})", run.status.error().Text(),
                              zb::TrimSpace(run.err)));
  }
  Recognition r;
  r.Lines = ParseTSV(run.out, area.Min.X, area.Min.Y);
  for (std::size_t i = 0; i < r.Lines.size(); ++i) r.Text += (i == 0 ? "" : "\n") + r.Lines[i].Text;
  r.Engine = "tesseract";
  r.Bounds = area;
  return r;
}

Status TesseractAvailable() {
  if (Result<std::string> bin = TesseractBin(); !bin) return zb::Fail(bin.error());
  return {};
}

}  // namespace quillnest::computeruse::internal::capture::ocr
