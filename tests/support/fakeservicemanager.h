#pragma once

#include <QPointer>
#include <QStringList>

#include "core/servicemanager.h"
#include "fakecore.h"
#include "util/async.h"

// A scripted service manager for controller tests: "starting the service" makes the in-process fake
// core listen on the home's socket, "stopping" it closes the socket and drops the connections. No
// process is started or signalled. Give it to LibCore through serviceManagerFactory.
namespace testing_support {

class FakeServiceManager : public norvane::ServiceManager
{
public:
    FakeServiceManager(QString homePath, FakeCore *core)
        : ServiceManager(std::move(homePath))
        , m_core(core)
    {
    }

    // What start() and startDirect() report, and whether they bring the fake core up.
    bool startGives = true;
    bool startListens = true;
    bool startDirectGives = true;
    bool startDirectListens = true;
    bool readyGives = false;
    bool setupGives = true;
    // Why a setup that gives false failed.
    ElevationFailure setupFailure = ElevationFailure::Failed;
    bool tunDeviceGives = true;
    // When false, stop() leaves the fake core listening (a service that never stops).
    bool stopEndsService = true;

    // Every operation called, in order: "start", "startDirect", "stop", "isReady", "setup", "uninstall".
    QStringList calls;
    // The most operations that were under way at the same moment (more than 1 means overlap).
    int maxConcurrent = 0;

    QCoro::Task<bool> start() override
    {
        Scope scope(*this, QStringLiteral("start"));
        co_await norvane::sleepFor(std::chrono::milliseconds(1));
        if (startGives && startListens && m_core)
            m_core->listen(ipcPath());
        co_return startGives;
    }
    QCoro::Task<bool> startDirect() override
    {
        Scope scope(*this, QStringLiteral("startDirect"));
        co_await norvane::sleepFor(std::chrono::milliseconds(1));
        if (startDirectGives && startDirectListens && m_core)
            m_core->listen(ipcPath());
        co_return startDirectGives;
    }
    QCoro::Task<bool> stop() override
    {
        Scope scope(*this, QStringLiteral("stop"));
        co_await norvane::sleepFor(std::chrono::milliseconds(1));
        if (stopEndsService && m_core)
            m_core->stopListening();
        co_return true;
    }
    QCoro::Task<bool> isReady() override
    {
        calls.append(QStringLiteral("isReady"));
        co_return readyGives;
    }
    QCoro::Task<bool> setup() override
    {
        Scope scope(*this, QStringLiteral("setup"));
        co_await norvane::sleepFor(std::chrono::milliseconds(1));
        m_elevationFailure = setupGives ? ElevationFailure::None : setupFailure;
        co_return setupGives;
    }
    QCoro::Task<> uninstall() override
    {
        calls.append(QStringLiteral("uninstall"));
        co_return;
    }
    [[nodiscard]] bool tunDeviceAvailable() const override { return tunDeviceGives; }

private:
    // Counts the operations in progress, to catch two exclusive operations overlapping.
    struct Scope
    {
        Scope(FakeServiceManager &m, const QString &name)
            : manager(m)
        {
            manager.calls.append(name);
            manager.maxConcurrent = std::max(manager.maxConcurrent, ++manager.m_running);
        }
        ~Scope() { --manager.m_running; }
        FakeServiceManager &manager;
    };

    QPointer<FakeCore> m_core;
    int m_running = 0;
};

} // namespace testing_support
