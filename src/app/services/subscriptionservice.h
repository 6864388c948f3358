#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "domain/convertedprofile.h"
#include "domain/profile.h"
#include "services/httpdownload.h"
#include "services/urlmasking.h"
#include "util/errors.h"

class QNetworkAccessManager;

// Subscriptions: profiles downloaded from a URL and refreshed on an interval. A download fetches
// the URL over HTTP, has the core convert whatever the server sent into a sing-box configuration,
// stores it as a new profile file, and reads the server's traffic, file-name and interval headers.
// Only http and https URLs are fetched (also after redirects), a server on the internet cannot
// redirect the download into this machine or its network, and the body is bounded in size and time.
// URLs appear in the log with everything but scheme, host and port masked.
namespace norvane {

class AppState;
class LibCore;

class SubscriptionService : public QObject
{
    Q_OBJECT
public:
    struct Timings
    {
        // Until the request is on its way (connection, TLS, sending).
        std::chrono::milliseconds connectTimeout{15000};
        // From then until the whole body has arrived (the response head included).
        std::chrono::milliseconds bodyTimeout{180000};
    };
    static constexpr qint64 defaultMaxBodyBytes = 64 * 1024 * 1024;
    static constexpr int defaultIntervalHours = 24;

    // Downloads go through `network`, which the app's downloads share.
    SubscriptionService(LibCore &core, AppState &app, QNetworkAccessManager &network, QObject *parent = nullptr);
    ~SubscriptionService() override;

    // Downloads a new subscription into the profiles directory, validates it and appends it to the
    // list; selects it when the list was empty. Throws StateError when the URL is already listed.
    // Gives what the conversion left out, for the caller to tell the user.
    QCoro::Task<QList<ConversionWarning>> importSubscription(QString url, std::optional<QString> name = std::nullopt);
    // Downloads url into directory as a new profile file. Name and interval come from the
    // arguments, else from the response headers. What the conversion left out is logged, and
    // handed over in *warnings when given.
    QCoro::Task<Profile> downloadSubscription(std::optional<QString> name, QString directory, QString url,
                                              std::optional<int> interval = std::nullopt,
                                              QList<ConversionWarning> *warnings = nullptr);
    // Has the core check a profile file; an invalid file is deleted and the check's text thrown.
    QCoro::Task<> validateConfigFile(QString path);
    // The same with a given controller.
    static QCoro::Task<> validateConfigFile(LibCore &core, QString path);
    // Downloads a listed subscription again and replaces it in the list (and the selection).
    QCoro::Task<Profile> refreshProfile(Profile profile);
    // Refreshes every subscription whose interval has passed, one after another, logging each.
    QCoro::Task<> checkSubUpdates();

    // "<milliseconds since the epoch>.json", unique within the process.
    [[nodiscard]] static QString uniqueProfileFileName();
    [[nodiscard]] static QString uniqueProfileFileName(qint64 nowMs);
    // The file name a "content-disposition" header offers: filename* (RFC 5987) before filename.
    [[nodiscard]] static std::optional<QString> extractFilename(const std::optional<QString> &header);
    // Whether a profile is due for an automatic refresh at `now`.
    [[nodiscard]] static bool isDue(const Profile &profile, const QDateTime &now);

    Timings timings;
    qint64 maxBodyBytes = defaultMaxBodyBytes;
    // Which addresses count as this machine's or its network's, where a redirect from the internet
    // may not lead (isLocalAddress); tests let a loopback address stand for the internet.
    std::function<bool(const QHostAddress &)> addressIsLocal = &isLocalAddress;

private:
    LibCore &m_core;
    AppState &m_app;
    QNetworkAccessManager &m_network;
};

} // namespace norvane
