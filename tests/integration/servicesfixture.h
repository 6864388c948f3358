#pragma once

// The app's configuration services (core settings, app state, activation, switches) against a
// controller that talks to the in-process fake core through a scripted service manager.
#include <memory>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "core/libcore.h"
#include "fakecore.h"
#include "fakeservicemanager.h"
#include "i18n/localesettings.h"
#include "logcapture.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "services/coreswitches.h"
#include "services/profilemerge.h"
#include "temphome.h"

namespace testing_support {

using namespace std::chrono_literals;

class ServicesFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Messages the user sees are checked in English.
        norvane::LocaleSettings::instance().setLocale(norvane::AppLocale::en);
        switches.timings.reloadDebounce = 100ms;
        app.timings.saveDebounce = 20ms;
        QDir(home.path()).mkpath(QStringLiteral("profiles"));
    }

    void TearDown() override
    {
        // Let activations that are still running finish before their services go away.
        EXPECT_TRUE(waitUntil([this] { return !reload.activationInFlight(); }, 5s));
        if (lib) {
            try {
                run(lib->dispose(), 5s);
            } catch (...) {
            }
            waitUntil([this] { return !lib->isBusy(); }, 5s);
            spin(20ms);
            lib->setProcessReadyHook({});
            lib.reset();
        }
        spin(10ms);
    }

    // The controller's settings: the test's home, the fake service manager, fast schedules.
    norvane::LibCore::Settings libSettings()
    {
        norvane::LibCore::Settings settings;
        settings.homePath = home.path();
        settings.timings.heartbeatInterval = 60s;
        settings.timings.heartbeatProbeLimit = 150ms;
        settings.timings.connectDeadline = 2s;
        settings.timings.backoffBase = 5ms;
        settings.timings.backoffCap = 20ms;
        settings.timings.restartStopLimit = 500ms;
        settings.serviceManagerFactory = [this](const QString &homePath) {
            auto m = std::make_unique<FakeServiceManager>(homePath, &core);
            manager = m.get();
            if (configureManager)
                configureManager(*m);
            return std::unique_ptr<norvane::ServiceManager>(std::move(m));
        };
        return settings;
    }

    void setTiming(std::chrono::milliseconds norvane::LibCore::Timings::*which, std::chrono::milliseconds value)
    {
        norvane::LibCore::Timings t = lib->timings();
        t.*which = value;
        lib->setTimings(t);
    }

    // Brings the controller up against the fake core in the given state.
    void initCore(const QString &state = QStringLiteral("created"))
    {
        core.state = state;
        ASSERT_TRUE(core.listen(home.file(QStringLiteral("command.sock"))));
        run(lib->init());
        ASSERT_TRUE(lib->isInitialized());
    }

    // Writes a profile into the profiles directory and returns its path.
    QString writeProfile(const QString &file, const QByteArray &content) const
    {
        home.write(QStringLiteral("profiles/") + file, content);
        return home.file(QStringLiteral("profiles/") + file);
    }

    // The merged text of a profile with the current settings.
    QString merged(const QByteArray &profile) const
    {
        return QString::fromStdString(norvane::mergeProfileConfig(std::string_view(profile.constData(), profile.size()),
                                                                  config.coreConfig.peek(), app.tunStack.peek()));
    }

    QStringList logLines() const
    {
        QStringList lines = log.lines();
        QFile f(home.file(QStringLiteral("norvane.log")));
        if (f.open(QIODevice::ReadOnly))
            lines += QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines;
    }
    QStringList logged(const QString &text) const { return logLines().filter(text); }

    TempHome home;
    LogCapture log;
    FakeCore core;
    std::function<void(FakeServiceManager &)> configureManager;
    FakeServiceManager *manager = nullptr;
    std::unique_ptr<norvane::LibCore> lib = std::make_unique<norvane::LibCore>(libSettings());
    // The services, wired as the app wires them.
    norvane::CoreConfig config;
    norvane::AppState app{config};
    norvane::CoreReload reload{*lib, app, config};
    norvane::CoreSwitches switches{*lib, app, config, reload};
};

} // namespace testing_support
