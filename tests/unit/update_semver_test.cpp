// Semantic Versioning 2.0.0: the grammar and the order the release check compares by.
#include <gtest/gtest.h>

#include "util/semver.h"

using namespace norvane;

namespace {

// Strictly increasing: the semver.org precedence examples, longer numbers than any integer type,
// and builds (which order after the same version without one).
const char *const kOrdered[] = {
    "0.0.0",
    "0.0.1",
    "0.1.0",
    "0.9.9",
    "1.0.0-0",
    "1.0.0-0.0",
    "1.0.0-1",
    "1.0.0-2",
    "1.0.0-10",
    "1.0.0--",
    "1.0.0-a",
    "1.0.0-alpha",
    "1.0.0-alpha.1",
    "1.0.0-alpha.beta",
    "1.0.0-beta",
    "1.0.0-beta.2",
    "1.0.0-beta.11",
    "1.0.0-rc.1",
    "1.0.0-rc.1+build.1",
    "1.0.0",
    "1.0.0+0",
    "1.0.0+1",
    "1.0.0+1.a",
    "1.0.0+a",
    "1.0.1",
    "1.4.1",
    "1.4.2-beta",
    "1.4.2",
    "1.5.0-beta.1",
    "1.5.0",
    "1.10.0",
    "2.0.0",
    "10.0.0",
    "99999999999999999999.0.0",
    "100000000000000000000.0.0",
};

} // namespace

// Each pair in the table is compared both ways, so the test checks that the order is total and
// strict and that every version prints back exactly as written.
TEST(SemVer, OrdersATableOfVersions)
{
    const int n = int(std::size(kOrdered));
    for (int i = 0; i < n; ++i) {
        // The last two entries exceed the range of a 64-bit integer, so the order must also hold
        // for digit strings of any length.
        const SemVer a = SemVer::parse(QString::fromLatin1(kOrdered[i]));
        EXPECT_EQ(a.toString(), QString::fromLatin1(kOrdered[i]));
        for (int j = 0; j < n; ++j) {
            const SemVer b = SemVer::parse(QString::fromLatin1(kOrdered[j]));
            // i < j is the expected answer because the table is strictly increasing.
            EXPECT_EQ(a < b, i < j) << kOrdered[i] << " vs " << kOrdered[j];
            EXPECT_EQ(a == b, i == j) << kOrdered[i] << " vs " << kOrdered[j];
        }
    }
}

TEST(SemVer, RefusesAnythingOutsideTheGrammar)
{
    // Covers missing or extra parts, prefixes and surrounding whitespace, leading zeros in numeric
    // parts and numeric pre-release ids, empty identifiers, characters outside ASCII letters,
    // digits and hyphen, a full-width digit, and a second or empty build section.
    const char *const bad[] = {
        "",
        "1",
        "1.5",
        "1.5.0.0",
        "v1.5.0",
        "V1.5.0",
        " 1.5.0",
        "1.5.0 ",
        "01.5.0",
        "1.05.0",
        "1.5.00",
        "1.5.0-",
        "1.5.0+",
        "1.5.0-01",
        "1.5.0-alpha..1",
        "1.5.0-alpha_1",
        "1.5.0+build..1",
        "1.5.0+bü",
        "1.5.0-é",
        "-1.5.0",
        "1.-5.0",
        "1.5.0\n",
        "１.5.0",
        "a.b.c",
        "1.5.0-beta+",
        "1.5.0+a+b",
    };
    for (const char *text : bad) {
        try {
            (void)SemVer::parse(QString::fromUtf8(text));
            ADD_FAILURE() << "accepted: " << text;
        } catch (const FormatError &e) {
            // Each rejected text must throw FormatError with the exact message, including the
            // input quoted back.
            EXPECT_EQ(e.message(), QStringLiteral("Could not parse \"%1\".").arg(QString::fromUtf8(text)));
        }
    }
    // tryParse reports the same refusal as an empty optional instead of throwing.
    EXPECT_FALSE(SemVer::tryParse(QStringLiteral("1.5")).has_value());
}

TEST(SemVer, KeepsItsParts)
{
    // Everything after "-" up to "+" is pre-release and everything after "+" is build, each split
    // on dots.
    const SemVer v = SemVer::parse(QStringLiteral("1.0.0-x.7.z.92+exp.sha.5114f85"));
    EXPECT_EQ(v.major(), QStringLiteral("1"));
    EXPECT_EQ(v.preRelease(),
              (QStringList{QStringLiteral("x"), QStringLiteral("7"), QStringLiteral("z"), QStringLiteral("92")}));
    EXPECT_EQ(v.build(), (QStringList{QStringLiteral("exp"), QStringLiteral("sha"), QStringLiteral("5114f85")}));
    EXPECT_TRUE(v.isPreRelease());
    // Leading zeros are allowed in builds only; equal in value, the text keeps the order total.
    EXPECT_LT(SemVer::parse(QStringLiteral("1.0.0+001")), SemVer::parse(QStringLiteral("1.0.0+01")));
}
