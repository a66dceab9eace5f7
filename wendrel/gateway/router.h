// The gateway's route table: exact patterns ("/healthz") and subtree
// patterns ending in "/" ("/api/" matches everything below it). A request
// goes to the most specific pattern that matches: an exact pattern equal to
// the path, else the longest subtree pattern that is a prefix of the path.
//
// The table is filled before the server starts and only read afterwards, so
// lookups take no lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "wendrel/gateway/http.h"

namespace wendrel::gateway {

class Router {
 public:
  // Registers `handler` at `pattern` unless that pattern is already taken;
  // true when it was added.
  bool Handle(std::string pattern, HttpHandler handler);
  bool Has(std::string_view pattern) const { return routes_.contains(pattern); }

  // The handler for `path`, or null when no pattern matches.
  const HttpHandler* Find(std::string_view path) const;

  // Serves `request` with the matching handler, or answers 404.
  void Serve(HttpRequest& request, Responder respond) const;

 private:
  std::map<std::string, HttpHandler, std::less<>> routes_;
};

}  // namespace wendrel::gateway
