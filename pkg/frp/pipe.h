// A byte stream to the relay: the bare TCP connection, or one stream of a
// multiplexed session over it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::frp {

class Socket;

class Pipe {
 public:
  virtual ~Pipe();
  virtual zarvo::base::Status WriteAll(std::string_view data) = 0;
  // Reads exactly `n` bytes; "EOF" when the far end closed first.
  virtual zarvo::base::Status ReadFull(char* out, std::size_t n) = 0;
  // Wakes blocked reads and ends the connection. Any thread.
  virtual void Shutdown() = 0;
};

// The connection itself; `prefix` is handed out before the first byte read
// from it (what a server read already to tell the session's kind).
std::unique_ptr<Pipe> NewPlainPipe(std::unique_ptr<Socket> socket, std::string prefix = {});

// The connection without owning it: reads and writes go to `socket`, which
// must outlive the pipe; Shutdown ends the socket.
std::unique_ptr<Pipe> NewBorrowedPipe(Socket& socket, std::string prefix = {});

// The first stream of a client-side multiplexed session over the connection.
// A session that the far end closes or refuses ends every read with
// "session shutdown".
std::unique_ptr<Pipe> NewMuxClientPipe(std::unique_ptr<Socket> socket);

// The server side: the stream the client opens first. `first_byte` is the
// byte the server already read to tell a multiplexed session from a plain one.
std::unique_ptr<Pipe> NewMuxServerPipe(std::unique_ptr<Socket> socket, char first_byte);

// The error text every read of an ended multiplexed session gives.
inline constexpr char kSessionShutdown[] = "session shutdown";

}  // namespace quillnest::frp
