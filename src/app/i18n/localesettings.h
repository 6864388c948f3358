#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>

class QTranslator;

// The language the app speaks. The app carries Simplified Chinese and English; Chinese is the base
// that answers whenever nothing else matches. LocaleSettings installs the matching compiled
// catalogue (our own texts by key path, plus Qt's own texts for its standard dialogs) and tells the
// views when the language changes so that they re-translate at once.
namespace norvane {

enum class AppLocale { zh, en };

// "zh" or "en".
[[nodiscard]] QString languageTag(AppLocale locale);

class LocaleSettings : public QObject
{
    Q_OBJECT
public:
    explicit LocaleSettings(QObject *parent = nullptr);
    ~LocaleSettings() override;

    // The process-wide instance, created on first use.
    [[nodiscard]] static LocaleSettings &instance();

    // Selects the language the device prefers, and keeps following the device while the app runs.
    void useDeviceLocale();
    // Selects the locale whose language matches the tag's language ("zh", "en", "en-GB", "zh_TW");
    // any other tag selects Chinese. The device is no longer followed.
    void setLocaleRaw(const QString &tag);
    // Selects the given locale. The device is no longer followed.
    void setLocale(AppLocale locale);

    [[nodiscard]] AppLocale currentLocale() const { return m_locale; }
    [[nodiscard]] bool followsDevice() const { return m_followDevice; }

    // Decides by language alone, walking the preferences in order: the first English or Chinese
    // entry wins; entries in other languages are skipped; Chinese when none decides.
    [[nodiscard]] static AppLocale resolveDeviceLocale(const QStringList &preferredLanguages);
    // The locale of a single tag by its language, or nullopt for a language the app lacks.
    [[nodiscard]] static std::optional<AppLocale> localeOfTag(const QString &tag);

    // The device's preferred languages, most preferred first. Tests replace it.
    std::function<QStringList()> deviceLanguages;

Q_SIGNALS:
    // The language changed; every text must be looked up again.
    void localeChanged(norvane::AppLocale locale);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void apply(AppLocale locale);

    AppLocale m_locale = AppLocale::zh;
    bool m_installed = false;
    bool m_followDevice = false;
    std::unique_ptr<QTranslator> m_appTranslator;
    std::unique_ptr<QTranslator> m_qtTranslator;
};

} // namespace norvane
