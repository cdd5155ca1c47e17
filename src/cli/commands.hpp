#pragma once
// nrv's entry and its commands. Each command gets the arguments after its own word(s) and ends
// with an exit status or an error text; only cli_main turns that into the process's status.
#include "cli/options.hpp"
#include "cli/output.hpp"

namespace nrv::cli {

// The whole program: 0, the status a command hands on (a remote code's low eight bits, 124
// timed out, 130 cancelled), 2 without arguments, or 1 after "nrv: {}" on standard error.
int cli_main(Args args, Stream& out, Stream& err);

Outcome cmd_hosts_list(Args args, Stream& out);
Outcome cmd_ssh_exec(Args args, Stream& out, Stream& err);
// These get the arguments after their first word, so they begin with "open", "run", ...
Outcome cmd_net_open(Args args, Stream& out, Stream& err);
Outcome cmd_task(Args args, Stream& out, Stream& err);
Outcome cmd_agent_run(Args args, Stream& out, Stream& err);
Outcome cmd_approvals(Args args, Stream& out);

// The --ttl rule: an optional unit s, m or h (lower case), a number of seconds above zero; an
// overflowing product saturates to the largest 64-bit number.
std::expected<std::uint64_t, std::string> parse_ttl(std::string_view value);

// At most 49152 bytes of UTF-8, not blank, at most 49152 bytes once JSON-escaped; returned whole.
std::expected<std::string, std::string> read_prompt_file(const std::string& path);

}  // namespace nrv::cli
