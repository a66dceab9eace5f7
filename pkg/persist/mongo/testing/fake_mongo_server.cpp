/*
 * Runs a small document server on a loopback socket. Start binds it and launches an accept thread,
 * which gives each connection a Serve thread; Serve turns every framed message into one command
 * document, passes it to Execute and writes the framed answer back. Execute and the direct calls
 * such as Insert and Documents work on the same map, from "db.collection" to raw BSON strings in
 * insertion order, and take mu_ to do so. Destruction shuts the sockets down to wake blocked
 * threads and then joins them.
 */
#include "pkg/persist/mongo/testing/fake_mongo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bson/bson.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include <fmt/format.h>

namespace quillnest::persist::mongo::testing {

namespace {

// Opcodes of the MongoDB wire protocol. An OP_QUERY request is answered with OP_REPLY, an OP_MSG
// request with another OP_MSG.
constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
// Bits of the OP_MSG flag word. The first says that four checksum bytes trail the sections, the
// second that the sender expects no reply.
constexpr std::uint32_t kChecksumPresent = 1u << 0;
constexpr std::uint32_t kMoreToCome = 1u << 1;

// An owned BSON document.
struct Doc {
  // Starts as a valid empty document, so a default Doc can be appended to or destroyed right away.
  bson_t b = BSON_INITIALIZER;
  Doc() = default;
  explicit Doc(const std::string& raw) {
    bson_t view;
    // bson_init_static merely views the caller's bytes, so the copy is what makes the Doc
    // independent of raw. If the length prefix does not agree with raw.size(), the view fails and
    // b stays the empty document.
    if (bson_init_static(&view, reinterpret_cast<const uint8_t*>(raw.data()), raw.size())) bson_copy_to(&view, &b);
  }
  // A bson_t may own heap memory; a member-wise copy would make two destructors free the same
  // buffer.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc() { bson_destroy(&b); }
  std::string Raw() const { return std::string(reinterpret_cast<const char*>(bson_get_data(&b)), b.len); }
};

// recv may deliver fewer bytes than asked for, so this loops until n have arrived. False covers
// both an error and a peer that closed, even midway. With n of 0 it succeeds without reading, as
// for a message with an empty body.
bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take just part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; otherwise SIGPIPE could end the test process.
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

void PutI32(std::string& out, std::int32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);  // the wire is little-endian, as is this machine
  out.append(b, 4);
}

std::int32_t GetI32(const char* p) {
  std::int32_t v;
  // Copied, not read through a cast pointer, because p can be unaligned inside a message. The
  // caller makes sure that four bytes are readable.
  std::memcpy(&v, p, 4);
  return v;
}

// Puts the 16-byte header before a body: total length, the reply's own id, the id being answered,
// opcode. For request 7 and a 30-byte body that is 46, 1000007, 7 and the opcode. The client pairs
// replies with requests by the third field.
std::string Frame(std::int32_t request_id, std::int32_t op, const std::string& body) {
  std::string out;
  PutI32(out, static_cast<std::int32_t>(16 + body.size()));
  PutI32(out, request_id + 1000000);
  PutI32(out, request_id);
  PutI32(out, op);
  return out + body;
}

// Any other type gives an empty string, so a caller that must tell it from a real "" has to check
// the type too. The explicit length keeps zero bytes inside the value.
std::string Utf8Of(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return {};
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

// The sub-document (or array) an iterator points at.
bool SubDoc(const bson_iter_t& it, bson_t* out) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_array(&it, &len, &data);
  } else {
    return false;
  }
  // The result borrows the parent's bytes: it is valid only while the parent document is
  // unchanged, and needs no bson_destroy.
  return bson_init_static(out, data, len);
}

