/*
 * Runs shownText over a table of names and compares each result with the expected text. The table
 * sets characters that must vanish, or turn into spaces, against characters that must pass
 * unchanged. A change to the filter therefore shows which of the two groups it broke.
 */
#include <gtest/gtest.h>

#include "util/displaytext.h"

using norvane::shownText;

// What a name from outside looks like on screen: nothing may reorder or hide the text around it,
// while the characters real names are written with stay.
TEST(ShownText, DropsWhatReordersOrHidesTextAndKeepsWhatNamesAreWrittenWith)
{
    const struct
    {
        // A short reason, streamed after a failed comparison, so the failure report names the rule
        // the case checks.
        const char *why;
        QString in;
        QString out;
    } cases[] = {
        {"a right-to-left override makes gpj.exe read exe.jpg", QStringLiteral("invoice\u202Egpj.exe"),
         QStringLiteral("invoicegpj.exe")},
        {"embeddings, overrides and their end", QStringLiteral("\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee"),
         QStringLiteral("abcde")},
        {"isolates", QStringLiteral("\u2066a\u2067b\u2068c\u2069"), QStringLiteral("abc")},
        {"marks", QStringLiteral("a\u200Eb\u200Fc\u061Cd"), QStringLiteral("abcd")},
        {"invisible spaces, joiner words, byte-order marks, soft hyphens",
         QStringLiteral("a\u200Bb\u2060c\uFEFFd\u00ADe"), QStringLiteral("abcde")},
        {"a format character outside the first plane", QStringLiteral("a") + QString::fromUcs4(U"\U0001D173") + "b",
         QStringLiteral("ab")},
        {"line breaks and other controls become spaces", QStringLiteral("two\nlines\tand\u2028more"),
         QStringLiteral("two lines and more")},
        {"right-to-left scripts themselves", QStringLiteral("שלום مرحبا"), QStringLiteral("שלום مرحبا")},
        {"emoji sequences with joiners", QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467"),
         QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467")},
        {"flags from regional indicators and from tags",
         QString::fromUcs4(
             U"\U0001F1FA\U0001F1F8 \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"),
         QString::fromUcs4(
             U"\U0001F1FA\U0001F1F8 \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F")},
        {"a non-joiner in a Persian word", QStringLiteral("می\u200Cخواهم"), QStringLiteral("می\u200Cخواهم")},
    };
    // EXPECT_EQ, unlike ASSERT_EQ, lets the loop go on after a mismatch, so one run reports every
    // failing case in the table.
    for (const auto &c : cases)
        EXPECT_EQ(shownText(c.in), c.out) << c.why;
}
