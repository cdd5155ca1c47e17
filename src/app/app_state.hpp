#pragma once
// The one application state of the window program. Set-up creates it, fills the store slot and
// the mini-window flags, and hands it to the dispatcher; every command, the session restore and
// the exit clean-up share it. Each member has its own lock; nothing locks the whole state.
//
// The registries of live objects belong to their subsystems, which add their members here
// (sessions, terminals, uploads, forwards, tunnels, the transfer station); command bodies take
// only the members they need, never the whole state.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/async.hpp"
#include "forward/runtime.hpp"
#include "localfs/uploads.hpp"
#include "remotefs/context.hpp"
#include "ssh/session.hpp"
#include "store/config_store.hpp"
#include "terminal/local_terminal.hpp"
#include "terminal/remote_terminal.hpp"
#include "transfer/station.hpp"

namespace nrv::app {

// A value behind its own mutex; lock() gives access for as long as the guard lives.
template <class T>
class Locked {
public:
    class Guard {
    public:
        Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Guard lock() { return Guard(mu_, value_); }

private:
    std::mutex mu_;
    T value_{};
};

// The inner size (physical pixels) the window had before it entered mini mode.
struct WindowRestoreSize {
    bool saved = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppState {
    // The configuration store; empty until set-up places it.
    store::StoreSlot store;
    Locked<WindowRestoreSize> window_restore_size;

    // The session layer (set-up places it): live connections by id, tunnels, the lifecycle lock
    // held across connection set-up and teardown (taken before the registries it orders), and
    // the forward restores with their generation counter (the number of each connection's
    // latest connect).
    std::shared_ptr<ssh::SshRegistry> ssh;

    // Port forwards: the running remote forwards by forward id, and the last start failure of
    // each forward id. Local and dynamic forwards run as entries of the session layer's tunnels.
    std::shared_ptr<forward::ForwardMap> forwards = std::make_shared<forward::ForwardMap>();
    std::shared_ptr<forward::ForwardErrors> forward_errors =
        std::make_shared<forward::ForwardErrors>();

    // Terminals: the remote ones by "term-N", the local ones by "local-N". Remote terminals
    // reach live connections through `terminal_connections`, which the session layer fills
    // (until then every lookup finds no connection).
    std::shared_ptr<terminal::RemoteTerminals> remote_terminals =
        std::make_shared<terminal::RemoteTerminals>();
    std::shared_ptr<terminal::LocalTerminals> local_terminals =
        std::make_shared<terminal::LocalTerminals>();
    terminal::FindRemoteConnection terminal_connections =
        [](const std::string&) -> asio::awaitable<terminal::RemoteConnectionPtr> {
        co_return nullptr;
    };

    // Open remote uploads by "upload-N", and the part files of remote downloads in progress by
    // connection id; a closing connection ends its uploads and deletes its part files.
    std::shared_ptr<remotefs::RemoteUploads> remote_uploads =
        std::make_shared<remotefs::RemoteUploads>();
    std::shared_ptr<remotefs::DownloadParts> download_parts =
        std::make_shared<remotefs::DownloadParts>();

    // Open local uploads by "local-upload-N".
    std::shared_ptr<localfs::LocalUploads> local_uploads =
        std::make_shared<localfs::LocalUploads>();

    // The transfer station (set-up opens it and places it here) and what it reaches of the
    // application: the station holds the attachment only weakly.
    std::shared_ptr<transfer::StationSlot> transfer = std::make_shared<transfer::StationSlot>();
    std::shared_ptr<const transfer::Attachment> transfer_attachment;

    // Mini-window flags: written at set-up and by window_set_mini, read by window_state; window
    // thread only.
    bool mini = false;
    bool pinned = false;
};

}  // namespace nrv::app
