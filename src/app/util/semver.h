#pragma once

#include <compare>
#include <optional>

#include <QString>
#include <QStringList>

#include "util/errors.h"

// Semantic Versioning 2.0.0 versions, for comparing the app's version with a published release.
//
// A version is MAJOR.MINOR.PATCH (decimal, no leading zeros), optionally followed by "-" and a
// dot-separated pre-release and by "+" and a dot-separated build; identifiers are made of ASCII
// letters, digits and "-", and numeric pre-release identifiers have no leading zeros. Anything else
// is refused with FormatError 'Could not parse "<text>".'.
//
// Order: major, minor and patch numerically; a version without pre-release is greater than the same
// with one; pre-release identifiers one by one (numbers numerically, a number below a text, texts by
// character codes, a shorter list that is a prefix of the other first); then, unlike plain SemVer
// precedence, the build: none is less than one, and build identifiers compare like pre-release ones.
// So two versions are equal only when they are the same text.
namespace norvane {

class FormatError : public Error
{
public:
    using Error::Error;
};

class SemVer
{
public:
    // Throws FormatError.
    [[nodiscard]] static SemVer parse(const QString &text);
    [[nodiscard]] static std::optional<SemVer> tryParse(const QString &text);

    // The numbers as their decimal text: they may be larger than any integer type.
    [[nodiscard]] const QString &major() const { return m_major; }
    [[nodiscard]] const QString &minor() const { return m_minor; }
    [[nodiscard]] const QString &patch() const { return m_patch; }
    [[nodiscard]] const QStringList &preRelease() const { return m_preRelease; }
    [[nodiscard]] const QStringList &build() const { return m_build; }
    [[nodiscard]] bool isPreRelease() const { return !m_preRelease.isEmpty(); }

    [[nodiscard]] QString toString() const;

    friend std::strong_ordering operator<=>(const SemVer &a, const SemVer &b);
    friend bool operator==(const SemVer &a, const SemVer &b) { return (a <=> b) == std::strong_ordering::equal; }

private:
    QString m_major;
    QString m_minor;
    QString m_patch;
    QStringList m_preRelease;
    QStringList m_build;
};

} // namespace norvane
