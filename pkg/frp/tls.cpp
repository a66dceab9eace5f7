// TLS streams with OpenSSL over memory buffers.
//
// OpenSSL reads and writes ciphertext through two memory buffers; this
// stream moves it to and from the stream below. So one SSL object serves a
// reader and a writer on two threads (as a splice has) without ever
// blocking inside OpenSSL: ssl_mu_ guards the SSL object and its buffers
// and is held only for OpenSSL calls; write_mu_ is held from taking
// ciphertext out of the buffer until it has been sent, so records leave in
// the order OpenSSL made them. Lock order: write_mu_, then ssl_mu_. One
// reader at a time.
#include "pkg/frp/tls.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quillnest::frp {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

std::string SslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return fmt::format("{}: {}", what, buf);
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// Read time-outs on a plain connection, for the handshake only.
void SetReadTimeout(Socket& s, wc::Duration d) {
  if (s.fd() < 0) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

class TlsSocket final : public Socket {
 public:
  TlsSocket(std::unique_ptr<Socket> below, SSL* ssl) : Socket(-1), below_(std::move(below)), ssl_(ssl) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);  // the SSL object owns both from here
  }
  ~TlsSocket() override { SSL_free(ssl_); }

  zb::Status Handshake(bool client, const std::string& what) {
    for (;;) {
      int rc;
      int err;
      {
        std::lock_guard<std::mutex> lk(ssl_mu_);
        ERR_clear_error();
        rc = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (zb::Status st = Flush(); !st) return zb::Fail(zb::Errorf("{}: {}", what, st.error().Text()));
      if (rc == 1) return {};
      if (err != SSL_ERROR_WANT_READ) {
        std::string text = SslError(what);
        if (client) {
          std::lock_guard<std::mutex> lk(ssl_mu_);
          const long verify = SSL_get_verify_result(ssl_);
          if (verify != X509_V_OK) text = fmt::format("{}: {}", what, X509_verify_cert_error_string(verify));
        }
        return zb::Fail(zb::Error(text));
      }
      zb::Result<bool> more = Fill();
      if (!more) return zb::Fail(zb::Errorf("{}: {}", what, more.error().Text()));
      if (!*more) return zb::Fail(zb::Errorf("{}: EOF", what));
    }
  }

  zb::Status WriteAll(std::string_view data) override {
    std::lock_guard<std::mutex> wlk(write_mu_);
    while (!data.empty()) {
      int n;
      std::string cipher;
      {
        std::lock_guard<std::mutex> lk(ssl_mu_);
        ERR_clear_error();
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 64 * 1024)));
        cipher = DrainLocked();
      }
      if (!cipher.empty()) {
        if (zb::Status st = below_->WriteAll(cipher); !st) return st;
      }
      if (n <= 0) return zb::Fail(zb::Error(SslError("tls write")));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  zb::Result<std::size_t> ReadSome(char* out, std::size_t n) override {
    for (;;) {
      int got;
      int err;
      bool pending;
      {
        std::lock_guard<std::mutex> lk(ssl_mu_);
        ERR_clear_error();
        got = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
        err = got > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, got);
        pending = BIO_ctrl_pending(out_) > 0;
      }
      // Reading may have made records to send (a key update's answer).
      if (pending) {
        if (zb::Status st = Flush(); !st) return zb::Fail(st.error());
      }
      if (got > 0) return static_cast<std::size_t>(got);
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (err != SSL_ERROR_WANT_READ) return zb::Fail(zb::Error(SslError("tls read")));
      zb::Result<bool> more = Fill();
      if (!more) return zb::Fail(more.error());
      if (!*more) return std::size_t{0};  // the connection ended without close_notify
    }
  }

  void Shutdown() override { below_->Shutdown(); }
  int fd() const override { return below_->fd(); }

  void CloseWrite() override {
    {
      std::lock_guard<std::mutex> wlk(write_mu_);
      std::string cipher;
      {
        std::lock_guard<std::mutex> lk(ssl_mu_);
        (void)SSL_shutdown(ssl_);  // close_notify; reading goes on
        cipher = DrainLocked();
      }
      if (!cipher.empty()) (void)below_->WriteAll(cipher);
    }
    below_->CloseWrite();
  }

  Socket& Below() { return *below_; }

 private:
  // REQUIRES: ssl_mu_ held.
  std::string DrainLocked() {
    std::string cipher;
    const std::size_t pending = BIO_ctrl_pending(out_);
    if (pending > 0) {
      cipher.resize(pending);
      const int got = BIO_read(out_, cipher.data(), static_cast<int>(pending));
      cipher.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return cipher;
  }

  zb::Status Flush() {
    std::lock_guard<std::mutex> wlk(write_mu_);
    std::string cipher;
    {
      std::lock_guard<std::mutex> lk(ssl_mu_);
      cipher = DrainLocked();
    }
    if (cipher.empty()) return {};
    return below_->WriteAll(cipher);
  }

  // Moves ciphertext from below into OpenSSL; false at the end of the
  // stream below. Only the reader calls it.
  zb::Result<bool> Fill() {
    auto got = below_->ReadSome(buf_.data(), buf_.size());
    if (!got) return zb::Fail(got.error());
    if (*got == 0) return false;
    std::lock_guard<std::mutex> lk(ssl_mu_);
    BIO_write(in_, buf_.data(), static_cast<int>(*got));
    return true;
  }

  std::unique_ptr<Socket> below_;
  SSL* ssl_;
  BIO* in_ = nullptr;                  // owned by ssl_
  BIO* out_ = nullptr;                 // owned by ssl_
  std::mutex write_mu_;                // held from draining ciphertext until it is sent
  std::mutex ssl_mu_;                  // guards ssl_, in_ and out_
  std::array<char, 64 * 1024> buf_{};  // the reader's
};

zb::Result<std::unique_ptr<Socket>> Run(std::unique_ptr<Socket> below, SSL* ssl, bool client, wc::Duration timeout,
                                        const std::string& what) {
  SetReadTimeout(*below, timeout);
  auto stream = std::make_unique<TlsSocket>(std::move(below), ssl);
  if (zb::Status st = stream->Handshake(client, what); !st) return zb::Fail(st.error());
  SetReadTimeout(stream->Below(), wc::Duration::zero());
  return std::unique_ptr<Socket>(std::move(stream));
}

}  // namespace

zb::Result<std::unique_ptr<Socket>> TlsClient(std::unique_ptr<Socket> below, const std::string& host,
                                              const std::string& ca_file, wc::Duration timeout) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return zb::Fail(zb::Error(SslError("tls handshake")));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                     : SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
  if (loaded != 1) return zb::Fail(zb::Error(SslError("tls handshake: trusted roots")));
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) return zb::Fail(zb::Error(SslError("tls handshake")));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  in6_addr probe{};
  const bool is_ip =
      ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  return Run(std::move(below), ssl, true, timeout, "tls handshake");
}

zb::Result<std::unique_ptr<Socket>> TlsServer(std::unique_ptr<Socket> below, const std::string& cert_file,
                                              const std::string& key_file, wc::Duration timeout) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return zb::Fail(zb::Error(SslError("tls accept")));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return zb::Fail(zb::Error(SslError("tls accept: certificate")));
  }
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) return zb::Fail(zb::Error(SslError("tls accept")));
  return Run(std::move(below), ssl, false, timeout, "tls accept");
}

}  // namespace quillnest::frp
