#include "storage/atomicfile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "util/errors.h"

namespace norvane::AtomicFile {

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, int err)
{
    throw IoError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
}

// Closes a descriptor on every path out of write().
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

void syncDirectory(const QByteArray &dir)
{
    // Makes the rename itself durable. Some file systems refuse fsync on directories; the data is
    // already safe in the renamed file then, so a failure here is not an error of the save.
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

} // namespace

void write(const QString &path, const QByteArray &content, const QString &tmpSuffix, Durability durability)
{
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    if (!QDir().mkpath(dir))
        throw IoError(QStringLiteral("Cannot create directory %1").arg(dir));

    const QString tmpPath = path + tmpSuffix;
    const QByteArray tmpName = QFile::encodeName(tmpPath);
    Descriptor d;
    d.fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (d.fd < 0)
        fail(QStringLiteral("Cannot create"), tmpPath, errno);

    const char *data = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(d.fd, data, std::size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(QStringLiteral("Cannot write"), tmpPath, errno);
        }
        data += n;
        left -= n;
    }
    // Without this the rename can reach the disk before the data does, and a power cut leaves an
    // empty or partial settings file in place of the old one.
    if (durability == Durability::synced && ::fsync(d.fd) != 0)
        fail(QStringLiteral("Cannot sync"), tmpPath, errno);
    if (::close(d.release()) != 0)
        fail(QStringLiteral("Cannot write"), tmpPath, errno);

    if (::rename(tmpName.constData(), QFile::encodeName(path).constData()) != 0)
        fail(QStringLiteral("Cannot replace"), path, errno);
    if (durability == Durability::synced)
        syncDirectory(QFile::encodeName(dir));
}

QByteArray read(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IoError(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw IoError(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
    return bytes;
}

} // namespace norvane::AtomicFile
