// The configuration check, the gateway port lookup and the log line rule.
#include "pkg/actor/frpinstance/config/config.h"

#include <cstdlib>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/actor/frpinstance/detect/detect.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/frp.h"

namespace quillnest::frpinstance::config {

namespace zb = zarvo::base;

namespace {

bool InRange(int port) { return port >= kMinPort && port <= kMaxPort; }

// Whether the PEM texts hold a certificate chain and the private key of its
// first certificate.
zb::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                               &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), &X509_free);
  ERR_clear_error();
  if (!leaf) return zb::Fail(zb::Error("tls: failed to find any PEM data in certificate input"));
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                               &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return zb::Fail(zb::Error("tls: failed to find any PEM data in key input"));
  const int match = X509_check_private_key(leaf.get(), key.get());
  ERR_clear_error();
  if (match != 1) return zb::Fail(zb::Error("tls: private key does not match public key"));
  return {};
}

zb::Status CheckWebProxy(const domain::FrpWebProxy& web, const std::set<std::string>& port_names) {
  if (web.Name.empty()) return zb::Fail(zb::Error("webProxy.name is required when enabled"));
  if (port_names.contains(web.Name)) {
    return zb::Fail(zb::Errorf("duplicate proxy name {:?} (collides with webProxy)", web.Name));
  }
  const std::string mode = web.Mode.empty() ? "tcp" : web.Mode;
  if (mode == "tcp") {
    if (!InRange(web.RemotePort)) return zb::Fail(zb::Error("webProxy.remotePort out of range"));
    return {};
  }
  if (mode != "https") return zb::Fail(zb::Errorf("webProxy.mode {:?} unsupported (want tcp or https)", web.Mode));
  if (web.CustomDomains.empty()) return zb::Fail(zb::Error("webProxy.customDomains is required for https mode"));
  for (std::size_t j = 0; j < web.CustomDomains.size(); ++j) {
    if (web.CustomDomains[j].empty()) return zb::Fail(zb::Errorf("webProxy.customDomains[{}] is empty", j));
  }
  if (web.CertPem.empty()) return zb::Fail(zb::Error("webProxy.certPem is required for https mode"));
  if (web.KeyPem.empty()) return zb::Fail(zb::Error("webProxy.keyPem is required for https mode"));
  if (auto st = CheckKeyPair(web.CertPem, web.KeyPem); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "webProxy cert/key invalid: {}", st.error().Text()));
  }
  return {};
}

}  // namespace

zb::Status ValidateConfig(const domain::FrpInstanceConfig& cfg) {
  if (cfg.ServerAddr.empty()) return zb::Fail(zb::Error("serverAddr is required"));
  if (auto hp = detect::SplitHostPort(cfg.ServerAddr); !hp) {
    return zb::Fail(zb::Wrapf(hp.error(), "invalid serverAddr {:?}: {}", cfg.ServerAddr, hp.error().Text()));
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < cfg.Proxies.size(); ++i) {
    const domain::FrpProxy& p = cfg.Proxies[i];
    if (p.Name.empty()) return zb::Fail(zb::Errorf("proxies[{}].name is required", i));
    if (!names.insert(p.Name).second) return zb::Fail(zb::Errorf("duplicate proxy name {:?}", p.Name));
    if (p.Kind != "tcp" && p.Kind != "udp") {
      return zb::Fail(zb::Errorf("proxies[{}].kind must be tcp or udp, got {:?}", i, p.Kind));
    }
    if (!InRange(p.LocalPort)) return zb::Fail(zb::Errorf("proxies[{}].localPort out of range", i));
    if (!InRange(p.RemotePort)) return zb::Fail(zb::Errorf("proxies[{}].remotePort out of range", i));
  }
  if (!cfg.WebProxy || !cfg.WebProxy->Enabled) return {};
  return CheckWebProxy(*cfg.WebProxy, names);
}

int GatewayPortFrom(std::string_view env_value, std::string_view setting) {
  auto hp = detect::SplitHostPort(std::string(env_value.empty() ? setting : env_value));
  // An empty port fails to parse, like any other that is not a number.
  if (!hp || hp->second <= 0) return kDefaultGatewayPort;
  return hp->second;
}

int GatewayLocalPort() {
  const char* env = std::getenv(std::string(quillnest::config::kGatewayAddrEnv).c_str());
  return GatewayPortFrom(env != nullptr ? env : "", quillnest::config::Get().GatewayAddr);
}

LogLine ParseLogLine(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::size_t close = line.find("] ");
  if (close != std::string_view::npos && close >= 1 && close <= 29) {
    const std::size_t open = line.substr(0, close + 2).find('[');
    if (open != std::string_view::npos) {
      LogLine out;
      out.message = std::string(line.substr(close + 2));
      const std::string_view tag = line.substr(open, 3);
      if (tag == "[T]" || tag == "[D]") {
        out.level = LogLevel::kDebug;
      } else if (tag == "[W]") {
        out.level = LogLevel::kWarn;
      } else if (tag == "[E]") {
        out.level = LogLevel::kError;
      }
      return out;
    }
  }
  return LogLine{LogLevel::kInfo, std::string(line)};
}

}  // namespace quillnest::frpinstance::config
