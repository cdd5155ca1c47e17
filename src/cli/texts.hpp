#pragma once
// nrv's usage and help texts. Each ends with a line feed.
#include <string>

namespace nrv::cli {

inline constexpr const char* NRV_VERSION_LINE = "nrv 0.5.2";

const std::string& usage_text();
const std::string& ssh_exec_help_text();
const std::string& net_open_help_text();
const std::string& task_help_text();
const std::string& agent_help_text();
const std::string& approvals_help_text();

}  // namespace nrv::cli
