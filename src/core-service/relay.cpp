#include "core-service/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Bytes moved per splice call; the pipe is enlarged to match so one call can carry a whole burst.
constexpr std::size_t spliceChunk = 1 << 20;
constexpr int pipeSize = 1 << 20;
// Buffers kept for reuse per thread; beyond this a released buffer is freed.
constexpr std::size_t maxPooledBuffers = 256;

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

// Copy buffers of this thread: a relay direction takes one when data arrives and gives it back when
// the data has gone out, so thousands of idle connections cost no buffer memory.
class BufferPool
{
public:
    using Buffer = std::unique_ptr<char[]>;

    Buffer take()
    {
        ++m_inUse;
        if (m_free.empty())
            return Buffer(new char[relaylimits::bufferSize]);
        Buffer b = std::move(m_free.back());
        m_free.pop_back();
        return b;
    }
    void give(Buffer b)
    {
        --m_inUse;
        if (m_free.size() < maxPooledBuffers)
            m_free.push_back(std::move(b));
    }
    [[nodiscard]] RelayBufferStats stats() const { return {m_inUse, m_free.size()}; }

    static BufferPool &local()
    {
        thread_local BufferPool pool;
        return pool;
    }

private:
    std::vector<Buffer> m_free;
    std::size_t m_inUse = 0;
};

class PooledBuffer
{
public:
    PooledBuffer()
        : m_pool(BufferPool::local())
        , m_buffer(m_pool.take())
    {
    }
    ~PooledBuffer() { m_pool.give(std::move(m_buffer)); }
    PooledBuffer(const PooledBuffer &) = delete;
    PooledBuffer &operator=(const PooledBuffer &) = delete;
    [[nodiscard]] char *data() const { return m_buffer.get(); }

private:
    // The pool of the thread the buffer came from; a relay stays on one thread.
    BufferPool &m_pool;
    BufferPool::Buffer m_buffer;
};

// Pipes of this thread for reuse: a splice direction that ended cleanly leaves its pipe empty, and
// the next one takes it instead of making a pipe (and setting its size, and closing it) again.
class PipePool
{
public:
    std::unique_ptr<Pipe> take()
    {
        if (m_free.empty())
            return std::make_unique<Pipe>();
        auto pipe = std::move(m_free.back());
        m_free.pop_back();
        return pipe;
    }
    void give(std::unique_ptr<Pipe> pipe)
    {
        if (m_free.size() < maxPooledPipes)
            m_free.push_back(std::move(pipe));
    }
    static PipePool &local()
    {
        thread_local PipePool pool;
        return pool;
    }

private:
    static constexpr std::size_t maxPooledPipes = 64;
    std::vector<std::unique_ptr<Pipe>> m_free;
};

enum class End { eof, error };

asio::awaitable<End> spliceLoop(tcp::socket &from, tcp::socket &to, std::atomic<std::uint64_t> &counter, Pipe &pipe)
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
            counter.fetch_add(std::uint64_t(m), std::memory_order_relaxed);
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

// Copies through a pooled buffer. The buffer is held only while bytes move: a read that filled it
// suggests more is waiting, so the next read follows at once; otherwise the buffer goes back to the
// pool and the direction waits, holding nothing, until the stream has data again.
asio::awaitable<End> copyLoop(AsyncStream &from, AsyncStream &to, std::atomic<std::uint64_t> &counter)
{
    try {
        for (;;) {
            co_await from.waitReadable();
            PooledBuffer buffer;
            std::size_t n = 0;
            do {
                n = co_await from.readSome(asio::buffer(buffer.data(), relaylimits::bufferSize));
                if (n == 0)
                    co_return End::eof;
                co_await to.write(asio::buffer(buffer.data(), n));
                counter.fetch_add(n, std::memory_order_relaxed);
            } while (n == relaylimits::bufferSize);
        }
    } catch (const std::exception &) {
        // A failed read or write ends this direction; the caller closes both ends.
    }
    co_return End::error;
}

void closeBoth(AsyncStream &a, AsyncStream &b)
{
    a.close();
    b.close();
}

// A direction that failed ends both sides, with a reset where a side is a socket: a client whose
// download was cut must see an error, never a clean end that could pass for the whole body.
void abortBoth(AsyncStream &a, AsyncStream &b)
{
    for (AsyncStream *stream : {&a, &b}) {
        if (tcp::socket *socket = stream->plainSocket(); socket && socket->is_open()) {
            boost::system::error_code ignored;
            socket->set_option(asio::socket_base::linger(true, 0), ignored);
        }
    }
    closeBoth(a, b);
}

asio::awaitable<void> pump(AsyncStream &from, AsyncStream &to, std::string pending, std::atomic<std::uint64_t> &counter)
{
    bool failed = false;
    try {
        if (!pending.empty()) {
            co_await to.write(asio::buffer(pending));
            counter.fetch_add(pending.size(), std::memory_order_relaxed);
            pending = std::string();
        }
        // Wait for the first bytes before taking a pipe or a buffer, so idle connections hold neither.
        co_await from.waitReadable();
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed) {
        abortBoth(from, to);
        co_return;
    }
    End end = End::error;
    tcp::socket *fromSocket = from.plainSocket();
    tcp::socket *toSocket = to.plainSocket();
    if (fromSocket && toSocket) {
        if (!fromSocket->is_open() || !toSocket->is_open()) {
            abortBoth(from, to);
            co_return;
        }
        // Each call is a system call; both directions come here.
        boost::system::error_code ec;
        if (!fromSocket->native_non_blocking())
            fromSocket->native_non_blocking(true, ec);
        if (!toSocket->native_non_blocking())
            toSocket->native_non_blocking(true, ec);
        std::unique_ptr<Pipe> pipe = PipePool::local().take();
        if (pipe->valid()) {
            end = co_await spliceLoop(*fromSocket, *toSocket, counter, *pipe);
            // After an error bytes may be left in it; such a pipe is closed, never reused.
            if (end == End::eof)
                PipePool::local().give(std::move(pipe));
        } else {
            end = co_await copyLoop(from, to, counter);
        }
    } else {
        end = co_await copyLoop(from, to, counter);
    }
    if (end == End::eof) {
        try {
            co_await to.shutdownWrite();
        } catch (const std::exception &) {
            abortBoth(from, to);
        }
    } else {
        abortBoth(from, to);
    }
}

} // namespace

asio::awaitable<bool> copyUntilEnd(AsyncStream &from, AsyncStream &to, std::atomic<std::uint64_t> &counter)
{
    co_return co_await copyLoop(from, to, counter) == End::eof;
}

RelayBufferStats relayBufferStats()
{
    return BufferPool::local().stats();
}

asio::awaitable<void> relay(AsyncStream &client, AsyncStream &upstream, std::string pendingToUpstream,
                            std::shared_ptr<TrafficCounters> counters)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (pump(client, upstream, std::move(pendingToUpstream), counters->up)
              && pump(upstream, client, std::string(), counters->down));
    closeBoth(client, upstream);
}

} // namespace norvane::coreservice
