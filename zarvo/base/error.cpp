/*
 * Every function here builds a new record and leaves existing ones untouched, so a record's
 * address can serve as the error's identity.
 */
#include "zarvo/base/error.h"

namespace zarvo::base {

ErrorDetail::~ErrorDetail() = default;

// Never deleted, so the reference stays usable during static destruction.
const Error& kEOF = *new Error("EOF");

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), {}, {}, {}})) {}

Error::Error(std::string text, std::string code)
    : rep_(std::make_shared<Rep>(Rep{std::move(text), std::move(code), {}, {}})) {}

Error Error::Wrap(std::string text, const Error& cause) {
  // Copying `cause` copies only its handle; the chain keeps the same record, which Is() needs to
  // match it.
  return Error(std::make_shared<Rep>(Rep{std::move(text), {}, {}, std::make_shared<const Error>(cause)}));
}

Error Error::Prefix(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return Wrap(std::move(text), cause);
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  // The copy keeps the cause, so Is() still finds wrapped errors, but no longer matches *this.
  Rep r = *rep_;
  r.detail = std::move(detail);
  return Error(std::make_shared<Rep>(std::move(r)));
}

Error Error::WithCode(std::string code) const {
  Rep r = *rep_;
  r.code = std::move(code);
  return Error(std::make_shared<Rep>(std::move(r)));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace zarvo::base
