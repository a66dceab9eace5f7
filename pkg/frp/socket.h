// Plain TCP sockets for the relay client and its loopback relay: dialling
// with a time-out, loopback listeners, whole reads and writes. Reads and
// writes block the calling job (they say so to the runner); Shutdown from
// any thread wakes a blocked reader.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::frp {

// One connected socket. Close happens once, at destruction; Shutdown may be
// called from any thread, as often as wanted. A TLS stream over the
// connection (tls.h) is a Socket too, so pipes and splices work on either.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Writes every byte of `data`.
  virtual zarvo::base::Status WriteAll(std::string_view data);
  // Reads what is there, at most `n` bytes; 0 means the peer closed.
  virtual zarvo::base::Result<std::size_t> ReadSome(char* out, std::size_t n);
  // Ends both directions, waking any blocked read.
  virtual void Shutdown();
  // Ends the sending direction only.
  virtual void CloseWrite();
  // Reads exactly `n` bytes; "EOF" when the peer closed first.
  zarvo::base::Status ReadFull(char* out, std::size_t n);
  // The descriptor of the connection underneath; -1 when there is none.
  virtual int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Copies bytes from `from` to `to` until the end of `from`, then ends the
// sending direction of `to`; a failed read or write ends both.
void Pump(Socket& from, Socket& to);

// Copies bytes both ways between `a` and `b` until both directions have
// ended: the end of one side's input ends the other side's output, and a
// failed read or write ends both. One direction runs on a job of its own;
// the call returns once both are done. Shutdown on either socket from
// another thread ends the copy.
void Splice(Socket& a, Socket& b);

// "host:port" with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, int port);

// Dials host:port over TCP, giving up after `timeout`.
zarvo::base::Result<std::unique_ptr<Socket>> Dial(const std::string& host, int port,
                                                  wendrel::concurrency::Duration timeout);

// A UDP socket on IPv4, bound or connected. Receives wait at most the
// given time, so that a reader can look at its stop flag between them.
class UdpSocket {
 public:
  // Bound to `host` at `port` (0: a port the system picks).
  static zarvo::base::Result<std::unique_ptr<UdpSocket>> Bind(const std::string& host, int port);
  // Connected to host:port, bound to a port the system picks.
  static zarvo::base::Result<std::unique_ptr<UdpSocket>> Connect(const std::string& host, int port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int Port() const;
  // One datagram to the connected peer, or to `addr` ("ip:port").
  zarvo::base::Status Send(std::string_view data);
  zarvo::base::Status SendTo(std::string_view data, const std::string& addr);
  // One datagram, or nothing after `wait` (an empty result); `from` gets
  // the sender as "ip:port".
  zarvo::base::Result<std::optional<std::string>> Recv(wendrel::concurrency::Duration wait, std::string* from);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_;
};

// A listening TCP socket.
class Listener {
 public:
  // Listens on `host` at `port` (0: a port the system picks).
  static zarvo::base::Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  // Waits for the next connection; fails once Close was called.
  zarvo::base::Result<std::unique_ptr<Socket>> Accept();
  // Stops accepting and wakes a blocked Accept. Safe from any thread.
  void Close();

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

}  // namespace quillnest::frp
