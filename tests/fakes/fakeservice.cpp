// A stand-in for the core service executable, started by tests as a real, detached process.
//
// Command line: <path> ipc --home <home>, like the real service. It serves the fake core's
// JSON-RPC methods on <home>/command.sock and is steered by <home>/fake-service.conf, one word per
// line:
//   refuse        exit at once (code 3) without listening
//   refuse-elevated  the same, only for a copy that lies in <home>/elevated
//   ignore-term   ignore SIGTERM, so only a stronger signal ends it
//   state <name>  the core state to report at start (default "created")
// At start it appends "<pid> <argv...>" to <home>/fake-service.log, so tests can tell which copy ran
// with which arguments and signal it. Like the real service it holds <home>/command.sock.lock and
// writes its process id there (exit code 5 when another one holds it). It ends by itself once its home directory is
// gone, so a test that fails half-way leaves nothing running for long.
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include "fakecore.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype homeAt = args.indexOf(QStringLiteral("--home"));
    if (args.size() < 4 || args.at(1) != QLatin1String("ipc") || homeAt < 0 || homeAt + 1 >= args.size())
        return 2;
    const QString home = args.at(homeAt + 1);

    {
        QFile log(home + QStringLiteral("/fake-service.log"));
        if (log.open(QIODevice::WriteOnly | QIODevice::Append)) {
            QByteArray line = QByteArray::number(QCoreApplication::applicationPid());
            for (int i = 0; i < argc; ++i)
                line += ' ' + QByteArray(argv[i]);
            log.write(line + '\n');
        }
    }

    QString initialState = QStringLiteral("created");
    {
        QFile conf(home + QStringLiteral("/fake-service.conf"));
        if (conf.open(QIODevice::ReadOnly)) {
            for (const QByteArray &raw : conf.readAll().split('\n')) {
                const QString line = QString::fromUtf8(raw).trimmed();
                if (line == QLatin1String("refuse"))
                    return 3;
                if (line == QLatin1String("refuse-elevated") && QByteArray(argv[0]).contains("/elevated/"))
                    return 3;
                if (line == QLatin1String("ignore-term"))
                    std::signal(SIGTERM, SIG_IGN);
                if (line.startsWith(QLatin1String("state ")))
                    initialState = line.mid(6).trimmed();
            }
        }
    }

    const int lock = ::open(QFile::encodeName(home + QStringLiteral("/command.sock.lock")).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0)
        return 5;
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.constData(), size_t(pid.size()), 0) != pid.size())
        return 5;

    testing_support::FakeCore core;
    core.state = initialState;
    if (!core.listen(home + QStringLiteral("/command.sock")))
        return 4;

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [home]() {
        if (!QDir(home).exists())
            QCoreApplication::exit(0);
    });
    watch.start(200);
    // A hard limit on top, for a home directory that is never removed.
    QTimer::singleShot(std::chrono::minutes(5), &app, []() { QCoreApplication::exit(0); });
    return app.exec();
}
