#pragma once
// Ground of the remote file tests: a runtime, an sftp-server in a scratch home directory behind a
// fault hook, the RemoteFs the commands take, a download directory, and small helpers.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "file_support.hpp"
#include "fixtures/sshd.hpp"
#include "remotefs/commands.hpp"
#include "sftp/client.hpp"
#include "sftp_server_link.hpp"

namespace nrv::remotefs::test {

namespace fs = std::filesystem;

inline constexpr const char* CONNECTION = "conn-test";

struct RemoteGround {
    core::Runtime rt{2, 2};
    testing::TempDir home{"nrv-remote-home"};
    testing::TempDir downloads{"nrv-remote-downloads"};
    std::shared_ptr<sftp::Client> client;
    std::shared_ptr<SftpServerLink> link;
    RemoteFs fs;

    // `faults` are in place before the session starts (so the server's greeting can be changed).
    explicit RemoteGround(Faults faults = {});
    ~RemoteGround();

    Answer run(asio::awaitable<Answer> a) { return core::block_on(rt.executor(), std::move(a)); }
    Answer run(asio::awaitable<TextAnswer> a) {
        return files::test::as_value(core::block_on(rt.executor(), std::move(a)));
    }
    // An absolute path in the server's home.
    std::string p(const std::string& name) const { return (home.path() / name).string(); }
};

// The answer's error, or a failed assertion.
const core::ApiError& error_of(const Answer& a);

using files::test::chain;
using files::test::count_names_containing;
using files::test::exists_no_follow;
using files::test::fill;
using files::test::mode_of;
using files::test::read_file;
using files::test::sparse_file;
using files::test::touch;
using files::test::write_file;

// A STATUS answer.
Packet status_packet(std::uint32_t code, const std::string& message);
// Is this request the named extended request, or of the given type?
bool is_extended(const Packet& request, const std::string& name);
// The first string of a request's body (the path of most requests, the handle of others).
std::string first_string(const Packet& request);
// Changes the attributes inside an ATTRS or NAME answer.
void rewrite_attrs(Packet& answer, const std::function<void(sftp::Attributes&)>& change);
// Drops an extension from the server's VERSION answer.
void drop_extension(Packet& version, const std::string& name);

}  // namespace nrv::remotefs::test
