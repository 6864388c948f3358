// A set-user-id root copy of norvane-core, started by an unprivileged user (here "nobody"), must not
// hand root to anyone: it accepts only a home that user owns, makes its socket and files that user's,
// and serves only that user and root. (That it takes no paths from the environment is checked on
// Privileges directly in coreservice_config_test.) Needs root to set the copy up; skipped otherwise.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QStandardPaths>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

constexpr uid_t nobody = 65534;
constexpr uid_t stranger = 65533;

class CoreServiceSetuid : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make a set-user-id copy";
        m_setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (m_setpriv.isEmpty())
            GTEST_SKIP() << "needs setpriv";
        ASSERT_TRUE(m_dir.isValid());
        ::chmod(m_dir.path().toUtf8().constData(), 0755);
        copy = m_dir.filePath(QStringLiteral("norvane-core"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(NORVANE_CORE_BINARY), copy));
        ASSERT_EQ(::chown(copy.toUtf8().constData(), 0, 0), 0);
        ASSERT_EQ(::chmod(copy.toUtf8().constData(), 04755), 0);
        userHome = m_dir.filePath(QStringLiteral("home"));
        QDir().mkpath(userHome);
        ASSERT_EQ(::chown(userHome.toUtf8().constData(), nobody, nobody), 0);
        ::chmod(userHome.toUtf8().constData(), 0700);
    }

    // The copy, run by "nobody".
    void startAsNobody(QProcess &process, const QString &home)
    {
        process.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process.start(m_setpriv,
                      {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                       QStringLiteral("--clear-groups"), copy, QStringLiteral("ipc"), QStringLiteral("--home"), home});
    }

    QString copy;
    QString userHome;

private:
    QTemporaryDir m_dir;
    QString m_setpriv;
};

// Connects as another user (in a child process) and reports whether a request got an answer.
bool answersUser(uid_t uid, const QString &socketPath)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toUtf8();
        std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(2);
        setTimeouts(fd, 3s);
        const char request[] = "{\"jsonrpc\":\"2.0\",\"method\":\"core.queryState\",\"id\":1}\n";
        (void)!::write(fd, request, sizeof request - 1);
        char c;
        ::_exit(::read(fd, &c, 1) == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(CoreServiceSetuid, RefusesAHomeTheRealUserDoesNotOwn)
{
    QTemporaryDir rootHome; // owned by root
    for (const QString &home : {rootHome.path(), QStringLiteral("/tmp")}) {
        QProcess p;
        p.setProcessChannelMode(QProcess::SeparateChannels);
        startAsNobody(p, home);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_NE(p.exitCode(), 0);
        EXPECT_TRUE(p.readAllStandardError().contains("not owned by the user")) << home.toStdString();
        EXPECT_FALSE(QFile::exists(home + QStringLiteral("/command.sock")));
    }
}

TEST_F(CoreServiceSetuid, ServesOnlyTheRealUserAndRootFromASocketThatUserOwns)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startAsNobody(p, userHome);
    const QString socketPath = userHome + QStringLiteral("/command.sock");
    ASSERT_TRUE(waitUntil([&]() { return QFile::exists(socketPath) || p.state() == QProcess::NotRunning; }, 10s));
    ASSERT_TRUE(QFile::exists(socketPath));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(socketPath.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((socketPath + QStringLiteral(".lock")).toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);

    EXPECT_TRUE(answersUser(nobody, socketPath));
    {
        Control root(socketPath); // root is always let in
        EXPECT_EQ(root.call("core.queryState"), json::value("created"));
        // Idle now: the copy really runs with root as its effective user (a nosuid
        // mount would silently drop it); it switches to the user only around file work.
        QFile status(QStringLiteral("/proc/%1/status").arg(p.processId()));
        ASSERT_TRUE(status.open(QIODevice::ReadOnly));
        const QByteArray uids = status.readAll();
        EXPECT_TRUE(uids.contains("Uid:\t65534\t0\t")) << uids.toStdString();
    }
    // Even with the file opened up, another user's connection is refused by its credentials.
    ASSERT_EQ(::chmod(socketPath.toUtf8().constData(), 0666), 0);
    EXPECT_FALSE(answersUser(stranger, socketPath));
    EXPECT_TRUE(answersUser(nobody, socketPath));

    // Files it writes in the home belong to the user.
    ASSERT_EQ(::chmod(socketPath.toUtf8().constData(), 0600), 0);
    const QDir dir(userHome);
    for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        ASSERT_EQ(::lstat(dir.filePath(name).toUtf8().constData(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody) << name.toStdString();
    }

    p.terminate();
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_FALSE(QFile::exists(socketPath));
}

} // namespace
