// A set-user-id root copy of norvane-core, started by an unprivileged user (here "nobody"), must not
// hand root to anyone: it loads libraries from system locations only, accepts only a home that user
// owns, makes its socket and files that user's, serves only that user and root, and gives root up as
// it starts. (That it takes no paths from the environment is checked on Privileges directly in
// coreservice_config_test.) Needs root to set the copy up; skipped otherwise.

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QStandardPaths>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

constexpr uid_t nobody = 65534;
constexpr uid_t stranger = 65533;

// The dynamic entries of a 64-bit ELF file that name a library search path (DT_RPATH, DT_RUNPATH).
std::vector<std::string> librarySearchPaths(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {"cannot read " + path.toStdString()};
    const QByteArray elf = file.readAll();
    Elf64_Ehdr header{};
    if (std::size_t(elf.size()) < sizeof header)
        return {"not an ELF file"};
    std::memcpy(&header, elf.constData(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return {"not a 64-bit ELF file"};
    std::vector<std::string> found;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr program{};
        const std::size_t at = header.e_phoff + std::size_t(i) * header.e_phentsize;
        if (at + sizeof program > std::size_t(elf.size()))
            return {"truncated program headers"};
        std::memcpy(&program, elf.constData() + at, sizeof program);
        if (program.p_type != PT_DYNAMIC)
            continue;
        for (std::size_t off = program.p_offset; off + sizeof(Elf64_Dyn) <= program.p_offset + program.p_filesz;
             off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            std::memcpy(&entry, elf.constData() + off, sizeof entry);
            if (entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag == DT_RPATH)
                found.emplace_back("RPATH");
            if (entry.d_tag == DT_RUNPATH)
                found.emplace_back("RUNPATH");
        }
    }
    return found;
}

// A search path in a set-user-id program is followed as root; one that ends in an empty entry (as
// build trees get) means the directory the program is started in. The core, and the helper that runs
// as root to install it, carry none, however they were built.
TEST(CoreServiceBinaries, CarryNoLibrarySearchPath)
{
    for (const char *binary : {NORVANE_CORE_BINARY, NORVANE_ELEVATE_BINARY})
        EXPECT_EQ(librarySearchPaths(QString::fromUtf8(binary)), std::vector<std::string>()) << binary;
    // The check itself sees a search path where there is one: the test programs have the build's.
    EXPECT_FALSE(librarySearchPaths(QCoreApplication::applicationFilePath()).empty());
}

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

// One socket of /proc/net/tcp.
struct TcpEntry
{
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    bool listening = false;
    uid_t uid = 0;
};

std::vector<TcpEntry> tcpSockets()
{
    std::vector<TcpEntry> out;
    QFile file(QStringLiteral("/proc/net/tcp"));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        if (f.size() < 8)
            continue;
        TcpEntry e;
        e.localPort = std::uint16_t(f[1].mid(f[1].indexOf(':') + 1).toUInt(nullptr, 16));
        e.remotePort = std::uint16_t(f[2].mid(f[2].indexOf(':') + 1).toUInt(nullptr, 16));
        e.listening = f[3] == "0A";
        e.uid = uid_t(f[7].toUInt());
        out.push_back(e);
    }
    return out;
}

// A SOCKS5 CONNECT through the mixed port that stays open; invalid when refused.
Fd holdSocksConnection(std::uint16_t proxyPort, std::uint16_t targetPort)
{
    Fd fd(connectLoopback(proxyPort));
    const unsigned char greeting[3] = {5, 1, 0};
    unsigned char choice[2];
    if (!fd.valid() || !sendAll(fd.get(), greeting, 3) || !recvExact(fd.get(), choice, 2))
        return Fd();
    const unsigned char request[10] = {
        5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(targetPort >> 8), std::uint8_t(targetPort & 0xFF)};
    unsigned char reply[10];
    if (!sendAll(fd.get(), request, sizeof request) || !recvExact(fd.get(), reply, sizeof reply) || reply[1] != 0)
        return Fd();
    return fd;
}

std::string mixedConfig(const std::string &listen, std::uint16_t port)
{
    return R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":")" + listen + R"(","listen_port":)"
        + std::to_string(port) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})";
}

// The copy gives root up as it starts: it runs as the user who started it, keeping CAP_NET_ADMIN
// alone (the network set-up of TUN mode needs it), so it can open only the ports that user could and
// its connections are that user's.
TEST_F(CoreServiceSetuid, RunsAsTheRealUserWithOnlyTheNetworkCapability)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startAsNobody(p, userHome);
    const QString socketPath = userHome + QStringLiteral("/command.sock");
    ASSERT_TRUE(waitUntil([&]() { return QFile::exists(socketPath) || p.state() == QProcess::NotRunning; }, 10s));
    Control control(socketPath);
    ASSERT_EQ(control.call("core.queryState"), json::value("created"));

    QFile statusFile(QStringLiteral("/proc/%1/status").arg(p.processId()));
    ASSERT_TRUE(statusFile.open(QIODevice::ReadOnly));
    const QByteArray status = statusFile.readAll();
    // Every user and group id is the user's, so root cannot be taken back; the permitted capability
    // shows the copy really was elevated (a nosuid mount would give it nothing).
    EXPECT_TRUE(status.contains("Uid:\t65534\t65534\t65534\t65534\n")) << status.toStdString();
    EXPECT_TRUE(status.contains("Gid:\t65534\t65534\t65534\t65534\n")) << status.toStdString();
    EXPECT_TRUE(status.contains("CapPrm:\t0000000000001000\n")) << status.toStdString();
    EXPECT_TRUE(status.contains("CapEff:\t0000000000001000\n")) << status.toStdString();
    EXPECT_TRUE(status.contains("CapInh:\t0000000000000000\n")) << status.toStdString();

    // A port below 1024 is not the user's to open, on loopback or on every interface (unless this
    // machine lets every user open it).
    QFile unprivileged(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    const bool portIsPrivileged = !unprivileged.open(QIODevice::ReadOnly)
        || unprivileged.readAll().trimmed().toInt() > 80;
    for (const char *listen : {"127.0.0.1", "0.0.0.0"}) {
        if (!portIsPrivileged)
            break;
        const std::string failure = control.failure("core.startWithContent",
                                                    {{"content", mixedConfig(listen, 80)}, {"rule_set_proxy", ""}});
        EXPECT_NE(failure.find("ermission"), std::string::npos) << listen << ": " << failure;
        EXPECT_EQ(control.call("core.queryState"), json::value("created"));
    }

    // A port the user may open works, and both the listener and the connection it makes are the user's.
    const std::uint16_t port = freePort();
    control.start(mixedConfig("127.0.0.1", port));
    BlackHole target;
    const Fd held = holdSocksConnection(port, target.port());
    ASSERT_TRUE(held.valid());
    ASSERT_TRUE(waitUntil([&]() { return target.accepted() == 1; }, 10s));
    bool sawListener = false;
    bool sawOutbound = false;
    for (const TcpEntry &e : tcpSockets()) {
        if (e.listening && e.localPort == port) {
            sawListener = true;
            EXPECT_EQ(e.uid, nobody) << "the listener";
        }
        if (!e.listening && e.remotePort == target.port()) {
            sawOutbound = true;
            EXPECT_EQ(e.uid, nobody) << "the outbound connection";
        }
    }
    EXPECT_TRUE(sawListener);
    EXPECT_TRUE(sawOutbound);

    p.terminate();
    ASSERT_TRUE(p.waitForFinished(10000));
}

} // namespace
