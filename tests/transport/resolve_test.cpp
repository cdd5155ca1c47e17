// Name resolution of a connect stays inside the connect's bound and runs once. The test process
// gets network and mount namespaces of its own (it runs as root), where /etc/resolv.conf names a
// DNS server of the test's on loopback: one that never answers, or one that answers that a
// name does not exist.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "transport/transport.hpp"

namespace nrv::transport {
namespace {

using namespace std::chrono_literals;

// The first label sequence of a DNS query, as "a.b".
std::string query_name(const unsigned char* p, std::size_t n) {
    std::string name;
    std::size_t i = 12;
    while (i < n && p[i] != 0) {
        std::size_t len = p[i++];
        if (i + len > n) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
    }
    return name;
}

// A DNS server on 127.0.0.1:53 in the private network namespace. Names starting with "silent"
// are never answered; every other one gets "no such name".
class FakeDns {
public:
    FakeDns() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(53);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("fake DNS bind: ") + std::strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDns() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int queries(const std::string& name) {
        std::lock_guard lk(mu_);
        return counts_[name];
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char buf[512];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 12) continue;
            std::string name = query_name(buf, static_cast<std::size_t>(n));
            {
                std::lock_guard lk(mu_);
                ++counts_[name];
            }
            if (name.rfind("silent", 0) == 0) continue;
            buf[2] = static_cast<unsigned char>(0x80 | (buf[2] & 0x01));  // an answer, same RD bit
            buf[3] = 0x83;                                                // RA, NXDOMAIN
            ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                     flen);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, int> counts_;
};

// Enters the namespaces before any test (and so before any thread) starts.
class PrivateResolver : public ::testing::Environment {
public:
    void SetUp() override {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
            throw std::runtime_error(std::string("unshare (this test needs root): ") +
                                     std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error(std::string("private mounts: ") + std::strerror(errno));
        char dir[] = "/tmp/nrv-resolve-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        const std::string conf = dir_ + "/resolv.conf";
        // One try, with the longest wait the resolver allows: a lookup of a silent name takes
        // 30 s unless the connect's own bound ends it.
        std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("bind resolv.conf: ") + std::strerror(errno));
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) throw std::runtime_error("lo flags");
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) throw std::runtime_error("lo up");
        ::close(s);
    }
    void TearDown() override {
        ::umount("/etc/resolv.conf");
        std::remove((dir_ + "/resolv.conf").c_str());
        ::rmdir(dir_.c_str());
    }

private:
    std::string dir_;
};
const auto* const private_resolver = ::testing::AddGlobalTestEnvironment(new PrivateResolver);

std::expected<void, Transport::ConnectError> connect_to(core::Runtime& rt, const std::string& host,
                                                        std::chrono::milliseconds bound) {
    auto t = Transport::create("resolve-test");
    return core::block_on(rt.executor(), t->connect(ConnectTarget{host, 22, "u"}, {}, bound));
}

TEST(NameResolution, ASilentResolverEndsAtTheConnectsBound) {
    FakeDns dns;
    core::Runtime rt{2, 2};
    auto start = std::chrono::steady_clock::now();
    auto r = connect_to(rt, "silent.test", 2s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timed_out) << r.error().text;
    EXPECT_LT(took, 4s);
    EXPECT_GE(dns.queries("silent.test"), 1) << "the lookup never reached the resolver";
}

TEST(NameResolution, ANameThatDoesNotExistIsLookedUpOnce) {
    FakeDns dns;
    core::Runtime rt{2, 2};
    auto r = connect_to(rt, "missing.test", 5s);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().timed_out);
    EXPECT_TRUE(r.error().text.starts_with("Failed to resolve hostname missing.test"))
        << r.error().text;
    // One lookup asks for the IPv4 and the IPv6 address once each.
    EXPECT_GE(dns.queries("missing.test"), 1);
    EXPECT_LE(dns.queries("missing.test"), 2);
}

}  // namespace
}  // namespace nrv::transport
