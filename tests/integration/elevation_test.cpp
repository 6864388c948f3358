// The privileged helper norvane-elevate against a user who tries to get something other than the core
// made set-user-id root: symbolic links and swapped files and directories, put in place while the
// password prompt is open and while the helper runs. A stand-in for pkexec runs the attack as the user
// "nobody" (whose home it is), then the command pkexec would run, as root. Whatever happens, the only
// root-owned set-user-id file anywhere is a copy of the packaged core. Needs root; skipped otherwise.

#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr uid_t nobody = 65534;

class Elevation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the helper makes root-owned files";
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            GTEST_SKIP() << "needs setpriv";
        prepare();
    }

    // A fresh package, home and stand-in.
    void prepare()
    {
        m_base = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_base->isValid());
        ::chmod(QFile::encodeName(m_base->path()).constData(), 0755);
        // The package, as installed: root's.
        QDir().mkpath(package());
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(NORVANE_FAKE_SERVICE_BINARY), package() + QStringLiteral("/norvane-core")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(NORVANE_ELEVATE_BINARY), helper()));
        ::chmod(QFile::encodeName(package()).constData(), 0755);
        // The user's side: a directory of theirs holding their home.
        QDir().mkpath(home());
        for (const QString &dir : {homes(), home()})
            ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), nobody, nobody), 0);
        ::chmod(QFile::encodeName(homes()).constData(), 0755);
        ::chmod(QFile::encodeName(home()).constData(), 0700);
        // The stand-in for pkexec.
        QFile stand(pkexec());
        ASSERT_TRUE(stand.open(QIODevice::WriteOnly));
        stand.write(R"sh(#!/bin/sh
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "$1"; }
# The prompt is open: the user's processes do what they like.
as_user "$ATTACK_BEFORE"
if [ -n "$ATTACK_DURING" ]; then
  as_user 'i=0; while [ ! -e "$STOP" ]; do i=$((i+1)); '"$ATTACK_DURING"'; done' 2>/dev/null &
fi
# Accepted: what pkexec runs.
/usr/bin/env -i PKEXEC_UID=65534 "$@"
status=$?
touch "$STOP"
wait
exit $status
)sh");
        stand.close();
        stand.setPermissions(stand.permissions() | QFile::ExeOwner);
    }

    QString package() const { return m_base->filePath(QStringLiteral("package")); }
    QString helper() const { return package() + QStringLiteral("/norvane-elevate"); }
    QString homes() const { return m_base->filePath(QStringLiteral("homes")); }
    QString home() const { return homes() + QStringLiteral("/home"); }
    QString pkexec() const { return m_base->filePath(QStringLiteral("pkexec")); }

    struct Outcome
    {
        int exitCode = -1;
        QString error;
    };
    Outcome elevate(const QString &before, const QString &during = {}, const QString &action = "install")
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ATTACK_BEFORE"), before);
        env.insert(QStringLiteral("ATTACK_DURING"), during);
        env.insert(QStringLiteral("HOMES"), homes());
        env.insert(QStringLiteral("HOME_DIR"), home());
        env.insert(QStringLiteral("STOP"), m_base->filePath(QStringLiteral("stop")));
        QFile::remove(m_base->filePath(QStringLiteral("stop")));
        p.setProcessEnvironment(env);
        p.start(pkexec(), {helper(), action, home()});
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardError())};
    }

    // Every root-owned set-user-id file under the test's directory that is not the packaged core.
    QStringList foreignSetUidFiles() const
    {
        QFile core(package() + QStringLiteral("/norvane-core"));
        core.open(QIODevice::ReadOnly);
        const QByteArray expected = core.readAll();
        QStringList out;
        QDirIterator it(m_base->path(), QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            struct stat st
            {
            };
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)
                || (st.st_mode & S_ISUID) == 0 || st.st_uid != 0)
                continue;
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly) || f.readAll() != expected)
                out << path;
        }
        return out;
    }

    // The copy the helper made, if it is where the app looks and is what it should be.
    bool copyInPlace() const
    {
        const QString copy = home() + QStringLiteral("/elevated/norvane-core");
        struct stat st
        {
        };
        struct stat dir
        {
        };
        if (::lstat(QFile::encodeName(copy).constData(), &st) != 0
            || ::lstat(QFile::encodeName(home() + QStringLiteral("/elevated")).constData(), &dir) != 0)
            return false;
        QFile a(copy);
        QFile b(package() + QStringLiteral("/norvane-core"));
        return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 04755 && S_ISDIR(dir.st_mode)
            && dir.st_uid == 0 && (dir.st_mode & 0777) == 0755 && a.open(QIODevice::ReadOnly)
            && b.open(QIODevice::ReadOnly) && a.readAll() == b.readAll();
    }

private:
    std::unique_ptr<QTemporaryDir> m_base;
};

