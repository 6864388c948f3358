#include "i18n/localesettings.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace norvane {

QString languageTag(AppLocale locale)
{
    return locale == AppLocale::en ? QStringLiteral("en") : QStringLiteral("zh");
}

namespace {

QLocale qtLocaleOf(AppLocale locale)
{
    return locale == AppLocale::en ? QLocale(QLocale::English, QLocale::UnitedStates)
                                   : QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China);
}

// Names of the compiled catalogues: ours are built into the library, Qt's come with Qt.
QString appCatalogue(AppLocale locale)
{
    return locale == AppLocale::en ? QStringLiteral(":/i18n/norvane_en.qm") : QStringLiteral(":/i18n/norvane_zh_CN.qm");
}

QString qtCatalogue(AppLocale locale)
{
    return locale == AppLocale::en ? QStringLiteral("qtbase_en") : QStringLiteral("qtbase_zh_CN");
}

} // namespace

LocaleSettings::LocaleSettings(QObject *parent)
    : QObject(parent)
    , deviceLanguages([] { return QLocale::system().uiLanguages(); })
{
}

LocaleSettings::~LocaleSettings()
{
    // Translators are removed from the application by their destructors.
}

LocaleSettings &LocaleSettings::instance()
{
    static LocaleSettings *settings = [] {
        auto *s = new LocaleSettings(QCoreApplication::instance());
        return s;
    }();
    return *settings;
}

std::optional<AppLocale> LocaleSettings::localeOfTag(const QString &tag)
{
    // QLocale maps deprecated language codes to their current ones and ignores script and region.
    QString normalised = tag.trimmed();
    normalised.replace(QLatin1Char('_'), QLatin1Char('-'));
    const int dot = normalised.indexOf(QLatin1Char('.')); // "en_US.UTF-8" from the environment
    if (dot >= 0)
        normalised.truncate(dot);
    if (normalised.isEmpty())
        return std::nullopt;
    switch (QLocale(normalised).language()) {
    case QLocale::English: return AppLocale::en;
    case QLocale::Chinese: return AppLocale::zh;
    default: return std::nullopt;
    }
}

AppLocale LocaleSettings::resolveDeviceLocale(const QStringList &preferredLanguages)
{
    for (const QString &tag : preferredLanguages) {
        if (auto locale = localeOfTag(tag))
            return *locale;
    }
    return AppLocale::zh;
}

void LocaleSettings::useDeviceLocale()
{
    if (!m_followDevice && QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
    m_followDevice = true;
    apply(resolveDeviceLocale(deviceLanguages ? deviceLanguages() : QStringList{}));
}

void LocaleSettings::setLocaleRaw(const QString &tag)
{
    setLocale(localeOfTag(tag).value_or(AppLocale::zh));
}

void LocaleSettings::setLocale(AppLocale locale)
{
    if (m_followDevice && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    m_followDevice = false;
    apply(locale);
}

bool LocaleSettings::eventFilter(QObject *watched, QEvent *event)
{
    // The desktop announces a change of the user's languages with a locale-change event.
    if (m_followDevice && watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange)
        apply(resolveDeviceLocale(deviceLanguages ? deviceLanguages() : QStringList{}));
    return QObject::eventFilter(watched, event);
}

void LocaleSettings::apply(AppLocale locale)
{
    if (m_installed && locale == m_locale)
        return;

    auto appTranslator = std::make_unique<QTranslator>();
    if (!appTranslator->load(appCatalogue(locale)))
        qWarning("norvane: the %s texts are missing from the library", qPrintable(languageTag(locale)));
    auto qtTranslator = std::make_unique<QTranslator>();
    const bool haveQt = qtTranslator->load(qtCatalogue(locale), QLibraryInfo::path(QLibraryInfo::TranslationsPath));

    // Swap the catalogues: the new ones go in before the old ones leave, so no look-up in between
    // falls back to a bare key.
    if (auto *app = QCoreApplication::instance()) {
        app->installTranslator(appTranslator.get());
        if (haveQt)
            app->installTranslator(qtTranslator.get());
    }
    m_appTranslator = std::move(appTranslator);
    m_qtTranslator = haveQt ? std::move(qtTranslator) : nullptr;

    QLocale::setDefault(qtLocaleOf(locale));
    const bool changed = !m_installed || locale != m_locale;
    m_locale = locale;
    m_installed = true;
    if (changed)
        Q_EMIT localeChanged(locale);
}

} // namespace norvane
