// The request header of VMess, VLESS and Trojan rides with the first data written; when the client
// reads first (the destination speaks first) it goes alone after a short wait; it goes exactly once
// whatever the order. A server that breaks the protocol ends the stream with an error naming the node,
// reported to the connection's log.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core-service/protocols/trojan.h"
#include "core-service/protocols/vless.h"

using namespace norvane::coreservice;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A connected pair: the client side as a stream, the server side as a socket the test drives.
struct Pair
{
    explicit Pair(asio::io_context &io)
        : server(io)
    {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        clientStream = std::make_unique<TcpStream>(std::move(client));
    }
    StreamPtr clientStream;
    tcp::socket server;
};

asio::awaitable<std::string> readExactlyFrom(tcp::socket &socket, std::size_t size)
{
    std::string data(size, '\0');
    co_await asio::async_read(socket, asio::buffer(data), asio::use_awaitable);
    co_return data;
}

// Runs body on io until it finishes, at most 20 s.
void run(asio::io_context &io, std::function<asio::awaitable<void>()> body)
{
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    io.run_for(20s);
    ASSERT_TRUE(done) << "did not finish in time";
    if (error)
        std::rethrow_exception(error);
}

TEST(ProxyClientStream, RequestGoesOnceWithTheFirstWriteOrAloneWhenTheClientReadsFirst)
{
    // Written first: the request and the data arrive together, later writes carry only data.
    {
        asio::io_context io;
        Pair pair(io);
        TrojanStream stream(std::move(pair.clientStream), "REQ", "trojan outbound \"t\"");
        run(io, [&]() -> asio::awaitable<void> {
            co_await stream.write(asio::buffer(std::string("data")));
            EXPECT_EQ(co_await readExactlyFrom(pair.server, 7), "REQdata");
            co_await stream.write(asio::buffer(std::string("more")));
            EXPECT_EQ(co_await readExactlyFrom(pair.server, 4), "more");
        });
    }
    // Read first (a server that speaks first): the request goes alone, the read gets the banner, and
    // a later write does not repeat the request.
    {
        asio::io_context io;
        Pair pair(io);
        TrojanStream stream(std::move(pair.clientStream), "REQ", "trojan outbound \"t\"");
        run(io, [&]() -> asio::awaitable<void> {
            auto server = [&]() -> asio::awaitable<void> {
                EXPECT_EQ(co_await readExactlyFrom(pair.server, 3), "REQ");
                co_await asio::async_write(pair.server, asio::buffer(std::string("banner")), asio::use_awaitable);
            };
            auto client = [&]() -> asio::awaitable<std::string> {
                std::string buffer(64, '\0');
                const std::size_t n = co_await stream.readSome(asio::buffer(buffer));
                co_return buffer.substr(0, n);
            };
            const std::string banner = co_await (server() && client());
            EXPECT_EQ(banner, "banner");
            co_await stream.write(asio::buffer(std::string("x")));
            EXPECT_EQ(co_await readExactlyFrom(pair.server, 1), "x");
        });
    }
    // A read waiting for a write and a write arriving while it waits: still exactly one request, in
    // front of the data.
    {
        asio::io_context io;
        Pair pair(io);
        TrojanStream stream(std::move(pair.clientStream), "REQ", "trojan outbound \"t\"");
        run(io, [&]() -> asio::awaitable<void> {
            auto reader = [&]() -> asio::awaitable<std::string> {
                std::string buffer(64, '\0');
                const std::size_t n = co_await stream.readSome(asio::buffer(buffer));
                co_return buffer.substr(0, n);
            };
            auto writerAndServer = [&]() -> asio::awaitable<void> {
                co_await stream.write(asio::buffer(std::string("data")));
                EXPECT_EQ(co_await readExactlyFrom(pair.server, 7), "REQdata");
                co_await asio::async_write(pair.server, asio::buffer(std::string("reply")), asio::use_awaitable);
            };
            const std::string reply = co_await (reader() && writerAndServer());
            EXPECT_EQ(reply, "reply");
        });
    }
    // Ending before any data: the request goes, then the end.
    {
        asio::io_context io;
        Pair pair(io);
        TrojanStream stream(std::move(pair.clientStream), "REQ", "trojan outbound \"t\"");
        run(io, [&]() -> asio::awaitable<void> {
            co_await stream.shutdownWrite();
            EXPECT_EQ(co_await readExactlyFrom(pair.server, 3), "REQ");
            char extra = 0;
            boost::system::error_code ec;
            co_await pair.server.async_read_some(asio::buffer(&extra, 1),
                                                 asio::redirect_error(asio::use_awaitable, ec));
            EXPECT_EQ(ec, asio::error::eof);
        });
    }
}

TEST(ProxyClientStream, CloseEndsAReadWaitingToSendTheRequest)
{
    asio::io_context io;
    Pair pair(io);
    TrojanStream stream(std::move(pair.clientStream), "REQ", "trojan outbound \"t\"");
    std::string error;
    run(io, [&]() -> asio::awaitable<void> {
        auto reader = [&]() -> asio::awaitable<void> {
            try {
                char buffer[16];
                (void)co_await stream.readSome(asio::buffer(buffer));
            } catch (const StreamError &e) {
                error = e.what();
            }
        };
        auto closer = [&]() -> asio::awaitable<void> {
            stream.close();
            co_return;
        };
        co_await (reader() && closer());
    });
    EXPECT_FALSE(error.empty());
}

TEST(ProxyClientStream, ServerBreakingTheProtocolIsReportedNamingTheNode)
{
    asio::io_context io;
    Pair pair(io);
    std::vector<std::string> reports;
    VlessStream stream(std::move(pair.clientStream), "REQ", "vless outbound \"v\"",
                       [&](LogLevel level, const std::string &message) {
                           EXPECT_EQ(level, LogLevel::warn);
                           reports.push_back(message);
                       });
    std::string error;
    run(io, [&]() -> asio::awaitable<void> {
        co_await stream.write(asio::buffer(std::string("GET /")));
        (void)co_await readExactlyFrom(pair.server, 8);
        // Not a VLESS response (version 1).
        co_await asio::async_write(pair.server, asio::buffer(std::string("\x01\x00hello", 7)), asio::use_awaitable);
        try {
            char buffer[64];
            (void)co_await stream.readSome(asio::buffer(buffer));
        } catch (const StreamError &e) {
            error = e.what();
        }
    });
    EXPECT_EQ(error, "vless outbound \"v\": the server's response has an unknown version (not a VLESS server?)");
    EXPECT_EQ(reports, std::vector<std::string>{error});
}

} // namespace
