#pragma once

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "asynctest.h"
#include "util/logfilewriter.h"

// Opens the app log in a temporary file for one test, so the test can read the lines back.
namespace testing_support {

class LogCapture
{
public:
    LogCapture() { run(norvane::LogFileWriter::init(m_dir.filePath(QStringLiteral("norvane.log")))); }
    ~LogCapture()
    {
        if (auto *w = norvane::LogFileWriter::instance()) {
            try {
                run(w->close());
            } catch (...) {
            }
        }
    }
    [[nodiscard]] QString path() const { return m_dir.filePath(QStringLiteral("norvane.log")); }

    // All lines written so far.
    [[nodiscard]] QStringList lines() const
    {
        if (auto *w = norvane::LogFileWriter::instance())
            run(w->flush());
        QFile f(path());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList out = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        if (!out.isEmpty() && out.last().isEmpty())
            out.removeLast();
        return out;
    }
    // Lines that contain the given text.
    [[nodiscard]] QStringList matching(const QString &text) const { return lines().filter(text); }

private:
    QTemporaryDir m_dir;
};

} // namespace testing_support
