/*
 * Gives one test its own home directory: the constructor points the app's home at a fresh
 * temporary directory, the helpers address files by name inside it, and the directory is removed
 * when the object goes.
 */
#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "domain/constants.h"

// A fresh home directory for one test, set as the app's home.
namespace testing_support {

class TempHome
{
public:
    TempHome() { norvane::Constants::setHomeDir(m_dir.path()); }
    [[nodiscard]] QString path() const { return m_dir.path(); }
    [[nodiscard]] QString file(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }

    void write(const QString &name, const QByteArray &content) const
    {
        QFile f(file(name));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
    }
    [[nodiscard]] QByteArray read(const QString &name) const
    {
        QFile f(file(name));
        // A missing or unreadable file reads as an empty array, the same as an empty file.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return f.readAll();
    }
    [[nodiscard]] bool exists(const QString &name) const { return QFile::exists(file(name)); }

private:
    QTemporaryDir m_dir;
};

} // namespace testing_support
