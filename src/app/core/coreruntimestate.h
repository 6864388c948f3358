#pragma once

#include <optional>

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "core/coredecoders.h"
#include "domain/corestats.h"
#include "domain/proxygroup.h"
#include "util/observable.h"

// What the screens read about the running core, as observable values, and how the core's events
// and answers keep them current: its state, traffic, groups, selections, delays and modes. It
// follows the link's events and queries the core through the link's bound worker.
namespace norvane {

class CoreLink;

class CoreRuntimeState : public QObject
{
    Q_OBJECT
public:
    explicit CoreRuntimeState(CoreLink &link, QObject *parent = nullptr);

    Observable<QString> kernelState{QStringLiteral("created")};
    Observable<std::optional<CoreStats>> stats;
    Observable<qint64> connections{0};
    Observable<QList<ProxyGroup>> proxyGroups;
    Observable<QHash<QString, QString>> selectedProxies; // group tag -> member tag
    Observable<DelayMap> proxyDelays;                    // member tag -> delay in ms
    Observable<QString> mode{QStringLiteral("rule")};
    Observable<QStringList> availableModes{
        QStringList{QStringLiteral("rule"), QStringLiteral("global"), QStringLiteral("direct")}};
    Observable<bool> kernelReady{false};

    // Reads the core's state; a failed query leaves "initialized".
    QCoro::Task<> sync();
    // The same without the fallback: a failed query throws.
    QCoro::Task<> applyQueriedState();

    // The service went away or is being replaced: "destroyed", and what described the running
    // core is cleared (selections and modes stay).
    void markDestroyed();
    // A running core was asked to stop.
    void markStopping();
    // A running core took a new configuration in place and stays "running", so no state event
    // announces its groups and modes: they are read again.
    void refreshAfterReload();
    void recordSelection(const QString &group, const QString &member);
    void updateProxyDelay(const QString &tag, qint64 delay);
    void updateProxyDelays(const DelayMap &delays);
    void clearStats();

Q_SIGNALS:
    // The core entered "running" (an event or a state query said so).
    void kernelRunning();

private:
    void applyStateEvent(const QString &state);
    void applyStats(const CoreStats &decoded);
    void enterRunning();
    QCoro::Task<> queryAndUpdate();
    QCoro::Task<> fetchAvailableModes();
    void clearRuntimeState();

    CoreLink &m_link;
    qint64 m_lastUp = 0;
    qint64 m_lastDown = 0;
    quint64 m_queryGeneration = 0;
};

} // namespace norvane
