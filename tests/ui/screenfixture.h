/*
 * Loads one QML page type alone in a generated ApplicationWindow, with the screen models bound to
 * the services and in-process core that ServicesFixture supplies. SetUp binds the models and
 * attaches the dialogs and the message bar to a plain QObject presenter. That presenter's handlers
 * record error texts and message-bar texts, and each error dialog is answered at once. TearDown
 * closes the screen first and then undoes SetUp. openScreen creates a fresh engine for each
 * screen, and the search, wait and click helpers work on that engine's window, so a screen must be
 * opened before they are used.
 */
#pragma once

// One screen (Home, Proxies or Profiles) loaded in a window of a chosen size against the app's
// services and a controller that talks to the in-process fake core. Error dialogs and message-bar
// texts the screen asks for are recorded instead of shown.
#include <functional>
#include <memory>

#include <QNetworkAccessManager>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "i18n/localesettings.h"
#include "integration/servicesfixture.h"
#include "services/subscriptionservice.h"
#include "ui/appstatebridge.h"
#include "ui/appview.h"
#include "ui/dialogs.h"
#include "ui/messagebar.h"
#include "ui/screenmodels.h"
#include "ui/theme.h"

// Readable failure messages for texts.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace testing_support {

class ScreenFixture : public ServicesFixture
{
protected:
    // Every screen starts in English and light with zero-length animations, and the models are
    // bound here, before any screen is opened, so a page sees bound models from its first frame.
    void SetUp() override
    {
        ServicesFixture::SetUp();
        norvane::AppView::prepareStyle();
        norvane::LocaleSettings::instance().setLocale(norvane::AppLocale::en);
        models.theme.setAnimationDuration(0);
        models.bridge.fallbackThemeMode.set(QStringLiteral("light"));
        models.theme.setMode(QStringLiteral("light"));
        // The bridge follows the app's init error while the test runs; TearDown points it back at
        // the bridge's own fallback.
        models.bridge.bindInitError(app.initError);
        models.home.bind(lib.get(), &app, &config, &switches);
        models.proxies.bind(lib.get(), &app);
        models.proxies.sortOrder.set(norvane::SortType::defaults);
        models.profiles.bind(&app, &subscriptions);

        // Stand-ins for the shell's presenters: record what would be shown.
        auto &dialogs = models.dialogs;
        // The presenter is also the context of both connections below, so they last as long as the
        // fixture.
        dialogs.attach(&presenter);
        QObject::connect(&dialogs, &norvane::Dialogs::errorDialogRequested, &presenter,
                         [this](int id, const QString &message) {
                             errors << message;
                             // Answering with 0 straight away lets code that waits on the dialog
                             // carry on without a user.
                             models.dialogs.finish(id, 0);
                         });
        auto &bar = models.messages;
        bar.attach(&presenter);
        QObject::connect(&bar, &norvane::MessageBar::showRequested, &presenter,
                         [this](const QString &text, int, bool) { messages << text; });
    }

    void TearDown() override
    {
        // The screen goes first so that no page still uses the models while they are detached and
        // unbound, and the init error is rebound before the base fixture tears down its services.
        closeScreen();
        models.dialogs.detach(&presenter);
        models.messages.detach(&presenter);
        models.unbind();
        models.bridge.bindInitError(models.bridge.fallbackInitError);
        ServicesFixture::TearDown();
    }

