#pragma once

#include <chrono>
#include <optional>

#include <QObject>
#include <QString>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

class QNetworkAccessManager;

// Finds out whether a newer release than this app has been published: it fetches the latest-release
// document of the project's public repository (a JSON object whose "tag_name" is the release's
// version, optionally with a leading "v") and compares it with the app's version by Semantic
// Versioning 2.0.0. Each check logs its phases under "update"; a failure names the phase it ended in.
//
// One release can be remembered as ignored ("ignored-version" in settings.json); the start-up check
// does not offer it again.
namespace norvane {

// The project's public pages.
namespace ProjectLinks {
inline constexpr auto latestReleaseApi = "https://api.github.com/repos/quellbrook/norvane/releases/latest";
inline constexpr auto latestReleasePage = "https://github.com/quellbrook/norvane/releases/latest";
inline constexpr auto website = "https://quellbrook.github.io/norvane";
inline constexpr auto sourceRepository = "https://github.com/quellbrook/norvane";
inline constexpr auto coreRepository = "https://github.com/quellbrook/norvane-core";
} // namespace ProjectLinks

class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    struct Timings
    {
        // Until the request is on its way.
        std::chrono::milliseconds connectTimeout{10000};
        // From then until the whole document has arrived.
        std::chrono::milliseconds bodyTimeout{15000};
    };
    // A release document is a few kilobytes; anything far larger is not one.
    static constexpr qint64 maxBodyBytes = 1024 * 1024;

    // The release document is fetched through `network`, which the app's downloads share.
    explicit UpdateChecker(QNetworkAccessManager &network, QObject *parent = nullptr);
    ~UpdateChecker() override;

    // The newer release's version (without "v"), or none when the latest release is not newer or has
    // no tag. Fails (after logging) when the request, the document or a version is bad.
    QCoro::Task<std::optional<QString>> checkForUpdate();

    // The remembered release, read from and written to settings.json directly.
    [[nodiscard]] static bool isVersionIgnored(const QString &version);
    static void clearIgnoredVersion();
    static void ignoreVersion(const QString &version);

    // Where the document is fetched from; tests point it at a local server.
    QString releaseUrl = QString::fromLatin1(ProjectLinks::latestReleaseApi);
    // The app's own version; empty: the version the app was built as.
    QString currentVersion;
    Timings timings;

private:
    [[nodiscard]] QString current() const;

    QNetworkAccessManager &m_network;
};

} // namespace norvane
