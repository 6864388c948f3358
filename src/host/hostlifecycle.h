#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "channels/methodchannel.h"

class QSocketNotifier;

// How the host quits: it first asks the app to clean up ("prepareTermination" on the lifecycle
// channel: settings flushed, core link closed, log closed) and quits when the app answers or when
// the time limit passes, whichever comes first. Any answer counts, an error or "not implemented"
// too. Once answered, a later quit request quits at once. SIGTERM and SIGINT take the same path.
namespace norvane {

class HostLifecycle : public QObject
{
    Q_OBJECT
public:
    static constexpr auto channelName = "cn.quellbrook/norvane_lifecycle";
    static constexpr std::chrono::milliseconds defaultLimit{3000};

    // `quit` ends the process's event loop; tests pass their own.
    HostLifecycle(ChannelMessenger &messenger, std::function<void()> quit,
                  std::chrono::milliseconds limit = defaultLimit, QObject *parent = nullptr);
    ~HostLifecycle() override;

    // The lifecycle channel exists once the app view has loaded; before that a quit is immediate.
    void attachChannel();
    [[nodiscard]] bool hasChannel() const { return m_channel != nullptr; }

    // Starts the quit path (see above).
    void requestQuit();
    [[nodiscard]] bool isQuitting() const { return m_pending; }
    [[nodiscard]] bool replied() const { return m_replied; }

    // Routes SIGTERM and SIGINT into requestQuit() of this object (one object per process).
    void installSignalHandlers();
    // Restores the default dispositions (tests).
    void removeSignalHandlers();

private:
    void finish();

    ChannelMessenger &m_messenger;
    std::function<void()> m_quit;
    std::chrono::milliseconds m_limit;
    std::unique_ptr<MethodChannel> m_channel;
    QTimer m_limitTimer;
    bool m_pending = false;
    bool m_replied = false;
    QPointer<QSocketNotifier> m_signalNotifier;
};

} // namespace norvane
