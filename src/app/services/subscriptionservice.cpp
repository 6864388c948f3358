/*
 * Imports, refreshes and removes profiles, keeping the files in the profiles directory consistent
 * with the profile list in AppState. Subscriptions go through downloadSubscription (HTTP fetch,
 * UTF-8 check, conversion by the core, atomic write), and local files go through convertFile. Both
 * results are then checked by validateConfigFile, which deletes any file the core rejects. List
 * changes are flushed to disk before a file is deleted or success is reported, and they are rolled
 * back when the flush fails. After each await, a QPointer check stops the work if the service was
 * destroyed meanwhile.
 */
#include "services/subscriptionservice.h"

#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>

#include "core/libcore.h"
#include "domain/subscriptioninfo.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/conversionnotes.h"
#include "services/httpdownload.h"
#include "services/urlmasking.h"
#include "storage/appsettingsstorage.h"
#include "storage/atomicfile.h"
#include "util/async.h"
#include "util/displaytext.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

// The stage a download has reached, named in the failure log; it only moves forward as the
// callbacks and steps below run.
enum class Phase { connect, response, read, convert, save };

QString phaseName(Phase p)
{
    switch (p) {
    case Phase::connect: return QStringLiteral("连接服务器");
    case Phase::response: return QStringLiteral("接收响应");
    case Phase::read: return QStringLiteral("读取内容");
    case Phase::convert: return QStringLiteral("转换配置");
    case Phase::save: return QStringLiteral("保存配置");
    }
    return {};
}

void logSub(const QString &message, LogLevel level = LogLevel::info)
{
    appLog(QStringLiteral("sub"), message, level);
}

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
QByteArray percentDecode(const QByteArray &in)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        // A valid escape needs both following characters to be hex digits. "a%2Fb" becomes "a/b",
        // while a trailing "%2" is copied unchanged.
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out += char(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

const QString &serviceEnded()
{
    static const QString text = QStringLiteral("The subscription service has ended");
    return text;
}

// A profile's file is a bare name inside the profiles directory. The list is read from a file the
// user may edit, so a name that would reach outside the directory is never deleted.
bool isBareFileName(const QString &file)
{
    // Rejects names such as "..", "a/b" or "a\b", which QDir::filePath would resolve outside the
    // profiles directory.
    return !file.isEmpty() && file != QLatin1String(".") && file != QLatin1String("..")
        && !file.contains(QLatin1Char('/')) && !file.contains(QLatin1Char('\\'));
}

void deleteProfileFile(const QString &file)
{
    if (!isBareFileName(file)) {
        appLog(QStringLiteral("profiles"),
               QStringLiteral("delete profile file failed: not a profile file name: ") + file, LogLevel::warning);
        return;
    }
    QFile target(QDir(AppState::profilesFullPath()).filePath(file));
    // A file that is already gone counts as deleted; only a failed removal of an existing file is
    // logged.
    if (target.exists() && !target.remove())
        appLog(QStringLiteral("profiles"), QStringLiteral("delete profile file failed: ") + target.errorString(),
               LogLevel::warning);
}

Error tooLarge(qint64 maxBytes)
{
    // Example: a limit of 10485760 bytes reads as 10 MiB.
    return Error(
        QStringLiteral("Subscription is larger than the limit of %1 MiB").arg(double(maxBytes) / (1024 * 1024)));
}

} // namespace

