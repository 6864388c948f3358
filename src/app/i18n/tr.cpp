/*
 * Looks up texts with qtTrId in the catalogues LocaleSettings installs, fills named placeholders,
 * and maps the core link's common failures to translated messages before falling back to
 * errorText().
 */
#include "i18n/tr.h"

#include "util/errors.h"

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

QString userErrorText(const std::exception &e)
{
    // A request to the core that went unanswered ("Request core.startWithContent timed out"); other
    // time limits (downloads) say what ran out in their own words.
    if (const auto *timeout = dynamic_cast<const TimeoutError *>(&e);
        timeout && timeout->message().startsWith(QLatin1String("Request core.")))
        return norvane::tr("errors.coreTimeout");
    if (const auto *state = dynamic_cast<const StateError *>(&e)) {
        const QString text = state->message();
        if (text == QLatin1String("Not connected") || text == QLatin1String("Disconnected")
            || text == QLatin1String("Connection closed"))
            return norvane::tr("errors.coreDisconnected");
    }
    return errorText(e);
}

QString userErrorText(std::exception_ptr e)
{
    // An empty pointer gives an empty string rather than a message.
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return userErrorText(ex);
    } catch (...) {
        // Exceptions not derived from std::exception carry no message, so a generic translated
        // text is shown.
        return norvane::tr("errors.unknown");
    }
}

} // namespace norvane
