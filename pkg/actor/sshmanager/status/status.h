// The live health of a saved host: load, CPU, memory and swap, disks,
// network rates, top processes and uptime, read by seven commands over one
// connection. A command that fails or prints something unexpected leaves
// only its own fields empty.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/domain/gen/sshmanager_part2.h"

namespace quillnest::sshmanager::status {

// The status of a host that could not be reached: no timestamp.
domain::SshStatus NotConnected(const domain::SshHost& host);
// Runs the status commands on `conn`; `timestamp` is the time of the reading.
domain::SshStatus Collect(client::Client& conn, const domain::SshHost& host, std::string timestamp);

// The parsers, one per command's output; each fills its own fields.
void ParseLoadAvg(std::string_view out, domain::SshStatus& s);
void ParseMemInfo(std::string_view out, domain::SshStatus& s);
void ParseCpu(std::string_view out, domain::SshStatus& s);
void ParseUptime(std::string_view out, domain::SshStatus& s);
void ParseDisks(std::string_view out, domain::SshStatus& s);
void ParseNet(std::string_view out, domain::SshStatus& s);
void ParseProcs(std::string_view out, domain::SshStatus& s);

}  // namespace quillnest::sshmanager::status
