/*
 * Parses Semantic Versioning text with one anchored regular expression into decimal strings and
 * identifier lists, prints it back, and orders two versions. Numbers stay text and are compared by
 * length after dropping leading zeros, so a number of any size works. Identifier lists are
 * compared item by item through compareIdentifier, and the build list takes part in the order, so
 * only identical texts compare equal.
 */
#include "util/semver.h"

#include <QRegularExpression>

namespace norvane {

namespace {

bool allDigits(const QString &s)
{
    // An empty identifier counts as text, not as a number.
    if (s.isEmpty())
        return false;
    for (const QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Two decimal texts by value, whatever their length (leading zeros of build identifiers included).
std::strong_ordering compareNumbers(QString a, QString b)
{
    const auto strip = [](QString &s) {
        qsizetype i = 0;
        // Stops one short of the end so "000" keeps "0"; after that the longer text is the larger
        // number: "007" against "10" becomes "7" against "10", which is less.
        while (i + 1 < s.size() && s.at(i) == QLatin1Char('0'))
            ++i;
        s.remove(0, i);
    };
    strip(a);
    strip(b);
    if (a.size() != b.size())
        return a.size() <=> b.size();
    const int c = QString::compare(a, b, Qt::CaseSensitive);
    return c <=> 0;
}

std::strong_ordering compareIdentifier(const QString &a, const QString &b)
{
    const bool an = allDigits(a);
    const bool bn = allDigits(b);
    if (an && bn) {
        // "01" and "1" (possible in builds) are equal in value; their texts keep the order total.
        const auto byValue = compareNumbers(a, b);
        // For "01" against "1" the values tie and the texts decide, so "01" is less.
        return byValue != 0 ? byValue : QString::compare(a, b, Qt::CaseSensitive) <=> 0;
    }
    if (an != bn)
        return an ? std::strong_ordering::less : std::strong_ordering::greater;
    // ASCII only (the grammar allows nothing else), so UTF-16 code units order as the bytes do.
    return QString::compare(a, b, Qt::CaseSensitive) <=> 0;
}

std::strong_ordering compareLists(const QStringList &a, const QStringList &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (const auto c = compareIdentifier(a.at(i), b.at(i)); c != 0)
            return c;
    }
    // When all shared items are equal the shorter list is less, so ["alpha"] precedes ["alpha",
    // "1"].
    return a.size() <=> b.size();
}

} // namespace

SemVer SemVer::parse(const QString &text)
{
    // The grammar of semver.org, restricted to ASCII.
    static const QRegularExpression grammar(QStringLiteral(
        "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
        "(?:-((?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?"
        "(?:\\+([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?\\z"));
    const QRegularExpressionMatch m = grammar.match(text);
    // \z anchors at the very end of the text, so a trailing newline is refused rather than
    // ignored.
    if (!m.hasMatch())
        throw FormatError(QStringLiteral("Could not parse \"%1\".").arg(text));
    SemVer v;
    v.m_major = m.captured(1);
    v.m_minor = m.captured(2);
    v.m_patch = m.captured(3);
    // An optional group that did not take part is not captured, so its list stays empty.
    if (m.hasCaptured(4))
        v.m_preRelease = m.captured(4).split(QLatin1Char('.'));
    if (m.hasCaptured(5))
        v.m_build = m.captured(5).split(QLatin1Char('.'));
    return v;
}

std::optional<SemVer> SemVer::tryParse(const QString &text)
{
    try {
        // Only FormatError becomes an empty result; any other exception propagates.
        return parse(text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

QString SemVer::toString() const
{
    QString s = m_major + QLatin1Char('.') + m_minor + QLatin1Char('.') + m_patch;
    if (!m_preRelease.isEmpty())
        s += QLatin1Char('-') + m_preRelease.join(QLatin1Char('.'));
    if (!m_build.isEmpty())
        s += QLatin1Char('+') + m_build.join(QLatin1Char('.'));
    return s;
}

std::strong_ordering operator<=>(const SemVer &a, const SemVer &b)
{
    for (const auto &[x, y] :
         {std::pair{&a.m_major, &b.m_major}, std::pair{&a.m_minor, &b.m_minor}, std::pair{&a.m_patch, &b.m_patch}}) {
        if (const auto c = compareNumbers(*x, *y); c != 0)
            return c;
    }
    // A release is greater than its pre-releases.
    if (a.m_preRelease.isEmpty() != b.m_preRelease.isEmpty())
        return a.m_preRelease.isEmpty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (const auto c = compareLists(a.m_preRelease, b.m_preRelease); c != 0)
        return c;
    // Without a build is less than with one.
    if (a.m_build.isEmpty() != b.m_build.isEmpty())
        return a.m_build.isEmpty() ? std::strong_ordering::less : std::strong_ordering::greater;
    // Both lists are present or both absent here; two empty lists compare equal.
    return compareLists(a.m_build, b.m_build);
}

} // namespace norvane
