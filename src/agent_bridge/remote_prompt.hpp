#pragma once
// The prompt file of a coding-agent run on the remote host: uploaded over the session's SFTP
// channel into ~/.nrv-agent (directory 0700, file 0600 and made only as a new file, the mode
// checked and repaired after the upload), and removed after the run.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio.hpp>

#include "ssh/session.hpp"

namespace nrv::agent {

inline constexpr std::uint64_t PRECHECK_TIMEOUT_MS = 15000;
inline constexpr std::uint64_t PRECHECK_OUTPUT_BYTES = 65536;

// The prompt's path on the remote host, or the message of the step that failed (the file is
// gone again when a step after its creation failed).
asio::awaitable<std::expected<std::string, std::string>> upload_agent_prompt(ssh::SshRegistry& reg,
                                                                             std::string session_id,
                                                                             std::string prompt);
// Failures go to standard error only.
asio::awaitable<void> remove_remote_prompt(ssh::SshRegistry& reg, std::string session_id,
                                           std::string path);
// The removal as a task of its own that nothing waits for.
void spawn_prompt_cleanup(std::shared_ptr<ssh::SshRegistry> reg, std::string session_id,
                          std::string path);

}  // namespace nrv::agent
