#include "core-service/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;

// Bytes moved per splice call; the pipe is enlarged to match so one call can carry a whole burst.
constexpr std::size_t spliceChunk = 1 << 20;
constexpr int pipeSize = 1 << 20;
constexpr std::size_t bufferSize = 64 * 1024;

class Pipe
{
public:
    Pipe()
    {
        if (::pipe2(m_fd, O_NONBLOCK | O_CLOEXEC) != 0) {
            m_fd[0] = m_fd[1] = -1;
            return;
        }
        // A larger pipe means fewer wake-ups per megabyte; the kernel may refuse (per-user limits),
        // and the default size still works.
        (void)::fcntl(m_fd[1], F_SETPIPE_SZ, pipeSize);
    }
    ~Pipe()
    {
        if (m_fd[0] >= 0)
            ::close(m_fd[0]);
        if (m_fd[1] >= 0)
            ::close(m_fd[1]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    [[nodiscard]] bool valid() const { return m_fd[0] >= 0; }
    [[nodiscard]] int readEnd() const { return m_fd[0]; }
    [[nodiscard]] int writeEnd() const { return m_fd[1]; }

private:
    int m_fd[2];
};

enum class End { eof, error };

asio::awaitable<End> spliceLoop(tcp::socket &from, tcp::socket &to, std::uint64_t &counter, Pipe &pipe)
{
    boost::system::error_code ec;
    std::size_t inPipe = 0;
    bool eof = false;
    for (;;) {
        if (!eof && inPipe < spliceChunk) {
            const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr, spliceChunk - inPipe,
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                inPipe += std::size_t(n);
            } else if (n == 0) {
                eof = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN) {
                co_return End::error;
            } else if (inPipe == 0) {
                co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
                if (ec || !from.is_open() || !to.is_open())
                    co_return End::error;
                continue;
            }
        }
        if (inPipe == 0) {
            if (eof)
                co_return End::eof;
            continue;
        }
        const ssize_t m = ::splice(pipe.readEnd(), nullptr, to.native_handle(), nullptr, inPipe,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
            inPipe -= std::size_t(m);
            counter += std::uint64_t(m);
        } else if (m < 0 && errno == EINTR) {
            continue;
        } else if (m < 0 && errno == EAGAIN) {
            co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
            if (ec || !from.is_open() || !to.is_open())
                co_return End::error;
        } else {
            co_return End::error;
        }
    }
}

asio::awaitable<End> copyLoop(tcp::socket &from, tcp::socket &to, std::uint64_t &counter)
{
    std::vector<char> buffer(bufferSize);
    boost::system::error_code ec;
    for (;;) {
        const std::size_t n = co_await from.async_read_some(asio::buffer(buffer),
                                                            asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof)
            co_return End::eof;
        if (ec)
            co_return End::error;
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return End::error;
        counter += n;
    }
}

void closeBoth(tcp::socket &a, tcp::socket &b)
{
    boost::system::error_code ignored;
    a.close(ignored);
    b.close(ignored);
}

asio::awaitable<void> pump(tcp::socket &from, tcp::socket &to, std::string pending, std::uint64_t &counter)
{
    boost::system::error_code ec;
    if (!pending.empty()) {
        co_await asio::async_write(to, asio::buffer(pending), asio::redirect_error(use_awaitable, ec));
        if (ec) {
            closeBoth(from, to);
            co_return;
        }
        counter += pending.size();
    }
    // Wait for the first bytes before taking a pipe, so idle connections hold no pipes.
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec || !from.is_open() || !to.is_open()) {
        closeBoth(from, to);
        co_return;
    }
    End end;
    Pipe pipe;
    if (pipe.valid())
        end = co_await spliceLoop(from, to, counter, pipe);
    else
        end = co_await copyLoop(from, to, counter);
    if (end == End::eof && to.is_open()) {
        to.shutdown(tcp::socket::shutdown_send, ec);
    } else {
        closeBoth(from, to);
    }
}

} // namespace

asio::awaitable<void> relay(tcp::socket &client, tcp::socket &upstream, std::string pendingToUpstream,
                            std::string pendingToClient, std::shared_ptr<TrafficCounters> counters)
{
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    client.native_non_blocking(true, ec);
    upstream.native_non_blocking(true, ec);
    co_await (pump(client, upstream, std::move(pendingToUpstream), counters->up)
              && pump(upstream, client, std::move(pendingToClient), counters->down));
    closeBoth(client, upstream);
}

} // namespace norvane::coreservice
