/*
 * Runs a libssh session on a thread of its own and offers it to coroutines as a connection with
 * channels. Connecting and logging in happen on the calling thread; after that the owner thread
 * alternates between running queued jobs and polling the session. Channel methods wrap their
 * libssh work in a job and resume on their own executor with its result. In the other direction,
 * libssh callbacks put messages into a per-channel queue that next() empties. Opens can be parked
 * and released later, and the owner thread has to end before the session is freed.
 */
#include "libssh_peer.hpp"

#include <sys/socket.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async.hpp"

namespace nrv::terminal::testing {

namespace {

// How long a blocking call of the library (connect, login, an open, a request) waits for the
// server: long, since a server on a machine shared with other work may not be scheduled for
// half a minute; the product's own limits are what the tests check.
constexpr long SERVER_ANSWER_LIMIT_S = 180;

// Shared by the owner thread, whose callbacks push, and the coroutines that read. mu guards msgs,
// gone and arrival. libssh keeps the address of cb, so the object must not move or die while the
// channel exists.
struct ChanState {
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    std::mutex mu;
    std::deque<RemoteMessage> msgs;
    bool gone = false;
    // Set by the next message for a reader that found none: readers wait for an arrival instead
    // of polling, since a thousand wake-ups a second per channel are load that starves the server.
    std::shared_ptr<core::OneShot> arrival;

    // Queuing the message and taking arrival under one lock means a reader either finds the
    // message or has its waiter taken here; no wake-up is lost. The waiter is set after unlocking,
    // so a resumed reader can lock mu right away.
    void push(RemoteMessage m) {
        std::shared_ptr<core::OneShot> waiting;
        {
            std::lock_guard lk(mu);
            msgs.push_back(std::move(m));
            waiting = std::exchange(arrival, nullptr);
        }
        if (waiting) waiting->set();
    }
};

// The buffer belongs to libssh, so the bytes are copied. The stderr flag is ignored, which merges
// both streams in arrival order. Returning len tells libssh that everything was consumed; a
// smaller number would leave the rest in its buffer.
int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
    RemoteMessage m;
    m.kind = RemoteMessage::data;
    m.bytes.assign(static_cast<const char*>(data), len);
    static_cast<ChanState*>(user)->push(std::move(m));
    return static_cast<int>(len);
}
void on_eof(ssh_session, ssh_channel, void* user) {
    static_cast<ChanState*>(user)->push({RemoteMessage::eof});
}
void on_close(ssh_session, ssh_channel, void* user) {
    static_cast<ChanState*>(user)->push({RemoteMessage::close});
}
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    RemoteMessage m;
    m.kind = RemoteMessage::exit_status;
    m.code = static_cast<std::uint32_t>(status);
    static_cast<ChanState*>(user)->push(std::move(m));
}
void on_exit_signal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                    void* user) {
    RemoteMessage m;
    m.kind = RemoteMessage::exit_signal;
    // libssh hands over a C string, and assigning a null one to std::string is undefined, hence
    // the empty fallback.
    m.signal = sig ? sig : "";
    static_cast<ChanState*>(user)->push(std::move(m));
}

}  // namespace

// qmu guards queue, held and holding. Once the owner thread runs, event, channels and prepared are
// touched only there, until the destructor has ended it.
struct LibsshPeer::Impl {
    ssh_session s = nullptr;
    ssh_event event = nullptr;
    std::thread owner;
    std::mutex qmu;
    std::deque<std::function<void()>> queue;
    std::vector<std::function<void()>> held;
    bool holding = false;
    std::atomic<bool> stop{false};
    // Entries are only added while the session lives and are freed in the destructor, so a channel
    // pointer in a queued job stays valid even after close().
    std::vector<std::shared_ptr<ChanState>> channels;
    // A channel the server confirmed before an open was held; the next open takes it.
    std::shared_ptr<ChanState> prepared;

    void enqueue(std::function<void()> f) {
        std::lock_guard lk(qmu);
        queue.push_back(std::move(f));
    }

