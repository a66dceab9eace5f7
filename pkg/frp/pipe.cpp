// The bare connection and the multiplexed stream behind Pipe.
//
// The multiplexed session uses the common 12-byte frame header: version (0),
// type (0 data, 1 window update, 2 ping, 3 go away), flags (1 SYN, 2 ACK,
// 4 FIN, 8 RST), stream id and length, all big-endian. This client carries
// its control messages on one stream, which needs no more than that: it
// hands back receive window as it reads, answers pings, and treats a
// go-away, a reset or the connection's end as the end of the session.
#include "pkg/frp/pipe.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/frp/socket.h"

namespace quillnest::frp {

namespace zb = zarvo::base;

Pipe::~Pipe() = default;

namespace {

class PlainPipe final : public Pipe {
 public:
  PlainPipe(std::unique_ptr<Socket> s, std::string prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}
  // Whole messages only: writers on two threads never interleave.
  zb::Status WriteAll(std::string_view data) override {
    std::lock_guard<std::mutex> lk(write_mu_);
    return s_->WriteAll(data);
  }
  zb::Status ReadFull(char* out, std::size_t n) override {
    const std::size_t take = std::min(n, prefix_.size());
    std::memcpy(out, prefix_.data(), take);
    prefix_.erase(0, take);
    return take == n ? zb::Status{} : s_->ReadFull(out + take, n - take);
  }
  void Shutdown() override { s_->Shutdown(); }

 private:
  std::unique_ptr<Socket> s_;
  std::string prefix_;   // the reader's
  std::mutex write_mu_;  // guards the sending side
};

// A connection owned elsewhere: the data path reads its first message
// through it and then carries raw bytes on the socket itself.
class BorrowedPipe final : public Pipe {
 public:
  BorrowedPipe(Socket& s, std::string prefix) : s_(s), prefix_(std::move(prefix)) {}
  zb::Status WriteAll(std::string_view data) override { return s_.WriteAll(data); }
  zb::Status ReadFull(char* out, std::size_t n) override {
    const std::size_t take = std::min(n, prefix_.size());
    std::memcpy(out, prefix_.data(), take);
    prefix_.erase(0, take);
    return take == n ? zb::Status{} : s_.ReadFull(out + take, n - take);
  }
  void Shutdown() override { s_.Shutdown(); }

