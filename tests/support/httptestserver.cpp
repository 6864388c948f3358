/*
 * Serves HTTP/1.1 on a port chosen by the system. Each socket's bytes are buffered until the blank
 * line that ends the head, then the request line and headers are parsed into requests. The path
 * without its query picks a Response from the routes, or a 404 if none matches. respond writes the
 * status line, the headers, Content-Length and Connection: close, then sends the body whole,
 * partly with a stall, or in timed pieces through sendChunks, closing the connection once the
 * whole body is sent.
 */
#include "httptestserver.h"

#include <QTimer>

namespace testing_support {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any status not listed gets the generic phrase "Status".
    default: return "Status";
    }
}

} // namespace

HttpTestServer::HttpTestServer(QObject *parent)
    : HttpTestServer(QHostAddress(QHostAddress::LocalHost), parent)
{
}

HttpTestServer::HttpTestServer(const QHostAddress &address, QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &HttpTestServer::onNewConnection);
    // Port 0 lets the system pick a free port, which port() reads back.
    m_server.listen(address, 0);
}

HttpTestServer::~HttpTestServer()
{
    m_server.close();
}

QString HttpTestServer::url(const QString &path) const
{
    return QStringLiteral("http://%1:%2%3").arg(m_server.serverAddress().toString()).arg(port()).arg(path);
}

void HttpTestServer::route(const QByteArray &path, Response response)
{
    m_routes.insert(path, std::move(response));
}

int HttpTestServer::count(const QByteArray &path) const
{
    int n = 0;
    for (const Request &r : requests) {
        // The query is ignored, so "/f?x=1" counts for "/f".
        if (r.target.split('?').first() == path)
            ++n;
    }
    return n;
}

void HttpTestServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void HttpTestServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    // An incomplete head stays buffered until more bytes arrive.
    if (end < 0)
        return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    // The whole buffer is cleared, so any bytes after the head, such as a request body, are
    // discarded.
    buffer.clear();
    Request request;
    // "GET /f?x=1 HTTP/1.1" gives method "GET" and target "/f?x=1". Trimming also removes the '\r'
    // left by splitting on '\n'.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon are skipped. For repeated header names, the last value wins.
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    requests.append(request);
    const QByteArray path = request.target.split('?').first();
    respond(socket, m_routes.value(path, Response::withStatus(404, "not found")));
}

void HttpTestServer::respond(QTcpSocket *socket, const Response &r)
{
    // Nothing is written and the connection stays open.
    if (r.stallBeforeHead)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
    for (const auto &h : r.headers)
        head += h.first + ": " + h.second + "\r\n";
    if (!r.omitContentLength)
        head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (r.stallAfterBytes >= 0) {
        socket->write(r.body.left(r.stallAfterBytes));
        // The connection is left open after the partial body.
        return;
    }
    if (r.chunkSize > 0) {
        sendChunks(socket, r.body, r.chunkSize, r.chunkInterval);
        return;
    }
    socket->write(r.body);
    socket->disconnectFromHost();
}

void HttpTestServer::sendChunks(QPointer<QTcpSocket> socket, QByteArray rest, qsizetype chunk,
                                std::chrono::milliseconds interval)
{
    if (!socket)
        return;
    socket->write(rest.left(chunk));
    // Taking the minimum lets the last short piece empty rest. A 10-byte body in pieces of 4 goes
    // out as 4, 4, then 2 bytes, and the connection is then closed.
    rest.remove(0, std::min(chunk, rest.size()));
    if (rest.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    QTimer::singleShot(interval, this,
                       [this, socket, rest, chunk, interval]() { sendChunks(socket, rest, chunk, interval); });
}

} // namespace testing_support
