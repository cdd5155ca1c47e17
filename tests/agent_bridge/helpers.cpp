/*
 * Gives the bridge tests a line-based TCP client, a complete bridge environment and a capture of
 * stderr. BridgeEnv sets up a data directory, a store, an SSH registry and, on request, an SSH
 * server with stub agents; start then brings up the bridge, and connect and call talk to it
 * through LineClient. Failures in the helpers are thrown as runtime_error, so a broken setup ends
 * the test where it happens. BridgeEnv also replaces the process-wide credential backend and
 * clears it when destroyed.
 */
#include "agent_bridge/helpers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "agent_records/audit.hpp"
#include "core/encoding.hpp"
#include "platform/credential_store.hpp"
#include "store/config_file.hpp"

namespace nrv::agent::test {

namespace fs = std::filesystem;

LineClient::LineClient(std::uint16_t port)
    : LineClient(port, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

// Takes over a socket that the caller may have prepared before connecting; the destructor closes
// it.
LineClient::LineClient(std::uint16_t port, int socket) : fd_(socket) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

LineClient::~LineClient() {
    close();
}

void LineClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call do nothing, as when the destructor follows an explicit close. Otherwise
    // it could close a descriptor that has since got the same number.
    fd_ = -1;
}

void LineClient::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error; the default SIGPIPE would end the whole test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void LineClient::shutdown_send() {
    ::shutdown(fd_, SHUT_WR);
}

// Returns a line without its newline, or nullopt once the peer has closed; running out of time
// throws. Buffered lines come first, even after the peer has closed.
std::optional<std::string> LineClient::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        // Checked after the buffer, so lines received before the close are still handed out. An
        // unfinished last line stays in buffer_ for read_to_end.
        if (eof_) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative number away from poll, which would take it as no limit at all.
        if (left.count() <= 0) throw std::runtime_error("no line within the time limit");
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset is treated like an orderly close, so callers see the end of the stream and no
        // exception.
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

Envelope LineClient::read_event(std::chrono::milliseconds limit) {
    auto line = read_line(limit);
    if (!line) throw std::runtime_error("the bridge closed the connection");
    auto env = deserialize_envelope(*line);
    if (!env) throw std::runtime_error("unreadable event line: " + env.error() + ": " + *line);
    return *env;
}

// Lines that still arrive are thrown away. The limit starts anew for each line, so the whole call
// can take longer than limit; false means that one wait ran out.
bool LineClient::closed_within(std::chrono::milliseconds limit) {
    try {
        while (read_line(limit)) {
        }
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string LineClient::read_to_end(std::chrono::milliseconds limit) {
    std::string all;
    while (auto line = read_line(limit)) all += *line + "\n";
    // At this point buffer_ holds no complete line, only what came after the last newline.
    return all + buffer_;
}

std::vector<Envelope> read_until(LineClient& c, const std::string& id,
                                 bool (*last)(const Envelope&), std::chrono::milliseconds limit) {
    std::vector<Envelope> out;
    for (;;) {
        Envelope e = c.read_event(limit);
        // Events of other requests are dropped, not kept, so two requests that overlap on one
        // connection cannot be read one after the other with this.
        if (e.id != id) continue;
        out.push_back(e);
        if (last(out.back())) return out;
    }
}

// A ResultEvent does not count as final here; call adds it for the methods whose answer it
// completes.
bool is_final(const Envelope& e) {
    return is<ExitEvent>(e) || is<ErrorEvent>(e) || is<ClosedEvent>(e);
}

std::string decoded_output(const std::vector<Envelope>& events, bool want_stderr) {
    std::string out;
    for (const auto& e : events) {
        const std::string* data = nullptr;
        if (!want_stderr && is<StdoutEvent>(e)) data = &std::get<StdoutEvent>(e.event).data;
        if (want_stderr && is<StderrEvent>(e)) data = &std::get<StderrEvent>(e.event).data;
        if (!data) continue;
        // Each event is decoded on its own and the bytes are joined afterwards, so each one has to
        // carry complete base64.
        auto bytes = core::base64_decode(*data);
        if (!bytes) throw std::runtime_error("bad base64 in an output event");
        out += *bytes;
    }
    return out;
}

namespace {

void write_text(const fs::path& p, const std::string& text, fs::perms mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

// The empty loop leaves the last argument in "last". The argument count goes to stderr, so stdout
// is exactly the prompt, with no newline added.
constexpr std::string_view PI_STUB = R"SH(#!/bin/sh
# Stands in for the pi agent: its prompt (the last argument) goes to stdout unchanged.
for last; do :; done
printf 'pi argc=%s\n' "$#" >&2
printf '%s' "$last"
)SH";

// The login branch always exits, so it never reaches cat. stat -L follows the descriptor link and
// so reports the mode of the file itself.
constexpr std::string_view CODEX_STUB = R"SH(#!/bin/sh
# Stands in for the codex agent: `login status` succeeds unless ~/codex-logged-out exists; a run
# reports how it was called and the mode of the file on its standard input, then copies it.
if [ "$1" = login ]; then
  if [ -e "$HOME/codex-logged-out" ]; then echo 'Not logged in' >&2; exit 1; fi
  echo 'Logged in'; exit 0
fi
printf 'codex %s\n' "$*" >&2
printf 'mode=%s\n' "$(stat -L -c %a /proc/self/fd/0)" >&2
cat
)SH";

}  // namespace

BridgeEnv::BridgeEnv(bool with_sshd, std::vector<std::string> sshd_config) {
    // Saved secrets in memory: the credential store is not what these suites test.
    platform::set_credential_backend(std::make_shared<platform::MemoryCredentialBackend>());
    data_ = std::make_unique<testing::TempDir>("nrv-bridge-data");
    if (with_sshd) {
        stubs_ = std::make_unique<testing::TempDir>("nrv-bridge-stubs");
        // Lets an account other than the test's own enter the directory and run the stubs.
        fs::permissions(stubs_->path(), fs::perms(0755));
        write_text(stubs_->path() / "pi", std::string(PI_STUB), fs::perms(0755));
        write_text(stubs_->path() / "codex", std::string(CODEX_STUB), fs::perms(0755));
        testing::SshdOptions o;
        o.password_user = true;
        o.extra_config = std::move(sshd_config);
        // With the stub directory first in PATH, "pi" and "codex" resolve to the stubs even where
        // the real programs are installed.
        o.extra_config.push_back("SetEnv PATH=" + stubs_->path().string() +
                                 ":/usr/local/bin:/usr/bin:/bin");
        sshd = testing::SshdFixture::start(o);
    }
    ssh::SshServices services;
    // Any host key is accepted and each credential lookup fails, so logins have to work with the
    // key file that box_profile names.
    services.verify_host_key =
        [](const transport::ServerHostKey&, const std::string&, std::uint16_t,
           store::HostKeyPolicy) -> std::expected<void, std::string> { return {}; };
    services.lookup_credential = [](const std::string&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("No matching credential found"));
    };
    reg = std::make_shared<ssh::SshRegistry>(rt.executor(), rt.blocking(), std::move(services));
    // box_profile reads from sshd, so it is called only when the server was started. The profiles
    // are written before the store is opened on the same directory.
    save_profiles(with_sshd ? std::vector<store::ConnectionProfile>{box_profile()}
                            : std::vector<store::ConnectionProfile>{});
    auto st = store::ConfigStore::open(data_->path());
    if (!st) throw std::runtime_error(st.error());
    slot->set(*st);
}

// The order matters: the bridge is released first, then the sessions are closed, and the runtime
// stops last because block_on needs it for both lock and close.
BridgeEnv::~BridgeEnv() {
    if (host) host->release();
    std::vector<std::string> ids;
    {
        // Only the ids are collected under the lock. It is released before the closing starts, so
        // closing cannot change the map under this loop or wait for a lock held here.
        auto g = core::block_on(rt.executor(), reg->sessions_lock.lock());
        for (auto& [id, c] : reg->sessions) ids.push_back(id);
    }
    for (auto& id : ids) core::block_on(rt.executor(), ssh::close_ssh_connection(*reg, *slot, id));
    host.reset();
    rt.stop();
    platform::set_credential_backend(nullptr);
}

store::ConnectionProfile BridgeEnv::box_profile(const std::string& id,
                                                const std::string& name) const {
    store::ConnectionProfile p;
    p.id = id;
    p.name = name;
    p.host = sshd->host();
    p.port = sshd->port();
    p.username = sshd->password_user();
    p.auth_type = "key";
    p.private_key_path = sshd->client_key(testing::KeyKind::ed25519).private_path.string();
    p.host_key_policy = "accept";
    return p;
}

// Replaces the whole file directly, without going through the store that is already open in slot.
void BridgeEnv::save_profiles(const std::vector<store::ConnectionProfile>& profiles) {
    store::StoreData data;
    data.connections = profiles;
    auto text = store::serialize_store_data(data);
    if (!text) throw std::runtime_error(text.error());
    std::ofstream(data_->path() / "config.json", std::ios::binary | std::ios::trunc) << *text;
}

void BridgeEnv::write_policy(const nlohmann::json& policy) {
    write_policy_text(policy.dump());
}

// The text is not checked, so a test can also store a policy that is not valid JSON.
void BridgeEnv::write_policy_text(const std::string& text) {
    std::ofstream(data_->path() / "agent-policy.json", std::ios::binary | std::ios::trunc) << text;
}

void BridgeEnv::remove_policy() {
    fs::remove(data_->path() / "agent-policy.json");
}

// Separate from the constructor, so a test can write a policy first. port, token, connect and call
// need host and work only after this.
void BridgeEnv::start() {
    auto started = start_bridge(BridgeServices{slot, reg}, data_->path(), rt.executor());
    if (!started) throw std::runtime_error(started.error());
    host = std::move(*started);
}

std::uint16_t BridgeEnv::port() const {
    return host->address().port();
}
const std::string& BridgeEnv::token() const {
    return host->token();
}

// With read_hello false the greeting stays unread, for tests that want to look at it themselves.
std::unique_ptr<LineClient> BridgeEnv::connect(bool read_hello) {
    auto c = std::make_unique<LineClient>(port());
    if (read_hello) {
        Envelope hello = c->read_event();
        if (!is<HelloEvent>(hello)) throw std::runtime_error("no hello");
    }
    return c;
}

std::string BridgeEnv::request_line(const std::string& id, const std::string& method,
                                    const nlohmann::json& params) const {
    return request_json(id, method, params, token());
}

// Each call opens its own connection, so the fixed id "r1" cannot clash. For methods outside the
// list a ResultEvent is not the end, and reading goes on to an exit, error or closed event.
std::vector<Envelope> BridgeEnv::call(const std::string& method, const nlohmann::json& params,
                                      std::chrono::milliseconds limit) {
    auto c = connect();
    c->send_line(request_line("r1", method, params));
    if (method == "ping" || method == "hosts.list" || method == "task.status" ||
        method == "task.cancel") {
        // A result or an error is the whole answer.
        return read_until(
            *c, "r1", [](const Envelope& e) { return is<ResultEvent>(e) || is_final(e); }, limit);
    }
    return read_until(*c, "r1", is_final, limit);
}

// Needs the "box" host, and returns stdout only. A command that ran counts as done whatever its
// exit code.
std::string BridgeEnv::remote(const std::string& command) {
    auto events = call("ssh.exec", {{"host", "box"}, {"command", command}});
    if (!is<ExitEvent>(events.back()))
        throw std::runtime_error("remote command failed: " + command);
    return decoded_output(events);
}

// If there is no log file the stream fails at once and the list is empty.
std::vector<nlohmann::json> BridgeEnv::audit_lines() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(audit_log_path(data_->path()));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

StderrCapture::StderrCapture() {
    char tmpl[] = "/tmp/nrv-stderr-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // mkstemp has filled in the real name by now, so the path is copied only after that call.
    path_ = tmpl;
    // Text buffered earlier goes to the old stderr first. The switch is made on descriptor 2, so
    // output from child processes is captured too.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // Read after stderr is restored, so the captured text is passed on to the real stderr and does
    // not land in the file again.
    std::string text = this->text();
    std::fwrite(text.data(), 1, text.size(), stderr);
    fs::remove(path_);
}

std::string StderrCapture::text() const {
    // Flushes first, so this can also be called while the capture is still running.
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace nrv::agent::test