 private:
  Socket& s_;
  std::string prefix_;
};

constexpr std::uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
constexpr std::uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;
constexpr std::uint32_t kInitialWindow = 256 * 1024;
constexpr std::uint32_t kMaxFrame = 16 * 1024 * 1024;

std::string Header(std::uint8_t type, std::uint16_t flags, std::uint32_t stream, std::uint32_t length) {
  std::string h(12, '\0');
  h[0] = 0;
  h[1] = static_cast<char>(type);
  h[2] = static_cast<char>(flags >> 8);
  h[3] = static_cast<char>(flags & 0xff);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((stream >> (24 - 8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return h;
}

std::uint32_t U32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// One stream of a multiplexed session. Reads come from one thread at a time
// (the owner's reader); writes may come from any thread.
class MuxPipe final : public Pipe {
 public:
  MuxPipe(std::unique_ptr<Socket> s, bool client, std::optional<char> first_byte)
      : s_(std::move(s)), client_(client), first_byte_(first_byte), stream_(client ? 1 : 0) {}

  zb::Status WriteAll(std::string_view data) override {
    std::lock_guard<std::mutex> lk(write_mu_);
    if (ended_write_) return zb::Fail(zb::Error(kSessionShutdown));
    std::string out;
    if (!opened_) {
      // The client opens its stream; the server acknowledges the stream the
      // client opened. Either way with a zero window delta.
      out = Header(kWindowUpdate, client_ ? kSyn : kAck, stream_, 0);
      opened_ = true;
    }
    out += Header(kData, 0, stream_, static_cast<std::uint32_t>(data.size()));
    out.append(data);
    if (auto st = s_->WriteAll(out); !st) {
      ended_write_ = true;
      return zb::Fail(zb::Error(kSessionShutdown));
    }
    return {};
  }

  zb::Status ReadFull(char* out, std::size_t n) override {
    while (buffered_.size() - offset_ < n) {
      if (ended_) return zb::Fail(ended_eof_ ? zb::kEOF : zb::Error(kSessionShutdown));
      if (auto st = ReadFrame(); !st) {
        ended_ = true;
        return zb::Fail(st.error());
      }
    }
    std::memcpy(out, buffered_.data() + offset_, n);
    offset_ += n;
    consumed_ += static_cast<std::uint32_t>(n);
    if (offset_ == buffered_.size()) {
      buffered_.clear();
      offset_ = 0;
    }
    if (consumed_ >= kInitialWindow / 2) {
      const std::uint32_t delta = consumed_;
      consumed_ = 0;
      std::lock_guard<std::mutex> lk(write_mu_);
      (void)s_->WriteAll(Header(kWindowUpdate, 0, stream_, delta));
    }
    return {};
  }

  void Shutdown() override { s_->Shutdown(); }

 private:
  zb::Status ReadFrame() {
    std::array<char, 12> h{};
    std::size_t have = 0;
    if (first_byte_) {
      h[0] = *first_byte_;
      first_byte_.reset();
      have = 1;
    }
    if (auto st = s_->ReadFull(h.data() + have, h.size() - have); !st) return zb::Fail(zb::Error(kSessionShutdown));
    if (h[0] != 0) return zb::Fail(zb::Error(kSessionShutdown));
    const auto type = static_cast<std::uint8_t>(h[1]);
    const std::uint16_t flags =
        static_cast<std::uint16_t>((static_cast<unsigned char>(h[2]) << 8) | static_cast<unsigned char>(h[3]));
    const std::uint32_t stream = U32(h.data() + 4);
    const std::uint32_t length = U32(h.data() + 8);
    switch (type) {
      case kData: {
        if (length > kMaxFrame) return zb::Fail(zb::Error(kSessionShutdown));
        std::string payload(length, '\0');
        if (length > 0) {
          if (auto st = s_->ReadFull(payload.data(), length); !st) return zb::Fail(zb::Error(kSessionShutdown));
        }
        if (!AdoptStream(stream, flags)) return {};
        buffered_ += payload;
        return EndFlags(flags);
      }
      case kWindowUpdate:
        if (!AdoptStream(stream, flags)) return {};
        return EndFlags(flags);
      case kPing:
        if ((flags & kSyn) != 0) {
          std::lock_guard<std::mutex> lk(write_mu_);
          (void)s_->WriteAll(Header(kPing, kAck, 0, length));
        }
        return {};
      case kGoAway:
      default: return zb::Fail(zb::Error(kSessionShutdown));
    }
  }

  // The server takes the first stream the client opens as its own; frames
  // of other streams are dropped.
  bool AdoptStream(std::uint32_t stream, std::uint16_t flags) {
    if (stream_ == 0 && (flags & kSyn) != 0) {
      std::lock_guard<std::mutex> lk(write_mu_);
      stream_ = stream;
    }
    return stream == stream_;
  }

  zb::Status EndFlags(std::uint16_t flags) {
    if ((flags & kRst) != 0) return zb::Fail(zb::Error(kSessionShutdown));
    if ((flags & kFin) != 0) {
      ended_ = true;
      ended_eof_ = true;
    }
    return {};
  }

  std::unique_ptr<Socket> s_;
  const bool client_;
  // Reader's state: touched only by the one reading thread.
  std::optional<char> first_byte_;
  std::string buffered_;
  std::size_t offset_ = 0;
  std::uint32_t consumed_ = 0;
  bool ended_ = false;
  bool ended_eof_ = false;
  // write_mu_ guards the socket's sending side, stream_, opened_ and ended_write_.
  std::mutex write_mu_;
  std::uint32_t stream_;
  bool opened_ = false;
  bool ended_write_ = false;
};

}  // namespace

std::unique_ptr<Pipe> NewPlainPipe(std::unique_ptr<Socket> socket, std::string prefix) {
  return std::make_unique<PlainPipe>(std::move(socket), std::move(prefix));
}

std::unique_ptr<Pipe> NewBorrowedPipe(Socket& socket, std::string prefix) {
  return std::make_unique<BorrowedPipe>(socket, std::move(prefix));
}

std::unique_ptr<Pipe> NewMuxClientPipe(std::unique_ptr<Socket> socket) {
  return std::make_unique<MuxPipe>(std::move(socket), true, std::nullopt);
}

std::unique_ptr<Pipe> NewMuxServerPipe(std::unique_ptr<Socket> socket, char first_byte) {
  return std::make_unique<MuxPipe>(std::move(socket), false, first_byte);
}

}  // namespace quillnest::frp
