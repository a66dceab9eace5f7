// The helper's client: start, one request, kill.
#include "pkg/actor/computeruse/internal/capture/a11y/client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/a11y/serve.h"
#include "pkg/util/command.h"

extern char** environ;

namespace quillnest::computeruse::internal::capture::a11y {

namespace zb = zarvo::base;

namespace {

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

void LimitedBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  data_.append(bytes);
  if (data_.size() > kLimit) data_.erase(0, data_.size() - kLimit);
}

std::string LimitedBuffer::Text() const {
  std::lock_guard lock(mu_);
  return data_;
}

Result<HelperCommand> DefaultSpawn() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    const zb::Error cause(std::strerror(errno));
    return zb::Fail(zb::Wrapf(cause, "uia helper: resolve executable: {}", cause.Text()));
  }
  HelperCommand cmd;
  cmd.Program.assign(buf, static_cast<std::size_t>(n));
  const std::string mine = std::string(kHelperEnv) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, mine.c_str(), mine.size()) != 0) cmd.Env.emplace_back(*e);
  }
  cmd.Env.push_back(mine + "1");
  return cmd;
}

Client::Client(std::chrono::milliseconds timeout, std::chrono::milliseconds list_timeout, SpawnFunc spawn,
               ClickFunc click)
    : timeout_(timeout), list_timeout_(list_timeout), spawn_(std::move(spawn)), click_(std::move(click)) {}

Client::~Client() {
  std::lock_guard lock(mu_);
  KillLocked();
}

int Client::HelperPid() {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr ? cmd_->Pid() : -1;
}

Status Client::StartLocked() {
  Result<HelperCommand> helper = spawn_();
  if (!helper) return zb::Fail(helper.error());
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    const zb::Error cause(std::strerror(errno));
    return zb::Fail(zb::Wrapf(cause, "uia helper: stdin pipe: {}", cause.Text()));
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    const zb::Error cause(std::strerror(errno));
    close(in[0]), close(in[1]);
    return zb::Fail(zb::Wrapf(cause, "uia helper: stdout pipe: {}", cause.Text()));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    const zb::Error cause(std::strerror(errno));
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return zb::Fail(zb::Wrapf(cause, "uia helper: stderr pipe: {}", cause.Text()));
  }
  auto cmd = util::Command(helper->Program, helper->Args);
  cmd->env = helper->Env;
  cmd->stdin_fd = in[0];
  cmd->stdout_fd = out[1];
  cmd->stderr_fd = err[1];
  Status started = cmd->Start();
  close(in[0]), close(out[1]), close(err[1]);
  if (!started) {
    close(in[1]), close(out[0]), close(err[0]);
    return zb::Fail(zb::Wrapf(started.error(), "uia helper: start: {}", started.error().Text()));
  }
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  cmd_ = std::move(cmd);
  to_helper_ = in[1];
  from_helper_ = out[0];
  helper_err_ = err[0];
  reader_ = std::make_unique<FrameReader>(from_helper_);
  dead_ = false;
  return {};
}

void Client::KillLocked() {
  if (cmd_ != nullptr) {
    cmd_->Kill();
    (void)cmd_->Wait();
    DrainStderrLocked();
    cmd_.reset();
    dead_ = true;
  }
  reader_.reset();
  CloseFd(to_helper_);
  CloseFd(from_helper_);
  CloseFd(helper_err_);
}

void Client::DrainStderrLocked() {
  if (helper_err_ < 0) return;
  char buf[4096];
  while (true) {
    const ssize_t n = read(helper_err_, buf, sizeof buf);
    if (n <= 0) break;
    stderr_.Write(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

Result<Response> Client::Do(Request request) {
  std::lock_guard lock(mu_);
  request.ID = next_id_++;
  if (dead_ || cmd_ == nullptr) {
    if (Status ok = StartLocked(); !ok) return zb::Fail(ok.error());
  }
  // What the helper wrote to standard error since the last request; the
  // pipe would otherwise fill and stall it.
  DrainStderrLocked();
  if (Status ok = WriteFrame(to_helper_, EncodeRequest(request)); !ok) {
    KillLocked();
    return zb::Fail(zb::Wrapf(ok.error(), "uia helper: write request: {}", ok.error().Text()));
  }
  const std::chrono::milliseconds limit = request.Op == "list" ? list_timeout_ : timeout_;
  Result<std::string> frame = reader_->Read(kMaxFrame, std::chrono::steady_clock::now() + limit);
  if (!frame) {
    KillLocked();
    if (frame.error().Is(kFrameTimedOut)) {
      return zb::Fail(
          fmt::format("uia helper: request {} ({}) timed out after {}", request.ID, request.Op, DurationText(limit)));
    }
    return zb::Fail(zb::Wrapf(frame.error(), "uia helper: read response: {}", frame.error().Text()));
  }
  Result<Response> response = DecodeResponse(*frame);
  if (!response) {
    KillLocked();
    return zb::Fail(zb::Wrapf(response.error(), "uia helper: decode response: {}", response.error().Text()));
  }
  if (response->ID != request.ID) {
    KillLocked();
    return zb::Fail(fmt::format("uia helper: response id mismatch: got {} want {}", response->ID, request.ID));
  }
  return response;
}

Result<std::vector<ElementNode>> Client::ListElements(const ElementFilter& filter) {
  Request r;
  r.Op = "list";
  r.WindowID = filter.WindowID;
  r.MaxDepth = filter.MaxDepth;
  r.MaxResults = filter.MaxResults;
  r.NameContains = filter.NameContains;
  r.ControlType = filter.ControlType;
  Result<Response> response = Do(std::move(r));
  if (!response) return zb::Fail(response.error());
  if (!response->Error.empty()) return zb::Fail(fmt::format("uia: {}", response->Error));
  return std::move(response->Nodes);
}

Result<ElementNode> Client::ElementInfo(const std::string& element_id) {
  Request r;
  r.Op = "info";
  r.ElementID = element_id;
  Result<Response> response = Do(std::move(r));
  if (!response) return zb::Fail(response.error());
  if (!response->Error.empty()) return zb::Fail(fmt::format("uia: {}", response->Error));
  if (!response->Node) return zb::Fail("uia: helper returned no element");
  return std::move(*response->Node);
}

Status Client::ClickElement(const std::string& element_id, const std::string& button) {
  Request r;
  r.Op = "click";
  r.ElementID = element_id;
  Result<Response> response = Do(std::move(r));
  if (!response) return zb::Fail(response.error());
  if (!response->Error.empty()) return zb::Fail(fmt::format("uia: {}", response->Error));
  if (!response->Fallback) return {};
  if (!response->Node || response->Node->Bounds.Empty()) {
    return zb::Fail("uia: element has no bounding rect for fallback click");
  }
  const Rectangle& b = response->Node->Bounds;
  return click_((b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2, button);
}

Status Client::FocusElement(const std::string& element_id) {
  Request r;
  r.Op = "focus";
  r.ElementID = element_id;
  Result<Response> response = Do(std::move(r));
  if (!response) return zb::Fail(response.error());
  if (!response->Error.empty()) return zb::Fail(fmt::format("uia: {}", response->Error));
  return {};
}

Status Client::SetElementValue(const std::string& element_id, const std::string& value) {
  Request r;
  r.Op = "set_value";
  r.ElementID = element_id;
  r.Value = value;
  Result<Response> response = Do(std::move(r));
  if (!response) return zb::Fail(response.error());
  if (!response->Error.empty()) return zb::Fail(fmt::format("uia: {}", response->Error));
  return {};
}

}  // namespace quillnest::computeruse::internal::capture::a11y
