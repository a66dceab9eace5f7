// The etcd test server: its arguments and its health check.
#include "pkg/persist/etcd/etcd_test_server.h"

#include <curl/curl.h>

namespace quillnest::persist::etcd::testing {

namespace {

// libcurl may hand over the body in several pieces, so each one is appended to the string behind
// `out`. Returning any count other than size * n would make curl end the transfer with a write
// error.
std::size_t Keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Whether the member says it is healthy: it has a leader and serves.
bool Healthy(int port) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return false;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  // Limits one probe to two seconds, so a member that accepts the connection but does not answer
  // counts as not ready instead of holding up the caller.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Stays 0 when the transfer fails, so a refused connection or a timeout fails the status test
  // below without a branch of its own.
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status == 200 && answer.find(R"("health":"true")") != std::string::npos;
}

}  // namespace

zarvo::base::Result<std::unique_ptr<persist::testing::ServerProcess>> StartEtcd(
    const std::vector<std::string>& more_args) {
  // One string serves the listen, advertise and cluster arguments: etcd refuses to start when its
  // entry in --initial-cluster differs from the peer URL it advertises.
  const std::string peer_url = "http://127.0.0.1:{port1}";
  persist::testing::ServerOptions options{
      .name = "etcd",
      .argv = {"etcd", "--name", "qn", "--data-dir", "{dir}/data", "--listen-client-urls", "http://127.0.0.1:{port}",
               "--advertise-client-urls", "http://127.0.0.1:{port}", "--listen-peer-urls", peer_url,
               "--initial-advertise-peer-urls", peer_url, "--initial-cluster", "qn=" + peer_url, "--logger", "zap",
               "--log-level", "error"},
      .more_ports = 1,
      .ready = Healthy,
  };
  options.argv.insert(options.argv.end(), more_args.begin(), more_args.end());
  return persist::testing::ServerProcess::Start(std::move(options));
}

}  // namespace quillnest::persist::etcd::testing
