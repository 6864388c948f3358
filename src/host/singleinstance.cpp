/*
 * Decides at start whether this process hands its arguments to a running instance or becomes that
 * instance. Under a lock file it first tries to connect to the socket: if someone answers, it
 * sends the arguments as one compact JSON array ending in a newline and waits for the line "ok".
 * If nobody listens, it removes any leftover socket file and listens itself. The listener takes
 * connections only from the same user, reads one line, answers "ok", closes, and emits
 * argumentsReceived.
 */
#include "singleinstance.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include "domain/constants.h"

namespace norvane {

namespace {

// Only processes of the same user may hand over arguments (the directory already keeps others out;
// this holds even where the directory's mode was loosened).
bool peerIsSameUser(const QLocalSocket *socket)
{
    struct ucred cred = {};
    socklen_t length = sizeof cred;
    // A failed query counts as another user, so the peer is dropped.
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    return cred.uid == ::getuid();
}

void drop(QLocalSocket *socket)
{
    // Signal connections go first, so the disconnected signal from abort reaches none of the
    // handlers accept connected.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close(); // removes the socket file
}

QString SingleInstance::defaultSocketPath()
{
    return Constants::platformHomeDir() + QStringLiteral("/instance.sock");
}

SingleInstance::Outcome SingleInstance::start(const QStringList &arguments)
{
    const QString dir = QFileInfo(m_socketPath).absolutePath();
    if (!QFileInfo::exists(dir)) {
        if (!QDir().mkpath(dir))
            return Outcome::standalone;
        // Only a directory created here is set to 0700; an existing one keeps its mode.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Two instances started together must not both decide that they are the first.
    QLockFile lock(m_socketPath + QStringLiteral(".lock"));
    // A lock older than 10 s is taken as left by a dead process; tryLock waits up to 5 s for a
    // live holder.
    lock.setStaleLockTime(10000);
    const bool locked = lock.tryLock(5000);
    // Tried even without the lock, since its holder may already be listening. The lock is released
    // on return, after listen(), so a start waiting in tryLock then finds the listener.
    switch (handOver(arguments)) {
    case HandOver::done: return Outcome::handedOver;
    case HandOver::noAnswer: return Outcome::unresponsive;
    case HandOver::nobodyListens: break;
    }
    // Without the lock and with nobody listening, this process neither removes nor recreates the
    // socket.
    if (!locked)
        return Outcome::standalone;
    return listen() ? Outcome::primary : Outcome::standalone;
}

SingleInstance::HandOver SingleInstance::handOver(const QStringList &arguments)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(int(connectLimit.count())))
        return HandOver::nobodyListens;
    // Compact JSON holds no raw newline (one inside a string is escaped), so the trailing newline
    // ends the message: ["--autostart"] is sent as that text plus '\n'.
    QByteArray message = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    message += '\n';
    socket.write(message);
    // The running instance confirms before this one exits, so the arguments are never lost in between.
    if (!socket.waitForBytesWritten(int(replyLimit.count())))
        return HandOver::noAnswer;
    // The reply may arrive in pieces; each wait gets its own replyLimit.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(int(replyLimit.count())))
            return HandOver::noAnswer;
    }
    // Only the exact line "ok" counts; any other reply or a close counts as no answer.
    return socket.readLine().trimmed() == "ok" ? HandOver::done : HandOver::noAnswer;
}

bool SingleInstance::listen()
{
    // Nobody answered on the socket: a file left there belongs to an instance that is gone.
    QLocalServer::removeServer(m_socketPath);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        qWarning("norvane: cannot listen on %s: %s", qPrintable(m_socketPath), qPrintable(m_server->errorString()));
        m_server.reset();
        return false;
    }
    // Narrows the socket file to 0600 on top of the server's user-only option.
    QFile::setPermissions(m_socketPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept()
{
    // Drains every pending connection, not just one per signal.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!peerIsSameUser(socket)) {
            drop(socket);
            continue;
        }
        // A peer that never finishes its message is dropped.
        QTimer::singleShot(replyLimit, socket, [socket] { drop(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Data may already be buffered before readyRead was connected.
        readFrom(socket);
    }
}

void SingleInstance::readFrom(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        // An unfinished line is waited for, up to maxMessageBytes buffered.
        if (socket->bytesAvailable() > maxMessageBytes)
            drop(socket);
        return;
    }
    // A line cut at the limit is no valid JSON array, so its sender is dropped below.
    const QByteArray line = socket->readLine(maxMessageBytes + 1);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // Dropped without a reply, so the sender reports no answer.
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        drop(socket);
        return;
    }
    QStringList arguments;
    // Non-string elements are skipped: [1,"x"] yields just "x".
    for (const QJsonValue &v : document.array()) {
        if (v.isString())
            arguments.append(v.toString());
    }
    // The confirmation goes out before the signal, so the second process can exit without waiting
    // on handlers.
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    Q_EMIT argumentsReceived(arguments);
}

} // namespace norvane