    // Loads `page` (a type of the module, such as "HomePage") alone in a window of the given size.
    void openScreen(const QString &page, int width = 800, int height = 700)
    {
        // One engine exists at a time; a previous screen is closed before the new engine is made.
        closeScreen();
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->addImportPath(norvane::AppView::importPath);
        models.provideTo(*engine);
        // The engine is the context of this connection, so it goes away when closeScreen resets
        // the engine.
        QObject::connect(&norvane::LocaleSettings::instance(), &norvane::LocaleSettings::localeChanged, engine.get(),
                         [e = engine.get()] { e->retranslate(); });
        // For example openScreen("HomePage") gives an 800×700 window holding a HomePage named
        // "screen" that fills it, with Material's theme following Theme.dark.
        const QByteArray qml = QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Norvane
ApplicationWindow {
    width: %1
    height: %2
    visible: true
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    %3 { objectName: "screen"; anchors.fill: parent }
})")
                                   .arg(width)
                                   .arg(height)
                                   .arg(page)
                                   .toUtf8();
        engine->loadData(qml);
        // These fatal assertions sit in a void helper, so on failure they return from openScreen
        // only and window may stay null while the test body runs on.
        ASSERT_FALSE(engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        spin(std::chrono::milliseconds(30));
    }

    void closeScreen()
    {
        if (!engine)
            return;
        // Resetting the engine destroys the window it owns, so the pointer is cleared with it.
        engine.reset();
        window = nullptr;
        spin(std::chrono::milliseconds(10));
    }

    void resize(int width, int height = 700)
    {
        // Needs an open screen; the 30 ms spin gives the layout time to follow the new size.
        window->resize(width, height);
        spin(std::chrono::milliseconds(30));
    }

    // The first visible item with this name, searched from `from` (the whole window by default).
    QQuickItem *find(const QString &name, QQuickItem *from = nullptr) const
    {
        QQuickItem *root = from ? from : window->contentItem();
        // An invisible item is skipped itself, but its children are still searched.
        if (root->objectName() == name && root->isVisible())
            return root;
        for (QQuickItem *child : root->childItems()) {
            if (QQuickItem *hit = find(name, child))
                return hit;
        }
        return nullptr;
    }
    // Every visible item with this name, in tree order.
    QList<QQuickItem *> findAll(const QString &name, QQuickItem *from = nullptr) const
    {
        QList<QQuickItem *> hits;
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
            // Unlike find, an invisible item ends the walk, so nothing under a hidden item is
            // collected.
            if (!item->isVisible())
                return;
            if (item->objectName() == name)
                hits << item;
            for (QQuickItem *child : item->childItems())
                walk(child);
        };
        walk(from ? from : window->contentItem());
        return hits;
    }
    QQuickItem *waitFor(const QString &name, QQuickItem *from = nullptr) const
    {
        QQuickItem *item = nullptr;
        // Polls for up to three seconds and returns null on timeout, leaving the check to the
        // caller.
        waitUntil([&] { return (item = find(name, from)) != nullptr; }, std::chrono::seconds(3));
        return item;
    }
    // The popup (dialog) with this name, open or not.
    QObject *popup(const QString &name) const { return window->findChild<QObject *>(name); }

    void click(QQuickItem *item)
    {
        ASSERT_NE(item, nullptr);
        // The item's centre in window coordinates: an item at scene (100, 200) of size 40×20 gives
        // (120, 210). The press goes to the window at that point, so whatever lies on top there
        // receives it.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        spin(std::chrono::milliseconds(5));
    }
    void clickNamed(const QString &name, QQuickItem *from = nullptr)
    {
        QQuickItem *item = waitFor(name, from);
        // The name is added to the failure message so the missing item can be told apart.
        ASSERT_NE(item, nullptr) << qPrintable(name);
        click(item);
    }
    [[nodiscard]] static QString textOf(QQuickItem *item)
    {
        // A null item gives an empty text.
        return item ? item->property("text").toString() : QString();
    }

    QNetworkAccessManager network;
    // Built from `network`, which is declared above it and so is constructed first; `*lib` must
    // already be set by the base class at this point.
    norvane::SubscriptionService subscriptions{*lib, app, network};
    // The screens' models this fixture's screens show.
    norvane::ScreenModels models;
    // Anchor for the recording connections and the attach calls.
    QObject presenter;
    QStringList errors;
    QStringList messages;
    // Null while no screen is open; the window belongs to it.
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
};

} // namespace testing_support
