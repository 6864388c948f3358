#pragma once

#include <chrono>
#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A small HTTP/1.1 server on 127.0.0.1 for download tests, scriptable per path: bodies with any
// headers, redirects, any status, a server that never answers, a head followed by a body that
// stalls or trickles in slowly, and bytes that are not UTF-8. Every request is recorded.
namespace testing_support {

class HttpTestServer : public QObject
{
    Q_OBJECT
public:
    struct Response
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Never send anything (the request hangs until the client gives up).
        bool stallBeforeHead = false;
        // Send the head and this many body bytes, then nothing more (negative: no stall).
        qsizetype stallAfterBytes = -1;
        // Send the body in pieces of this size, one piece per interval (0: all at once).
        qsizetype chunkSize = 0;
        std::chrono::milliseconds chunkInterval{0};
        // Leave out Content-Length (the body then ends when the connection closes).
        bool omitContentLength = false;

        static Response ok(QByteArray body, QList<QPair<QByteArray, QByteArray>> headers = {})
        {
            Response r;
            r.body = std::move(body);
            r.headers = std::move(headers);
            return r;
        }
        static Response redirect(const QByteArray &location, int status = 302)
        {
            Response r;
            r.status = status;
            r.headers = {{"Location", location}};
            return r;
        }
        static Response withStatus(int status, QByteArray body = {})
        {
            Response r;
            r.status = status;
            r.body = std::move(body);
            return r;
        }
    };

    struct Request
    {
        QByteArray method;
        QByteArray target;                     // path and query as sent
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    explicit HttpTestServer(QObject *parent = nullptr);
    // Listening on another loopback address (127.0.0.2, say) instead of 127.0.0.1.
    explicit HttpTestServer(const QHostAddress &address, QObject *parent = nullptr);
    ~HttpTestServer() override;

    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    // "http://<address>:<port>" + path.
    [[nodiscard]] QString url(const QString &path) const;

    // The response for a path (the query is ignored when matching); unknown paths give 404.
    void route(const QByteArray &path, Response response);

    QList<Request> requests;
    [[nodiscard]] int count(const QByteArray &path) const;

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Response &response);
    void sendChunks(QPointer<QTcpSocket> socket, QByteArray rest, qsizetype chunk, std::chrono::milliseconds interval);

    QTcpServer m_server;
    QHash<QByteArray, Response> m_routes;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace testing_support
