// Error values shared by every module: failures are values, never exceptions
// across a module boundary.
//
// An Error is a cheap shared handle to an immutable record: the full text, an
// optional dotted code, an optional structured detail and a wrapped cause.
// Fixed errors ("sentinels") are Error values created once and compared by
// identity with Is(), which walks the whole cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zarvo::base {

// Structured payload carried by an error (a diagnostic, a codec error record).
// Is() lets a payload claim equality with a fixed error value; As<T>() finds
// a payload of a given type anywhere in the chain.
class ErrorDetail {
 public:
  virtual ~ErrorDetail();
};

class Error {
 public:
  // A fresh error with its own identity.
  explicit Error(std::string text);
  Error(std::string text, std::string code);

  // An error whose text is `text` and which wraps `cause` (Go's "%w").
  static Error Wrap(std::string text, const Error& cause);
  // Wraps `cause` with "prefix: <cause text>".
  static Error Prefix(std::string_view prefix, const Error& cause);

  // Attaches a structured payload; returns a new error with a new identity.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;
  Error WithCode(std::string code) const;

  const std::string& Text() const { return rep_->text; }
  const std::string& Code() const { return rep_->code; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }
  const std::shared_ptr<const ErrorDetail>& Detail() const { return rep_->detail; }

  // True when this error or any error in its cause chain is `target`.
  bool Is(const Error& target) const;
  // The first payload of type T in the cause chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* p = dynamic_cast<const T*>(e->rep_->detail.get())) return p;
    }
    return nullptr;
  }

  // Identity comparison (same origin), not text comparison.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::string code;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The one end-of-stream value (text "EOF") that every reply stream, plan node
// and feeding queue reports when it ends; recognised with Is().
extern const Error& kEOF;

template <class T = void>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// Formats a new error text; Go's fmt.Errorf without %w.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
// Formats a text and keeps `cause` reachable; Go's fmt.Errorf with one %w.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace zarvo::base

template <>
struct fmt::formatter<zarvo::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zarvo::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
