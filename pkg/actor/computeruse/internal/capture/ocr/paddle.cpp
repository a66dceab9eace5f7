// The embedded engine: a small Node program of ours (paddle_script.cpp)
// running PaddleOCR's models through onnxruntime-node, spoken to over its
// standard streams in newline-delimited JSON. Detection (DB) and CTC
// decoding are the program's; the runtime and the models come from npm.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/ocr/internal.h"
#include "pkg/envvars/envvars.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/blocking.h"
#include "zarvo/base/text.h"

// POSIX leaves it to the program to declare this variable; StartLocked copies it to build the
// child's environment.
extern char** environ;

namespace quillnest::computeruse::internal::capture::ocr {

// Defined in paddle_script.cpp and handed to `node -e` as one argument, so no script file has to
// be found at run time.
extern const char* const kPaddleScript;

namespace zb = zarvo::base;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Covers Node's start and the loading of both models, since the ready line is sent only after
// that.
constexpr auto kStartLimit = std::chrono::seconds(60);
// Counted from the moment the request is fully written, and covers detection plus the recognition
// of every line in the picture.
constexpr auto kRecognitionLimit = std::chrono::seconds(120);
// 64 MiB, or 67,108,864 bytes. ReadLine tests it only while no newline has arrived, so the buffer
// can pass it by up to one 64 KiB read.
constexpr std::size_t kMaxAnswer = 64 << 20;

// The node_modules folder that holds onnxruntime-node: the npm folder the
// set-up script fills (QN_NPM_DIR, else the user's cache), or one beside
// the executable.
std::string ModulesDir() {
  // Order is preference: the first folder that holds the package wins. A variable that is set but
  // empty counts as unset, so it can't yield a relative path.
  std::vector<std::string> candidates;
  if (const char* npm = std::getenv(envvars::kNpmDir.data()); npm != nullptr && *npm != '\0') {
    candidates.push_back((fs::path(npm) / "node_modules").string());
  }
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    candidates.push_back((fs::path(cache) / "quillnest/npm/node_modules").string());
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    candidates.push_back((fs::path(home) / ".cache/quillnest/npm/node_modules").string());
  }
  if (const std::string exe = ExecutableDir(); !exe.empty())
    candidates.push_back((fs::path(exe) / "lib/node_modules").string());
  // The error_code overload keeps exists() from throwing on an unreadable folder; such a candidate
  // is passed over like an absent one.
  std::error_code ec;
  for (const std::string& c : candidates) {
    if (fs::exists(fs::path(c) / "onnxruntime-node/package.json", ec)) return c;
  }
  return "";
}

// Returns the first executable match in PATH order, or "" when there is none or PATH is unset.
// Empty entries are skipped, so "/a::/b" tries only /a and /b and never the current directory.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // remainder and the loop would never end.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Owns one long-lived Node process, so the models are loaded once and not per picture. Between
// calls it is either running (cmd_ set, both descriptors open) or stopped (cmd_ null, both
// descriptors -1). A broken exchange moves it to stopped, and the next Recognize starts it again.
class NodeEngine final : public PaddleEngine {
 public:
  ~NodeEngine() override {
    std::lock_guard lock(mu_);
    StopLocked();
  }

  static Result<std::unique_ptr<PaddleEngine>> Start(const PaddleConfig& config) {
    auto e = std::unique_ptr<NodeEngine>(new NodeEngine(config));
    // Declared after e, so on a failed start the lock is released before e is destroyed; the
    // destructor takes the same mutex and would otherwise deadlock.
    std::lock_guard lock(e->mu_);
    if (Status ok = e->StartLocked(); !ok)
      return zb::Fail(zb::Wrapf(ok.error(), "paddle ocr init: {}", ok.error().Text()));
    return std::unique_ptr<PaddleEngine>(std::move(e));
  }

