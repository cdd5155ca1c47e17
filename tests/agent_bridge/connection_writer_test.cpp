/*
 * Runs the connection writer over a real loopback connection, with a runtime socket on the server
 * side and a blocking one for the client. Tests queue lines through an EventSender while the
 * writer task takes them from the receiver and writes them to a duplicate of the server socket.
 * They check whole and ordered delivery, the end of the stream once the last sender is gone, and
 * what senders see after the writer has failed or been aborted.
 */
#include "agent_bridge/connection_writer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace nrv::agent {
namespace {

using asio::ip::tcp;

// A loopback connection: the server's socket on the runtime, the client's a blocking socket.
struct Connection {
    core::Runtime rt{2, 1};
    asio::io_context client_io;
    tcp::socket server{rt.io()};
    tcp::socket client{client_io};
    Connection() {
        // Port 0 lets the system pick a free port. The connect can finish before accept is called,
        // because the listening socket queues the connection, so one thread can do both.
        tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    // Everything the client receives until the server ends its sending direction.
    std::string read_to_end() {
        std::string all;
        std::error_code ec;
        char buf[65536];
        for (;;) {
            std::size_t n = client.read_some(asio::buffer(buf), ec);
            if (ec) break;
            all.append(buf, n);
        }
        // A reset would end the loop as well; only eof shows that the sending direction was closed
        // in an orderly way.
        EXPECT_EQ(ec, asio::error::eof);
        return all;
    }
};

// The shared pointers let the lambda be copied although a socket cannot be. Its call moves both
// objects out, so it can start one writer only.
core::TaskHandle spawn_writer(Connection& c, tcp::socket half, EventReceiver rx) {
    auto h = std::make_shared<tcp::socket>(std::move(half));
    auto r = std::make_shared<EventReceiver>(std::move(rx));
    return core::TaskHandle::spawn(
        c.rt.executor(), [h, r]() { return run_connection_writer(std::move(*h), std::move(*r)); });
}

TEST(ConnectionWriter, LinesOfConcurrentSendersArriveWholeAndInOrderThenTheStreamEnds) {
    Connection c;
    auto [tx, rx] = make_event_queue();
    auto half = duplicate_write_half(c.server);
    ASSERT_TRUE(half) << half.error();
    auto writer = spawn_writer(c, std::move(*half), std::move(rx));
    constexpr int SENDERS = 6;
    constexpr int LINES = 300;
    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; ++s) {
        threads.emplace_back([events = tx, s] {
            for (int i = 0; i < LINES; ++i)
                send_event(events, "s" + std::to_string(s),
                           StdoutEvent{std::to_string(i) + ":" + std::string(2000, 'a' + s)});
        });
    }
    // The client reads nothing until the senders are done, so about 3.6 MB (6 * 300 * 2000 bytes)
    // has to fit in the queue and socket buffers without holding up a sender.
    for (auto& t : threads) t.join();
    tx = EventSender();  // the last sender is gone: the writer drains and half-closes
    std::string all = c.read_to_end();
    std::map<std::string, int> next;
    std::size_t lines = 0;
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        auto env = deserialize_envelope(std::string_view(all).substr(start, end - start));
        ASSERT_TRUE(env) << env.error();
        const auto& data = std::get<StdoutEvent>(env->event).data;
        auto colon = data.find(':');
        // Each sender's counter starts at 0 in the map, so its lines must arrive as 0, 1, 2 and so
        // on; the order between senders is left open.
        EXPECT_EQ(std::stoi(data.substr(0, colon)), next[env->id]++);
        EXPECT_EQ(data.size() - colon - 1, 2000u);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(SENDERS * LINES));
    core::block_on(c.rt.executor(), writer.join());
    // The reader's half stays usable: the client can still send to the server.
    asio::write(c.client, asio::buffer("ping\n", 5));
    char buf[5];
    asio::read(c.server, asio::buffer(buf));
    EXPECT_EQ(std::string(buf, 5), "ping\n");
}

TEST(ConnectionWriter, LinesAfterTheWriterEndedAreDropped) {
    Connection c;
    auto [tx, rx] = make_event_queue();
    auto half = duplicate_write_half(c.server);
    ASSERT_TRUE(half);
    // The client goes away; the writer's next write fails and it ends.
    c.client.close();
    auto writer = spawn_writer(c, std::move(*half), std::move(rx));
    bool dropped = false;
    for (int i = 0; i < 2000 && !dropped; ++i) {
        // The first writes to a closed peer can still succeed, so large lines are sent repeatedly
        // until send returns false, which means the receiver is gone.
        dropped = !tx.send(std::string(65536, 'x'));
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(dropped);
    send_error(tx, "nrv-1", "internal", "after the end");  // the caller carries on
    core::block_on(c.rt.executor(), writer.join());
    EXPECT_TRUE(writer.is_finished());
}

TEST(ConnectionWriter, AnAbortedWriterStillEnds) {
    Connection c;
    auto [tx, rx] = make_event_queue();
    auto half = duplicate_write_half(c.server);
    ASSERT_TRUE(half);
    auto writer = spawn_writer(c, std::move(*half), std::move(rx));
    // The abort may arrive before the writer has run at all; join has to return in that case too.
    writer.abort();
    core::block_on(c.rt.executor(), writer.join());
    EXPECT_FALSE(tx.send("late"));
}

}  // namespace
}  // namespace nrv::agent
