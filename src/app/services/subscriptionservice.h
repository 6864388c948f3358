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

// The profile list's flows: subscriptions downloaded from a URL and refreshed on an interval, local
// configuration files imported (and imported again), and profiles removed. A download fetches
// the URL over HTTP, has the core convert whatever the server sent into a sing-box configuration,
// stores it as a new profile file, and reads the server's traffic, file-name and interval headers.
// Only http and https URLs are fetched (also after redirects), a server on the internet cannot
// redirect the download into this machine or its network, and the body is bounded in size and time.
// URLs appear in the log with everything but scheme, host and port masked.
namespace norvane {

class AppState;
class LibCore;

// A profile of that name or address is listed already; the message is for the user as it is.
class ProfileExistsError : public StateError
{
public:
    using StateError::StateError;
};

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
    // list; selects it when the list was empty. Throws ProfileExistsError when the URL is listed.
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

    // Imports a local configuration file (yaml, yml, json or txt): the core converts it into a new
    // profile file, which is checked and appended as a file profile named after the picked file, and
    // selected when the list was empty. Throws ProfileExistsError, before anything is read, when a
    // profile of that name is listed. Gives what the conversion left out.
    QCoro::Task<QList<ConversionWarning>> importFile(QString path);
    // Gives a file profile the content of a newly picked file (converted and checked as an imported
    // one is), keeping its name, place and selection. Gives what the conversion left out.
    QCoro::Task<QList<ConversionWarning>> reimportFile(QString file, QString path);
    // Takes a profile off the list, moves the selection to the first remaining profile when it was
    // selected, and deletes its file once the list is saved without it.
    void removeProfile(const QString &file);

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
    // Appends a profile whose file is in place and selects it when the list was empty; saves the list
    // before anything reports success, and when that fails undoes both and deletes the file.
    void appendProfile(const Profile &profile);
    struct ConvertedFile
    {
        QString file; // in the profiles directory
        QList<ConversionWarning> warnings;
    };
    // Has the core convert the file at `path` into a new profile file named after it and check it;
    // nothing is left in the profiles directory when that fails.
    QCoro::Task<ConvertedFile> convertFile(QString path);

    LibCore &m_core;
    AppState &m_app;
    QNetworkAccessManager &m_network;
};

} // namespace norvane
