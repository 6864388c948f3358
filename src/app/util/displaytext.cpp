#include "util/displaytext.h"

#include <QChar>

namespace norvane {

namespace {

// Format characters that only join or tag what surrounds them, and reorder nothing.
bool keptFormat(char32_t c)
{
    return c == 0x200C || c == 0x200D      // zero-width non-joiner and joiner
        || (c >= 0xE0020 && c <= 0xE007F); // tag characters (subdivision flags)
}

} // namespace

QString shownText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        switch (QChar::category(c)) {
        case QChar::Other_Format:
            if (keptFormat(c))
                out += QString::fromUcs4(&c, 1);
            break;
        case QChar::Other_Control:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph: out += QLatin1Char(' '); break;
        default: out += QString::fromUcs4(&c, 1); break;
        }
    }
    return out;
}

} // namespace norvane