SubscriptionService::SubscriptionService(LibCore &core, AppState &app, QNetworkAccessManager &network, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_app(app)
    , m_network(network)
{
}

SubscriptionService::~SubscriptionService() = default;

QString SubscriptionService::uniqueProfileFileName()
{
    return uniqueProfileFileName(QDateTime::currentMSecsSinceEpoch());
}

QString SubscriptionService::uniqueProfileFileName(qint64 nowMs)
{
    // This counter is shared by every call in the process, so names are unique across service
    // instances too. Example: calls at 1000, 1000 and 999 ms give 1000.json, 1001.json and
    // 1002.json.
    static qint64 last = 0;
    // Also when the clock stepped back: a name given out once is never given out again.
    qint64 value = nowMs <= last ? last + 1 : nowMs;
    last = value;
    return QString::number(value) + QStringLiteral(".json");
}

std::optional<QString> SubscriptionService::extractFilename(const std::optional<QString> &header)
{
    if (!header)
        return std::nullopt;
    const QString &h = *header;
    // value *( ";" name "=" ( token | quoted-string ) ); parameter names are case-insensitive.
    QHash<QString, QString> params;
    // Parameters start after the first semicolon, so a header without one, such as plain
    // "attachment", has no file name.
    qsizetype i = h.indexOf(QLatin1Char(';'));
    if (i < 0)
        return std::nullopt;
    ++i;
    const qsizetype n = h.size();
    while (i < n) {
        while (i < n && (h[i].isSpace() || h[i] == QLatin1Char(';')))
            ++i;
        const qsizetype nameStart = i;
        while (i < n && h[i] != QLatin1Char('=') && h[i] != QLatin1Char(';'))
            ++i;
        const QString pname = h.mid(nameStart, i - nameStart).trimmed().toLower();
        QString value;
        if (i < n && h[i] == QLatin1Char('=')) {
            ++i;
            while (i < n && h[i].isSpace())
                ++i;
            if (i < n && h[i] == QLatin1Char('"')) {
                ++i;
                // Inside quotes, a backslash escapes the next character, so \" stays part of the
                // value. Anything after the closing quote up to the next semicolon is ignored.
                while (i < n && h[i] != QLatin1Char('"')) {
                    if (h[i] == QLatin1Char('\\') && i + 1 < n)
                        ++i;
                    value += h[i];
                    ++i;
                }
                if (i < n)
                    ++i; // closing quote
                while (i < n && h[i] != QLatin1Char(';'))
                    ++i;
            } else {
                const qsizetype valueStart = i;
                while (i < n && h[i] != QLatin1Char(';'))
                    ++i;
                // An unquoted value runs to the next semicolon and is trimmed.
                value = h.mid(valueStart, i - valueStart).trimmed();
            }
        }
        // Names are lower-cased and the first occurrence of each one wins; later duplicates are
        // ignored.
        if (!pname.isEmpty() && !params.contains(pname))
            params.insert(pname, value);
    }
    // filename* is preferred. Its value is taken after the last apostrophe, so UTF-8''b%20c.yaml
    // gives "b c.yaml". An empty result falls back to the plain filename.
    if (params.contains(QStringLiteral("filename*"))) {
        const QString ext = params.value(QStringLiteral("filename*"));
        const QString encoded = ext.mid(ext.lastIndexOf(QLatin1Char('\'')) + 1);
        const QString decoded = QString::fromUtf8(percentDecode(encoded.toUtf8()));
        if (!decoded.isEmpty())
            return decoded;
    }
    if (params.contains(QStringLiteral("filename"))) {
        const QString plain = params.value(QStringLiteral("filename"));
        if (!plain.isEmpty())
            return plain;
    }
    return std::nullopt;
}

bool SubscriptionService::isDue(const Profile &profile, const QDateTime &now)
{
    // Only URL subscriptions with a positive interval in hours and a valid last-update time
    // qualify. Example: a profile updated at 08:00 with interval 12 becomes due strictly after
    // 20:00.
    return profile.type == ProfileType::url && profile.url && profile.interval > 0 && profile.time.isValid()
        && profile.time.addSecs(qint64(profile.interval) * 3600) < now;
}

QCoro::Task<Profile> SubscriptionService::downloadSubscription(std::optional<QString> name, QString directory,
                                                               QString url, std::optional<int> interval,
                                                               QList<ConversionWarning> *warnings)
{
    const QString masked = maskUrl(url);
    // Qt's network stack also reads file:, qrc: and data: URLs; a link must never import a local file.
    if (!isHttpUrl(url))
        throw Error(QStringLiteral("Unsupported subscription URL, only http and https are allowed: ") + masked);

    // The name is reserved before any network traffic, so each download writes a fresh file.
    const QString fileName = uniqueProfileFileName();
    const QString target = QDir(directory).filePath(fileName);
    // The directory is created on demand, so a first download works in a fresh home.
    if (!QDir().mkpath(directory))
        throw IoError(QStringLiteral("Cannot create directory %1").arg(directory));

    const QString userAgent = m_app.resolvedSubUA();
    QElapsedTimer clock;
    // Timing starts before the request, so every elapsed_ms in the log counts from the start of
    // the download.
    clock.start();
    logSub(QStringLiteral("downloading subscription: ") + masked);

    Phase phase = Phase::connect;
    std::exception_ptr failure;
    Profile profile;
    QPointer<SubscriptionService> self(this);
    try {
        HttpDownload download;
        download.url = QUrl(url);
        download.userAgent = userAgent;
        download.connectTimeout = timings.connectTimeout;
        download.bodyTimeout = timings.bodyTimeout;
        download.maxBytes = maxBodyBytes;
        download.tooLarge = &tooLarge;
        download.addressIsLocal = addressIsLocal;
        // Error texts of the network stack quote the URL; they reach the log and the user masked.
        download.errorText = [url, masked](QString text) { return text.replace(url, masked); };
        // These callbacks advance phase, so a failure is logged with the stage reached. A non-200
        // status leaves the phase at response.
        download.onSent = [&phase, &clock, userAgent] {
            phase = Phase::response;
            logSub(QStringLiteral("订阅已建立连接: ua=") + userAgent + QStringLiteral(" elapsed_ms=")
                   + QString::number(clock.elapsed()));
        };
        download.onResponse = [&phase, &clock](int status) {
            logSub(QStringLiteral("订阅响应: status=") + QString::number(status) + QStringLiteral(" elapsed_ms=")
                   + QString::number(clock.elapsed()));
            if (status == 200)
                phase = Phase::read;
        };
        HttpResponse response = co_await httpGet(m_network, std::move(download));
        if (!self)
            throw StateError(serviceEnded());

        // Phase 3 ends with the text: invalid UTF-8 is an error, not a silent replacement.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(response.body);
        if (decoder.hasError())
            throw Error(QStringLiteral("Subscription content is not valid UTF-8"));
        const qint64 bodySize = response.body.size();
        // The raw body is released before the conversion is awaited; only its size is kept for the
        // log.
        response.body.clear();

        phase = Phase::convert;
        const ConvertedProfile converted = co_await m_core.convertProfile(text);
        if (!self)
            throw StateError(serviceEnded());

        phase = Phase::save;
        // The stored file holds the converted JSON, not the downloaded text, and is written with
        // .tmp as the temporary suffix.
        AtomicFile::write(target, converted.json.toUtf8(), QStringLiteral(".tmp"), AtomicFile::Durability::replaceOnly);
        logSub(QStringLiteral("subscription saved: ") + QString::number(bodySize) + QStringLiteral(" bytes in ")
               + QString::number(clock.elapsed()) + QStringLiteral("ms"));

        // Looks up a header by the exact key given. A missing header gives nullopt, so each value
        // below can fall back.
        const auto header = [&response](const char *key) -> std::optional<QString> {
            const auto it = response.headers.constFind(QByteArray(key));
            if (it == response.headers.constEnd())
                return std::nullopt;
            return QString::fromUtf8(it.value());
        };
        profile.file = fileName;
        // Name precedence: the caller's name, then the Content-Disposition file name, then the
        // generated file name such as 1001.json.
        profile.name = name ? *name : extractFilename(header("content-disposition")).value_or(fileName);
        if (interval) {
            profile.interval = *interval;
        } else {
            bool ok = false;
            // A header value like " 24 " gives 24 hours, and a missing or non-numeric one gives
            // defaultIntervalHours. A caller's interval skips the header entirely.
            const int hours = header("profile-update-interval").value_or(QString()).trimmed().toInt(&ok);
            profile.interval = ok ? hours : defaultIntervalHours;
        }
        if (const auto info = header("subscription-userinfo"))
            profile.userinfo = SubscriptionInfo::fromHeader(*info);
        profile.type = ProfileType::url;
        profile.time = QDateTime::currentDateTime();
        profile.url = url;
        logConversionWarnings(QStringLiteral("sub"), profile.name, converted.warnings);
        if (warnings)
            *warnings = converted.warnings;
    } catch (...) {
        // Every exception, including StateError when the service ended, is held so that it can be
        // logged with the phase and elapsed time before being rethrown unchanged.
        failure = std::current_exception();
    }
    if (failure) {
        logSub(QStringLiteral("订阅拉取失败: phase=") + phaseName(phase) + QStringLiteral(" elapsed_ms=")
                   + QString::number(clock.elapsed()) + QStringLiteral(" type=") + errorTypeName(failure)
                   + QStringLiteral(" error=") + errorText(failure),
               LogLevel::error);
        std::rethrow_exception(failure);
    }
    co_return profile;
}

QCoro::Task<> SubscriptionService::validateConfigFile(QString path)
{
    co_await validateConfigFile(m_core, std::move(path));
}

QCoro::Task<> SubscriptionService::validateConfigFile(LibCore &core, QString path)
{
    const QByteArray content = AtomicFile::read(path);
    const QString verdict = co_await core.checkConfig(QString::fromUtf8(content));
    // An empty verdict from the core means the file is valid. Otherwise the file is deleted before
    // throwing, so a rejected profile leaves nothing behind in the directory.
    if (verdict.isEmpty())
        co_return;
    QFile::remove(path);
    throw Error(norvane::tr("profiles.configValidationFailed", {{"validation", verdict}}));
}

QCoro::Task<QList<ConversionWarning>> SubscriptionService::importSubscription(QString url, std::optional<QString> name)
{
    // Duplicates are matched on the exact URL string, so the same subscription with a different
    // query order or case counts as a new profile.
    for (const Profile &p : m_app.profiles.peek()) {
        if (p.url && *p.url == url)
            throw ProfileExistsError(norvane::tr("profiles.subscriptionExists"));
    }
    QPointer<SubscriptionService> self(this);
    const QString directory = AppState::profilesFullPath();
    QList<ConversionWarning> warnings;
    const Profile profile = co_await downloadSubscription(name, directory, url, std::nullopt, &warnings);
    // A rejected file is deleted by validateConfigFile before the exception propagates, so it is
    // never appended.
    co_await validateConfigFile(QDir(directory).filePath(profile.file));
    if (!self)
        throw StateError(serviceEnded());
    // The profile is appended only after validation, so the list never names a file the core
    // rejected.
    appendProfile(profile);
    co_return warnings;
}

void SubscriptionService::appendProfile(const Profile &profile)
{
    QList<Profile> list = m_app.profiles.peek();
    // The first profile added to an empty list also becomes the selected one.
    const bool wasEmpty = list.isEmpty();
    list.append(profile);
    m_app.profiles.set(std::move(list));
    if (wasEmpty)
        m_app.selectedFile.set(profile.file);
    // Saved before success is reported: a kill within the auto-save's second would otherwise lose a
    // profile the user saw arrive (its file orphaned, its URL and name gone).
    if (!m_app.flushAppConfig()) {
        // Rollback: the new entry, the selection it took and its file are removed, restoring the
        // state from before the call.
        QList<Profile> back = m_app.profiles.peek();
        back.removeIf([&profile](const Profile &p) { return p.file == profile.file; });
        m_app.profiles.set(std::move(back));
        if (wasEmpty)
            m_app.selectedFile.set(std::nullopt);
        QFile::remove(QDir(AppState::profilesFullPath()).filePath(profile.file));
        throw IoError(QStringLiteral("Cannot save the profile list (%1)").arg(AppSettingsStorage::path()));
    }
}

QCoro::Task<SubscriptionService::ConvertedFile> SubscriptionService::convertFile(QString path)
{
    QPointer<SubscriptionService> self(this);
    LibCore &core = m_core;
    const QByteArray content = AtomicFile::read(path);
    const ConvertedProfile converted = co_await core.convertProfile(QString::fromUtf8(content));
    if (!self)
        throw StateError(serviceEnded());
    // Named after the picked file, and new each time: a profile imported again is activated again
    // because its file changed, and a kill before the list is saved loses nothing.
    const QString file =
        QStringLiteral("%1_%2.json").arg(QFileInfo(path).completeBaseName()).arg(QDateTime::currentMSecsSinceEpoch());
    const QString directory = AppState::profilesFullPath();
    if (!QDir().mkpath(directory))
        throw IoError(QStringLiteral("Cannot create %1").arg(directory));
    // Example: picking /x/my.conf.yaml at 123 ms gives my.conf_123.json, because completeBaseName
    // drops only the last suffix.
    const QString target = QDir(directory).filePath(file);
    AtomicFile::write(target, converted.json.toUtf8(), QStringLiteral(".tmp"), AtomicFile::Durability::replaceOnly);
    std::exception_ptr failure;
    try {
        co_await validateConfigFile(core, target);
        if (!self)
            throw StateError(serviceEnded());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The written file is removed on any failure after it was written, including the service
        // ending during validation.
        QFile::remove(target);
        std::rethrow_exception(failure);
    }
    co_return ConvertedFile{file, converted.warnings};
}

QCoro::Task<QList<ConversionWarning>> SubscriptionService::importFile(QString path)
{
    const QString name = QFileInfo(path).fileName();
    for (const Profile &p : m_app.profiles.peek()) {
        // Duplicates are matched on the picked file's name with its extension, so two files both
        // called a.yaml from different folders clash.
        if (p.name == name)
            throw ProfileExistsError(norvane::tr("profiles.configExists", {{"name", shownText(name)}}));
    }
    const ConvertedFile converted = co_await convertFile(path);
    Profile profile;
    profile.file = converted.file;
    profile.name = name;
    profile.type = ProfileType::file;
    profile.time = QDateTime::currentDateTime();
    appendProfile(profile);
    logConversionWarnings(QStringLiteral("profiles"), name, converted.warnings);
    co_return converted.warnings;
}

QCoro::Task<QList<ConversionWarning>> SubscriptionService::reimportFile(QString file, QString path)
{
    const auto listed = [this, &file]() -> std::optional<Profile> {
        for (const Profile &p : m_app.profiles.peek()) {
            if (p.file == file)
                return p;
        }
        return std::nullopt;
    };
    const std::optional<Profile> profile = listed();
    // Only a file profile may be re-imported; a URL profile or an unknown file name throws before
    // any conversion.
    if (!profile || profile->type != ProfileType::file)
        throw StateError(QStringLiteral("Not a file profile: ") + file);
    const ConvertedFile converted = co_await convertFile(path);

    const QList<Profile> before = m_app.profiles.peek();
    QList<Profile> list = before;
    // The list is searched again because it may have changed while the conversion was awaited. If
    // the entry is gone, the new file is deleted.
    auto at = std::find_if(list.begin(), list.end(), [&](const Profile &e) { return e.file == file; });
    if (at == list.end()) {
        QFile::remove(QDir(AppState::profilesFullPath()).filePath(converted.file));
        throw StateError(QStringLiteral("The profile was removed meanwhile"));
    }
    // The entry keeps its name and position; only its file and time change.
    at->file = converted.file;
    at->time = QDateTime::currentDateTime();
    const bool wasSelected = m_app.selectedFile.peek() == file;
    m_app.profiles.set(std::move(list));
    if (wasSelected)
        m_app.selectedFile.set(converted.file);
    // Saved before success is reported; a list that cannot be saved goes back to the old file.
    if (!m_app.flushAppConfig()) {
        // Restores the exact list from before the call, undoing the file and time change.
        m_app.profiles.set(before);
        if (wasSelected)
            m_app.selectedFile.set(file);
        QFile::remove(QDir(AppState::profilesFullPath()).filePath(converted.file));
        throw IoError(QStringLiteral("Cannot save the profile list (%1)").arg(AppSettingsStorage::path()));
    }
    // This goes through deleteProfileFile, so an old name that is not a bare file name is logged
    // and left alone.
    deleteProfileFile(file);
    logConversionWarnings(QStringLiteral("profiles"), profile->name, converted.warnings);
    co_return converted.warnings;
}

void SubscriptionService::removeProfile(const QString &file)
{
    QList<Profile> list = m_app.profiles.peek();
    list.removeIf([&file](const Profile &p) { return p.file == file; });
    const bool wasSelected = m_app.selectedFile.peek() == file;
    // A removed selection moves to the first remaining profile, or to none when the list is now
    // empty.
    m_app.profiles.set(list);
    if (wasSelected)
        m_app.selectedFile.set(list.isEmpty() ? std::nullopt : std::optional<QString>(list.first().file));
    // The file goes only once the saved list no longer names it (a kill in between would leave a
    // listed profile without its file); when the list cannot be saved, the file stays.
    if (!m_app.flushAppConfig())
        return;
    deleteProfileFile(file);
}

// The profile's name and interval are passed on, so a refresh keeps them, while url, userinfo,
// time and file come from the new download.
QCoro::Task<Profile> SubscriptionService::refreshProfile(Profile profile)
{
    if (!profile.url)
        throw StateError(QStringLiteral("Profile \"%1\" has no subscription URL").arg(profile.name));
    AppState &app = m_app;
    const QString directory = AppState::profilesFullPath();
    const Profile fresh = co_await downloadSubscription(profile.name, directory, *profile.url, profile.interval);
    co_await validateConfigFile(QDir(directory).filePath(fresh.file));

    // Selection and index are read after both awaits, so changes made in the meantime are
    // respected.
    const bool wasSelected = app.selectedFile.peek() == profile.file;
    QList<Profile> list = app.profiles.peek();
    qsizetype index = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].file == profile.file) {
            index = i;
            break;
        }
    }
    if (index < 0)
        co_return fresh; // removed meanwhile: the new file stays, unlisted
    // The whole entry is replaced by the fresh profile at the same position.
    list[index] = fresh;
    app.profiles.set(std::move(list));
    if (wasSelected)
        app.selectedFile.set(fresh.file);
    // The old file goes only once the saved list names the new one: a kill in between must not
    // leave the saved list pointing at a file that is gone.
    if (!app.flushAppConfig())
        co_return fresh;
    const QString oldPath = QDir(directory).filePath(profile.file);
    // A missing old file is not an error.
    if (QFile::exists(oldPath))
        QFile::remove(oldPath);
    co_return fresh;
}

QCoro::Task<> SubscriptionService::checkSubUpdates()
{
    const QDateTime now = QDateTime::currentDateTime();
    QList<Profile> due;
    // The due list is taken from one snapshot with a single now, so profiles added while refreshes
    // run wait for the next check.
    for (const Profile &p : m_app.profiles.peek()) {
        if (isDue(p, now))
            due.append(p);
    }
    // Refreshes run one after another; a failure is logged and the loop goes on with the next
    // profile.
    for (const Profile &p : due) {
        std::exception_ptr failure;
        try {
            co_await refreshProfile(p);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            appLog(QStringLiteral("sub-update"), QStringLiteral("自动更新订阅失败: ") + errorText(failure),
                   LogLevel::warning);
        else
            appLog(QStringLiteral("sub-update"), QStringLiteral("自动更新订阅成功: ") + p.name, LogLevel::info);
    }
}

} // namespace norvane
