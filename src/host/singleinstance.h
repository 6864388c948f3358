#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

// One running Norvane per user. The first instance listens on a local socket in the app's home
// directory (mode 0600, in a 0700 directory); a second one started later (by the desktop for a
// "clash://" link, or by the user) hands its command-line arguments over that socket and exits, and
// the first brings its window forward and takes the arguments.
namespace norvane {

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        primary,      // this process is the one instance and listens for later ones
        handedOver,   // another instance runs and took the arguments: exit
        standalone,   // neither worked (the socket cannot be created): run without hand-over
        unresponsive, // another instance holds the socket but did not confirm the hand-over
    };

    explicit SingleInstance(QString socketPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // <home>/instance.sock, where <home> is the app's per-user data directory.
    [[nodiscard]] static QString defaultSocketPath();

    // Hands `arguments` to a running instance, or becomes the running instance.
    Outcome start(const QStringList &arguments);

    [[nodiscard]] const QString &socketPath() const { return m_socketPath; }

    // Limits of one hand-over. The running instance answers from its event loop, which may still be
    // busy starting up when a second start comes right after the first; hence the generous reply limit.
    std::chrono::milliseconds connectLimit{2000};
    std::chrono::milliseconds replyLimit{10000};
    static constexpr qint64 maxMessageBytes = 64 * 1024;

Q_SIGNALS:
    // A later instance was started with these arguments.
    void argumentsReceived(const QStringList &arguments);

private:
    enum class HandOver { nobodyListens, done, noAnswer };
    HandOver handOver(const QStringList &arguments);
    bool listen();
    void accept();
    void readFrom(QLocalSocket *socket);

    QString m_socketPath;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace norvane
