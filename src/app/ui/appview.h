#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

class QQmlApplicationEngine;
class QQuickWindow;

// The app's view: the QML engine with the app root (splash first, then the main router) in the main
// window. The host creates one and carries it; the window starts hidden, and the app shows it.
//
// The view follows the language (texts re-translate on the spot) and the chosen theme.
namespace norvane {

class ScreenModels;

class AppView : public QObject
{
    Q_OBJECT
public:
    explicit AppView(QObject *parent = nullptr);
    ~AppView() override;

    // Selects the Material style; must run before any QML is loaded in the process.
    static void prepareStyle();

    // The screens' models the view's singletons stand for (ScreenModels); set before load(). Without
    // them the screens show models of their own, bound to nothing.
    void setScreenModels(ScreenModels *models);

    // Loads the app root; false (with the errors logged) when QML failed to load.
    bool load();

    [[nodiscard]] QQmlApplicationEngine *engine() const { return m_engine.get(); }
    [[nodiscard]] QQuickWindow *window() const { return m_window; }

    // The QML module's import path inside the library.
    static const QString importPath;
    static const QString mainUrl;

private:
    QPointer<ScreenModels> m_screenModels;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
};

} // namespace norvane
