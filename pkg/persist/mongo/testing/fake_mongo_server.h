// A stand-in MongoDB server for the document-database backend's tests: it
// speaks the real wire protocol (the OP_QUERY handshake and OP_MSG commands)
// on 127.0.0.1, so the real driver talks to it, and keeps documents in
// memory. It knows just the commands the store sends (hello, ping, insert,
// update with $set and upsert, delete, find with _id sorting and
// projection) and the filters it builds (equality on strings, $regex, $or);
// for browsing clients also listDatabases, listCollections, buildInfo, find
// with skip and limit, and aggregate with $match, $skip and $limit stages.
//
// Each connection is served by a thread of its own; mu_ guards the data.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::persist::mongo::testing {

// The version buildInfo reports.
inline constexpr char kFakeVersion[] = "7.0.0-fake";

class FakeMongoServer {
 public:
  static zarvo::base::Result<std::unique_ptr<FakeMongoServer>> Start();
  ~FakeMongoServer();
  FakeMongoServer(const FakeMongoServer&) = delete;
  FakeMongoServer& operator=(const FakeMongoServer&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;

  // The documents of one collection in insertion order, as relaxed
  // extended JSON ({"_id" : "a", "value" : "..."}).
  std::vector<std::string> Documents(const std::string& db, const std::string& coll);
  // Every "db.collection" that holds documents, sorted.
  std::vector<std::string> Namespaces();
  // Stores a document given as extended JSON, as another client would.
  void Insert(const std::string& db, const std::string& coll, const std::string& json);
  // Makes every later command of that name fail with the message (empty
  // message: succeed again).
  void FailCommand(const std::string& command, const std::string& message);

 private:
  FakeMongoServer() = default;
  void AcceptLoop();
  void Serve(int fd);
  // Answers one command document (the sequences of OP_MSG merged in).
  std::string Execute(const std::string& command_bson);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mu_;
  std::vector<std::thread> workers_;                      // guarded by mu_
  std::vector<int> client_fds_;                           // guarded by mu_
  std::map<std::string, std::vector<std::string>> data_;  // guarded by mu_: ns -> raw BSON documents
  std::map<std::string, std::string> failing_;            // guarded by mu_: command -> message
};

}  // namespace quillnest::persist::mongo::testing
