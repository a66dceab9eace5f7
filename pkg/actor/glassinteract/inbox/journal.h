// The inbox's journal: small change records appended beside the actor's
// document, so that a change to a few events costs a short durable append
// instead of rewriting every held event.
//
// What is stored is the document plus the journal's records that carry the
// document's tag, replayed in order. A record lists the events that are new
// or changed since the previous save, in full, and the ids of the events
// that are gone; replaying it over the state it was taken from gives the
// state it was taken of. Writing the whole document again (with a fresh
// tag) makes every older record void at once, so a crash between that write
// and emptying the journal replays nothing twice.
//
// File framing, one record a line: eight lowercase hexadecimal digits of
// the CRC-32 of the body, one space, the body (compact JSON, which holds no
// raw newline or NUL), "\n". The records run from the start of the file and
// end at its end or at the first NUL byte: the file is grown in zero-filled
// chunks ahead of the records, so that an append overwrites blocks that
// already exist and its flush writes only data, not the file's size (on
// ext4, 540-byte records: fastest flush 143-364 us against 209-417 us for
// appends that extend the file, over nine alternating rounds).
// Emptying the journal zeroes what it held.
//
// An append is written (pwrite, so a crash of the program keeps it: the
// kernel holds the bytes) before it counts as written, and flushed to
// stable storage either at once or, when its owner says it may wait, by
// the next flushed append, a Sync or a Reset, which cover every byte
// written before them. A crash of the program loses nothing written; a
// crash of the machine loses at most the records written since the last
// flush. A crash during an append can only tear that last record; opening
// the journal drops it. A bad line followed by a good record is damage,
// not a torn append: the file's bytes are copied aside before the journal
// is cut back to the records before the damage (a machine crash that tore
// one unflushed record but kept a later one looks the same, and loses no
// more than the unflushed records).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/glassinteract/inbox/inbox.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::glassinteract::inbox {

// One journal record: what changed in the inbox between two saves.
struct Change {
  std::string Tag;                   // the document this record continues
  std::vector<Event> Events;         // new or changed, in inbox order
  std::vector<std::string> Removed;  // ids of events no longer held
  std::uint64_t Counter = 0;         // the id counter after the change
};
ZARVO_RECORD_DECLARE(Change);

// The record of what an inbox changed after a version. Events keep their
// relative order in an inbox and new ones come last, which is what Apply
// relies on.
Change ChangeOf(Inbox::Changes changes);
// Replays `change` over `state`: removals first, then each listed event
// replaces the held one of its id or, when none is held, is added last.
void Apply(Durable& state, const Change& change);

zarvo::base::Result<std::string> EncodeChange(const Change& change);
zarvo::base::Result<Change> DecodeChange(std::string_view body);

// A fresh document tag: 16 random hexadecimal digits.
std::string NewTag();

// When an appended record reaches stable storage.
enum class Flush {
  kNow,    // before Append returns
  kLater,  // by the next flushing append, Sync or Reset
};

// Counts the journal's flushes to stable storage, when given (tests read
// it to see which saves were flushed); shared by the journals opened with it.
using FlushCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The append-only file. Not thread-safe: its owner calls it under the lock
// that orders its saves. Movable, not copyable; the destructor closes it.
class Journal {
 public:
  struct Opened;

  Journal() = default;
  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Reads the journal at `path` (none yet is an empty journal, created by
  // the first append), cutting off a torn last line or, after copying the
  // file aside, damage and everything after it.
  static zarvo::base::Result<Opened> Open(std::string path, FlushCounter flushes = nullptr);

  // Writes one record and, with Flush::kNow, flushes it (and every record
  // written before it) to stable storage. On failure the file is cut back
  // to what it held and the journal refuses appends until a Reset: after a
  // failed flush the kernel may have dropped the bytes and their error, so
  // nothing written since can be trusted.
  zarvo::base::Status Append(std::string_view body, Flush flush = Flush::kNow);
  // Flushes the records written with Flush::kLater; nothing to flush costs
  // nothing. A failure refuses appends until a Reset, as a failed Append.
  zarvo::base::Status Sync();
  // Empties the file (the owner has just written the whole document).
  zarvo::base::Status Reset();
  // Whether Append may be called.
  bool Writable() const { return !broken_; }
  // Whether records were written since the last flush.
  bool Unflushed() const { return unflushed_; }
  // Records in the file since it was opened or last emptied.
  std::size_t Records() const { return records_; }
  const std::string& Path() const { return path_; }

 private:
  zarvo::base::Status EnsureOpen();
  void Close();

  // Zero-fills [from, to) of the file, without a flush.
  zarvo::base::Status Zero(std::uint64_t from, std::uint64_t to);
  // fdatasync, counted.
  zarvo::base::Status FlushFile();

  std::string path_;
  int fd_ = -1;                 // -1 until the file is first needed
  std::uint64_t size_ = 0;      // bytes of whole records from the start
  std::uint64_t written_ = 0;   // end of the bytes that may not be zero
  std::uint64_t capacity_ = 0;  // the file's size
  std::size_t records_ = 0;
  bool broken_ = false;
  bool unflushed_ = false;  // records written since the last flush
  FlushCounter flushes_;    // may be null
};

struct Journal::Opened {
  Journal journal;
  std::vector<std::string> records;  // the bodies, oldest first
  std::uint64_t dropped = 0;         // bytes cut off: a torn line or damage
  std::string kept_aside;            // where damaged bytes were copied; empty for none
};

}  // namespace quillnest::glassinteract::inbox
