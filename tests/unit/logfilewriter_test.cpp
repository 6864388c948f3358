/*
 * Tests LogFileWriter, the process-wide file sink that appLog and core log batches write through
 * once init has opened a file. The OpenLog fixture creates the file in a temporary directory,
 * optionally seeded with earlier content, and closes the writer when destroyed, so no current
 * instance outlives a test. The tests cover the line format, level filtering, writing each entry
 * at once, owner-only permissions, emptying at startup, and how close and an unwritable path
 * behave.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "asynctest.h"
#include "util/logfilewriter.h"

using namespace norvane;
using testing_support::run;

namespace {
// Yields empty text when the file can't be opened, since an unopened QFile reads nothing.
QString readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

struct OpenLog
{
    QTemporaryDir dir;
    // Initialised after dir because members are built in declaration order, so the directory
    // exists before its path is taken.
    QString path = dir.filePath(QStringLiteral("norvane.log"));
    OpenLog(const QByteArray &existing = {})
    {
        // The default argument is a null array, meaning no seed; a non-null empty array would
        // still create an empty file before init.
        if (!existing.isNull()) {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(existing);
        }
        run(LogFileWriter::init(path));
    }
    // Closes only if an instance remains, so tests that already closed the writer can still use
    // this fixture.
    ~OpenLog()
    {
        if (LogFileWriter::instance())
            run(LogFileWriter::instance()->close());
    }
};
} // namespace

TEST(LogFileWriter, LineFormat)
{
    // The format is month-day, time with milliseconds padded to three digits, then the upper-cased
    // level in brackets and the message; the year is not written.
    LogEntry e{LogLevel::warning, QStringLiteral("[ipc] IPC write failed: x"),
               QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2, 41))};
    EXPECT_EQ(LogFileWriter::formatEntry(e), QStringLiteral("03-07 09:05:02.041 [WARNING] [ipc] IPC write failed: x"));
}

TEST(LogFileWriter, WritesAppAndCoreLinesAtOrAboveTheLevel)
{
    // Before init, exportBundle returns empty text and appLog is dropped rather than buffered,
    // which the contains check below confirms.
    EXPECT_EQ(run(LogFileWriter::exportBundle()), QString()); // nothing open yet
    appLog(QStringLiteral("ipc"), QStringLiteral("dropped: no log file yet"));

    OpenLog log;
    auto *w = LogFileWriter::instance();
    ASSERT_NE(w, nullptr);
    // A newline inside a message is written as is, so its second line carries no timestamp or
    // level prefix.
    appLog(QStringLiteral("startup"), QStringLiteral("two\nlines"));
    // appLog defaults to info, so after raising the threshold to warning the plain calls and the
    // info entry in writeAll are all filtered out.
    w->setLogLevel(LogLevel::warning);
    appLog(QStringLiteral("core"), QStringLiteral("info is filtered"));
    appLog(QStringLiteral("core"), QStringLiteral("error passes"), LogLevel::error);
    w->writeAll({LogEntry{LogLevel::info, QStringLiteral("core info"), QDateTime::currentDateTime()},
                 LogEntry{LogLevel::error, QStringLiteral("core error"), QDateTime::currentDateTime()}});

    // Each line is in the file as soon as it is logged: nothing waits for a flush that a crash
    // would never reach.
    const QString written = readAll(log.path);
    EXPECT_TRUE(written.endsWith(QStringLiteral(" [ERROR] core error\n"))) << written.toStdString();

    const QString text = run(LogFileWriter::exportBundle());
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The five parts are two for the multi-line message, one for each error, and an empty string
    // after the final newline.
    ASSERT_EQ(lines.size(), 5) << text.toStdString(); // two lines of the first message, two more, final ""
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" [INFO] [startup] two")));
    EXPECT_EQ(lines[1], QStringLiteral("lines"));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" [ERROR] [core] error passes")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(" [ERROR] core error")));
    EXPECT_FALSE(text.contains(QStringLiteral("dropped")));
    // The bundle equals the file's content, so exporting reads back exactly what was written.
    EXPECT_EQ(text, readAll(log.path));
}

// Like every file in the home, the log is the user's alone: a new one, and one an earlier version
// left readable to others.
TEST(LogFileWriter, OnlyTheOwnerMayReadTheLog)
{
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    for (const bool existing : {false, true}) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("norvane.log"));
        if (existing) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("earlier\n");
            f.close();
            // Seeds a file that group and others can read, so init must narrow an existing file's
            // mode and not just create new files owner-only.
            ASSERT_TRUE(f.setPermissions(ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        }
        run(LogFileWriter::init(path));
        appLog(QStringLiteral("startup"), QStringLiteral("hello"));
        run(LogFileWriter::instance()->close());
        // ReadUser and WriteUser are masked off because they describe the current user's access
        // rather than the file mode, leaving only the owner bits to compare.
        EXPECT_EQ(QFile(path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), ownerOnly)
            << (existing ? "existing" : "new");
        EXPECT_TRUE(readAll(path).endsWith(QStringLiteral("[startup] hello\n")));
    }
}

TEST(LogFileWriter, EmptiedAtStartOnlyWhenOverFiveMebibytes)
{
    // A file of exactly maxSizeAtStart bytes is kept and appended to; one byte more empties it,
    // leaving only the new line, well under 200 bytes.
    for (const qint64 size : {LogFileWriter::maxSizeAtStart, LogFileWriter::maxSizeAtStart + 1}) {
        OpenLog log(QByteArray(size, 'x'));
        appLog(QStringLiteral("startup"), QStringLiteral("hello"));
        run(LogFileWriter::instance()->flush());
        const qint64 after = QFile(log.path).size();
        if (size > LogFileWriter::maxSizeAtStart)
            EXPECT_LT(after, 200) << size;
        else
            EXPECT_GT(after, size) << size;
    }
}

TEST(LogFileWriter, CloseClearsTheCurrentWriterAndUnwritableFileReportsOnFlush)
{
    {
        OpenLog log;
        run(LogFileWriter::instance()->close());
        EXPECT_EQ(LogFileWriter::instance(), nullptr);
        // After close there is no instance, and logging is dropped instead of dereferencing a
        // closed writer.
        appLog(QStringLiteral("ipc"), QStringLiteral("after close")); // dropped, no crash
    }
    QTemporaryDir dir;
    // init still yields an instance when the parent directory is missing; the failure surfaces
    // only from flush and close, and close clears the instance even when it fails.
    run(LogFileWriter::init(dir.filePath(QStringLiteral("missing/dir/norvane.log"))));
    auto *w = LogFileWriter::instance();
    ASSERT_NE(w, nullptr);
    appLog(QStringLiteral("ipc"), QStringLiteral("lost quietly"));
    EXPECT_FALSE(testing_support::failureOf(w->flush()).empty());
    EXPECT_FALSE(testing_support::failureOf(w->close()).empty());
    EXPECT_EQ(LogFileWriter::instance(), nullptr);
}
