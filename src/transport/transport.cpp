// The transport's owner thread: its command queue, the loop that polls the session socket, the
// wake eventfd and the pumped sockets and serves every channel, and the end of it all.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

#include "core/async.hpp"
#include "transport/loop.hpp"

namespace nrv::transport {

namespace {

void init_libssh_once() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

// The transport whose owner thread this is, if any.
thread_local const Transport* owner_here = nullptr;

}  // namespace

// ---- the loop --------------------------------------------------------------------------------

std::string Transport::Loop::lib_error() const {
    const char* e = s ? ssh_get_error(s) : nullptr;
    return e && *e ? std::string(e) : std::string("unknown error");
}

ChannelState* Transport::Loop::find(std::uint64_t id) {
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second.get();
}

std::vector<ChannelState*> Transport::Loop::all_channels() {
    std::vector<ChannelState*> all;
    for (auto& [id, cs] : channels) all.push_back(cs.get());
    return all;
}

Channel Transport::Loop::handle_of(ChannelState* cs) {
    return t->make_channel(cs->id);
}

int Transport::Loop::next_timeout_ms() {
    auto now = Clock::now();
    Clock::time_point soonest = now + std::chrono::seconds(1);
    if (serving && !dead) soonest = std::min(soonest, next_keepalive);
    for (auto& [id, cs] : channels)
        if (cs->waiter) soonest = std::min(soonest, cs->waiter_deadline);
    for (auto& op : opens) soonest = std::min(soonest, op.deadline);
    // Pending answers (opens, requests, probes) are polled: libssh only reads them when asked.
    bool polling = !opens.empty() || !globals.empty();
    for (auto& [id, cs] : channels)
        if (!cs->requests.empty() || (cs->inbound.stalled() && cs->mode != ChannelState::raw))
            polling = true;
    int ms = ms_until(soonest, now);
    if (polling) ms = std::min(ms, 5);
    return ms;
}

// libssh reads the socket 4 KiB a poll. While more has arrived it is let read on, up to
// MAX_READS_A_TURN times, before the channels are served: a bulk stream then costs a step of the
// library for each 4 KiB (served from the read-ahead buffer, see read_ahead.hpp), instead of a
// whole turn of this loop each.
// A turn whose socket had nothing to read or to write skips it: libssh writes what is sent at
// once (the session blocks), so only the socket's own readiness gives it work.
void Transport::Loop::read_arrived() {
    for (int i = 0; i < MAX_READS_A_TURN && !dead; ++i)
        if (ssh_event_dopoll(ev, 0) != SSH_OK) break;
}

bool Transport::Loop::stays_awake_here() {
    static const bool spare = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
        return CPU_COUNT(&set) >= STAY_AWAKE_FROM_PROCESSORS;
    }();
    return spare;
}

int Transport::Loop::wait_ready(std::vector<pollfd>& pfds, int timeout_ms) {
    const bool stays_awake = stays_awake_here();
    int ready = 0;
    if (timeout_ms > 0 && stays_awake)
        while (ready == 0 && Clock::now() < awake_until)
            ready = ::poll(pfds.data(), pfds.size(), 0);
    if (ready == 0) ready = ::poll(pfds.data(), pfds.size(), timeout_ms);
    if (ready > 0 && stays_awake) awake_until = Clock::now() + STAY_AWAKE_FOR;
    return ready;
}

void Transport::Loop::serve_once(std::vector<std::function<void()>>& commands) {
    std::vector<pollfd> pfds;
    pfds.push_back({t->wake_fd_, POLLIN, 0});
    bool sess = serving && !dead && fd >= 0;
    if (sess) {
        short evs = POLLIN;
        if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) evs |= POLLOUT;
        pfds.push_back({fd, evs, 0});
    }
    if (sess) {
        for (auto& [id, cs] : channels) {
            if (cs->mode != ChannelState::pump || cs->fd < 0 || cs->pump_finished) continue;
            short evs = 0;
            if (!cs->fd_read_eof && cs->out.empty() && !cs->local_closed &&
                ssh_channel_window_size(cs->ch) > 0)
                evs |= POLLIN;
            if (!cs->to_fd.empty()) evs |= POLLOUT;
            if (evs) pfds.push_back({cs->fd, evs, 0});
        }
    }
    const bool queued_here = std::exchange(t->queued_by_owner_, false);
    // Bytes already read ahead for the library are there to serve at once, while it takes them.
    const bool read_ahead_ready = sess && read_ahead.library_reads_on();
    int timeout = commands.empty() && !queued_here && !read_ahead_ready ? next_timeout_ms() : 0;
    wait_ready(pfds, timeout);
    const bool socket_ready = sess && (pfds[1].revents != 0 || read_ahead_ready);
    if (pfds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(t->wake_fd_, &v, sizeof v);
    }
    {
        std::lock_guard lk(t->qmu_);
        while (!t->queue_.empty()) {
            commands.push_back(std::move(t->queue_.front()));
            t->queue_.pop_front();
        }
    }
    auto cmds = std::move(commands);
    commands.clear();
    for (auto& c : cmds) c();
    if (serving && !dead) {
        if (socket_ready) read_arrived();
        step_opens();
        for (auto* cs : all_channels()) {
            if (!channels.count(cs->id)) continue;
            if (cs->mode == ChannelState::pump)
                service_pump(cs);
            else
                service_consumer(cs);
        }
        if (!dead && !leaving) check_liveness();
        step_disconnect();
    } else {
        for (auto& [id, cs] : channels)
            if (cs->waiter) deliver(cs.get());
    }
}