// Every field of the filter must hold, so an empty filter matches each document. Only top-level
// strings are compared: {n: 5} rejects a document whose n is the number 5, because present is
// false for it. Keys are looked up literally, so a dotted key does not descend into sub-documents.
bool Matches(const bson_t* doc, const bson_t* filter) {
  bson_iter_t f;
  if (!bson_iter_init(&f, filter)) return false;
  while (bson_iter_next(&f)) {
    std::string key = bson_iter_key(&f);
    if (key == "$or") {
      bson_t list;
      if (!SubDoc(f, &list)) return false;
      bson_iter_t alt;
      bson_iter_init(&alt, &list);
      // The loop stops at the first alternative that matches. An empty list leaves this false and
      // rejects the document.
      bool any = false;
      while (!any && bson_iter_next(&alt)) {
        bson_t sub;
        any = SubDoc(alt, &sub) && Matches(doc, &sub);
      }
      if (!any) return false;
      continue;
    }
    bson_iter_t field;
    std::string value = bson_iter_init_find(&field, doc, key.c_str()) ? Utf8Of(field) : std::string();
    // Tells a missing or non-string field from one that holds "", since both leave value empty.
    // Without it a filter for "" would also match documents lacking the field.
    bool present = bson_iter_init_find(&field, doc, key.c_str()) && BSON_ITER_HOLDS_UTF8(&field);
    bson_t cond;
    if (SubDoc(f, &cond)) {
      bson_iter_t re;
      // A condition document is understood through $regex alone; one with just another operator,
      // such as {"$gt": "a"}, rejects the document instead of being ignored.
      if (!bson_iter_init_find(&re, &cond, "$regex")) return false;
      // regex_search accepts a hit anywhere in the value, so prefix filters must carry their own
      // anchor: "b" finds "abc", "^b" does not.
      if (!present || !std::regex_search(value, std::regex(Utf8Of(re)))) return false;
    } else if (!present || value != Utf8Of(f)) {
      return false;
    }
  }
  return true;
}

// Serves as the sort key in find. A document without a string _id gives "" and so sorts first.
std::string IdOf(const bson_t* doc) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, "_id") ? Utf8Of(it) : std::string();
}

}  // namespace

zarvo::base::Result<std::unique_ptr<FakeMongoServer>> FakeMongoServer::Start() {
  std::unique_ptr<FakeMongoServer> s(new FakeMongoServer());
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return zarvo::base::Fail(std::string("fake mongo: socket"));
  // The port stays zero so that the kernel picks a free one, and getsockname below reads the
  // choice back. Several servers can therefore run at once without agreeing on ports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listen_fd_, 64) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The unique_ptr destroys the half-started server on this return. No acceptor thread exists
    // yet, so the destructor has nothing to join and just closes the socket.
    return zarvo::base::Fail(std::string("fake mongo: cannot listen"));
  }
  s->port_ = ntohs(addr.sin_port);
  // Started last, because AcceptLoop uses listen_fd_ at once. The raw pointer stays good when s is
  // moved to the caller, as the object itself does not move, and the destructor joins the thread
  // before the object is gone.
  s->acceptor_ = std::thread([raw = s.get()] { raw->AcceptLoop(); });
  return s;
}

