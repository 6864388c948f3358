/*
 * Keeps the tray's context menu, tooltip and icon in step with the app's and core's state, and
 * carries out what the user picks there. Two effects call rebuildLogged: A reads the proxy switch,
 * the available modes and the current mode through get(); B reads the locale version and only
 * peeks at the modes. rebuildMenu builds the menu from those values, sends it, then sends the
 * tooltip and icon only when they differ from what was last sent. The Handler passes tray events
 * on: a left click shows the window, a right click pops up the menu, and item clicks go to
 * handleClick. The constructor fills the callback members with defaults that forward to m_prompts,
 * the core and the log writer.
 */
#include "services/traymenuservice.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>

#include "core/libcore.h"
#include "i18n/format.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/tunelevationexception.h"
#include "services/userprompts.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

// The service's only tray listener.
class TrayMenuService::Handler : public DesktopTrayListener
{
public:
    // Holds a plain reference; the service's destructor removes this listener from the tray before
    // the service goes away.
    explicit Handler(TrayMenuService &service)
        : m_service(service)
    {
    }

    void onTrayIconMouseDown() override
    {
        if (m_service.showWindow)
            m_service.showWindow();
    }
    // The task is dropped, so popUp catches and logs its own failures instead of letting them go
    // unseen.
    void onTrayIconRightMouseDown() override { [[maybe_unused]] auto t = popUp(m_service.m_tray); }
    void onTrayMenuItemClick(const TrayMenuItem &item) override
    {
        [[maybe_unused]] auto t = m_service.handleClick(item);
    }

private:
    static QCoro::Task<> popUp(DesktopTray &tray)
    {
        try {
            co_await tray.popUpContextMenu();
        } catch (const std::exception &e) {
            appLog(QStringLiteral("tray"), QStringLiteral("popUpContextMenu failed: ") + errorText(e),
                   LogLevel::warning);
        }
    }

    TrayMenuService &m_service;
};

