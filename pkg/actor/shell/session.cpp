// The terminal session: its output ring, input, size and close.
#include "pkg/actor/shell/session.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillnest::shell {

namespace zb = zarvo::base;

std::int64_t OutputRing::Append(domain::ShellSessionOutputEvent& event) {
  event.Idx = next_idx_++;
  events_.push_back(event);
  bytes_ += event.Data.size();
  while (events_.size() > cap_ || (bytes_ > byte_cap_ && events_.size() > 1)) {
    bytes_ -= events_.front().Data.size();
    events_.pop_front();
  }
  return event.Idx;
}

SessionFetch OutputRing::Fetch(std::int64_t from_idx) const {
  from_idx = std::max<std::int64_t>(from_idx, 0);
  SessionFetch out;
  out.next_idx = from_idx;
  if (events_.empty()) return out;
  const std::int64_t first = events_.front().Idx;
  if (from_idx >= next_idx_) return out;
  out.truncated = first > from_idx;
  const std::size_t start = from_idx <= first ? 0 : static_cast<std::size_t>(from_idx - first);
  out.events.assign(events_.begin() + static_cast<std::ptrdiff_t>(start), events_.end());
  out.next_idx = next_idx_;
  return out;
}

bool Session::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Session::Close() {
  exec::FdPtr in, term, out, err;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    in = std::move(stdin_pipe);
    term = std::move(pty);
    out = std::move(stdout_pipe);
    err = std::move(stderr_pipe);
  }
  if (cmd) cmd->Kill();
  stop->Raise();
  // The descriptors close as the last holder (a pump, a write under way)
  // lets go; in this order: input, terminal, output, error.
  in.reset();
  term.reset();
  out.reset();
  err.reset();
}

zb::Result<std::size_t> Session::Write(std::string_view data) {
  exec::FdPtr target;
  {
    std::lock_guard lock(mu_);
    if (closed_) return zb::Fail(std::string(kErrSessionClosed));
    target = pty ? pty : stdin_pipe;
  }
  if (!target) return zb::Fail(std::string(kErrSessionNoStdin));
  std::lock_guard write_lock(write_mu_);
  auto [written, err] = exec::WriteAll(target->get(), data);
  if (err != 0) return zb::Fail(std::string(std::strerror(err)));
  return written;
}

zb::Status Session::Resize(int cols, int rows) {
  std::lock_guard lock(mu_);
  if (closed_) return zb::Fail(std::string(kErrSessionClosed));
  if (!pty) return {};
  return SetWindowSize(pty->get(), std::clamp(cols, 1, 65535), std::clamp(rows, 1, 65535));
}

std::int64_t Session::AppendOutput(domain::ShellSessionOutputEvent& event) {
  std::lock_guard lock(mu_);
  return ring_.Append(event);
}

SessionFetch Session::FetchOutput(std::int64_t from_idx) const {
  std::lock_guard lock(mu_);
  return ring_.Fetch(from_idx);
}

zb::Status SetWindowSize(int fd, int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return zb::Fail(zb::Errorf("ioctl TIOCSWINSZ: {}", std::strerror(errno)));
  return {};
}

}  // namespace quillnest::shell
