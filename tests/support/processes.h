#pragma once

#include <QFile>
#include <QString>

namespace testing_support {

// Whether the process still runs. A killed process is a zombie until its parent reaps it, and a
// detached service's adopter may never do that in a test environment: a zombie (or a process being
// torn down) counts as gone.
inline bool processRuns(qint64 pid)
{
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "<pid> (<command>) <state> ...": the command may hold spaces and parentheses.
    const QByteArray s = stat.readAll();
    const qsizetype close = s.lastIndexOf(')');
    return close > 0 && s.size() > close + 2 && s[close + 2] != 'Z' && s[close + 2] != 'X';
}

} // namespace testing_support
