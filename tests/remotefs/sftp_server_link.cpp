/*
 * Runs sftp-server as a child on two pipes and passes SFTP packets between it and a client, with
 * hooks that can answer, change or hold them. A reader thread takes the child's output and posts
 * it to one io thread, which cuts it into packets, matches answers to requests by id and delivers
 * them to the sink. Hooks, sink, held answers and open requests have no lock and belong to that io
 * thread, so changes to them are posted; the request counters have a mutex because tests read them
 * from outside.
 */
#include "sftp_server_link.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/wire.hpp"

extern char** environ;

namespace nrv::remotefs::test {

namespace {

constexpr const char* SFTP_SERVER = "/usr/lib/openssh/sftp-server";

// The length counts everything after itself: type, id if there is one, and body. A body of 10
// bytes with an id gives 1 + 4 + 10 = 15, in 19 bytes overall.
std::string frame(const Packet& p) {
    std::string out;
    bool has_id = p.type != sftp::FXP_INIT && p.type != sftp::FXP_VERSION;
    core::wire_put_u32(out, static_cast<std::uint32_t>(1 + (has_id ? 4 : 0) + p.body.size()));
    out.push_back(static_cast<char>(p.type));
    if (has_id) core::wire_put_u32(out, p.id);
    out.append(p.body);
    return out;
}

// Expects one whole packet with the type at byte 4, the id at 5 to 8 and the body from 9. INIT and
// VERSION have no id, so their body starts at 5. Input too short for its header gives nullopt.
std::optional<Packet> unframe(const std::string& bytes) {
    if (bytes.size() < 5) return std::nullopt;
    Packet p;
    p.type = static_cast<std::uint8_t>(bytes[4]);
    std::size_t at = 5;
    if (p.type != sftp::FXP_INIT && p.type != sftp::FXP_VERSION) {
        if (bytes.size() < 9) return std::nullopt;
        p.id = core::wire_u32(bytes.data() + 5);
        at = 9;
    }
    p.body = bytes.substr(at);
    return p;
}

}  // namespace

std::shared_ptr<SftpServerLink> SftpServerLink::start(const std::filesystem::path& home) {
    // A write to a server that ended must fail, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    std::shared_ptr<SftpServerLink> l(new SftpServerLink());
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 as 0
    // and 1 do stay open there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, home.c_str());
    char* argv[] = {const_cast<char*>(SFTP_SERVER), nullptr};
    int rc = ::posix_spawn(&l->child_, SFTP_SERVER, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0)
        throw std::runtime_error(std::string("starting sftp-server: ") + std::strerror(rc));
    l->to_child_ = in[1];
    l->from_child_ = out[0];
    // Without this guard run() would return as soon as no task was queued, and later posts would
    // never run.
    l->work_.emplace(l->io_.get_executor());
    // The threads take a plain pointer: a shared one would keep the link alive from within, and
    // the destructor that joins them would never run.
    l->io_thread_ = std::thread([raw = l.get()] { raw->io_.run(); });
    l->reader_ = std::thread([raw = l.get()] { raw->read_loop(); });
    return l;
}

SftpServerLink::~SftpServerLink() {
    // The order matters. Killing the child closes its output, which ends the blocking read, so the
    // reader can be joined; then the io thread stops, and only then are the descriptors closed.
    // The child is reaped last, so its process id cannot be reused while kill() may still signal
    // it.
    kill();
    if (reader_.joinable()) reader_.join();
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
}

void SftpServerLink::kill() {
    if (child_ > 0 && !ended_.load()) ::kill(child_, SIGKILL);
}

void SftpServerLink::post(std::function<void()> f) {
    asio::post(io_, std::move(f));
}

void SftpServerLink::attach(transport::RawSink sink) {
    post([this, sink = std::move(sink)]() mutable { sink_ = std::move(sink); });
}

void SftpServerLink::set_faults(Faults faults) {
    post([this, faults = std::move(faults)]() mutable { faults_ = std::move(faults); });
}

void SftpServerLink::hold_answers_to(std::uint8_t request_type) {
    post([this, request_type] { holding_ = request_type; });
}

void SftpServerLink::release() {
    // Runs as one task, so held answers go out in the order they arrived and before any answer
    // handled later.
    post([this] {
        holding_.reset();
        auto held = std::move(held_);
        held_.clear();
        for (auto& bytes : held)
            if (sink_.on_data) sink_.on_data(bytes.data(), bytes.size());
    });
}

std::uint64_t SftpServerLink::requests_of(std::uint8_t type) const {
    std::lock_guard lk(counts_mu_);
    auto it = counts_.find(type);
    return it == counts_.end() ? 0 : it->second;
}

void SftpServerLink::deliver(const Packet& p, std::uint8_t request_type) {
    std::string bytes = frame(p);
    // Only the answer waits; the server has already carried out the request. Answers made by
    // on_request come with type 0 and so pass a hold on their request's type.
    if (holding_ && *holding_ == request_type) {
        held_.push_back(std::move(bytes));
        return;
    }
    if (sink_.on_data) sink_.on_data(bytes.data(), bytes.size());
}

// Reads the hooks and records the request without a lock, so it has to be called on the link's
// thread. Requests are counted before the hook sees them, so those it answers count too.
void SftpServerLink::send(std::string bytes) {
    // The client sends one whole packet per call.
    auto p = unframe(bytes);
    if (!p) return;
    {
        std::lock_guard lk(counts_mu_);
        ++counts_[p->type];
    }
    if (faults_.on_request) {
        if (auto answer = faults_.on_request(*p)) {
            answer->id = p->id;
            // Posted rather than delivered here, so the client never receives an answer while
            // still inside its own send.
            post([this, a = std::move(*answer)] { deliver(a); });
            return;
        }
    }
    if (p->type != sftp::FXP_INIT) asked_[p->id] = *p;
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    // A pipe may take only part of a packet. A write error just returns, as the reader reports the
    // end of the session.
    while (left > 0) {
        ssize_t n = ::write(to_child_, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

void SftpServerLink::on_server_bytes(std::string bytes) {
    inbuf_.append(bytes);
    std::size_t pos = 0;
    // One read may hold several packets or only part of one. With a length of 15, nothing is taken
    // until 19 bytes are there; an incomplete tail stays in the buffer for the next call.
    while (inbuf_.size() - pos >= 4) {
        std::uint32_t len = core::wire_u32(inbuf_.data() + pos);
        if (inbuf_.size() - pos < 4 + static_cast<std::size_t>(len)) break;
        auto p = unframe(inbuf_.substr(pos, 4 + len));
        pos += 4 + len;
        if (!p) continue;
        const Packet* request = nullptr;
        auto it = asked_.find(p->id);
        if (p->type != sftp::FXP_VERSION && it != asked_.end()) request = &it->second;
        if (faults_.on_answer) faults_.on_answer(*p, request);
        // Copied before the erase, which leaves request pointing at a destroyed entry.
        std::uint8_t type = request ? request->type : 0;
        if (request) asked_.erase(it);
        deliver(*p, type);
    }
    inbuf_.erase(0, pos);
}

void SftpServerLink::read_loop() {
    std::string buf(256 * 1024, '\0');
    for (;;) {
        ssize_t n = ::read(from_child_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        post([this, bytes = buf.substr(0, static_cast<std::size_t>(n))]() mutable {
            on_server_bytes(std::move(bytes));
        });
    }
    ended_.store(true);
    // Posted after all the data, so the sink gets the last answers before it hears of the end.
    post([this] {
        if (sink_.on_end) sink_.on_end("the SFTP server ended");
    });
}

asio::awaitable<void> SftpServerLink::close() {
    kill();
    co_return;
}

std::pair<std::shared_ptr<sftp::Client>, std::shared_ptr<SftpServerLink>> start_client(
    const core::Executor& ex, const std::filesystem::path& home) {
    auto link = SftpServerLink::start(home);
    auto c = core::block_on(ex, sftp::Client::start(link, std::chrono::seconds(10)));
    if (!c) throw std::runtime_error("SFTP start: " + c.error());
    return {*c, link};
}

}  // namespace nrv::remotefs::test
