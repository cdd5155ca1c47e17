#pragma once
// Larger reads of a session socket than libssh makes itself.
//
// libssh 0.10 reads its socket 4 KiB at a time, each read after a poll of its own has seen the
// socket readable: a bulk download costs two system calls for every 4 KiB, and on a virtual
// machine those calls were most of the owner thread's time. The library offers no way to change
// its reads, so its owner thread serves them from a buffer of its own: while a `ReadAhead` is
// attached on a thread, that thread's `recv` of the attached socket takes up to BUFFER_BYTES
// from the kernel at once and hands them out as asked, and its `poll` reports the socket
// readable while the buffer holds bytes. The process's `recv` and `poll` are the functions in
// read_ahead.cpp, which libssh binds to; every other thread and descriptor goes straight to the
// kernel.
//
// The library sees the byte stream the socket delivers, in order, and the kernel is read only
// where the library's own read would have been made (after a poll said readable), so it never
// blocks where the library's would not have.
#include <cstddef>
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
};

}  // namespace nrv::transport
