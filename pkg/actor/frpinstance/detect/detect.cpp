// The relay probe: a reachability check and up to two trial logins.
#include "pkg/actor/frpinstance/detect/detect.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "pkg/frp/service.h"
#include "pkg/frp/socket.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::frpinstance::detect {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
using namespace std::chrono_literals;

namespace {

constexpr wc::Duration kReachTimeout = 2s;
constexpr wc::Duration kTrialTime = 2s;
constexpr wc::Duration kTrialDrain = 500ms;
constexpr char kProbeProxyName[] = "quillnest-probe";
constexpr int kProbePort = 59999;

zb::Status ProbeTCPReachable(const std::string& host, int port) {
  auto sock = frp::Dial(host, port, kReachTimeout);
  if (!sock) return zb::Fail(sock.error());
  return {};
}

// One trial login. A client that has not failed within the trial time
// counts as logged in.
zb::Status ProbeWithTCPMux(const std::string& host, int port, const std::string& token, bool tls, bool mux) {
  frp::ClientSettings s;
  s.server_host = host;
  s.server_port = port;
  s.token = token;
  s.tls = tls;
  s.tcp_mux = mux;
  s.login_fail_exit = true;
  frp::ProxyConfig p;
  p.name = kProbeProxyName;
  p.kind = frp::ProxyKind::kTcp;
  p.local_ip = "127.0.0.1";
  p.local_port = kProbePort;
  p.remote_port = kProbePort;
  auto svc = frp::Service::Create(std::move(s), {std::move(p)});
  if (!svc) return zb::Fail(svc.error());
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), kTrialTime);
  // Room for the one result, so the run task never blocks handing it over.
  auto results = std::make_shared<wc::BoundedQueue<zb::Status>>(1);
  wc::Go([svc = *svc, ctx = ctx, results] { (void)results->TryPush(svc->Run(ctx)); });
  zb::Status outcome;
  if (auto got = results->PopFor(kTrialTime)) outcome = std::move(*got);
  (*svc)->GracefulClose(kTrialDrain);
  cancel();
  return outcome;
}

// Go's host:port splitting rules, with its error texts.
zb::Result<std::pair<std::string, std::string>> SplitParts(const std::string& addr) {
  auto fail = [&](std::string_view why) { return zb::Fail(zb::Errorf("address {}: {}", addr, why)); };
  const std::size_t i = addr.rfind(':');
  if (i == std::string::npos) return fail("missing port in address");
  std::string host;
  std::size_t j = 0, k = 0;
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t end = addr.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (addr[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (addr.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  return std::make_pair(host, addr.substr(i + 1));
}

}  // namespace

zb::Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  auto parts = SplitParts(addr);
  if (!parts) return zb::Fail(parts.error());
  const std::string& text = parts->second;
  long long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // A leading plus is accepted as the signed decimal syntax allows.
  const char* start = (b != e && *b == '+') ? b + 1 : b;
  auto [ptr, ec] = std::from_chars(start, e, v);
  std::optional<zb::Error> perr;
  if (text.empty() || start == e || ec == std::errc::invalid_argument || ptr != e || (start != b && *start == '-')) {
    perr = zb::Errorf("strconv.Atoi: parsing {:?}: invalid syntax", text);
  } else if (ec == std::errc::result_out_of_range || v > INT32_MAX || v < INT32_MIN) {
    perr = zb::Errorf("strconv.Atoi: parsing {:?}: value out of range", text);
  }
  if (perr) return zb::Fail(zb::Wrapf(*perr, "invalid port {:?}: {}", text, perr->Text()));
  return std::make_pair(parts->first, static_cast<int>(v));
}

bool IsVersionMismatchError(const zb::Error* err) {
  if (err == nullptr) return false;
  std::string text = err->Text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("session shutdown") != std::string::npos || text.find("protocol") != std::string::npos ||
         text.find("version mismatch") != std::string::npos;
}

zb::Result<bool> DetectServerCompatibility(const std::string& addr, const std::string& token, bool tls) {
  auto hp = SplitHostPort(addr);
  if (!hp) return zb::Fail(zb::Wrapf(hp.error(), "invalid serverAddr: {}", hp.error().Text()));
  const auto& [host, port] = *hp;
  if (auto st = ProbeTCPReachable(host, port); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "server {:?} unreachable: {}", addr, st.error().Text()));
  }
  zb::Status first = ProbeWithTCPMux(host, port, token, tls, true);
  if (first) return false;
  if (!IsVersionMismatchError(&first.error())) return zb::Fail(first.error());
  zb::Status second = ProbeWithTCPMux(host, port, token, tls, false);
  if (second || !IsVersionMismatchError(&second.error())) return true;
  return zb::Fail(
      zb::Wrapf(second.error(), "server incompatible with frpc {}: {}", frp::kClientVersion, second.error().Text()));
}

}  // namespace quillnest::frpinstance::detect
