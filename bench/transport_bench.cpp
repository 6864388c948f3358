// The core's TLS and WebSocket client layers against the stock Boost implementations they could have
// been built on, measured in the same run against the same servers:
//   TLS throughput:  N MiB up (client to server) and N MiB down through the core's TLS stream over a
//                    TcpStream, against asio::ssl::stream over the socket;
//   TLS memory:      the client's resident memory per idle connection with 1,000 TLS connections open
//                    (handshake done, one round trip made, each waiting to read as the relay waits),
//                    against asio::ssl::stream connections each with a read pending;
//   WebSocket:       N MiB up and down through the core's WebSocket stream against Beast's
//                    websocket::stream over the socket.
// The servers (Boost.Asio's OpenSSL stream, Beast's WebSocket) run in a child process, so the memory
// figures are the client's alone. Run from a release build: bench_transport [MiB, default 512]
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "benchutil.h"
#include "core-service/streamlayers.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace norvane::coreservice;

// Size of every buffer and of each write on both sides, so an upload of total bytes goes out in
// ceil(total / chunk) writes; for example, 512 MiB is 8,192 writes of 64 KiB.
constexpr std::size_t chunk = 64 * 1024;
// How many TLS connections are held open together for the memory figure; the result per connection
// is the growth in resident memory divided by this count.
constexpr int idleConnections = 1000;

// PEM text of a self-signed certificate and of its key, used by the server context and as the only
// authority the clients trust.
struct Certificate
{
    std::string pem;
    std::string key;
};

