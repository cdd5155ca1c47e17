#pragma once
// Larger reads of a session socket than libssh makes itself.
//
// libssh 0.10 reads its socket 4 KiB at a time, each read after a poll of its own has seen the
// socket readable: a bulk download costs two system calls for every 4 KiB, and on a virtual
// machine those calls were most of the owner thread's time. The library offers no way to change
// its reads, so its owner thread serves them from a buffer of its own: while a `ReadAhead` is
// attached on a thread, that thread's library reads of the attached socket take up to
// BUFFER_BYTES from the kernel at once and hand them out as asked, and its library polls report
// the socket readable while the buffer holds bytes.
//
// The library's own calls of recv and poll are renamed at build time, in its archive, to
// nrv_read_ahead_recv and nrv_read_ahead_poll below (src/transport/CMakeLists.txt). Nothing else
// in the process calls them, and for every other thread and descriptor they are the C library's
// recv and poll.
//
// The library sees the byte stream the socket delivers, in order, and the kernel is read only
// where the library's own read would have been made (after a poll said readable), so it never
// blocks where the library's would not have.
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nrv::transport {

class ReadAhead {
public:
    static constexpr std::size_t BUFFER_BYTES = 256 * 1024;

    ReadAhead() = default;
    ~ReadAhead() { detach(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // On the thread that makes the library's calls: from now on `fd` is read through this
    // buffer there. One socket per thread; a later attach on the same thread replaces it.
    void attach(int fd);
    // Bytes not handed out yet are dropped, and the thread reads the kernel directly again.
    // Called on the thread that attached, once nothing reads the socket any more (the library
    // may close it by itself when the connection fails).
    void detach();
    // Bytes read from the kernel that the library has not taken yet: the socket is readable
    // for it even where the kernel's poll says it is not.
    bool holds_bytes() const { return begin_ < end_; }
    // Whether the owner should let the library read on without waiting: bytes are held, and the
    // library took some since the last time this was asked. Held bytes the library has stopped
    // taking are no reason to turn again at once; that would only spin.
    bool library_reads_on();

    // The one attached on this thread, if any, and its socket.
    static ReadAhead* current();
    int fd() const { return fd_; }
    // Up to `n` bytes: from the buffer, or, when it is empty, from one read of the kernel (whose
    // end of stream or error is answered as the kernel gave it).
    long take(void* buf, std::size_t n);

private:
    int fd_ = -1;
    std::unique_ptr<char[]> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t takes_ = 0;
    std::uint64_t takes_seen_ = 0;
};

}  // namespace nrv::transport

// libssh's recv and poll (the only callers): the attached socket of this thread through its
// ReadAhead, everything else as the C library's recv and poll.
extern "C" ssize_t nrv_read_ahead_recv(int fd, void* buf, size_t n, int flags);
extern "C" int nrv_read_ahead_poll(struct pollfd* fds, nfds_t n, int timeout);