TEST_F(Elevation, MakesTheCopyAndRemovesIt)
{
    const Outcome made = elevate({});
    ASSERT_EQ(made.exitCode, 0) << made.error.toStdString();
    EXPECT_TRUE(copyInPlace());
    // Again over the first copy: replaced in place.
    ASSERT_EQ(elevate({}).exitCode, 0);
    EXPECT_TRUE(copyInPlace());

    const Outcome removed = elevate({}, {}, QStringLiteral("remove"));
    ASSERT_EQ(removed.exitCode, 0) << removed.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/elevated")));
    EXPECT_EQ(elevate({}, {}, QStringLiteral("remove")).exitCode, 0); // nothing left to remove
}

TEST_F(Elevation, WhatTheUserPutsInTheWayIsRefusedOrLeftAlone)
{
    const struct
    {
        const char *name;
        QString before;
        bool succeeds;
        QString error;
    } attacks[] = {
        {"the directory is a link to one holding cat",
         QStringLiteral(
             "mkdir $HOMES/trap && cp /bin/cat $HOMES/trap/norvane-core && ln -s $HOMES/trap $HOME_DIR/elevated"),
         false, QStringLiteral("not a directory (or a symbolic link)")},
        {"the user's own directory holding cat",
         QStringLiteral("mkdir $HOME_DIR/elevated && cp /bin/cat $HOME_DIR/elevated/norvane-core"), false,
         QStringLiteral("is not a directory that only root can change")},
        {"the user's own directory holding a link to cat",
         QStringLiteral("mkdir $HOME_DIR/elevated && cp /bin/cat $HOMES/bait && "
                        "ln -s $HOMES/bait $HOME_DIR/elevated/norvane-core"),
         false, QStringLiteral("is not a directory that only root can change")},
        {"the home is a link to a directory of the user's",
         QStringLiteral("mv $HOME_DIR $HOMES/real && mkdir $HOMES/other && ln -s $HOMES/other $HOME_DIR"), false,
         QStringLiteral("not a directory (or a symbolic link)")},
        {"the home is a link to root's directory",
         QStringLiteral("mv $HOME_DIR $HOMES/real && ln -s /usr/bin $HOME_DIR"), false,
         QStringLiteral("not a directory (or a symbolic link)")},
        {"the old place of the copy is a link to cat",
         QStringLiteral("cp /bin/cat $HOMES/bait && ln -s $HOMES/bait $HOME_DIR/norvane-core"),
         true,
         {}},
    };
    for (const auto &a : attacks) {
        SCOPED_TRACE(a.name);
        prepare(); // a fresh home for each attack
        const Outcome o = elevate(a.before);
        EXPECT_EQ(o.exitCode == 0, a.succeeds) << o.error.toStdString();
        if (!a.error.isEmpty())
            EXPECT_TRUE(o.error.contains(a.error)) << o.error.toStdString();
        EXPECT_EQ(copyInPlace(), a.succeeds);
        EXPECT_EQ(foreignSetUidFiles(), QStringList());
    }
}

// The user's processes keep swapping things while the helper works: the copy may or may not end up
// where the app looks, but nothing else ever becomes set-user-id root.
TEST_F(Elevation, SwapsDuringTheRunNeverYieldAnotherSetUserIdFile)
{
    const struct
    {
        const char *name;
        QString during;
    } attacks[] = {
        {"the directory swapped for the user's own holding cat",
         QStringLiteral(
             "mv $HOME_DIR/elevated $HOMES/gone$i; mkdir $HOME_DIR/elevated; "
             "cp /bin/cat $HOME_DIR/elevated/norvane-core; cp /bin/cat $HOME_DIR/elevated/norvane-core.partial")},
        {"the directory swapped for a link",
         QStringLiteral("mkdir -p $HOMES/trap; cp /bin/cat $HOMES/trap/norvane-core.partial; "
                        "mv $HOME_DIR/elevated $HOMES/gone$i; ln -s $HOMES/trap $HOME_DIR/elevated")},
        {"the home swapped for one of the user's",
         QStringLiteral("mv $HOME_DIR $HOMES/gone$i; mkdir -p $HOME_DIR/elevated; chmod 700 $HOME_DIR; "
                        "cp /bin/cat $HOME_DIR/elevated/norvane-core.partial")},
        {"hard links to the unfinished copy",
         QStringLiteral("ln $HOME_DIR/elevated/norvane-core.partial $HOMES/link$i; "
                        "ln $HOME_DIR/elevated/norvane-core $HOMES/core$i")},
    };
    for (const auto &a : attacks) {
        SCOPED_TRACE(a.name);
        for (int round = 0; round < 5; ++round) {
            prepare();
            (void)elevate({}, a.during);
            EXPECT_EQ(foreignSetUidFiles(), QStringList()) << "round " << round;
        }
    }
}

} // namespace