// Builds a throwaway self-signed P-256 certificate for CN localhost, valid from an hour before now
// to a day after, and returns it and its unencrypted key as PEM strings; results of the OpenSSL
// calls are not checked.
Certificate makeCertificate()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    // The version field is zero-based, so 2 means X.509 v3, which the subjectAltName extension
    // added below needs.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting validity an hour in the past means the certificate is already valid the moment it
    // is checked.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1,
                               0);
    // Issuer equals subject, so the certificate signs itself and a client trusts it by taking the
    // same PEM as its authority.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Gives the certificate an IP subjectAltName for the loopback address every client dials.
    X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    Certificate out;
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    // BIO_get_mem_data points data at the BIO's own buffer rather than copying, so the text is
    // copied into the string before BIO_free releases it.
    long size = BIO_get_mem_data(bio, &data);
    out.pem.assign(data, std::size_t(size));
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    // No cipher and no password, so the key is written in plain PEM.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    size = BIO_get_mem_data(bio, &data);
    out.key.assign(data, std::size_t(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// Reads resident memory in KiB from the VmRSS line of /proc/self/status, or 0 if that line isn't
// found; for "VmRSS:   12345 kB" the text after the six-character tag parses as 12345, since stol
// skips the spaces and stops at " kB".
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

// Decodes eight bytes as a big-endian unsigned value; bytes 00 00 00 00 00 00 01 00 give 256.
std::uint64_t readLength(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Inverse of readLength: fills the string from its last byte while shifting v right, so 256 gives
// byte 6 = 0x01 and byte 7 = 0x00.
std::string lengthBytes(std::uint64_t v)
{
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8)
        out[std::size_t(i)] = char(v & 0xFF);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The servers (child process). Every connection starts with a command byte and an 8-byte length:
// 'U' reads that many bytes and answers one byte, 'D' sends that many bytes, 'I' stays idle and echoes.

template <typename Stream> asio::awaitable<void> serveBytes(Stream &stream)
{
    // The command byte followed by the 8-byte big-endian length; async_read either fills all nine
    // bytes or sets ec.
    std::uint8_t head[9];
    boost::system::error_code ec;
    co_await asio::async_read(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;
    // For 'I' the length is read but not used.
    const std::uint64_t length = readLength(head + 1);
    // One chunk-sized buffer serves both for receiving and as the contents sent for 'D'.
    std::vector<char> buffer(chunk);
    if (head[0] == 'U') {
        // Counts bytes in whatever sizes the stream delivers until the promised length has arrived
        // or an error ends the loop.
        std::uint64_t got = 0;
        while (got < length && !ec)
            got += co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // The single reply byte marks the end of an upload; the client's clock stops only when it
        // arrives.
        const char done = 'k';
        co_await asio::async_write(stream, asio::buffer(&done, 1), asio::redirect_error(asio::use_awaitable, ec));
    } else if (head[0] == 'D') {
        // Sends length bytes in chunk-sized writes with a shorter last one; for 100 KiB that is 64
        // KiB then 36 KiB, after which sent passes length and the loop ends.
        for (std::uint64_t sent = 0; sent < length && !ec; sent += buffer.size())
            co_await asio::async_write(
                stream, asio::buffer(buffer.data(), std::min<std::uint64_t>(buffer.size(), length - sent)),
                asio::redirect_error(asio::use_awaitable, ec));
    }
    // Idle, or done: echo until the client goes.
    while (!ec) {
        // For 'I' this echoes the four "ping" bytes the client sends after the head, completing
        // its round trip.
        const std::size_t n = co_await stream.async_read_some(asio::buffer(buffer),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (!ec)
            co_await asio::async_write(stream, asio::buffer(buffer.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
}

// WebSocket counterpart of serveBytes with the same command protocol, carried in binary messages
// instead of a byte stream.
asio::awaitable<void> serveWebSocket(tcp::socket socket)
{
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    boost::system::error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;
    // Replies go out as binary frames, matching the clients.
    ws.binary(true);
    beast::flat_buffer message;
    co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    // The first message must hold at least the 9-byte head; anything shorter ends the connection.
    if (ec || message.size() < 9)
        co_return;
    const auto *head = static_cast<const std::uint8_t *>(message.data().data());
    const char command = char(head[0]);
    const std::uint64_t length = readLength(head + 1);
    // Bytes in the first message after the head already count toward an upload.
    std::uint64_t got = message.size() - 9;
    if (command == 'U') {
        while (got < length && !ec) {
            message.clear();
            // async_read returns the size of one whole message; clearing the buffer first keeps it
            // from growing with every message.
            got += co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
        }
        // The upload's end is acknowledged with a one-byte message.
        co_await ws.async_write(asio::buffer("k", 1), asio::redirect_error(asio::use_awaitable, ec));
    } else if (command == 'D') {
        std::vector<char> buffer(chunk);
        // Each write is one message of up to a chunk.
        for (std::uint64_t sent = 0; sent < length && !ec; sent += buffer.size())
            co_await ws.async_write(asio::buffer(buffer.data(), std::min<std::uint64_t>(buffer.size(), length - sent)),
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
    // Unlike serveBytes, this loop only reads and discards messages until the client goes; nothing
    // is echoed.
    while (!ec) {
        message.clear();
        co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    }
}

// The two listening ports, sent from child to parent as the raw bytes of this struct.
struct Ports
{
    std::uint16_t tls = 0;
    std::uint16_t ws = 0;
};

// Starts the servers in a child process; gives their ports and the child's id.
pid_t startServers(const Certificate &certificate, Ports &ports)
{
    // The pipe carries the Ports struct from the child, so the parent returns only after both
    // acceptors are listening.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    // A failed fork (-1) also takes the parent branch; with no process left holding the write end,
    // the read sees end of file and -1 is returned.
    const pid_t child = ::fork();
    if (child != 0) {
        ::close(pipeFds[1]);
        // A short read, such as the child dying before it writes, returns -1, which main reports
        // as the servers not starting.
        if (::read(pipeFds[0], &ports, sizeof ports) != ssize_t(sizeof ports))
            return -1;
        ::close(pipeFds[0]);
        return child;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(pipeFds[0]);
    // From here on the code runs in the child, which the kernel kills if the parent dies.
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(certificate.pem));
    context.use_private_key(asio::buffer(certificate.key), asio::ssl::context::pem);
    // Binding to port 0 lets the system choose a free port, read back after listen.
    tcp::acceptor tlsAcceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor wsAcceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tlsAcceptor.listen(4096);
    wsAcceptor.listen(4096);
    // The ports are only known once the acceptors are bound, so they are written to the pipe after
    // this.
    ports.tls = tlsAcceptor.local_endpoint().port();
    ports.ws = wsAcceptor.local_endpoint().port();
    (void)::write(pipeFds[1], &ports, sizeof ports);
    ::close(pipeFds[1]);
    // Accept loop for TLS: each accepted socket gets its own detached coroutine that does the
    // server handshake and then serves the command.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                tcp::socket socket = co_await tlsAcceptor.async_accept(asio::use_awaitable);
                asio::co_spawn(
                    io,
                    [&context](tcp::socket s) -> asio::awaitable<void> {
                        asio::ssl::stream<tcp::socket> tls(std::move(s), context);
                        boost::system::error_code ec;
                        // A failed handshake just ends that connection.
                        co_await tls.async_handshake(asio::ssl::stream_base::server,
                                                     asio::redirect_error(asio::use_awaitable, ec));
                        if (!ec)
                            co_await serveBytes(tls);
                    }(std::move(socket)),
                    asio::detached);
            }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                tcp::socket socket = co_await wsAcceptor.async_accept(asio::use_awaitable);
                // Each WebSocket connection is served by its own detached coroutine.
                asio::co_spawn(io, serveWebSocket(std::move(socket)), asio::detached);
            }
        },
        asio::detached);
    // This never runs out of work, since both accept loops wait forever; the parent ends the child
    // with SIGTERM at the end of main.
    io.run();
    ::_exit(0);
}

// ---------------------------------------------------------------------------------------------
// Clients

template <typename T> T runOn(asio::io_context &io, asio::awaitable<T> task)
{
    // Runs one task to completion on the shared io_context and returns its value or rethrows its
    // exception.
    std::optional<T> value;
    std::exception_ptr error;
    // The completion handler stores the result and stops the context, so run returns even while
    // other detached work, such as idle waits, is still pending.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e)
            value.emplace(std::move(v));
        io.stop(); // other work (idle connections waiting) stays for later
    });
    // A previous stop leaves the context stopped, and without restart the run below would return
    // at once.
    io.restart();
    io.run();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// Builds the core's options for a vless outbound tagged bench to loopback on the given port,
// optionally with TLS trusting the bench certificate and optionally with a ws transport, and
// passes them to fromOptions along with a label naming the outbound.
StreamLayersPtr layersFor(std::uint16_t port, const Certificate &certificate, bool tls, bool ws)
{
    json::object outbound{{"type", "vless"}, {"tag", "bench"}, {"server", "127.0.0.1"}, {"server_port", port}};
    if (tls)
        outbound["tls"] = {{"enabled", true}, {"certificate", certificate.pem}};
    if (ws)
        outbound["transport"] = {{"type", "ws"}};
    return StreamLayers::fromOptions(outbound, "outbound \"bench\"");
}

// Each call gives a fresh deadline 30 seconds ahead, so each dial gets its own.
DialContext context()
{
    DialContext c;
    c.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    return c;
}

// One transfer through an AsyncStream: seconds from the first byte to the last.
asio::awaitable<double> ourTransfer(StreamLayersPtr layers, char command, std::uint64_t total)
{
    // The dial, including any handshake, happens before the clock starts, as the connect and
    // handshake do in both baselines.
    StreamPtr stream = co_await layers->dial(context());
    // The command byte and the 8-byte length the servers expect first.
    const std::string head = std::string(1, command) + lengthBytes(total);
    std::vector<char> buffer(chunk, 'x');
    // All three transfer functions start timing just before writing the head, so each figure
    // includes the same head write.
    const auto start = bench::Clock::now();
    co_await stream->write(asio::buffer(head));
    if (command == 'U') {
        for (std::uint64_t sent = 0; sent < total; sent += chunk)
            co_await stream->write(asio::buffer(buffer.data(), std::min<std::uint64_t>(chunk, total - sent)));
        char done = 0;
        // An upload counts as done only when the server's reply byte arrives, so the time covers
        // delivery and not just buffering on the client.
        co_await readExactly(*stream, asio::buffer(&done, 1));
    } else {
        for (std::uint64_t got = 0; got < total;) {
            const std::size_t n = co_await stream->readSome(asio::buffer(buffer));
            // A zero-byte read is taken as the end of the stream before all bytes came.
            if (n == 0)
                throw std::runtime_error("the server ended early");
            got += n;
        }
    }
    co_return bench::secondsSince(start);
}

// The same transfer as ourTransfer, over Boost's asio::ssl::stream directly on a TCP socket.
asio::awaitable<double> asioTlsTransfer(std::uint16_t port, asio::ssl::context &tls, char command, std::uint64_t total)
{
    auto executor = co_await asio::this_coro::executor;
    asio::ssl::stream<tcp::socket> stream(executor, tls);
    co_await stream.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                               asio::use_awaitable);
    // Disables Nagle's algorithm on the baseline socket.
    stream.next_layer().set_option(tcp::no_delay(true));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    const std::string head = std::string(1, command) + lengthBytes(total);
    std::vector<char> buffer(chunk, 'x');
    const auto start = bench::Clock::now();
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    if (command == 'U') {
        for (std::uint64_t sent = 0; sent < total; sent += chunk)
            co_await asio::async_write(
                stream, asio::buffer(buffer.data(), std::min<std::uint64_t>(chunk, total - sent)), asio::use_awaitable);
        char done = 0;
        co_await asio::async_read(stream, asio::buffer(&done, 1), asio::use_awaitable);
    } else {
        for (std::uint64_t got = 0; got < total;)
            got += co_await stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    }
    co_return bench::secondsSince(start);
}

// The same transfer over Beast's websocket::stream on a plain TCP socket.
asio::awaitable<double> beastTransfer(std::uint16_t port, char command, std::uint64_t total)
{
    auto executor = co_await asio::this_coro::executor;
    beast::websocket::stream<tcp::socket> ws(executor);
    co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           asio::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    // Binary messages, matching what the server sends.
    ws.binary(true);
    const std::string head = std::string(1, command) + lengthBytes(total);
    std::vector<char> buffer(chunk, 'x');
    const auto start = bench::Clock::now();
    co_await ws.async_write(asio::buffer(head), asio::use_awaitable);
    if (command == 'U') {
        for (std::uint64_t sent = 0; sent < total; sent += chunk)
            co_await ws.async_write(asio::buffer(buffer.data(), std::min<std::uint64_t>(chunk, total - sent)),
                                    asio::use_awaitable);
        beast::flat_buffer done;
        // Reads the server's one-message reply that ends an upload.
        co_await ws.async_read(done, asio::use_awaitable);
    } else {
        for (std::uint64_t got = 0; got < total;)
            got += co_await ws.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    }
    co_return bench::secondsSince(start);
}

// Resident memory per connection with idleConnections open and idle: ours wait as the relay waits
// (waitReadable); asio's each have a read pending into a buffer of their own, as a relay over them
// would.
double ourIdleKiB(asio::io_context &io, StreamLayersPtr layers)
{
    // Holding every stream here keeps the connections open until the reading is taken.
    std::vector<StreamPtr> streams;
    // malloc_trim hands freed heap pages back to the system, so both readings reflect memory in
    // use instead of free memory malloc still holds.
    malloc_trim(0);
    const long before = residentKiB();
    for (int i = 0; i < idleConnections; ++i) {
        // Each connection is dialed, sends the idle head plus "ping", and waits for the echo, so
        // its handshake and one round trip are done before it counts.
        streams.push_back(runOn(io, [](StreamLayersPtr l) -> asio::awaitable<StreamPtr> {
            StreamPtr s = co_await l->dial(context());
            const std::string head = "I" + lengthBytes(0) + "ping";
            co_await s->write(asio::buffer(head));
            char back[4];
            co_await readExactly(*s, asio::buffer(back));
            co_return s;
        }(layers)));
        // co_spawn only queues the wait; the poll below runs each one until it suspends.
        asio::co_spawn(
            io, [](AsyncStream &s) -> asio::awaitable<void> { co_await s.waitReadable(); }(*streams.back()),
            asio::detached);
    }
    io.restart();
    // poll runs ready handlers without blocking, which starts every queued wait.
    io.poll();
    malloc_trim(0);
    const long after = residentKiB();
    // Closing every stream lets the pending waits complete, and the poll runs them before the
    // streams are destroyed.
    for (auto &s : streams)
        s->close();
    io.restart();
    io.poll();
    streams.clear();
    // For example, growth of 30,000 KiB over 1,000 connections gives 30 KiB each.
    return double(after - before) / idleConnections;
}

double asioIdleKiB(asio::io_context &io, std::uint16_t port, asio::ssl::context &tls)
{
    // Pairs each stream with its own 16 KiB read buffer; each is heap-allocated through
    // unique_ptr, so the stream and buffer a pending read refers to stay put as the vector grows.
    struct Idle
    {
        Idle(asio::io_context &io, asio::ssl::context &tls)
            : stream(io, tls)
        {
        }
        asio::ssl::stream<tcp::socket> stream;
        std::vector<char> buffer = std::vector<char>(16 * 1024);
    };
    std::vector<std::unique_ptr<Idle>> idle;
    malloc_trim(0);
    const long before = residentKiB();
    for (int i = 0; i < idleConnections; ++i) {
        idle.push_back(std::make_unique<Idle>(io, tls));
        Idle &c = *idle.back();
        (void)runOn(io, [](Idle &c, std::uint16_t port) -> asio::awaitable<int> {
            co_await c.stream.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                         asio::use_awaitable);
            co_await c.stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            const std::string head = "I" + lengthBytes(0) + "ping";
            co_await asio::async_write(c.stream, asio::buffer(head), asio::use_awaitable);
            char back[4];
            co_await asio::async_read(c.stream, asio::buffer(back), asio::use_awaitable);
            co_return 0;
        }(c, port));
        // Starts a read with a plain callback, no coroutine, which stays pending until the socket
        // is closed.
        c.stream.async_read_some(asio::buffer(c.buffer), [](boost::system::error_code, std::size_t) {});
    }
    io.restart();
    io.poll();
    malloc_trim(0);
    const long after = residentKiB();
    for (auto &c : idle) {
        boost::system::error_code ignored;
        // Closing the socket cancels the pending read, and the poll below runs its handler before
        // the objects are destroyed.
        c->stream.next_layer().close(ignored);
    }
    io.restart();
    io.poll();
    idle.clear();
    return double(after - before) / idleConnections;
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    // Raises the soft limit on open files to the hard limit to make room for the thousand client
    // sockets.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // atof gives 0 for text that isn't a number, which the check below rejects.
    const double mib = argc > 1 ? std::atof(argv[1]) : 512;
    // Written as !(mib > 0) so NaN is rejected as well as zero and negatives.
    if (!(mib > 0)) {
        std::fprintf(stderr, "usage: bench_transport [MiB per transfer, default 512]\n");
        return 2;
    }
    // For the default 512, this is 536,870,912 bytes per transfer.
    const auto total = std::uint64_t(mib * 1024 * 1024);

    const Certificate certificate = makeCertificate();
    Ports ports;
    const pid_t servers = startServers(certificate, ports);
    if (servers <= 0) {
        std::fprintf(stderr, "bench_transport: the servers did not start\n");
        return 1;
    }

    asio::io_context io;
    // The baseline client trusts only the bench certificate and verifies the server's chain
    // against it.
    asio::ssl::context asioTls(asio::ssl::context::tls_client);
    asioTls.add_certificate_authority(asio::buffer(certificate.pem));
    asioTls.set_verify_mode(asio::ssl::verify_peer);
    const auto tlsLayers = layersFor(ports.tls, certificate, true, false);
    const auto wsLayers = layersFor(ports.ws, certificate, false, true);

    std::vector<bench::Row> rows;
    // Turns seconds per transfer into MiB per second.
    auto rate = [mib](double seconds) { return mib / seconds; };
    // Medians of three, the two sides interleaved so that a busy moment hits both.
    for (const char command : {'U', 'D'}) {
        std::vector<double> ours, stock, oursWs, beastWs;
        // Each round runs all four transfers one after another on the same context.
        for (int round = 0; round < 3; ++round) {
            ours.push_back(runOn(io, ourTransfer(tlsLayers, command, total)));
            stock.push_back(runOn(io, asioTlsTransfer(ports.tls, asioTls, command, total)));
            oursWs.push_back(runOn(io, ourTransfer(wsLayers, command, total)));
            beastWs.push_back(runOn(io, beastTransfer(ports.ws, command, total)));
        }
        const char *direction = command == 'U' ? "up" : "down";
        const double o = rate(bench::median(ours));
        const double s = rate(bench::median(stock));
        // Each row holds a label, the core's figure, the baseline's, their ratio and the target
        // ratio.
        rows.push_back({std::string("TLS ") + direction + " (asio::ssl::stream baseline)", bench::fmt(o, "MiB/s", 0),
                        bench::fmt(s, "MiB/s", 0), o / s, ">= 1.0"});
        const double ow = rate(bench::median(oursWs));
        const double bw = rate(bench::median(beastWs));
        rows.push_back({std::string("WebSocket ") + direction + " (Beast baseline)", bench::fmt(ow, "MiB/s", 0),
                        bench::fmt(bw, "MiB/s", 0), ow / bw, ">= 1.0"});
    }
    // Memory is measured only for TLS, first for the core's layers and then for the baseline, and
    // each cleans up its connections before returning.
    const double ourIdle = ourIdleKiB(io, tlsLayers);
    const double stockIdle = asioIdleKiB(io, ports.tls, asioTls);
    // Less memory is better, so the target ratio here is at most 1.0.
    rows.push_back({"TLS idle connection, client memory", bench::fmt(ourIdle, "KiB"), bench::fmt(stockIdle, "KiB"),
                    ourIdle / stockIdle, "<= 1.0"});

    bench::printTable("TLS and WebSocket client layers (" + bench::fmt(mib, "MiB", 0) + " per transfer, "
                          + std::to_string(idleConnections) + " idle connections)",
                      rows);
    ::kill(servers, SIGTERM);
    ::waitpid(servers, nullptr, 0);
    // The child was already signalled and reaped above, so no server process is left running.
    return 0;
}
