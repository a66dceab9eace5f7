// Commands run inside a shell session.
#include "pkg/actor/sshmanager/session/shell_run.h"

#include <mutex>
#include <string>

#include "pkg/actor/sshmanager/exec/exec.h"
#include "pkg/actor/sshmanager/session/terminal_text.h"

namespace quillnest::sshmanager::session {

namespace zb = zarvo::base;

namespace {

domain::SshShellRunResp Answer(const std::string& gathered, std::optional<MarkerMatch> match,
                               std::string_view command) {
  domain::SshShellRunResp resp;
  resp.ExitCode = match ? match->exit_code : -1;
  const std::string_view before = match ? std::string_view(gathered).substr(0, match->begin) : gathered;
  const std::string text = StripEchoPrefix(StripTerminalEscapes(before), command);
  auto [cut, truncated] = exec::TruncateExecOutput(text, kRunOutputLimit);
  resp.Output = std::move(cut);
  resp.Truncated = truncated;
  return resp;
}

domain::SshShellRunResp TimedOut(const std::string& gathered, std::string_view command) {
  domain::SshShellRunResp resp;
  // Here the echo goes first and the escapes after, as the run reports a
  // time-out on the raw gathered bytes.
  const std::string text = StripTerminalEscapes(StripEchoPrefix(gathered, command));
  resp.Output = exec::TruncateExecOutput(text, kRunOutputLimit).first;
  resp.Truncated = gathered.size() > kRunOutputLimit;
  resp.ExitCode = -1;
  resp.TimedOut = true;
  return resp;
}

}  // namespace

zb::Result<domain::SshShellRunResp> RunInShell(Session& s, std::string_view command, std::int32_t timeout_ms) {
  const std::chrono::milliseconds timeout =
      timeout_ms >= kRunMinTimeoutMs ? std::chrono::milliseconds(timeout_ms) : kRunDefaultTimeout;
  std::lock_guard run(s.RunMutex());
  Broadcaster::Subscription sub = s.Out().Subscribe();
  struct Unsub {
    Broadcaster& b;
    SubscriberPtr q;
    ~Unsub() { b.Unsubscribe(q); }
  } unsub{s.Out(), sub.queue};
  // Only output from here on counts: the replay is not looked at.
  std::string line(command);
  line += " ; printf '";
  line += kEndMarker;
  line += "%d__\\n' $?\n";
  if (zb::Status st = s.Write(line); !st)
    return zb::Fail(zb::Wrapf(st.error(), "write command: {}", st.error().Text()));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string gathered;
  for (;;) {
    if (std::optional<MarkerMatch> m = FindEndMarker(gathered)) return Answer(gathered, m, command);
    if (gathered.size() >= kRunGatherLimit) return Answer(gathered, std::nullopt, command);
    std::optional<Chunk> c = sub.queue->PopUntil(deadline);
    if (c) {
      gathered.append(**c);
      continue;
    }
    // The session ended, or this reader fell behind and was let go.
    if (sub.queue->Ended()) return Answer(gathered, std::nullopt, command);
    if (std::chrono::steady_clock::now() >= deadline) return TimedOut(gathered, command);
  }
}

}  // namespace quillnest::sshmanager::session