FakeMongoServer::~FakeMongoServer() {
  // Set before the shutdown, so that the accept call it wakes finds the flag and ends the loop.
  // The acceptor is joined before workers_ is taken, so no connection can be added after that.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  // The threads are moved out and joined without the lock. A worker in the middle of Execute needs
  // mu_ to finish, so joining while holding it would deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Wakes workers blocked in recv, which then see the end of the stream and leave Serve.
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeMongoServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

void FakeMongoServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A failure after stopping_ is set comes with the destructor's shutdown; any other one is
      // retried.
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Handles one connection until the peer closes, a write fails or a message cannot be handled;
// these cases break out to the close at the end. The next header is read only after the current
// reply is written, so answers keep the order of the requests.
void FakeMongoServer::Serve(int fd) {
  for (;;) {
    char header[16];
    if (!ReadFull(fd, header, sizeof header)) break;
    std::int32_t length = GetI32(header);
    std::int32_t request_id = GetI32(header + 4);
    std::int32_t op = GetI32(header + 12);
    // The length counts the header too. A value under 16 would make the body size below negative,
    // which turns into a huge number when cast to size_t.
    if (length < 16 || length > 48'000'000) break;
    std::string body(static_cast<std::size_t>(length - 16), '\0');
    if (!ReadFull(fd, body.data(), body.size())) break;

    if (op == kOpQuery) {
      // flags, full collection name, skip, count, then the query document.
      std::size_t name_end = body.find('\0', 4);
      if (name_end == std::string::npos || name_end + 9 + 4 > body.size()) break;
      // Skips the name's zero byte and the two four-byte numbers after it. For "admin.$cmd", which
      // starts at offset 4, the zero byte is at 14 and the document at 23; the check above then
      // asks for at least 27 bytes, so that the document's length can be read.
      std::size_t doc_at = name_end + 1 + 8;
      std::int32_t doc_len = GetI32(body.data() + doc_at);
      std::string answer = Execute(body.substr(doc_at, static_cast<std::size_t>(doc_len)));
      std::string reply;
      PutI32(reply, 0);       // response flags
      reply.append(8, '\0');  // cursor id
      PutI32(reply, 0);       // starting from
      PutI32(reply, 1);       // documents returned
      reply += answer;
      if (!WriteFull(fd, Frame(request_id, kOpReply, reply))) break;
      continue;
    }
    // Five bytes are the flag word and the kind byte of one section. Any other opcode ends the
    // connection.
    if (op != kOpMsg || body.size() < 5) break;
    std::uint32_t flags;
    std::memcpy(&flags, body.data(), 4);
    // Leaves a trailing checksum out of the range to parse, where it would be taken for another
    // section. Its value is not verified.
    std::size_t end = body.size() - ((flags & kChecksumPresent) != 0 ? 4 : 0);
    std::size_t at = 4;
    Doc command;
    // Collected apart from the command, since the sections may come in any order. Two sections
    // with the same id add to one list.
    std::map<std::string, std::vector<std::string>> sequences;
    while (at < end) {
      char kind = body[at++];
      if (kind == 0) {
        std::int32_t doc_len = GetI32(body.data() + at);
        Doc d(body.substr(at, static_cast<std::size_t>(doc_len)));
        bson_copy_to(&d.b, &command.b);  // bson_copy_to needs an empty destination
        at += static_cast<std::size_t>(doc_len);
      } else {
        // A sequence starts with its size, which counts these four bytes as well, then a
        // zero-terminated field name, then documents back to back. With at 5 and the name
        // "documents", the name begins at 9, its zero byte is at 18 and the first document at 19.
        std::int32_t size = GetI32(body.data() + at);
        std::size_t seq_end = at + static_cast<std::size_t>(size);
        std::size_t id_end = body.find('\0', at + 4);
        std::string id = body.substr(at + 4, id_end - at - 4);
        std::size_t p = id_end + 1;
        while (p < seq_end) {
          std::int32_t doc_len = GetI32(body.data() + p);
          sequences[id].push_back(body.substr(p, static_cast<std::size_t>(doc_len)));
          p += static_cast<std::size_t>(doc_len);
        }
        at = seq_end;
      }
    }
    // The document sequences become array fields of the command.
    Doc merged;
    // The command goes in first because Execute takes the first key as the command's name.
    bson_concat(&merged.b, &command.b);
    for (const auto& [id, docs] : sequences) {
      bson_t arr;
      bson_append_array_begin(&merged.b, id.c_str(), -1, &arr);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        Doc d(docs[i]);
        // BSON stores an array as a document whose keys are the decimal indexes "0", "1" and so
        // on.
        std::string key = std::to_string(i);
        bson_append_document(&arr, key.c_str(), -1, &d.b);
      }
      bson_append_array_end(&merged.b, &arr);
    }
    std::string answer = Execute(merged.Raw());
    // The command has been carried out by now and just its answer is dropped. The sender will not
    // read one, and an unexpected message would get in front of the next real reply.
    if ((flags & kMoreToCome) != 0) continue;
    std::string reply;
    // Zero flags, then a single section of kind 0 that holds the answer.
    PutI32(reply, 0);
    reply.push_back('\0');
    reply += answer;
    if (!WriteFull(fd, Frame(request_id, kOpMsg, reply))) break;
  }
  ::close(fd);
}

