/*
 * Quits the host after asking the app to get ready: requestQuit calls "prepareTermination" on the
 * lifecycle channel and quits when the answer comes or the time limit runs out, whichever is
 * first. SIGTERM and SIGINT lead to the same request through a socket pair, since the handler
 * itself may only write a byte. Without an attached channel the quit is immediate.
 */
#include "hostlifecycle.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace norvane {

namespace {

// A signal handler may only do async-signal-safe work: it writes one byte into a socket pair whose
// other end the event loop watches.
int signalPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int)
{
    // errno is saved and restored because the write may change it under the interrupted code.
    const int saved = errno;
    if (signalPipe[0] >= 0) {
        // The byte goes into one end and the notifier reads the other; both ends of a socket pair
        // can read and write.
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(signalPipe[0], &byte, 1);
    }
    errno = saved;
}

} // namespace

HostLifecycle::HostLifecycle(ChannelMessenger &messenger, std::function<void()> quit, std::chrono::milliseconds limit,
                             QObject *parent)
    : QObject(parent)
    , m_messenger(messenger)
    , m_quit(std::move(quit))
    , m_limit(limit)
{
    m_limitTimer.setSingleShot(true);
    m_limitTimer.setTimerType(Qt::PreciseTimer); // "at most three seconds" means three, not 2.85
    connect(&m_limitTimer, &QTimer::timeout, this, &HostLifecycle::finish);
}

HostLifecycle::~HostLifecycle()
{
    removeSignalHandlers();
}

void HostLifecycle::attachChannel()
{
    if (!m_channel)
        m_channel = std::make_unique<MethodChannel>(QString::fromLatin1(channelName), m_messenger);
}

void HostLifecycle::requestQuit()
{
    // Without a channel, or once the wait has ended, the quit callback runs at once, with no
    // question to the app.
    if (!m_channel || m_replied) {
        m_replied = true;
        if (m_quit)
            m_quit();
        return;
    }
    if (m_pending)
        return; // the pending request ends within its limit anyway
    m_pending = true;
    // With a limit of three seconds, the host quits three seconds after the request even if the
    // app never answers.
    m_limitTimer.start(m_limit);
    m_channel->invokeMethod(QStringLiteral("prepareTermination"), QVariant(), this,
                            [this](const MethodResult &) { finish(); });
}

void HostLifecycle::finish()
{
    // The app's answer and the time limit race; only the first one quits.
    if (m_replied)
        return;
    m_replied = true;
    m_pending = false;
    m_limitTimer.stop();
    if (m_quit)
        m_quit();
}

void HostLifecycle::installSignalHandlers()
{
    if (m_signalNotifier)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        qWarning("norvane: cannot watch for SIGTERM and SIGINT: %s", strerror(errno));
        return;
    }
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Up to 16 bytes are drained at once, so several signals that came close together lead to
        // one requestQuit.
        [[maybe_unused]] const auto n = ::read(signalPipe[1], buffer, sizeof buffer);
        requestQuit();
    });
    m_signalNotifier = notifier;

    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART keeps system calls interrupted by the signal from failing with EINTR elsewhere in
    // the program.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void HostLifecycle::removeSignalHandlers()
{
    if (!m_signalNotifier)
        return;
    struct sigaction action = {};
    // The default actions come back before the socket pair is closed, so a later signal ends the
    // program the usual way instead of reaching a closed socket.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    delete m_signalNotifier;
    for (int &fd : signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace norvane
