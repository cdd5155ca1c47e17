#pragma once
// `endpoint.json` in the data directory's `agent` directory: where a serving bridge listens.
// The bridge start writes it; every client reads it and holds the address to loopback before
// it sends the token.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace nrv::agent {

struct EndpointFile {
    std::string transport;  // "tcp"
    std::string address;    // "127.0.0.1:<port>"
    std::uint32_t protocol = 0;
    std::uint32_t pid = 0;   // 0 when absent
    std::string token_file;  // "" when absent; clients then take "token"
    bool operator==(const EndpointFile&) const = default;
};

// `agent` in the data directory, and the two files the bridge publishes there.
std::filesystem::path agent_dir_path(const std::filesystem::path& data_dir);
std::filesystem::path endpoint_file_path(const std::filesystem::path& data_dir);
std::filesystem::path token_file_path(const std::filesystem::path& data_dir);

// Pretty JSON, two-space indentation, keys transport, address, protocol, pid, tokenFile.
std::string endpoint_file_json(const EndpointFile& endpoint);

// The whole text of the file; the error is the reader's text with line and column.
std::expected<EndpointFile, std::string> parse_endpoint_file(std::string_view text);
// The same file read for `address` alone (every other key skipped).
std::expected<std::string, std::string> parse_endpoint_address(std::string_view text);

// "1.2.3.4:5" or "[::1]:5" (an IPv6 address needs its brackets); nothing for anything else.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
// The same forms, written back.
std::string socket_address_text(const asio::ip::tcp::endpoint& address);

// 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address is not loopback).
std::expected<asio::ip::tcp::endpoint, std::string> require_loopback_address(
    const asio::ip::tcp::endpoint& address);

}  // namespace nrv::agent