    // Suspends the calling coroutine, runs f on the owner thread and resumes the caller with the
    // result. A holdable job is parked instead while opens are held. R cannot be void, because the
    // job stores the result before passing it on.
    template <class R>
    asio::awaitable<R> call(std::function<R()> f, bool holdable = false) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
            [this, f = std::move(f), holdable](auto handler) mutable {
                auto ex = asio::get_associated_executor(handler);
                // std::function needs a copyable target and the handler can only be moved, so it
                // is kept behind a shared pointer.
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                std::function<void()> job = [f, h, ex] {
                    R r = f();
                    // Posting to the caller's executor keeps the rest of the coroutine off the
                    // owner thread, where it would hold up polling.
                    asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
                };
                // The flag is read and the job stored under one lock, so release_opens() cannot
                // run in between and leave the job parked.
                std::lock_guard lk(qmu);
                if (holdable && holding)
                    held.push_back(std::move(job));
                else
                    queue.push_back(std::move(job));
            },
            asio::use_awaitable);
    }

    void run() {
        while (!stop.load()) {
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard lk(qmu);
                // The jobs are taken out first and run without the lock, so other threads can
                // queue more meanwhile; those wait for the next round.
                jobs.swap(queue);
            }
            for (auto& j : jobs) j();
            if (ssh_is_connected(s)) {
                // Queuing a job does not interrupt the poll, so its 5 ms timeout bounds how long a
                // new job waits on an idle session. After a disconnect the loop goes on, since
                // callers still need their jobs answered, and the sleep stands in for the poll's
                // pause.
                if (ssh_event_dopoll(event, 5) == SSH_ERROR || !ssh_is_connected(s)) mark_gone();
            } else {
                mark_gone();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    // On the owner thread: a session channel confirmed by the server, its messages collected.
    std::expected<std::shared_ptr<ChanState>, std::string> open_channel() {
        auto st = std::make_shared<ChanState>();
        st->ch = ssh_channel_new(s);
        // Blocks the owner thread until the server answers. A channel that fails here is freed at
        // once and never enters channels, so the destructor does not free it again.
        if (!st->ch || ssh_channel_open_session(st->ch) != SSH_OK) {
            if (st->ch) ssh_channel_free(st->ch);
            return std::unexpected(std::string(ssh_get_error(s)));
        }
        // Records the structure's size, by which libssh tells which callbacks it holds; it has to
        // come before the callbacks are used.
        ssh_callbacks_init(&st->cb);
        // A plain pointer is enough because the entry added to channels below keeps the state
        // alive as long as the session.
        st->cb.userdata = st.get();
        st->cb.channel_data_function = on_data;
        st->cb.channel_eof_function = on_eof;
        st->cb.channel_close_function = on_close;
        st->cb.channel_exit_status_function = on_exit_status;
        st->cb.channel_exit_signal_function = on_exit_signal;
        ssh_set_channel_callbacks(st->ch, &st->cb);
        channels.push_back(st);
        return st;
    }

    // Runs every round on a dead session, but the exchange lets each channel get its gone message
    // once. push() locks the same mutex, so it is called after the block. The message goes behind
    // those already queued, and readers still get earlier output first.
    void mark_gone() {
        for (auto& c : channels) {
            bool now_gone = false;
            {
                std::lock_guard lk(c->mu);
                now_gone = !std::exchange(c->gone, true);
            }
            if (now_gone) c->push({RemoteMessage::gone});
        }
    }

    // Ends the owner thread; jobs still queued are dropped unanswered. Dropping them also drops
    // the waiting callers they hold, which may hold this session in turn.
    void halt() {
        stop = true;
        // The last share may be dropped by a job on the owner thread itself.
        if (owner.joinable()) {
            if (owner.get_id() == std::this_thread::get_id())
                owner.detach();
            else
                owner.join();
        }
        // The jobs are moved into locals that die after qmu is released, since destroying a
        // waiting coroutine can run code that comes back to this session. A second halt() finds no
        // joinable thread and empty queues, and so does nothing.
        std::deque<std::function<void()>> jobs;
        std::vector<std::function<void()>> parked;
        {
            std::lock_guard lk(qmu);
            jobs.swap(queue);
            parked.swap(held);
        }
    }

    // The thread ends first, so nothing else uses the session; channels and the event go before
    // the session they belong to. A failed connect gets here with no event and no thread, hence
    // the checks.
    ~Impl() {
        halt();
        for (auto& c : channels)
            if (c->ch) ssh_channel_free(c->ch);
        if (event) ssh_event_free(event);
        if (s) {
            ssh_disconnect(s);
            ssh_free(s);
        }
    }
};

namespace {

// Holds a share of the session, so the libssh channel stays valid after the peer handle is gone.
class PeerChannel final : public RemoteChannel {
public:
    PeerChannel(std::shared_ptr<LibsshPeer::Impl> impl, std::shared_ptr<ChanState> st)
        : impl_(std::move(impl)), st_(std::move(st)) {}

    // Takes the oldest message or waits for one. The lock is dropped before the wait, and the
    // local copy keeps the waiter alive after push() clears the member. Several readers may share
    // one waiter, so the queue is checked again after each wake-up.
    asio::awaitable<RemoteMessage> next() override {
        for (;;) {
            std::shared_ptr<core::OneShot> arrival;
            {
                std::lock_guard lk(st_->mu);
                if (!st_->msgs.empty()) {
                    auto m = std::move(st_->msgs.front());
                    st_->msgs.pop_front();
                    co_return m;
                }
                if (!st_->arrival) st_->arrival = std::make_shared<core::OneShot>();
                arrival = st_->arrival;
            }
            co_await arrival->wait();
        }
    }

    // A refusal on a live connection is not an error here: it is queued as request_failed for
    // next(), and a refused PTY does not stop the shell request. Only a lost connection is
    // returned as an error.
    asio::awaitable<std::expected<void, std::string>> request_pty_shell(
        std::string term, std::uint32_t cols, std::uint32_t rows) override {
        auto st = st_;
        auto s = impl_->s;
        std::function<std::expected<void, std::string>()> job = [st, s, term, cols, rows]() {
            // This library encodes the modes of its own stdin when that is a terminal; under the
            // test runner it is not, so the request carries only the end of the mode list.
            if (ssh_channel_request_pty_size(st->ch, term.c_str(), static_cast<int>(cols),
                                             static_cast<int>(rows)) != SSH_OK) {
                if (!ssh_is_connected(s))
                    return std::expected<void, std::string>(std::unexpected(ssh_get_error(s)));
                st->push({RemoteMessage::request_failed});
            }
            if (ssh_channel_request_shell(st->ch) != SSH_OK) {
                if (!ssh_is_connected(s))
                    return std::expected<void, std::string>(std::unexpected(ssh_get_error(s)));
                st->push({RemoteMessage::request_failed});
            }
            return std::expected<void, std::string>{};
        };
        auto r = co_await impl_->call<std::expected<void, std::string>>(std::move(job));
        co_return r;
    }

    asio::awaitable<std::expected<void, std::string>> write(std::string bytes) override {
        auto st = st_;
        auto s = impl_->s;
        std::function<std::expected<void, std::string>()> job = [st, s, bytes]() {
            std::size_t off = 0;
            // libssh may accept part of the data. If it takes 4 of 10 bytes, off becomes 4 and the
            // next call offers the remaining 6. Empty input succeeds without a call.
            while (off < bytes.size()) {
                int n = ssh_channel_write(st->ch, bytes.data() + off,
                                          static_cast<uint32_t>(bytes.size() - off));
                if (n < 0)
                    return std::expected<void, std::string>(std::unexpected(ssh_get_error(s)));
                off += static_cast<std::size_t>(n);
            }
            return std::expected<void, std::string>{};
        };
        auto r = co_await impl_->call<std::expected<void, std::string>>(std::move(job));
        co_return r;
    }

    // Unlike the PTY request, a failure is returned directly and queues no message.
    asio::awaitable<std::expected<void, std::string>> window_change(std::uint32_t cols,
                                                                    std::uint32_t rows) override {
        auto st = st_;
        auto s = impl_->s;
        std::function<std::expected<void, std::string>()> job = [st, s, cols, rows]() {
            if (ssh_channel_change_pty_size(st->ch, static_cast<int>(cols),
                                            static_cast<int>(rows)) != SSH_OK)
                return std::expected<void, std::string>(std::unexpected(ssh_get_error(s)));
            return std::expected<void, std::string>{};
        };
        auto r = co_await impl_->call<std::expected<void, std::string>>(std::move(job));
        co_return r;
    }

    asio::awaitable<void> send_eof() override {
        auto st = st_;
        // The bool carries no information; call() just needs a value to deliver.
        std::function<bool()> job = [st]() {
            ssh_channel_send_eof(st->ch);
            return true;
        };
        co_await impl_->call<bool>(std::move(job));
    }

    // Closes the channel without freeing it, because other jobs may still hold its pointer.
    asio::awaitable<void> close() override {
        auto st = st_;
        std::function<bool()> job = [st]() {
            ssh_channel_close(st->ch);
            return true;
        };
        co_await impl_->call<bool>(std::move(job));
    }

private:
    std::shared_ptr<LibsshPeer::Impl> impl_;
    std::shared_ptr<ChanState> st_;
};

}  // namespace

// Blocks the caller through connect and login. The owner thread starts only afterwards, so two
// threads never use the session at once. Each early return drops the last share of impl, which
// frees the session.
std::expected<std::shared_ptr<LibsshPeer>, std::string> LibsshPeer::connect(
    const PeerLogin& login) {
    auto impl = std::make_shared<Impl>();
    impl->s = ssh_new();
    int port = login.port;
    bool no = false;
    int one = 1;
    ssh_options_set(impl->s, SSH_OPTIONS_HOST, login.host.c_str());
    ssh_options_set(impl->s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(impl->s, SSH_OPTIONS_USER, login.user.c_str());
    // Keeps the ssh configuration of whoever runs the tests from changing host, port or user.
    ssh_options_set(impl->s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(impl->s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(impl->s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(impl->s, SSH_OPTIONS_NODELAY, &one);
    long answer_limit = SERVER_ANSWER_LIMIT_S;
    ssh_options_set(impl->s, SSH_OPTIONS_TIMEOUT, &answer_limit);
    if (ssh_connect(impl->s) != SSH_OK) return std::unexpected(std::string(ssh_get_error(impl->s)));
    ssh_key key = nullptr;
    // No passphrase and no prompt are supplied, so the key file has to be unencrypted.
    if (ssh_pki_import_privkey_file(login.private_key_path.c_str(), nullptr, nullptr, nullptr,
                                    &key) != SSH_OK)
        return std::unexpected(std::string("could not read the client key"));
    int rc = ssh_userauth_publickey(impl->s, nullptr, key);
    // Freed before the result is checked, so both outcomes release it.
    ssh_key_free(key);
    if (rc != SSH_AUTH_SUCCESS) return std::unexpected(std::string("authentication failed"));
    impl->event = ssh_event_new();
    ssh_event_add_session(impl->event, impl->s);
    // The thread gets a plain pointer: a share of its own would keep the session alive forever, as
    // only the destructor or halt() stops the loop.
    impl->owner = std::thread([raw = impl.get()] { raw->run(); });
    auto peer = std::shared_ptr<LibsshPeer>(new LibsshPeer());
    peer->impl_ = impl;
    return peer;
}

// The test's handle going away ends the owner thread at once, while the runtime whose
// executors its completions go to is still alive; channels that outlive it only keep memory.
LibsshPeer::~LibsshPeer() {
    impl_->halt();
}

asio::awaitable<std::expected<RemoteChannelPtr, std::string>> LibsshPeer::open_session_channel(
    RemoteClock::time_point) {
    // The local share keeps the session alive while this coroutine is suspended, even if the peer
    // goes away.
    auto impl = impl_;
    using R = std::expected<std::shared_ptr<ChanState>, std::string>;
    // The job holds the session by plain pointer: a job that kept the last share would end the
    // session on its own owner thread, under the loop that is running it.
    std::function<R()> job = [impl = impl.get()]() -> R {
        if (impl->prepared) return std::exchange(impl->prepared, nullptr);
        return impl->open_channel();
    };
    // Opens are the only holdable jobs; writes and resizes on existing channels go on while opens
    // are held.
    auto st = co_await impl->call<R>(std::move(job), true);
    if (!st) co_return std::unexpected(st.error());
    co_return std::make_shared<PeerChannel>(impl, *st);
}

// Blocks until the owner thread has tried the open, so it must not be called from that thread.
// Waiting here is also what lets the job refer to the local promise.
std::expected<void, std::string> LibsshPeer::hold_opens() {
    std::promise<std::expected<void, std::string>> done;
    auto result = done.get_future();
    impl_->enqueue([impl = impl_.get(), &done] {
        auto st = impl->open_channel();
        if (st) impl->prepared = *st;
        done.set_value(st ? std::expected<void, std::string>{} : std::unexpected(st.error()));
    });
    auto opened = result.get();
    std::lock_guard lk(impl_->qmu);
    impl_->holding = true;
    return opened;
}

// Parked opens are queued in the order they came. The first takes the prepared channel and later
// ones ask the server.
void LibsshPeer::release_opens() {
    std::lock_guard lk(impl_->qmu);
    impl_->holding = false;
    for (auto& j : impl_->held) impl_->queue.push_back(std::move(j));
    impl_->held.clear();
}

void LibsshPeer::halt() {
    impl_->halt();
}

// Shuts the socket down without closing its descriptor, so libssh finds the loss by itself and the
// loop reports gone to the channels. It only queues the cut and returns before it happens.
void LibsshPeer::cut() {
    impl_->enqueue([impl = impl_.get()] { ::shutdown(ssh_get_fd(impl->s), SHUT_RDWR); });
}

}  // namespace nrv::terminal::testing
