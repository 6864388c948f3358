/*
 * Builds one set of screen view models, ties them to each other and to the app's services, and
 * attaches the set to a QML engine so that each singleton's factory can find it. The constructor
 * points the models at the shared bridge, message bar and dialogs. bind() then points them at the
 * live services, and unbind() returns them to the bridge's and core status's fallbacks and to null
 * services. provideTo() records the set in a named child object of the engine; of() reads it back,
 * and forEngine() makes an unbound, engine-owned set when none was given.
 */
#include "ui/screenmodels.h"

#include "core/libcore.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/coreswitches.h"
#include "services/subscriptionservice.h"
#include "util/logfeed.h"

namespace norvane {

namespace {

// Ties a set of models to an engine: a child of the engine, so it goes with it, that lets go of a set
// that went first.
class ScreenModelsLink : public QObject
{
public:
    // The link is parented to the engine, so it is deleted with the engine; it does not own the
    // models it points at.
    ScreenModelsLink(ScreenModels *models, QObject *engine)
        : QObject(engine)
        , models(models)
    {
        // of() finds the link among the engine's children by this fixed object name.
        setObjectName(name());
    }
    static QString name() { return QStringLiteral("norvane-screen-models"); }
    static ScreenModelsLink *of(const QObject &engine)
    {
        // Only direct children are searched, and a child with this name is taken to be a link made
        // by the constructor above.
        return static_cast<ScreenModelsLink *>(engine.findChild<QObject *>(name(), Qt::FindDirectChildrenOnly));
    }
    // Held as a QPointer, so once the set is destroyed this reads null and of() returns nullptr.
    QPointer<ScreenModels> models;
};

} // namespace

ScreenModels::ScreenModels(QObject *parent)
    : QObject(parent)
{
    log.follow(LogFeed::instance());
    // Home reads the bridge; Profiles and Settings post to the shared message bar; Home, Proxies,
    // Profiles and Connections present through the shared dialogs.
    home.useBridge(&bridge);
    profiles.useMessageBar(&messages);
    settings.useMessageBar(&messages);
    home.useDialogs(&dialogs);
    proxies.useDialogs(&dialogs);
    profiles.useDialogs(&dialogs);
    connections.useDialogs(&dialogs);
}

ScreenModels::~ScreenModels() = default;

void ScreenModels::bind(LibCore &core, AppState &app, CoreConfig &config, CoreSwitches &switches,
                        SubscriptionService &subscriptions)
{
    bridge.bindAppReady(app.appReady);
    bridge.bindInitError(app.initError);
    bridge.bindThemeMode(config.themeMode,
                         [](const std::optional<ThemeMode> &mode) { return name(mode.value_or(ThemeMode::system)); });
    // The restart callback captures the core by reference, so the core must outlive this binding
    // or unbind() must run first.
    coreStatus.bind(core.kernelState, [&core]() { return core.restart(); });
    home.bind(&core, &app, &config, &switches);
    proxies.bind(&core, &app);
    profiles.bind(&app, &subscriptions);
    settings.bind(&app, &config, &switches);
    connections.bind(&core);
}

void ScreenModels::unbind()
{
    bridge.bindAppReady(bridge.fallbackAppReady);
    bridge.bindInitError(bridge.fallbackInitError);
    // The fallback theme mode is already a name, so the converter passes it through unchanged.
    bridge.bindThemeMode(bridge.fallbackThemeMode, [](const QString &mode) { return mode; });
    coreStatus.bind(coreStatus.fallbackKernelState, nullptr);
    home.bind(nullptr, nullptr, nullptr, nullptr);
    proxies.bind(nullptr);
    profiles.bind(nullptr, nullptr);
    settings.bind(nullptr, nullptr, nullptr);
    connections.bind(nullptr);
}

void ScreenModels::provideTo(QQmlEngine &engine)
{
    // A second call on the same engine repoints the existing link instead of adding a second
    // child, so of() keeps finding a single link.
    if (ScreenModelsLink *link = ScreenModelsLink::of(engine))
        link->models = this;
    else
        new ScreenModelsLink(this, &engine);
}

ScreenModels *ScreenModels::of(const QQmlEngine *engine)
{
    if (!engine)
        return nullptr;
    const ScreenModelsLink *link = ScreenModelsLink::of(*engine);
    return link ? link->models.data() : nullptr;
}

ScreenModels &ScreenModels::forEngine(QQmlEngine &engine)
{
    if (ScreenModels *given = of(&engine))
        return *given;
    // Parented to the engine, so it is deleted with it; provideTo() makes later calls for this
    // engine return this same set.
    auto *own = new ScreenModels(&engine);
    own->provideTo(engine);
    return *own;
}

} // namespace norvane
