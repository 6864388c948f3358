// Feeds random bytes, cut into random chunks, into the JSON-RPC client's read path: the line splitter,
// the strict JSON parser and the dispatcher, with requests pending and notification listeners present.
#include <cstddef>
#include <cstdint>

#include <QCoreApplication>

#include "core/ipc/jsonrpcclient.h"

using namespace norvane;

namespace {
QCoro::Task<> swallow(QCoro::Task<json::value> task)
{
    try {
        (void)co_await task;
    } catch (...) {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_jsonrpc";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    (void)app;

    {
        JsonRpcClient client(QStringLiteral("/nonexistent/command.sock"));
        client.attachWithoutSocketForTesting();
        int events = 0;
        auto s1 = client.notifications(QStringLiteral("event.log"))->listen([&](const RpcNotification &) { ++events; });
        auto s2 = client.notifications(QStringLiteral("event.stateUpdate"))->listen([&](const RpcNotification &) {
            ++events;
        });
        // Requests 1 to 3 wait for answers that the input may or may not hold.
        auto a = swallow(client.call(QStringLiteral("core.queryState")));
        auto b = swallow(client.call(QStringLiteral("core.testDelay")));
        auto c = swallow(client.call(QStringLiteral("core.queryProxies")));

        // The first byte of each step picks the chunk length, so line breaks fall anywhere.
        size_t i = 0;
        while (i < size) {
            const size_t len = std::min<size_t>(size - i - 1 + 1, size_t(data[i] % 97) + 1);
            client.handleIncoming(reinterpret_cast<const char *>(data + i), qsizetype(len));
            i += len;
        }
        QCoreApplication::processEvents();
    } // destroying the client fails whatever is still pending
    QCoreApplication::processEvents();
    return 0;
}
