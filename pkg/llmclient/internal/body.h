// A request body made of pieces: bytes written for this request and texts
// shared with whoever made them (a conversation's lowering memo), which the
// body keeps alive while it lives. The transfer reads it piece by piece as
// it goes out, so a long conversation's body is never joined into one
// string: its pieces are the ones the memo already holds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::llmclient::internal {

class Body {
 public:
  Body() = default;
  // A body of one piece of its own (no copy of the text).
  Body(std::string text);  // NOLINT(google-explicit-constructor): a plain body reads as its text
  Body& operator=(std::string text);

  // Copies `text` to the end (joined with the bytes written before it when
  // no shared piece stands between).
  void Append(std::string_view text);
  // Puts `text` at the end without copying it; the body keeps it alive.
  void Share(std::shared_ptr<const std::string> text);
  // Puts `text` at the end without copying it; the body keeps `owner`, which
  // holds the bytes `text` shows, alive. Only those bytes are read: their
  // owner may go on writing elsewhere in its storage meanwhile.
  void Share(std::shared_ptr<const void> owner, std::string_view text);
  // Room for `shared` shared texts and the pieces between them, so that a
  // body of thousands of messages is not grown (and its old lists freed)
  // piece by piece.
  void Reserve(std::size_t shared);

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // The whole body in one string.
  std::string Join() const;

  // Reads a body from its start, piece by piece. The body must outlive it
  // and must not change while it reads.
  class Reader {
   public:
    explicit Reader(const Body& body) : body_(&body) {}
    // Copies the next bytes, at most `n`, to `out`; 0 at the end.
    std::size_t Read(char* out, std::size_t n);
    // Goes to byte `offset` from the start; false past the end.
    bool Seek(std::size_t offset);

   private:
    const Body* body_;
    std::size_t piece_ = 0;  // the piece the next byte is in
    std::size_t at_ = 0;     // its offset in that piece
  };

 private:
  // A piece: `length` bytes at `shared` when it is set (shared bytes), else
  // from `begin` of own_ (which grows while the body is written, so its
  // pieces keep offsets rather than pointers).
  struct Piece {
    const char* shared = nullptr;
    std::size_t begin = 0;
    std::size_t length = 0;
  };
  std::string_view View(const Piece& p) const {
    return p.shared != nullptr ? std::string_view(p.shared, p.length)
                               : std::string_view(own_).substr(p.begin, p.length);
  }

  std::string own_;                                  // the bytes written for this body, in order
  std::vector<std::shared_ptr<const void>> shared_;  // what holds the shared pieces' bytes
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

}  // namespace quillnest::llmclient::internal