namespace {

// A cursor reply whose first batch holds `n` documents made by `fill`, and
// no more to fetch.
template <class Fill>
void AppendBatch(Doc& out, const std::string& ns, std::size_t n, Fill fill) {
  // Both are open parts of out while the batch is built. They have to be closed innermost first,
  // and out must not be appended to directly until then.
  bson_t cursor, batch;
  bson_append_document_begin(&out.b, "cursor", -1, &cursor);
  // An id of zero marks the cursor as finished, so the client sends no getMore, a command Execute
  // does not know.
  BSON_APPEND_INT64(&cursor, "id", 0);
  BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
  bson_append_array_begin(&cursor, "firstBatch", -1, &batch);
  for (std::size_t i = 0; i < n; ++i) {
    Doc entry;
    fill(i, entry);
    bson_append_document(&batch, std::to_string(i).c_str(), -1, &entry.b);
  }
  bson_append_array_end(&cursor, &batch);
  bson_append_document_end(&out.b, &cursor);
}

}  // namespace

// The first field gives the command's name and, if it is a string, the collection: {insert: "c",
// $db: "d"} works on "d.c". The branches append their fields to out and run on to the closing ok
// of 1, while errors return early with ok of 0.
std::string FakeMongoServer::Execute(const std::string& command_bson) {
  Doc cmd(command_bson);
  Doc out;
  bson_iter_t it;
  if (!bson_iter_init(&it, &cmd.b) || !bson_iter_next(&it)) {
    BSON_APPEND_DOUBLE(&out.b, "ok", 0);
    return out.Raw();
  }
  const std::string name = bson_iter_key(&it);
  const std::string target = Utf8Of(it);
  bson_iter_t db_it;
  // A command without $db, as can come in by OP_QUERY, counts as sent to admin.
  std::string db = bson_iter_init_find(&db_it, &cmd.b, "$db") ? Utf8Of(db_it) : "admin";
  const std::string ns = db + "." + target;
  // Held until the return, so a whole command is atomic towards other connections and the direct
  // calls. The mutex is not recursive: nothing called from here on may lock it again.
  std::lock_guard lock(mu_);

  // Looked up before anything runs, so a failing insert stores nothing. The name is compared as
  // the client sent it, including case.
  if (auto f = failing_.find(name); f != failing_.end()) {
    BSON_APPEND_DOUBLE(&out.b, "ok", 0);
    BSON_APPEND_UTF8(&out.b, "errmsg", f->second.c_str());
    BSON_APPEND_INT32(&out.b, "code", 8000);
    return out.Raw();
  }
  // Used for the handshake and housekeeping commands, where "isMaster" and "ismaster" both have to
  // work. The data commands below compare the exact name.
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "ismaster" || lower == "hello") {
    BSON_APPEND_BOOL(&out.b, "helloOk", true);
    BSON_APPEND_BOOL(&out.b, "ismaster", true);
    BSON_APPEND_BOOL(&out.b, "isWritablePrimary", true);
    BSON_APPEND_INT32(&out.b, "maxBsonObjectSize", 16 * 1024 * 1024);
    // Keep in step with the length check in Serve, which drops the connection above this size.
    BSON_APPEND_INT32(&out.b, "maxMessageSizeBytes", 48'000'000);
    BSON_APPEND_INT32(&out.b, "maxWriteBatchSize", 100'000);
    BSON_APPEND_DATE_TIME(&out.b, "localTime", 0);
    BSON_APPEND_INT32(&out.b, "minWireVersion", 0);
    // Drivers choose protocol features by this range, so raising the maximum may bring in commands
    // or options that Execute does not handle.
    BSON_APPEND_INT32(&out.b, "maxWireVersion", 13);
    BSON_APPEND_INT32(&out.b, "connectionId", 1);
  } else if (lower == "ping" || lower == "endsessions" || lower == "killcursors") {
    // nothing to do
  } else if (name == "insert") {
    bson_iter_t docs;
    bson_t list;
    int n = 0;
    if (bson_iter_init_find(&docs, &cmd.b, "documents") && SubDoc(docs, &list)) {
      bson_iter_t d;
      bson_iter_init(&d, &list);
      while (bson_iter_next(&d)) {
        bson_t one;
        if (!SubDoc(d, &one)) continue;
        // The bytes are stored as sent, at the end of the collection, which is created on first
        // use. A repeated _id adds a second document, not an error.
        data_[ns].emplace_back(reinterpret_cast<const char*>(bson_get_data(&one)), one.len);
        ++n;
      }
    }
    BSON_APPEND_INT32(&out.b, "n", n);
  } else if (name == "update") {
    bson_iter_t ups;
    bson_t list;
    int n = 0;
    int modified = 0;
    bson_t upserted;
    bool any_upsert = false;
    // Opened before the loop because upserts are appended along the way. Until it is closed
    // nothing else may go into out, which is why n and nModified follow afterwards. It is part of
    // the reply even when empty.
    bson_append_array_begin(&out.b, "upserted", -1, &upserted);
    if (bson_iter_init_find(&ups, &cmd.b, "updates") && SubDoc(ups, &list)) {
      bson_iter_t u;
      bson_iter_init(&u, &list);
      int index = 0;
      while (bson_iter_next(&u)) {
        bson_t one, q, set;
        bson_iter_t field;
        if (!SubDoc(u, &one) || !bson_iter_init_find(&field, &one, "q") || !SubDoc(field, &q)) continue;
        bson_iter_t uf, sf;
        if (!bson_iter_init_find(&uf, &one, "u")) continue;
        bson_t udoc;
        // Changes go through $set alone; an update document without it leaves the data as it is.
        if (!SubDoc(uf, &udoc) || !bson_iter_init_find(&sf, &udoc, "$set") || !SubDoc(sf, &set)) continue;
        bool upsert = bson_iter_init_find(&field, &one, "upsert") && bson_iter_as_bool(&field);
        // The new content: the fields $set does not name, then $set's.
        auto apply = [&](const bson_t* old) {
          Doc fresh;
          bson_iter_t o;
          if (old != nullptr && bson_iter_init(&o, old)) {
            while (bson_iter_next(&o)) {
              bson_iter_t probe;
              if (!bson_iter_init_find(&probe, &set, bson_iter_key(&o))) bson_append_iter(&fresh.b, nullptr, 0, &o);
            }
          }
          bson_iter_t s;
          bson_iter_init(&s, &set);
          while (bson_iter_next(&s)) bson_append_iter(&fresh.b, nullptr, 0, &s);
          return fresh.Raw();
        };
        bool matched = false;
        for (std::string& raw : data_[ns]) {
          bson_t view;
          bson_init_static(&view, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
          if (!Matches(&view, &q)) continue;
          // view borrows the bytes of raw. apply finishes its result in a separate document before
          // the assignment replaces them, and view must not be used after that.
          raw = apply(&view);
          matched = true;
          ++n;
          ++modified;
          // One entry changes at most one document, the first match in insertion order.
          break;
        }
        if (!matched && upsert) {
          // A new document starts from the query's _id, and other query fields do not enter it.
          // For q {_id: "a"} and $set {v: "1"} it becomes {_id: "a", v: "1"}.
          Doc seed;
          bson_iter_t id;
          if (bson_iter_init_find(&id, &q, "_id")) bson_append_iter(&seed.b, "_id", 3, &id);
          data_[ns].push_back(apply(&seed.b));
          bson_t entry;
          std::string key = std::to_string(index);
          bson_append_document_begin(&upserted, key.c_str(), -1, &entry);
          BSON_APPEND_INT32(&entry, "index", index);
          if (bson_iter_init_find(&id, &q, "_id")) bson_append_iter(&entry, "_id", 3, &id);
          bson_append_document_end(&upserted, &entry);
          any_upsert = true;
          // An upsert counts in n but not in nModified, so a single one is reported as 1 and 0.
          ++n;
        }
        ++index;
      }
    }
    bson_append_array_end(&out.b, &upserted);
    (void)any_upsert;
    BSON_APPEND_INT32(&out.b, "n", n);
    BSON_APPEND_INT32(&out.b, "nModified", modified);
  } else if (name == "delete") {
    bson_iter_t dels;
    bson_t list;
    int n = 0;
    if (bson_iter_init_find(&dels, &cmd.b, "deletes") && SubDoc(dels, &list)) {
      bson_iter_t d;
      bson_iter_init(&d, &list);
      while (bson_iter_next(&d)) {
        bson_t one, q;
        bson_iter_t field;
        if (!SubDoc(d, &one) || !bson_iter_init_find(&field, &one, "q") || !SubDoc(field, &q)) continue;
        auto& docs = data_[ns];
        // remove_if moves the survivors to the front in their old order, and everything from keep
        // on is the part to drop. The count is taken before erase, which invalidates keep: with
        // two matches among five documents, n grows by 2.
        auto keep = std::remove_if(docs.begin(), docs.end(), [&](const std::string& raw) {
          bson_t view;
          bson_init_static(&view, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
          return Matches(&view, &q);
        });
        n += static_cast<int>(docs.end() - keep);
        // A collection emptied here keeps its key in data_, so the listing commands and Namespaces
        // skip empty vectors.
        docs.erase(keep, docs.end());
      }
    }
    BSON_APPEND_INT32(&out.b, "n", n);
  } else if (name == "find") {
    bson_iter_t field;
    // Stands in when the command has no filter document, and matches everything.
    bson_t filter = BSON_INITIALIZER;
    bson_t filter_view;
    const bson_t* f = &filter;
    if (bson_iter_init_find(&field, &cmd.b, "filter") && SubDoc(field, &filter_view)) f = &filter_view;
    bool ids_only = false;
    bson_t proj;
    if (bson_iter_init_find(&field, &cmd.b, "projection") && SubDoc(field, &proj)) {
      bson_iter_t p;
      // A projection whose single field is _id trims the results to that field; with any other,
      // whole documents are returned.
      ids_only = bson_iter_init_find(&p, &proj, "_id") && bson_count_keys(&proj) == 1;
    }
    // Just the presence of a sort counts: the order is then ascending by _id.
    bool sorted = bson_iter_init_find(&field, &cmd.b, "sort");
    std::int64_t limit = bson_iter_init_find(&field, &cmd.b, "limit") ? bson_iter_as_int64(&field) : 0;
    // Holds copies, so sorting and trimming them leaves the stored insertion order alone.
    std::vector<std::string> hits;
    for (const std::string& raw : data_[ns]) {
      bson_t view;
      bson_init_static(&view, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
      if (Matches(&view, f)) hits.push_back(raw);
    }
    if (sorted) {
      // Stable, so documents with equal keys keep their insertion order. The comparison is by
      // bytes, which puts "B" before "a".
      std::stable_sort(hits.begin(), hits.end(), [](const std::string& a, const std::string& b) {
        bson_t va, vb;
        bson_init_static(&va, reinterpret_cast<const uint8_t*>(a.data()), a.size());
        bson_init_static(&vb, reinterpret_cast<const uint8_t*>(b.data()), b.size());
        return IdOf(&va) < IdOf(&vb);
      });
    }
    // Applied after sorting and before the limit: of the ids a to e, skip 1 and limit 2 leave b
    // and c. The count is capped at the number of hits, since erasing past the end is undefined.
    const std::int64_t skip = bson_iter_init_find(&field, &cmd.b, "skip") ? bson_iter_as_int64(&field) : 0;
    if (skip > 0)
      hits.erase(hits.begin(), hits.begin() + std::min<std::int64_t>(skip, static_cast<std::int64_t>(hits.size())));
    // A limit of zero, the value for a missing one, means no limit.
    if (limit > 0 && static_cast<std::int64_t>(hits.size()) > limit) hits.resize(static_cast<std::size_t>(limit));
    bson_t cursor, batch;
    bson_append_document_begin(&out.b, "cursor", -1, &cursor);
    BSON_APPEND_INT64(&cursor, "id", 0);
    BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
    bson_append_array_begin(&cursor, "firstBatch", -1, &batch);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      Doc d(hits[i]);
      std::string key = std::to_string(i);
      if (ids_only) {
        Doc only;
        bson_iter_t id;
        // A hit without _id still yields an empty document, so the batch keeps one entry per hit.
        if (bson_iter_init_find(&id, &d.b, "_id")) bson_append_iter(&only.b, "_id", 3, &id);
        bson_append_document(&batch, key.c_str(), -1, &only.b);
      } else {
        bson_append_document(&batch, key.c_str(), -1, &d.b);
      }
    }
    bson_append_array_end(&cursor, &batch);
    bson_append_document_end(&out.b, &cursor);
    bson_destroy(&filter);
  } else if (name == "buildInfo" || lower == "buildinfo") {
    BSON_APPEND_UTF8(&out.b, "version", kFakeVersion);
  } else if (name == "listDatabases") {
    std::vector<std::string> names;
    for (const auto& [key, docs] : data_) {
      // Cut at the first dot, as collection names may contain dots and database names may not:
      // "d.a.b" belongs to d. The search below keeps a database with several collections from
      // being listed twice.
      const std::string d = key.substr(0, key.find('.'));
      if (!docs.empty() && std::find(names.begin(), names.end(), d) == names.end()) names.push_back(d);
    }
    bson_t arr;
    bson_append_array_begin(&out.b, "databases", -1, &arr);
    for (std::size_t i = 0; i < names.size(); ++i) {
      Doc entry;
      BSON_APPEND_UTF8(&entry.b, "name", names[i].c_str());
      BSON_APPEND_INT64(&entry.b, "sizeOnDisk", 0);
      BSON_APPEND_BOOL(&entry.b, "empty", false);
      bson_append_document(&arr, std::to_string(i).c_str(), -1, &entry.b);
    }
    bson_append_array_end(&out.b, &arr);
    BSON_APPEND_INT64(&out.b, "totalSize", 0);
  } else if (name == "listCollections") {
    std::vector<std::string> colls;
    for (const auto& [key, docs] : data_) {
      // The dot in the prefix keeps database "app" from also picking up "app2.x".
      if (!docs.empty() && key.starts_with(db + ".")) colls.push_back(key.substr(db.size() + 1));
    }
    // This command's value is normally a number, not a collection name, so ns would end in a bare
    // dot; the namespace is built from db instead.
    AppendBatch(out, db + ".$cmd.listCollections", colls.size(), [&](std::size_t i, Doc& entry) {
      BSON_APPEND_UTF8(&entry.b, "name", colls[i].c_str());
      BSON_APPEND_UTF8(&entry.b, "type", "collection");
    });
  } else if (name == "aggregate") {
    // Stages known: $match (the filters above), $skip and $limit.
    std::vector<std::string> docs = data_[ns];
    // Stages run in pipeline order on a copy of the collection. On five documents, $skip 1 then
    // $limit 2 leaves the second and third, while the reverse order leaves just the second.
    bson_iter_t field, stages;
    if (bson_iter_init_find(&field, &cmd.b, "pipeline") && BSON_ITER_HOLDS_ARRAY(&field) &&
        bson_iter_recurse(&field, &stages)) {
      while (bson_iter_next(&stages)) {
        bson_t stage;
        if (!SubDoc(stages, &stage)) continue;
        bson_iter_t op;
        // The first key of a stage names its operator. An empty stage, or an operator without a
        // branch below, passes the documents on unchanged.
        if (!bson_iter_init(&op, &stage) || !bson_iter_next(&op)) continue;
        const std::string key = bson_iter_key(&op);
        if (key == "$limit") {
          const std::int64_t n = bson_iter_as_int64(&op);
          if (n >= 0 && static_cast<std::int64_t>(docs.size()) > n) docs.resize(static_cast<std::size_t>(n));
        } else if (key == "$skip") {
          // Capped at the number of documents left, so skipping 10 of 3 removes 3 and erase stays
          // within the vector.
          const std::int64_t n =
              std::min<std::int64_t>(bson_iter_as_int64(&op), static_cast<std::int64_t>(docs.size()));
          if (n > 0) docs.erase(docs.begin(), docs.begin() + n);
        } else if (key == "$match") {
          bson_t filter;
          if (!SubDoc(op, &filter)) continue;
          std::vector<std::string> kept;
          for (const std::string& raw : docs) {
            bson_t view;
            bson_init_static(&view, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
            if (Matches(&view, &filter)) kept.push_back(raw);
          }
          docs = std::move(kept);
        }
      }
    }
    AppendBatch(out, ns, docs.size(), [&](std::size_t i, Doc& entry) {
      Doc d(docs[i]);
      bson_concat(&entry.b, &d.b);
    });
  } else {
    // An unknown command gets an error document and the connection stays open, so the driver can
    // report the name to its caller.
    BSON_APPEND_DOUBLE(&out.b, "ok", 0);
    BSON_APPEND_UTF8(&out.b, "errmsg", fmt::format("no such command: '{}'", name).c_str());
    BSON_APPEND_INT32(&out.b, "code", 59);
    return out.Raw();
  }
  BSON_APPEND_DOUBLE(&out.b, "ok", 1);
  return out.Raw();
}

std::vector<std::string> FakeMongoServer::Documents(const std::string& db, const std::string& coll) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // An unknown collection gives an empty list. The lookup also leaves an empty entry behind, which
  // Namespaces does not show.
  for (const std::string& raw : data_[db + "." + coll]) {
    Doc d(raw);
    std::size_t len = 0;
    // libbson allocates this text, so it has to be released with bson_free once it is copied.
    char* json = bson_as_relaxed_extended_json(&d.b, &len);
    out.emplace_back(json, len);
    bson_free(json);
  }
  return out;
}

std::vector<std::string> FakeMongoServer::Namespaces() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [ns, docs] : data_) {
    // The map iterates in key order, which is what makes the result sorted.
    if (!docs.empty()) out.push_back(ns);
  }
  return out;
}

void FakeMongoServer::Insert(const std::string& db, const std::string& coll, const std::string& json) {
  bson_error_t err;
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err);
  // Text that does not parse stores nothing. Parsing happens before the lock is taken, so this
  // return has nothing to undo.
  if (b == nullptr) return;
  std::lock_guard lock(mu_);
  // The string takes a copy of the bytes, after which b can be destroyed. No _id is added if the
  // JSON has none.
  data_[db + "." + coll].emplace_back(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  bson_destroy(b);
}

void FakeMongoServer::FailCommand(const std::string& command, const std::string& message) {
  std::lock_guard lock(mu_);
  if (message.empty()) {
    failing_.erase(command);
  } else {
    // A second call for the same command replaces the earlier message.
    failing_[command] = message;
  }
}

}  // namespace quillnest::persist::mongo::testing