void Transport::Loop::die(std::string why) {
    if (dead) return;
    dead = true;
    dead_reason = why;
    // Nothing reads the session from here on; the library may already have closed its socket.
    read_ahead.detach();
    {
        std::lock_guard lk(t->reason_mu_);
        t->close_reason_ = why;
    }
    t->closed_.store(true);
    for (auto& op : opens) {
        ConnectError e{false, why};
        ChannelState* cs = op.cs;
        auto done = std::move(op.done);
        cs->local_closed = true;
        done(std::unexpected(e));
    }
    opens.clear();
    for (auto* cs : all_channels()) {
        cs->out.fail(why);
        cs->local_closed = true;
        tell_answer_waiters(cs, false);
        if (cs->mode == ChannelState::pump) {
            finish_pump(cs);
            continue;
        }
        if (cs->mode == ChannelState::raw) end_sink(cs, why);
        if (cs->waiter) deliver(cs);
    }
    fail_globals();
    end_leaving();
}

void Transport::Loop::release_all_channels() {
    for (auto& [id, cs] : channels) {
        if (cs->mode == ChannelState::pump && cs->fd >= 0) {
            // The stream's other end (a carried transport, a tunnel's client) sees it end.
            ::close(cs->fd);
            cs->fd = -1;
        }
        if (!cs->ch) continue;
        ssh_remove_channel_callbacks(cs->ch, &cs->cbs);
        ssh_channel_free(cs->ch);
        cs->ch = nullptr;
        cs->local_closed = true;
    }
}

void Transport::Loop::shutdown_all() {
    auto all = all_channels();
    const std::string ended = dead ? dead_reason : std::string("transport stopped");
    for (auto* cs : all) {
        cs->out.fail("transport stopped");
        if (cs->waiter) complete_waiter(cs, NextResult{NextResult::gone, {}, ended});
        tell_answer_waiters(cs, false);
        auto ws = std::move(cs->pump_waiters);
        for (auto& w : ws) w();
        if (cs->mode == ChannelState::raw) end_sink(cs, "transport stopped");
    }
    for (auto& op : opens) {
        auto done = std::move(op.done);
        done(std::unexpected(ConnectError{false, "transport stopped"}));
    }
    opens.clear();
    fail_globals();
    end_leaving();
    if (s) {
        for (auto* cs : all) {
            if (cs->fd >= 0) ::close(cs->fd);
            cs->fd = -1;
            if (cs->ch) {
                ssh_remove_channel_callbacks(cs->ch, &cs->cbs);
                ssh_channel_free(cs->ch);
                cs->ch = nullptr;
            }
        }
        if (!dead && ssh_is_connected(s)) send_disconnect();
        if (ev) {
            ssh_event_remove_session(ev, s);
            ssh_event_free(ev);
            ev = nullptr;
        }
        ssh_free(s);
        s = nullptr;
    }
    channels.clear();
    close_library_copy();
    if (fd >= 0) {
        t->socket_.withdraw();
        ::close(fd);
        fd = -1;
    }
    dead = true;
    t->closed_.store(true);
}

// ---- the transport and its channel handles ---------------------------------------------------

Channel Transport::make_channel(std::uint64_t id) {
    Channel c;
    c.ref_ = std::make_shared<Channel::Ref>();
    c.ref_->transport = weak_from_this();
    c.ref_->raw = this;
    c.ref_->id = id;
    return c;
}

std::uint64_t Channel::id() const {
    return ref_ ? ref_->id : 0;
}
Transport* Channel::transport() const {
    return ref_ ? ref_->raw : nullptr;
}

Channel::Ref::~Ref() {
    if (auto t = transport.lock()) t->release_channel(id);
}

