// The etcd connection of the data-store client: the version 3 key-value
// interface spoken through the cluster's JSON gateway (libcurl and
// Boost.JSON stay in etcd_conn.cpp). It only reads.
#pragma once

#include <memory>
#include <string>

#include "pkg/actor/dbclient/backend/conn.h"

namespace quillnest::dbclient::backend {

struct EtcdDial {
  std::string base_url;    // "http://host:port" or "https://host:port"
  std::string connect_to;  // through a tunnel: the local forward's "host:port"
  std::string username;    // with a user name: a token from the password
  std::string password;
};

// Asks the endpoint's status (the probe); nothing stays open on failure.
zarvo::base::Result<std::shared_ptr<Conn>> OpenEtcd(const Ctx& ctx, const EtcdDial& dial);

}  // namespace quillnest::dbclient::backend
