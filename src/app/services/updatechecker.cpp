/*
 * Checks whether a newer release than this app has been published, and remembers one release as
 * ignored. checkForUpdate fills an HttpDownload with the timings and the size cap, moves a local
 * Phase forward from the download's callbacks as the request is sent, answered and read, then
 * decodes the body as UTF-8, parses it as JSON and compares "tag_name" with the app's version by
 * SemVer. Any exception is caught, logged with its phase, elapsed time and type, then rethrown.
 * The static methods load, change and save the whole settings object on each call, keeping nothing
 * between calls.
 */
#include "services/updatechecker.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QStringDecoder>

#include "services/defaults.h"
#include "services/httpdownload.h"
#include "storage/appsettingsstorage.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/logfilewriter.h"
#include "util/semver.h"

namespace norvane {

namespace {

// Only moves forward: to response once the request is sent, to read only on status 200, to parse
// after the body has decoded.
enum class Phase { connect, response, read, parse };

QString phaseName(Phase p)
{
    switch (p) {
    case Phase::connect: return QStringLiteral("连接服务器");
    case Phase::response: return QStringLiteral("接收响应");
    case Phase::read: return QStringLiteral("读取内容");
    case Phase::parse: return QStringLiteral("解析版本");
    }
    // Reached only for a value outside the enum's four.
    return {};
}

void logUpdate(const QString &message, LogLevel level = LogLevel::info)
{
    appLog(QStringLiteral("update"), message, level);
}

} // namespace

UpdateChecker::UpdateChecker(QNetworkAccessManager &network, QObject *parent)
    : QObject(parent)
    , m_network(network)
{
}

UpdateChecker::~UpdateChecker() = default;

QString UpdateChecker::current() const
{
    // An empty currentVersion falls back to the version the app was built as.
    return currentVersion.isEmpty() ? Defaults::version() : currentVersion;
}

QCoro::Task<std::optional<QString>> UpdateChecker::checkForUpdate()
{
    const QString currentText = current();
    QElapsedTimer clock;
    clock.start();
    logUpdate(QStringLiteral("检查更新开始: version=") + currentText);

    Phase phase = Phase::connect;
    std::exception_ptr failure;
    std::optional<QString> answer;
    // Lets the code after the await tell whether this object was destroyed while the download ran.
    QPointer<UpdateChecker> self(this);
    try {
        HttpDownload download;
        download.url = QUrl(releaseUrl);
        download.userAgent = QStringLiteral("norvane/") + currentText;
        download.headers = {{"Accept", "application/vnd.github+json"}};
        download.connectTimeout = timings.connectTimeout;
        download.bodyTimeout = timings.bodyTimeout;
        download.maxBytes = maxBodyBytes;
        download.what = QStringLiteral("Release document");
        download.tooLarge = [](qint64 maxBytes) {
            return Error(QStringLiteral("Release document larger than %1 bytes").arg(maxBytes));
        };
        // Both callbacks capture phase and clock by reference; they live in the coroutine frame
        // while httpGet is awaited.
        download.onSent = [&phase, &clock] {
            phase = Phase::response;
            logUpdate(QStringLiteral("检查更新已建立连接: elapsed_ms=") + QString::number(clock.elapsed()));
        };
        download.onResponse = [&phase, &clock](int status) {
            logUpdate(QStringLiteral("检查更新响应: status=") + QString::number(status) + QStringLiteral(" elapsed_ms=")
                      + QString::number(clock.elapsed()));
            // Any other status leaves the phase at response, so a failure caused by the status is
            // logged under that phase.
            if (status == 200)
                phase = Phase::read;
        };
        const HttpResponse response = co_await httpGet(m_network, std::move(download));
        if (!self)
            throw StateError(QStringLiteral("The update check has ended"));

        // Stateless, so one decode call covers the whole body and hasError reports any invalid
        // byte in it.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(response.body);
        if (decoder.hasError())
            throw Error(QStringLiteral("Release document is not valid UTF-8"));

        phase = Phase::parse;
        const json::value document = json::parse(text.toUtf8());
        if (!document.is_object())
            throw TypeError(QStringLiteral("Release document is not a JSON object"));
        QString tag;
        // A missing or null "tag_name" leaves the tag empty, which means no update rather than an
        // error.
        if (const json::value *t = document.as_object().if_contains("tag_name")) {
            if (t->is_string())
                tag = json::toQString(t->get_string());
            else if (!t->is_null())
                throw TypeError(QStringLiteral("\"tag_name\" is neither text nor null"));
        }
        // "v1.4.0" becomes "1.4.0"; against a current "1.3.2" that is newer, so "1.4.0" is
        // returned.
        if (tag.startsWith(QLatin1Char('v')))
            tag.remove(0, 1);
        if (!tag.isEmpty()) {
            const SemVer latest = SemVer::parse(tag);
            const SemVer mine = SemVer::parse(currentText);
            // An equal or older release leaves the answer empty; a tag SemVer::parse rejects ends
            // in the catch with phase parse.
            if (latest > mine)
                answer = tag;
        }
    } catch (...) {
        // Keeps the exception so it is logged after the try and then rethrown with its type
        // unchanged.
        failure = std::current_exception();
    }
    if (failure) {
        logUpdate(QStringLiteral("检查更新失败: phase=") + phaseName(phase) + QStringLiteral(" elapsed_ms=")
                      + QString::number(clock.elapsed()) + QStringLiteral(" type=") + errorTypeName(failure)
                      + QStringLiteral(" error=") + errorText(failure),
                  LogLevel::error);
        std::rethrow_exception(failure);
    }
    co_return answer;
}

bool UpdateChecker::isVersionIgnored(const QString &version)
{
    const json::object settings = AppSettingsStorage::load();
    const json::value *v = settings.if_contains("ignored-version");
    // Only a stored string equal to the version counts; an absent key, null or another type gives
    // false.
    return v && v->is_string() && json::toQString(v->get_string()) == version;
}

void UpdateChecker::clearIgnoredVersion()
{
    json::object settings = AppSettingsStorage::load();
    const json::value *v = settings.if_contains("ignored-version");
    // Nothing stored: no write. Otherwise null is written rather than the key being removed.
    if (!v || v->is_null())
        return;
    settings["ignored-version"] = nullptr;
    AppSettingsStorage::save(settings);
}

void UpdateChecker::ignoreVersion(const QString &version)
{
    json::object settings = AppSettingsStorage::load();
    // Load, change and save keep the other keys; after a load that found a damaged file, the
    // object is empty and only this key is written.
    settings["ignored-version"] = json::fromQString(version);
    AppSettingsStorage::save(settings);
}

} // namespace norvane
