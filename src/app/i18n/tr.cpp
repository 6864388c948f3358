#include "i18n/tr.h"

#include <QtGlobal>

namespace norvane {

QString tr(const char *keyPath)
{
    return qtTrId(keyPath);
}

QString tr(const char *keyPath, std::initializer_list<std::pair<const char *, QString>> params)
{
    QString text = qtTrId(keyPath);
    for (const auto &[name, value] : params)
        text.replace(QLatin1Char('{') + QLatin1String(name) + QLatin1Char('}'), value);
    return text;
}

} // namespace norvane
