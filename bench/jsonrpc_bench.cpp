// Round trips per second through JsonRpcClient against an echo peer, beside the floor: a blocking
// POSIX client doing the same line ping-pong with the same peer.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include "benchutil.h"
#include "core/ipc/jsonrpcclient.h"

using namespace norvane;

namespace {

// Padding that makes a request line about 70 bytes, like a typical small command.
const char *kPad = "abcdefghijkl";

// Answers every line with a ~60-byte response carrying the request's id. One thread per connection.
class EchoPeer
{
public:
    // The constructor removes any file left at the path, binds and listens, and aborts the program
    // if either step fails. It then starts the acceptor thread.
    explicit EchoPeer(const std::string &path)
        : m_path(path)
    {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy stops one byte short of the field and the address is zero-initialised, so
        // sun_path stays terminated; longer paths are cut off.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ::unlink(path.c_str());
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0)
            std::abort();
        // Each accepted connection gets its own detached thread. The loop ends when accept fails.
        m_acceptor = std::thread([this] {
            while (true) {
                const int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::thread([fd] { serve(fd); }).detach();
            }
        });
    }
    // The listening socket is shut down and closed first so that accept fails and the acceptor
    // loop returns; only then can join finish. The socket file is removed last.
    ~EchoPeer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_acceptor.join();
        ::unlink(m_path.c_str());
    }

private:
    // Reads are appended to a buffer, and one response is built for each complete line. All
    // responses from one read go out in a single write. A partial last line waits for the next
    // read. The loop ends on end of file, a read error or a short write.
    static void serve(int fd)
    {
        std::string buffer;
        char chunk[65536];
        while (true) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer.append(chunk, std::size_t(n));
            std::size_t start = 0, nl;
            std::string out;
            while ((nl = buffer.find('\n', start)) != std::string::npos) {
                const std::string_view line(buffer.data() + start, nl - start);
                // The id is the text after the last "id": up to the line end, with trailing '}'
                // and '\r' removed. For example, ...,"id":42} gives 42. This relies on the id
                // being the last member of the request; a line without one is answered with id 0.
                const std::size_t idPos = line.rfind("\"id\":");
                std::string id = idPos == std::string_view::npos ? "0" : std::string(line.substr(idPos + 5));
                while (!id.empty() && (id.back() == '}' || id.back() == '\r'))
                    id.pop_back();
                out += "{\"jsonrpc\":\"2.0\",\"result\":\"running\",\"id\":" + id + "}\n";
                start = nl + 1;
            }
            // Consumed lines are dropped and any partial line stays at the front of the buffer.
            buffer.erase(0, start);
            if (!out.empty() && ::write(fd, out.data(), out.size()) != ssize_t(out.size()))
                break;
        }
        ::close(fd);
    }

    std::string m_path;
    int m_listen = -1;
    std::thread m_acceptor;
};

// The floor is a blocking client with exactly one request outstanding: it writes a line, then
// reads until a newline arrives.
double rawRoundTripsPerSecond(const std::string &path, double seconds)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        std::abort();
    long count = 0;
    std::string pending;
    char chunk[4096];
    const auto start = bench::Clock::now();
    // The clock is checked only between batches of 100 round trips, so a run can end slightly past
    // `seconds`.
    while (bench::secondsSince(start) < seconds) {
        for (int i = 0; i < 100; ++i) {
            // With the pad, the request is about 70 bytes. The id is count + 1, which is unique
            // within the run.
            const std::string line = std::string(
                                         "{\"jsonrpc\":\"2.0\",\"method\":\"core.queryState\",\"params\":{\"pad\":\"")
                + kPad + "\"},\"id\":" + std::to_string(count + 1) + "}\n";
            if (::write(fd, line.data(), line.size()) != ssize_t(line.size()))
                std::abort();
            // Reading continues until a newline has arrived. Bytes past it stay in `pending`, and
            // only one answer line is removed per request.
            while (pending.find('\n') == std::string::npos) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    std::abort();
                pending.append(chunk, std::size_t(n));
            }
            pending.erase(0, pending.find('\n') + 1);
            ++count;
        }
    }
    const double elapsed = bench::secondsSince(start);
    ::close(fd);
    // The elapsed time is taken after the last batch, so any overshoot is counted in the rate.
    return double(count) / elapsed;
}

// Each call is awaited before the next is sent, which keeps one request outstanding, the same as
// the raw client. Any result that is not a string aborts.
QCoro::Task<double> clientRoundTripsPerSecond(QString path, double seconds)
{
    JsonRpcClient client(path);
    co_await client.connect();
    long count = 0;
    const auto start = bench::Clock::now();
    while (bench::secondsSince(start) < seconds) {
        for (int i = 0; i < 100; ++i) {
            json::object params;
            params["pad"] = kPad;
            const json::value result = co_await client.call(QStringLiteral("core.queryState"), std::move(params));
            if (!result.is_string())
                std::abort();
            ++count;
        }
    }
    const double elapsed = bench::secondsSince(start);
    // The client disconnects before the rate is returned.
    co_await client.disconnect();
    co_return double(count) / elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("command.sock")).toStdString();
    // The peer outlives every round of both measurements and serves both clients at the same path.
    EchoPeer peer(path);

    // The two measurements in turns, three rounds; the ratio is the median of the rounds' ratios, so a
    // noisy moment counts against both.
    const bench::Paired rate = bench::pairedRuns(
        3,
        [&] {
            // The task starts as soon as it is created and runs until it first suspends. If it has
            // already finished, `done` is set and the event loop is skipped; otherwise exec() runs
            // until the coroutine calls quit().
            double c = 0;
            bool done = false;
            auto task = [&]() -> QCoro::Task<> {
                c = co_await clientRoundTripsPerSecond(QString::fromStdString(path), seconds);
                done = true;
                app.quit();
            }();
            if (!done)
                app.exec();
            return c;
        },
        [&] { return rawRoundTripsPerSecond(path, seconds); });
    // The figure is JsonRpcClient and the baseline is the blocking POSIX client. The target ratio
    // is at least 0.5.
    bench::printTable("JSON-RPC round trips (one request outstanding, ~70-byte request, ~60-byte answer)",
                      {{"JsonRpcClient round trips/s", std::to_string(long(rate.figure)),
                        std::to_string(long(rate.baseline)) + " (blocking POSIX)", rate.ratio, ">= 0.5"}});
    return 0;
}
