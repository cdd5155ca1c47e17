/*
 * Builds the paths of the agent's endpoint and token files, writes and reads the endpoint record
 * as JSON, and converts its address between text and a socket endpoint. The address text from
 * either parser can go to parse_socket_address, and that result to require_loopback_address, which
 * has to pass before a token is sent. The functions share no state, and bad input comes back as an
 * error text or an empty optional.
 */
#include "agent_records/endpoint.hpp"

#include <array>
#include <charconv>

#include "agent_records/json_text.hpp"
#include "agent_records/record_reading.hpp"

namespace nrv::agent {

namespace json = core::json;
namespace fs = std::filesystem;
using detail::present;

namespace {
// These are the keys endpoint_file_json writes and the parser reads by name, so a rename has to be
// made in all three places.
constexpr std::array<std::string_view, 5> ENDPOINT_FIELDS = {"transport", "address", "protocol",
                                                             "pid", "tokenFile"};
constexpr std::array<std::string_view, 1> ADDRESS_FIELDS = {"address"};
}  // namespace

fs::path agent_dir_path(const fs::path& data_dir) {
    return data_dir / "agent";
}
fs::path endpoint_file_path(const fs::path& data_dir) {
    return agent_dir_path(data_dir) / "endpoint.json";
}
fs::path token_file_path(const fs::path& data_dir) {
    return agent_dir_path(data_dir) / "token";
}

std::string endpoint_file_json(const EndpointFile& e) {
    // An ordered_json keeps insertion order, so the assignments below fix the order of the keys in
    // the file.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["transport"] = e.transport;
    o["address"] = e.address;
    o["protocol"] = e.protocol;
    o["pid"] = e.pid;
    o["tokenFile"] = e.token_file;
    return dump_pretty(o);
}

std::expected<EndpointFile, std::string> parse_endpoint_file(std::string_view text) {
    return detail::read_record_text(
        text, [](const json::Value& v) -> std::expected<EndpointFile, std::string> {
            json::RecordReader r(v, "struct EndpointFile", ENDPOINT_FIELDS, true);
            NRV_TRY(r.check());
            EndpointFile e;
            NRV_TAKE_INTO(e.transport, r.optional("transport", json::to_string, std::string()));
            NRV_TAKE_INTO(e.address, r.optional("address", json::to_string, std::string()));
            NRV_TAKE_INTO(e.protocol, r.optional("protocol", json::to_u32, std::uint32_t{0}));
            NRV_TAKE_INTO(e.pid, r.optional("pid", json::to_u32, std::uint32_t{0}));
            NRV_TAKE_INTO(e.token_file, r.optional("tokenFile", json::to_string, std::string()));
            // The reads above fill in defaults for absent fields, so this check is what makes
            // three of them required. An absent pid stays 0 and an absent tokenFile stays empty.
            if (auto m = detail::first_missing(r, {"transport", "address", "protocol"}))
                return std::unexpected(*m);
            return e;
        });
}

std::expected<std::string, std::string> parse_endpoint_address(std::string_view text) {
    return detail::read_record_text(
        text, [](const json::Value& v) -> std::expected<std::string, std::string> {
            // Only the address is converted and required here, so a record without transport or
            // protocol can still yield it.
            json::RecordReader r(v, "struct AddressOnly", ADDRESS_FIELDS, true);
            NRV_TRY(r.check());
            NRV_TAKE(address, present(r, "address", json::to_string));
            if (!address) return std::unexpected(r.missing("address"));
            return std::move(*address);
        });
}

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    auto split = detail::split_host_port(text);
    if (!split) return std::nullopt;
    auto [host, port] = *split;
    bool bracketed = text.front() == '[';
    // An IPv6 address without brackets is ambiguous with its port.
    if (!bracketed && host.find(':') != std::string_view::npos) return std::nullopt;
    // Five digits at most keep the value within 99999, so it cannot overflow before the range
    // check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Comparing p with the end refuses trailing text such as "80x". Port 0 passes.
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return std::nullopt;
    std::error_code err;
    // Takes numeric addresses only and looks up no names, so "localhost:80" gives nullopt.
    auto addr = asio::ip::make_address(std::string(host), err);
    if (err) return std::nullopt;
    if (addr.is_v6() != bracketed) return std::nullopt;
    if (addr.is_v6() && addr.to_v6().scope_id() != 0) return std::nullopt;
    return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(value));
}

std::string socket_address_text(const asio::ip::tcp::endpoint& address) {
    auto a = address.address();
    std::string port = std::to_string(address.port());
    // The brackets keep the port apart from the address's own colons, and parse_socket_address
    // demands them.
    if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
    return a.to_string() + ":" + port;
}

std::expected<asio::ip::tcp::endpoint, std::string> require_loopback_address(
    const asio::ip::tcp::endpoint& address) {
    auto a = address.address();
    bool loopback = a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127
                              : a.to_v6() == asio::ip::address_v6::loopback();
    if (loopback) return address;
    return std::unexpected("Agent endpoint address " + socket_address_text(address) +
                           " is not loopback; refusing to send the agent token off this machine");
}

}  // namespace nrv::agent
