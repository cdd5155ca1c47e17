/*
 * Sets up and takes down the scratch SFTP session of the remote file tests, and edits raw SFTP
 * packets for them. The constructor starts a server link, then a client on it, and gives the
 * commands that client through the lookup in `fs`. The packet helpers parse a body with a cursor
 * and write a new one in wire format.
 */
#include "remotefs/helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/wire.hpp"

namespace nrv::remotefs::test {

RemoteGround::RemoteGround(Faults faults) {
    auto l = SftpServerLink::start(home.path());
    l->set_faults(std::move(faults));
    auto c = core::block_on(rt.executor(), sftp::Client::start(l, std::chrono::seconds(10)));
    if (!c) throw std::runtime_error("SFTP start: " + c.error());
    client = *c;
    link = l;
    auto cl = client;
    fs.find = [cl](const std::string& id) -> asio::awaitable<std::expected<SftpPtr, std::string>> {
        if (id != CONNECTION) co_return std::unexpected(std::string("SSH connection not found"));
        co_return cl;
    };
    fs.blocking = &rt.blocking();
    ::setenv("NRV_DOWNLOAD_DIR", downloads.path().c_str(), 1);
}

RemoteGround::~RemoteGround() {
    ::unsetenv("NRV_DOWNLOAD_DIR");
    // The lookup holds its own copy of the client pointer, so it goes first; otherwise
    // client.reset() would not drop the last reference held here.
    fs.find = nullptr;
    client.reset();
    link.reset();
}

// For an error the reference points into `a`, so it is valid only while that answer lives. A
// success gives a static placeholder, so callers can still read its fields.
const core::ApiError& error_of(const Answer& a) {
    static const core::ApiError none{"(none)", "the command succeeded", std::nullopt};
    EXPECT_FALSE(a.has_value()) << (a ? a->dump() : "");
    return a ? none : a.error();
}

Packet status_packet(std::uint32_t code, const std::string& message) {
    Packet p;
    p.type = sftp::FXP_STATUS;
    core::wire_put_u32(p.body, code);
    core::wire_put_string(p.body, message);
    // STATUS ends with a language tag, left empty here.
    core::wire_put_string(p.body, "");
    return p;
}

std::string first_string(const Packet& request) {
    sftp::Client::Cursor c{request.body};
    std::string s = c.str();
    return c.ok ? s : std::string();
}

bool is_extended(const Packet& request, const std::string& name) {
    return request.type == sftp::FXP_EXTENDED && first_string(request) == name;
}

void rewrite_attrs(Packet& answer, const std::function<void(sftp::Attributes&)>& change) {
    sftp::Client::Cursor c{answer.body};
    std::string out;
    if (answer.type == sftp::FXP_ATTRS) {
        auto a = c.attrs();
        if (!c.ok) return;
        change(a);
        sftp::Client::put_attrs(out, a);
    } else if (answer.type == sftp::FXP_NAME) {
        std::uint32_t n = c.u32();
        core::wire_put_u32(out, n);
        // Entries are rebuilt rather than patched in place, because a changed attribute set can
        // have another length.
        for (std::uint32_t i = 0; i < n && c.ok; ++i) {
            std::string name = c.str(), longname = c.str();
            auto a = c.attrs();
            change(a);
            core::wire_put_string(out, name);
            core::wire_put_string(out, longname);
            sftp::Client::put_attrs(out, a);
        }
        // A body that ends early leaves the packet as it was.
        if (!c.ok) return;
    } else {
        return;
    }
    answer.body = std::move(out);
}

void drop_extension(Packet& version, const std::string& name) {
    sftp::Client::Cursor c{version.body};
    std::string out;
    core::wire_put_u32(out, c.u32());
    // After the version number come name and value pairs; a pair cut short ends the copy and is
    // not kept.
    while (c.ok && c.pos < version.body.size()) {
        std::string k = c.str(), v = c.str();
        if (!c.ok) break;
        if (k == name) continue;
        core::wire_put_string(out, k);
        core::wire_put_string(out, v);
    }
    version.body = std::move(out);
}

}  // namespace nrv::remotefs::test
