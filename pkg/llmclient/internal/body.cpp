// The pieces of a request body and the reader the transfer sends them with.
#include "pkg/llmclient/internal/body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillnest::llmclient::internal {

// Builds a request body as a list of pieces over two kinds of storage, bytes in own_ and texts
// held by shared owners, and reads it back in order. Append and Share add pieces and keep size_
// equal to their total length, which Seek relies on for its bound.
Body::Body(std::string text) { *this = std::move(text); }

Body& Body::operator=(std::string text) {
  shared_.clear();
  pieces_.clear();
  own_ = std::move(text);
  size_ = own_.size();
  if (size_ > 0) pieces_.push_back(Piece{nullptr, 0, size_});
  return *this;
}

void Body::Append(std::string_view text) {
  if (text.empty()) return;
  // Own bytes extend the last piece unless it is shared. Appending "ab" and "cd" gives one piece
  // of 4 bytes; after a shared text, the next append starts a new piece at offset 4.
  if (pieces_.empty() || pieces_.back().shared != nullptr) pieces_.push_back(Piece{nullptr, own_.size(), 0});
  own_.append(text);
  pieces_.back().length += text.size();
  size_ += text.size();
}

void Body::Share(std::shared_ptr<const std::string> text) {
  if (!text) return;
  const std::string_view view = *text;
  Share(std::shared_ptr<const void>(std::move(text)), view);
}

void Body::Share(std::shared_ptr<const void> owner, std::string_view text) {
  if (!owner || text.empty()) return;
  pieces_.push_back(Piece{text.data(), 0, text.size()});
  size_ += text.size();
  shared_.push_back(std::move(owner));
}

void Body::Reserve(std::size_t shared) {
  shared_.reserve(shared);
  // At most one own piece before, between and after n shared ones: n + (n + 1).
  pieces_.reserve(2 * shared + 1);
}

std::string Body::Join() const {
  std::string out;
  out.reserve(size_);
  for (const Piece& p : pieces_) out.append(View(p));
  return out;
}

std::size_t Body::Reader::Read(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && piece_ < body_->pieces_.size()) {
    const std::string_view p = body_->View(body_->pieces_[piece_]);
    const std::size_t take = std::min(n - done, p.size() - at_);
    std::memcpy(out + done, p.data() + at_, take);
    done += take;
    at_ += take;
    if (at_ == p.size()) {
      ++piece_;
      at_ = 0;
    }
  }
  return done;
}

bool Body::Reader::Seek(std::size_t offset) {
  if (offset > body_->size_) return false;
  piece_ = 0;
  at_ = 0;
  // An offset on a boundary moves to the next piece, and Size() moves past the last, where Read
  // returns 0.
  while (piece_ < body_->pieces_.size() && offset >= body_->pieces_[piece_].length) {
    offset -= body_->pieces_[piece_].length;
    ++piece_;
  }
  at_ = offset;
  return true;
}

}  // namespace quillnest::llmclient::internal