Transport::Transport(std::string name) : name_(std::move(name)), loop_(std::make_unique<Loop>()) {
    loop_->t = this;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Ends transports whose last reference went on a thread that must not wait for that: the
// transport's own owner thread (it cannot join itself, and the object must outlive what it is
// running), or a thread of the asynchronous runtime. One thread of its own, made on first use
// and kept for the process, waits for each such transport's owner thread, joins it and frees
// the object; several end side by side.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper();  // never destroyed: transports may end during exit
        return *r;
    }
    void adopt(Transport* t) {
        {
            std::lock_guard lk(mu_);
            pending_.push_back(
                {t, Clock::now() + std::chrono::milliseconds(Transport::STOP_GRACE_MS)});
        }
        cv_.notify_one();
    }

private:
    struct Entry {
        Transport* t;
        Clock::time_point cut_at;  // the socket is shut down then, if the thread is still busy
        bool cut = false;
    };
    Reaper() {
        std::thread([this] { run(); }).detach();
    }
    void run() {
        ::pthread_setname_np(::pthread_self(), "nrv-transp-end");
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return !pending_.empty(); });
            auto now = Clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->t->owner_finished()) {
                    Transport* done = it->t;
                    it = pending_.erase(it);
                    lk.unlock();
                    done->finish_end();
                    lk.lock();
                    continue;
                }
                if (!it->cut && now >= it->cut_at) {
                    it->t->cut_socket();
                    it->cut = true;
                }
                ++it;
            }
            if (!pending_.empty()) cv_.wait_for(lk, std::chrono::milliseconds(5));
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::list<Entry> pending_;
};

std::shared_ptr<Transport> Transport::create(std::string name) {
    init_libssh_once();
    std::shared_ptr<Transport> t(new Transport(std::move(name)), [](Transport* p) { p->end(); });
    t->thread_ = std::thread([raw = t.get()] {
        raw->run();
        raw->owner_done_.store(true);
    });
    // Shown by debuggers and /proc; the kernel keeps 15 bytes of it.
    ::pthread_setname_np(t->thread_.native_handle(), t->name_.substr(0, 15).c_str());
    return t;
}

// The last reference is gone: the owner thread is told to stop. A serving thread sees the flag at
// once (it sends the disconnect and ends); one stuck in a blocking libssh call (handshake,
// authentication) is freed by shutting its socket down after a grace period. Where waiting is
// allowed the caller waits and frees the object; on the owner thread itself or on a runtime
// thread the reaper does both.
void Transport::end() {
    {
        std::lock_guard lk(qmu_);
        stopping_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id() || core::on_runtime_thread()) {
        Reaper::instance().adopt(this);
        return;
    }
    auto cut_at = Clock::now() + std::chrono::milliseconds(STOP_GRACE_MS);
    while (!owner_finished() && Clock::now() < cut_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!owner_finished()) cut_socket();
    finish_end();
}

bool Transport::owner_finished() const {
    return owner_done_.load() || !thread_.joinable();
}

void Transport::cut_socket() {
    if (closed_.load()) return;
    socket_.cut();
}

void Transport::finish_end() {
    if (thread_.joinable()) thread_.join();
    delete this;
}

Transport::~Transport() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Transport::enqueue(std::function<void()> f) {
    {
        std::lock_guard lk(qmu_);
        queue_.push_back(std::move(f));
    }
    // What the owner queues itself (an answer's handler asking the next request) is taken up
    // by its next turn, which then does not wait: waking itself through the counter cost a
    // write, a poll and a read each time.
    if (owner_here == this) {
        queued_by_owner_ = true;
        return;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
}

void Transport::post(std::function<void()> f) {
    enqueue(std::move(f));
}

std::string Transport::close_reason() const {
    std::lock_guard lk(reason_mu_);
    return close_reason_;
}

void Transport::run() {
    owner_here = this;
    std::vector<std::function<void()>> commands;
    for (;;) {
        {
            std::lock_guard lk(qmu_);
            if (stopping_) break;
        }
        loop_->serve_once(commands);
    }
    // Run what is still queued so that every waiting caller is answered.
    {
        std::lock_guard lk(qmu_);
        while (!queue_.empty()) {
            commands.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    for (auto& c : commands) c();
    loop_->shutdown_all();
}

void Transport::release_channel(std::uint64_t id) {
    enqueue([this, id] {
        auto* L = loop_.get();
        auto* cs = L->find(id);
        if (!cs) return;
        cs->released = true;
        if (cs->mode == ChannelState::pump && !cs->pump_finished) return;  // pump ends it
        L->free_channel(cs);
    });
}

}  // namespace nrv::transport
