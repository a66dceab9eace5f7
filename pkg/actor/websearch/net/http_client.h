// The web search actor's outgoing HTTP: one request at a time on the
// calling task, redirects followed (at most 10), proxies taken from the
// standard environment variables, gzip asked for and decoded. Only http and
// https are spoken. curl stays inside the source.
//
// A request may carry an address guard: every hop, redirects included, has
// its host resolved first, and a host whose addresses include one the guard
// refuses ends the exchange before anything is sent. The connection then
// goes to the addresses that were checked, so a name that resolves anew
// cannot slip past, and the address a socket is about to connect to is
// checked once more (unless a proxy from the environment carries the
// request, which then connects only to the proxy).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::netguard {
class AddressGuard;
}  // namespace quillnest::netguard

namespace quillnest::websearch::net {

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  const netguard::AddressGuard* guard = nullptr;  // null: any address
};

struct ResponseHead {
  int status = 0;
  std::optional<std::string> content_type{};  // absent when the header is
};

// Receives the body of the final answer piece by piece; false stops the
// transfer (not an error).
using BodySink = std::function<bool(std::string_view)>;
// Told the final answer's status and headers before its first body byte
// (or when it ends, for an empty body); false stops the transfer.
using HeadSink = std::function<bool(const ResponseHead&)>;

class Client {
 public:
  // `timeout` bounds the whole exchange, every hop and the body included.
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Sends `request`; the body of the last hop goes to `sink`. `ctx` ending
  // stops the transfer. Transport failures (and a refused address) are
  // errors; any status is an answer.
  zarvo::base::Result<ResponseHead> Send(const wendrel::concurrency::ContextPtr& ctx, const Request& request,
                                         const BodySink& sink, const HeadSink& on_head = nullptr) const;

  struct Whole {
    ResponseHead head{};
    std::string body{};     // at most `limit` bytes
    bool exceeded = false;  // the body had more than `limit` bytes
  };
  // Send, keeping at most `limit` bytes of the body and one more to notice
  // a longer one (the transfer stops there).
  zarvo::base::Result<Whole> Read(const wendrel::concurrency::ContextPtr& ctx, const Request& request,
                                  std::size_t limit) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace quillnest::websearch::net
