#include "ui/appview.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "i18n/localesettings.h"
#include "ui/appstatebridge.h"
#include "ui/screenmodels.h"
#include "ui/theme.h"
#include "ui/windowmanager.h"

namespace norvane {

const QString AppView::importPath = QStringLiteral("qrc:/qt/qml");
const QString AppView::mainUrl = QStringLiteral("qrc:/qt/qml/Norvane/qml/Main.qml");

AppView::AppView(QObject *parent)
    : QObject(parent)
{
}

AppView::~AppView()
{
    // The manager outlives the view when the set was given to it; it lets go of the window.
    if (m_window && m_engine) {
        if (ScreenModels *models = ScreenModels::of(m_engine.get()); models && models->window.window() == m_window)
            models->window.setWindow(nullptr);
    }
}

void AppView::prepareStyle()
{
    // Qt only accepts the style before the first QML that uses the controls; later views reuse it.
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

void AppView::setScreenModels(ScreenModels *models)
{
    m_screenModels = models;
}

bool AppView::load()
{
    prepareStyle();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImportPath(importPath);
    if (m_screenModels)
        m_screenModels->provideTo(*m_engine);
    // The set given, or the engine's own: its theme follows the mode its bridge holds.
    ScreenModels &models = ScreenModels::forEngine(*m_engine);
    AppStateBridge &bridge = models.bridge;

    // Every text bound with qsTrId re-evaluates in the new language.
    connect(&LocaleSettings::instance(), &LocaleSettings::localeChanged, m_engine.get(),
            [engine = m_engine.get()] { engine->retranslate(); });

    Theme &theme = models.theme;
    theme.setMode(bridge.themeMode());
    connect(&bridge, &AppStateBridge::themeModeChanged, m_engine.get(),
            [&theme, &bridge] { theme.setMode(bridge.themeMode()); });

    m_engine->load(QUrl(mainUrl));
    const auto roots = m_engine->rootObjects();
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
    if (!m_window) {
        qCritical("norvane: the app root failed to load");
        return false;
    }
    models.window.setWindow(m_window);
    return true;
}

} // namespace norvane