TrayMenuService::TrayMenuService(LibCore &core, AppState &app, CoreConfig &config, DesktopTray &tray, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_app(app)
    , m_config(config)
    , m_tray(tray)
{
    // Each default does nothing while m_prompts is unset.
    showWindow = [this] {
        if (m_prompts)
            m_prompts->showWindow();
    };
    quitApp = [this] {
        if (m_prompts)
            m_prompts->quit();
    };
    showError = [this](QString message) -> QCoro::Task<> {
        if (m_prompts)
            co_await m_prompts->showError(std::move(message));
    };
    // exitApp awaits these two in order: the core first, then the log.
    disposeCore = [this]() -> QCoro::Task<> { co_await m_core.dispose(); };
    closeLog = []() -> QCoro::Task<> {
        if (LogFileWriter *writer = LogFileWriter::instance())
            co_await writer->close();
    };
}

// The effects are disposed first so that no rebuild starts for a service being destroyed. The
// listener is removed so the tray cannot call a deleted handler.
TrayMenuService::~TrayMenuService()
{
    if (m_effectA)
        m_effectA->dispose();
    if (m_effectB)
        m_effectB->dispose();
    if (m_handler)
        m_tray.removeListener(m_handler.get());
}

// Can run more than once. The listener is added only the first time, and each run replaces the
// effects.
QCoro::Task<> TrayMenuService::initTray()
{
    co_await m_tray.setIcon();
    // The default icon was just set, so the state is reset to match. The next rebuild then sends
    // the dotted icon if the proxy is on, and always sends the tooltip.
    m_iconOn = false;
    m_toolTip.clear();

    if (!m_handler) {
        m_handler = std::make_unique<Handler>(*this);
        m_tray.addListener(m_handler.get());
    }

    // A: the switch, the modes and the current mode (and, through the build, start-up and method).
    if (m_effectA)
        m_effectA->dispose();
    m_effectA = new Effect(
        [this] {
            const bool enabled = proxyEnabled();
            LibCore &c = m_core;
            [[maybe_unused]] auto t = rebuildLogged(enabled, c.availableModes.get(), c.mode.get());
        },
        this);
    // B: the language, which A does not see.
    if (m_effectB)
        m_effectB->dispose();
    // B reacts to the locale, which no value read by A covers. It peeks at the modes so that a
    // mode change does not trigger it alongside A.
    m_effectB = new Effect(
        [this] {
            (void)m_app.localeVersion.get();
            const bool enabled = proxyEnabled();
            LibCore &c = m_core;
            [[maybe_unused]] auto t = rebuildLogged(enabled, c.availableModes.peek(), c.mode.peek());
        },
        this);
}

// TUN mode counts as enabled when the config turns TUN on; otherwise the systemProxy flag decides.
// An absent tunIf or systemProxy counts as false.
bool TrayMenuService::proxyEnabled() const
{
    const SingboxConfig &config = m_config.coreConfig.get();
    if (m_app.tunIf.get().value_or(false))
        return config.tunOn();
    return config.systemProxy.value_or(false);
}

// "show" always comes first and "exit" always last. The proxy switch and the modes appear only
// once the app is ready. For example, modes ["rule","global"] with "global" current gives: show,
// separator, proxy checkbox, separator, rule (unchecked), global (checked), separator, exit.
TrayMenu TrayMenuService::buildMenu(bool proxyEnabled, const QStringList &modes, const QString &currentMode) const
{
    AppState &app = m_app;
    // Read before anything is sent, so that the effects that call this follow them too.
    const bool ready = app.appReady.get();
    const bool tun = app.tunIf.get().value_or(false);

    TrayMenu menu;
    menu.items.append(
        TrayMenuItem::make(TrayMenuItemType::normal, norvane::tr("tray.showWindow"), QStringLiteral("show")));
    if (ready) {
        menu.items.append(TrayMenuItem::separator());
        menu.items.append(TrayMenuItem::make(TrayMenuItemType::checkbox,
                                             tun ? norvane::tr("tray.tunMode") : norvane::tr("tray.systemProxy"),
                                             QStringLiteral("proxy"), proxyEnabled));
        if (!modes.isEmpty()) {
            menu.items.append(TrayMenuItem::separator());
            // Each mode item's key is the mode name itself; handleClick treats any key it does not
            // know as a mode.
            for (const QString &mode : modes)
                menu.items.append(
                    TrayMenuItem::make(TrayMenuItemType::radio, modeLabel(mode), mode, mode == currentMode));
        }
    }
    menu.items.append(TrayMenuItem::separator());
    menu.items.append(TrayMenuItem::make(TrayMenuItemType::normal, norvane::tr("tray.exit"), QStringLiteral("exit")));
    return menu;
}

// Uses peek because buildMenu, run just before in the same rebuild, has already read appReady and
// tunIf through get. For example, ready, no TUN, proxy on and mode "rule" gives three lines: the
// name, the on-state with the system-proxy label, and the mode line.
QString TrayMenuService::toolTip(bool proxyEnabled, const QString &currentMode) const
{
    if (!m_app.appReady.peek())
        return QStringLiteral("Norvane");
    const bool tun = m_app.tunIf.peek().value_or(false);
    const QString method = tun ? norvane::tr("tray.tunMode") : norvane::tr("tray.systemProxy");
    const QString state = norvane::tr(proxyEnabled ? "tray.stateOn" : "tray.stateOff", {{"method", method}});
    QString tip = QStringLiteral("Norvane\n") + state;
    if (!currentMode.isEmpty())
        tip += QLatin1Char('\n') + norvane::tr("tray.modeLine", {{"mode", modeLabel(currentMode)}});
    return tip;
}

QByteArray TrayMenuService::iconPng(bool proxyEnabled)
{
    QFile file(QString::fromLatin1(DesktopTray::iconResource));
    QImage image;
    // An unreadable resource gives an empty array, and rebuildMenu then sends no icon.
    if (!file.open(QIODevice::ReadOnly) || !image.loadFromData(file.readAll()))
        return {};
    if (proxyEnabled) {
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The dot's diameter is 42% of the width, placed in the bottom-right corner 1 px from the
        // edges, with a white outline 6% of the width. On a 64 px icon, d is 26.88 and the dot
        // starts at 36.12, 36.12.
        const qreal d = image.width() * 0.42;
        const QRectF dot(image.width() - d - 1, image.height() - d - 1, d, d);
        painter.setPen(QPen(Qt::white, image.width() * 0.06));
        painter.setBrush(QColor(0x4C, 0xAF, 0x50));
        painter.drawEllipse(dot);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QCoro::Task<> TrayMenuService::rebuildMenu(bool proxyEnabled, QStringList modes, QString currentMode)
{
    TrayMenu menu = buildMenu(proxyEnabled, modes, currentMode);
    // The tooltip and the icon follow the same values; each is sent only when it changed. All is
    // decided before the first suspension: the service may be gone when the host answers.
    const QString tip = toolTip(proxyEnabled, currentMode);
    const bool sendTip = tip != m_toolTip;
    m_toolTip = tip;
    const bool sendIcon = m_iconOn != proxyEnabled;
    m_iconOn = proxyEnabled;
    // The first call happens before any suspension, so the host is still there. Each later send
    // first checks that the tray still exists.
    QPointer<DesktopTray> host(&m_tray);
    co_await host->setContextMenu(std::move(menu));
    if (sendTip && host)
        co_await host->setToolTip(tip);
    if (sendIcon && host) {
        const QByteArray png = iconPng(proxyEnabled);
        if (!png.isEmpty())
            co_await host->setIcon(png, QString());
    }
}

QCoro::Task<> TrayMenuService::rebuildFromCurrent()
{
    LibCore &c = m_core;
    co_await rebuildMenu(proxyEnabled(), c.availableModes.peek(), c.mode.peek());
}

QCoro::Task<> TrayMenuService::rebuildLogged(bool proxyEnabled, QStringList modes, QString currentMode)
{
    // An effect has nobody to hand a failure to; the next change sends the menu again.
    try {
        co_await rebuildMenu(proxyEnabled, std::move(modes), std::move(currentMode));
    } catch (const std::exception &e) {
        appLog(QStringLiteral("tray"), QStringLiteral("setContextMenu failed: ") + errorText(e), LogLevel::warning);
    }
}

// Items without a key, such as separators, are ignored.
QCoro::Task<> TrayMenuService::handleClick(TrayMenuItem item)
{
    if (!item.key)
        co_return;
    const QString key = *item.key;
    if (key == QLatin1String("show")) {
        if (showWindow)
            showWindow();
    } else if (key == QLatin1String("proxy")) {
        // The checked flag is the state the menu showed, so the click asks for the opposite.
        const bool on = !item.checked.value_or(false);
        const bool tun = m_app.tunIf.peek().value_or(false);
        // The service may be destroyed during any await, so self is checked after each one before
        // members are touched.
        QPointer<TrayMenuService> self(this);
        QString failure;
        QString shown;
        try {
            co_await toggleProxy(tun, on);
        } catch (const std::exception &e) {
            failure = errorText(e);
            // The log gets the full error text; the user sees the text from switchFailureText.
            shown = switchFailureText(e);
        }
        if (!self)
            co_return;
        if (!failure.isEmpty()) {
            appLog(QStringLiteral("tray"), QStringLiteral("proxy switch failed: ") + failure, LogLevel::warning);
            // The error is shown only when prompts exist and can ask the user right now.
            if (m_prompts && m_prompts->canAsk() && showError)
                co_await showError(shown);
            if (!self)
                co_return;
        }
        // Also after a failure: the check mark goes back to the true state.
        try {
            co_await rebuildFromCurrent();
        } catch (const std::exception &e) {
            appLog(QStringLiteral("tray"), QStringLiteral("setContextMenu failed: ") + errorText(e), LogLevel::warning);
        }
    } else if (key == QLatin1String("exit")) {
        co_await exitApp();
    } else if (changeMode) {
        changeMode(key);
    }
}

// Config is flushed before the core is disposed. A failed dispose is logged and quitting still
// goes ahead.
QCoro::Task<> TrayMenuService::exitApp()
{
    // The same clean-up as the host's quit request, which then runs it once more (harmlessly).
    m_app.flushAppConfig();
    QPointer<TrayMenuService> self(this);
    try {
        co_await disposeCore();
    } catch (const std::exception &e) {
        appLog(QStringLiteral("tray"), QStringLiteral("dispose failed: ") + errorText(e), LogLevel::warning);
    }
    if (!self)
        co_return;
    // A log that cannot be written to any more must not keep the user from quitting: the host's
    // quit path ignores that failure as well.
    try {
        co_await closeLog();
    } catch (const std::exception &) {
    }
    // Checks the service again because closeLog also suspends.
    if (self && quitApp)
        quitApp();
}

} // namespace norvane