  // One recognition at a time: the program answers its requests in order.
  Result<std::vector<PaddleBox>> Recognize(std::span<const std::uint8_t> rgba, std::int64_t w,
                                           std::int64_t h) override {
    std::lock_guard lock(mu_);
    // Null here means an earlier call stopped the program, so this call also bears the start and
    // may wait up to kStartLimit more.
    if (cmd_ == nullptr) {
      if (Status ok = StartLocked(); !ok) return zb::Fail(ok.error());
    }
    const std::uint64_t id = ++next_id_;
    json::object req{{"id", id}, {"width", w}, {"height", h}};
    // Base64 lets the raw pixels travel inside one JSON line. The view's length comes from w and
    // h, so rgba must hold at least 4 * w * h bytes with no row padding: 100 by 50 pixels is
    // 20,000 bytes, sent as 26,668 characters.
    req["rgba"] = zb::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(rgba.data()), static_cast<std::size_t>(4 * w * h)));
    if (Status ok = WriteLine(json::serialize(req)); !ok) {
      StopLocked();
      return zb::Fail(ok.error());
    }
    Result<std::string> line = ReadLine(kRecognitionLimit);
    // After a timeout the program may still answer later, and the next call would take that line
    // for its own. Stopping discards the pipe along with the late answer.
    if (!line) {
      StopLocked();
      return zb::Fail(line.error());
    }
    json::error_code ec;
    json::value v = json::parse(*line, ec);
    if (ec || !v.is_object()) {
      StopLocked();
      return zb::Fail(fmt::format("undecodable answer: {}", ec ? ec.message() : "not an object"));
    }
    const json::object& o = v.as_object();
    // The program reports a failed request as a complete line and goes on serving, so the streams
    // are still in step and it is left running.
    if (const json::value* err = o.if_contains("error"); err != nullptr && err->is_string()) {
      return zb::Fail(std::string(err->as_string()));
    }
    std::vector<PaddleBox> out;
    // at() and to_number() throw on a missing key or an unsuitable value; that is handled like
    // broken JSON. An empty "boxes" array is a normal result and gives an empty vector.
    try {
      for (const json::value& b : o.at("boxes").as_array()) {
        const json::array& box = b.at("box").as_array();
        PaddleBox pb;
        pb.Box = Rect(box.at(0).to_number<std::int64_t>(), box.at(1).to_number<std::int64_t>(),
                      box.at(2).to_number<std::int64_t>(), box.at(3).to_number<std::int64_t>());
        pb.Text = std::string(b.at("text").as_string());
        pb.Score = b.at("score").to_number<double>();
        out.push_back(std::move(pb));
      }
    } catch (const std::exception& e) {
      StopLocked();
      return zb::Fail(fmt::format("undecodable answer: {}", e.what()));
    }
    return out;
  }

 private:
  explicit NodeEngine(PaddleConfig config) : config_(std::move(config)) {}

  // REQUIRES: mu_ held.
  Status StartLocked() {
    const std::string node = FindOnPath("node");
    if (node.empty()) return zb::Fail("node not found on the search path (install nodejs)");
    const std::string modules = ModulesDir();
    if (modules.empty()) return zb::Fail("onnxruntime-node not found (run scripts/setup.sh)");
    // Both pairs are named from the child's side: it reads in[0] and writes out[1]. O_CLOEXEC
    // keeps the other ends from leaking into it; a child holding its own copy of in[1] would never
    // see its input end.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return zb::Fail(fmt::format("pipe: {}", std::strerror(errno)));
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]), close(in[1]);
      return zb::Fail(fmt::format("pipe: {}", std::strerror(errno)));
    }
    // The script takes its last three arguments by position, so this order must match its detPath,
    // recPath, dictPath.
    auto cmd = util::Command(node, {"-e", kPaddleScript, config_.DetModel, config_.RecModel, config_.DictPath});
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // 10 and 13 are the prefix lengths including "=". The inherited NODE_PATH goes so that the
      // one added below is the only entry, and NODE_OPTIONS so that the user's flags don't alter
      // this program.
      if (std::strncmp(*e, "NODE_PATH=", 10) != 0 && std::strncmp(*e, "NODE_OPTIONS=", 13) != 0) env.emplace_back(*e);
    }
    env.push_back("NODE_PATH=" + modules);
    cmd->env = std::move(env);
    cmd->stdin_fd = in[0];
    cmd->stdout_fd = out[1];
    Status started = cmd->Start();
    // The parent must drop the child's ends whether or not the start worked. While it held out[1],
    // read would never report end of file after the program died.
    close(in[0]), close(out[1]);
    if (!started) {
      close(in[1]), close(out[0]);
      return started;
    }
    cmd_ = std::move(cmd);
    to_ = in[1];
    from_ = out[0];
    // Leftover bytes of a previous process would otherwise be taken for the new one's ready line.
    buffer_.clear();
    Result<std::string> ready = ReadLine(kStartLimit);
    if (!ready) {
      StopLocked();
      return zb::Fail(ready.error());
    }
    json::error_code ec;
    json::value v = json::parse(*ready, ec);
    if (ec || !v.is_object() || !v.as_object().if_contains("ready")) {
      // The script sends {"error":...} when loading fails, and that text is passed on; any other
      // line is quoted whole. err points into v, which StopLocked doesn't touch.
      const json::value* err = !ec && v.is_object() ? v.as_object().if_contains("error") : nullptr;
      StopLocked();
      return zb::Fail(err != nullptr && err->is_string() ? std::string(err->as_string())
                                                         : "engine did not start: " + *ready);
    }
    return {};
  }

  // REQUIRES: mu_ held.
  void StopLocked() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
    if (cmd_ != nullptr) {
      cmd_->Kill();
      (void)cmd_->Wait();
      cmd_.reset();
    }
  }

  // REQUIRES: mu_ held.
  Status WriteLine(std::string line) {
    // Serialized JSON escapes newlines inside strings, so this is the only one in the frame and
    // marks its end.
    line.push_back('\n');
    std::size_t done = 0;
    // Writing to a pipe whose reader has gone raises SIGPIPE, whose default action ends the whole
    // process, so this must be in place before the first write.
    const SigPipeHold hold;
    const wendrel::concurrency::BlockingScope blocking;
    // A picture is far larger than a pipe's buffer, so write may take only part of it; done
    // carries the position across calls.
    while (done < line.size()) {
      const ssize_t n = write(to_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return zb::Fail(fmt::format("write to the engine: {}", std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // REQUIRES: mu_ held. The next line, within `limit`.
  Result<std::string> ReadLine(std::chrono::seconds limit) {
    // One deadline for the whole line, on a clock that time changes don't move; a slow trickle of
    // bytes doesn't extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const wendrel::concurrency::BlockingScope blocking;
    while (true) {
      if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        // Bytes after the newline stay in buffer_ for the next call.
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (buffer_.size() > kMaxAnswer) return zb::Fail("engine answer too large");
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast truncates, so less than a millisecond left counts as expired.
      if (left.count() <= 0) return zb::Fail(fmt::format("no answer from the engine within {}s", limit.count()));
      pollfd p{from_, POLLIN, 0};
      const int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) return zb::Fail(fmt::format("poll: {}", std::strerror(errno)));
      // A timeout or a signal goes back to the top, where the remaining time is worked out again.
      if (rc <= 0) continue;
      char buf[65536];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file: the program has closed its output, normally by exiting.
      if (n <= 0) return zb::Fail("the engine ended");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Kept because every restart needs the model paths again.
  const PaddleConfig config_;
  std::mutex mu_;                              // held for a whole recognition, and while the program starts
  std::unique_ptr<util::ProcessCommand> cmd_;  // guarded by mu_; null when none runs
  int to_ = -1, from_ = -1;                    // guarded by mu_
  std::string buffer_;                         // guarded by mu_; read but not yet taken
  std::uint64_t next_id_ = 0;                  // guarded by mu_
};

}  // namespace

// Returns only once the models are loaded or the start has failed, so it can block for up to
// kStartLimit.
Result<std::unique_ptr<PaddleEngine>> NewPaddleEngine(const PaddleConfig& config) { return NodeEngine::Start(config); }

}  // namespace quillnest::computeruse::internal::capture::ocr
