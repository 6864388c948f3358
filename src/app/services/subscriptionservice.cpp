#include "services/subscriptionservice.h"

#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include "core/libcore.h"
#include "domain/subscriptioninfo.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/conversionnotes.h"
#include "services/urlmasking.h"
#include "storage/appsettingsstorage.h"
#include "storage/atomicfile.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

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

// Deletes a network reply from the event loop, never inside one of its own signals.
struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const
    {
        if (!reply)
            return;
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// What one HTTP exchange left behind.
struct Fetched
{
    QByteArray body;
    QHash<QByteArray, QByteArray> headers; // names in lower case
};

// The shared state of one fetch, driven by the reply's signals. The waiting coroutine is resumed
// from the event loop (queued), never from inside a signal of the reply it is about to delete.
struct FetchState
{
    Phase phase = Phase::connect;
    bool headSeen = false;
    bool done = false;
    // Whether a host of the redirect chain so far is on the internet; unknown until the first redirect.
    std::optional<bool> chainLeftLocal;
    std::exception_ptr error;
    Fetched result;
    Completion finished;
};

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
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out += char(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

Error tooLarge(qint64 maxBytes)
{
    return Error(
        QStringLiteral("Subscription is larger than the limit of %1 MiB").arg(double(maxBytes) / (1024 * 1024)));
}

} // namespace

SubscriptionService::SubscriptionService(LibCore &core, AppState &app, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_app(app)
{
}

SubscriptionService::~SubscriptionService() = default;

QString SubscriptionService::uniqueProfileFileName()
{
    return uniqueProfileFileName(QDateTime::currentMSecsSinceEpoch());
}

QString SubscriptionService::uniqueProfileFileName(qint64 nowMs)
{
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
                value = h.mid(valueStart, i - valueStart).trimmed();
            }
        }
        if (!pname.isEmpty() && !params.contains(pname))
            params.insert(pname, value);
    }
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

    const QString fileName = uniqueProfileFileName();
    const QString target = QDir(directory).filePath(fileName);
    if (!QDir().mkpath(directory))
        throw IoError(QStringLiteral("Cannot create directory %1").arg(directory));

    const QString userAgent = m_app.resolvedSubUA();
    QElapsedTimer clock;
    clock.start();
    logSub(QStringLiteral("downloading subscription: ") + masked);

    auto state = std::make_shared<FetchState>();
    std::exception_ptr failure;
    Profile profile;
    // Error texts of the network stack quote the URL; they reach the log and the user masked.
    auto maskIn = [url, masked](QString text) { return text.replace(url, masked); };
    try {
        QNetworkAccessManager client;
        QNetworkRequest request{QUrl(url)};
        request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
        request.setMaximumRedirectsAllowed(10);

        QObject context; // every connection below ends with this frame
        QTimer connectTimer;
        QTimer bodyTimer;
        connectTimer.setSingleShot(true);
        bodyTimer.setSingleShot(true);
        ReplyPtr reply(client.get(request));
        QNetworkReply *r = reply.get();
        const qint64 maxBytes = maxBodyBytes;
        const auto bodyTimeout = timings.bodyTimeout;

        auto finish = [state, &context](std::exception_ptr error) {
            if (state->done)
                return;
            state->done = true;
            state->error = error;
            QMetaObject::invokeMethod(
                &context, [state]() { state->finished.complete(); }, Qt::QueuedConnection);
        };
        auto fail = [finish, r](std::exception_ptr error) {
            finish(error);
            r->abort();
        };
        auto requestSent = [state, &clock, &connectTimer, &bodyTimer, bodyTimeout, userAgent]() {
            if (state->phase != Phase::connect)
                return;
            state->phase = Phase::response;
            connectTimer.stop();
            bodyTimer.start(bodyTimeout);
            logSub(QStringLiteral("订阅已建立连接: ua=") + userAgent + QStringLiteral(" elapsed_ms=")
                   + QString::number(clock.elapsed()));
        };
        // The final response's head: redirects are followed before it.
        auto head = [state, r, &clock, requestSent, fail, maxBytes]() -> bool {
            if (state->headSeen)
                return true;
            const QVariant statusAttr = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (!statusAttr.isValid())
                return false;
            const int status = statusAttr.toInt();
            if (status >= 300 && status < 400 && r->hasRawHeader("Location") && !r->isFinished())
                return false; // a redirect: the redirected signal decides, the final response follows
            requestSent();
            state->headSeen = true;
            logSub(QStringLiteral("订阅响应: status=") + QString::number(status) + QStringLiteral(" elapsed_ms=")
                   + QString::number(clock.elapsed()));
            if (status != 200) {
                fail(std::make_exception_ptr(HttpError(status)));
                return false;
            }
            state->phase = Phase::read;
            bool lengthKnown = false;
            const qint64 length = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthKnown);
            if (lengthKnown && length > maxBytes) {
                fail(std::make_exception_ptr(tooLarge(maxBytes)));
                return false;
            }
            return true;
        };
        auto readBody = [state, r, maxBytes, fail]() {
            if (state->done)
                return;
            state->result.body += r->readAll();
            if (state->result.body.size() > maxBytes) {
                state->result.body.clear();
                fail(std::make_exception_ptr(tooLarge(maxBytes)));
            }
        };

        QObject::connect(&connectTimer, &QTimer::timeout, &context, [fail, this]() {
            fail(std::make_exception_ptr(
                TimeoutError(QStringLiteral("No connection within %1 s").arg(timings.connectTimeout.count() / 1000.0),
                             timings.connectTimeout)));
        });
        QObject::connect(&bodyTimer, &QTimer::timeout, &context, [fail, bodyTimeout]() {
            fail(std::make_exception_ptr(TimeoutError(
                QStringLiteral("Download not complete within %1 s").arg(bodyTimeout.count() / 1000.0), bodyTimeout)));
        });
        QObject::connect(r, &QNetworkReply::requestSent, &context, requestSent);
        // Whether a host is this machine's or its network's (see isLocalAddress); a name counts as
        // local when any address it resolves to does. done(local) runs at once for an address or a
        // local name, else once the name is resolved.
        auto classify = [local = addressIsLocal, &context](const QString &host, std::function<void(bool)> done) {
            QHostAddress literal;
            if (literal.setAddress(host)) {
                done(local(literal));
                return;
            }
            if (isLocalHostName(host)) {
                done(true);
                return;
            }
            QHostInfo::lookupHost(host, &context, [local, done](const QHostInfo &info) {
                bool any = false;
                for (const QHostAddress &a : info.addresses())
                    any = any || local(a);
                done(any);
            });
        };
        auto refuseRedirect = [r, finish](const QString &why, const QUrl &to) {
            finish(std::make_exception_ptr(Error(why + maskUrl(to.toString()))));
            // Rejecting a redirect means aborting the reply, after the redirected signal has returned.
            QMetaObject::invokeMethod(r, &QNetworkReply::abort, Qt::QueuedConnection);
        };
        QObject::connect(r, &QNetworkReply::redirected, &context,
                         [r, state, classify, refuseRedirect, origin = QUrl(url).host()](const QUrl &to) {
                             if (!isHttpUrl(to.toString())) {
                                 refuseRedirect(QStringLiteral("Redirect refused, only http and https are allowed: "),
                                                to);
                                 return;
                             }
                             // Once a server on the internet is in the chain, the download may not be
                             // sent into this machine or its network (a subscription from a LAN server
                             // may redirect within the LAN).
                             auto decide = [r, state, classify, refuseRedirect, to]() {
                                 classify(to.host(), [r, state, refuseRedirect, to](bool targetLocal) {
                                     if (state->done)
                                         return;
                                     if (*state->chainLeftLocal && targetLocal) {
                                         refuseRedirect(QStringLiteral("Redirect refused, a server on the internet "
                                                                       "may not send the download to a local or "
                                                                       "private address: "),
                                                        to);
                                         return;
                                     }
                                     state->chainLeftLocal = *state->chainLeftLocal || !targetLocal;
                                     Q_EMIT r->redirectAllowed();
                                 });
                             };
                             if (state->chainLeftLocal) {
                                 decide();
                                 return;
                             }
                             classify(origin, [state, decide](bool originLocal) {
                                 if (state->done)
                                     return;
                                 state->chainLeftLocal = !originLocal;
                                 decide();
                             });
                         });
        QObject::connect(r, &QNetworkReply::metaDataChanged, &context, [head]() { (void)head(); });
        QObject::connect(r, &QNetworkReply::readyRead, &context, [head, readBody]() {
            if (head())
                readBody();
        });
        QObject::connect(r, &QNetworkReply::finished, &context, [state, r, head, readBody, finish, maskIn]() {
            if (state->done)
                return;
            const QNetworkReply::NetworkError error = r->error();
            if (error != QNetworkReply::NoError
                && (!r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
                    || error == QNetworkReply::TooManyRedirectsError
                    || error == QNetworkReply::InsecureRedirectError)) {
                finish(std::make_exception_ptr(Error(maskIn(r->errorString()))));
                return;
            }
            const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status >= 300 && status < 400 && r->hasRawHeader("Location")) {
                // A redirect the network stack did not follow: to a scheme it refuses, or one too many.
                const QUrl to = r->url().resolved(QUrl::fromEncoded(r->rawHeader("Location")));
                if (!isHttpUrl(to.toString())) {
                    finish(std::make_exception_ptr(
                        Error(QStringLiteral("Redirect refused, only http and https are allowed: ")
                              + maskUrl(to.toString()))));
                    return;
                }
            }
            if (!head())
                return; // a status error was reported
            readBody();
            if (state->done)
                return;
            if (r->error() != QNetworkReply::NoError) {
                finish(std::make_exception_ptr(Error(maskIn(r->errorString()))));
                return;
            }
            for (const auto &pair : r->rawHeaderPairs())
                state->result.headers.insert(pair.first.toLower(), pair.second);
            finish(nullptr);
        });

        connectTimer.start(timings.connectTimeout);
        co_await state->finished;
        if (state->error)
            std::rethrow_exception(state->error);

        // Phase 3 ends with the text: invalid UTF-8 is an error, not a silent replacement.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(state->result.body);
        if (decoder.hasError())
            throw Error(QStringLiteral("Subscription content is not valid UTF-8"));
        const qint64 bodySize = state->result.body.size();
        state->result.body.clear();

        state->phase = Phase::convert;
        const ConvertedProfile converted = co_await m_core.convertProfile(text);

        state->phase = Phase::save;
        AtomicFile::write(target, converted.json.toUtf8(), QStringLiteral(".tmp"), AtomicFile::Durability::replaceOnly);
        logSub(QStringLiteral("subscription saved: ") + QString::number(bodySize) + QStringLiteral(" bytes in ")
               + QString::number(clock.elapsed()) + QStringLiteral("ms"));

        const auto header = [state](const char *key) -> std::optional<QString> {
            const auto it = state->result.headers.constFind(QByteArray(key));
            if (it == state->result.headers.constEnd())
                return std::nullopt;
            return QString::fromUtf8(it.value());
        };
        profile.file = fileName;
        profile.name = name ? *name : extractFilename(header("content-disposition")).value_or(fileName);
        if (interval) {
            profile.interval = *interval;
        } else {
            bool ok = false;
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
        failure = std::current_exception();
    }
    if (failure) {
        logSub(QStringLiteral("订阅拉取失败: phase=") + phaseName(state->phase) + QStringLiteral(" elapsed_ms=")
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
    if (verdict.isEmpty())
        co_return;
    QFile::remove(path);
    throw Error(norvane::tr("profiles.configValidationFailed", {{"validation", verdict}}));
}

QCoro::Task<QList<ConversionWarning>> SubscriptionService::importSubscription(QString url, std::optional<QString> name)
{
    AppState &app = m_app;
    for (const Profile &p : app.profiles.peek()) {
        if (p.url && *p.url == url)
            throw StateError(norvane::tr("profiles.subscriptionExists"));
    }
    const QString directory = AppState::profilesFullPath();
    QList<ConversionWarning> warnings;
    const Profile profile = co_await downloadSubscription(name, directory, url, std::nullopt, &warnings);
    co_await validateConfigFile(QDir(directory).filePath(profile.file));

    QList<Profile> list = app.profiles.peek();
    const bool wasEmpty = list.isEmpty();
    list.append(profile);
    app.profiles.set(std::move(list));
    if (wasEmpty)
        app.selectedFile.set(profile.file);
    // Saved before success is reported: a kill within the auto-save's second would otherwise lose a
    // profile the user saw arrive (its file orphaned, its URL and name gone).
    if (!app.flushAppConfig()) {
        QList<Profile> back = app.profiles.peek();
        back.removeIf([&profile](const Profile &p) { return p.file == profile.file; });
        app.profiles.set(std::move(back));
        if (wasEmpty)
            app.selectedFile.set(std::nullopt);
        QFile::remove(QDir(directory).filePath(profile.file));
        throw IoError(QStringLiteral("Cannot save the profile list (%1)").arg(AppSettingsStorage::path()));
    }
    co_return warnings;
}

QCoro::Task<Profile> SubscriptionService::refreshProfile(Profile profile)
{
    if (!profile.url)
        throw StateError(QStringLiteral("Profile \"%1\" has no subscription URL").arg(profile.name));
    AppState &app = m_app;
    const QString directory = AppState::profilesFullPath();
    const Profile fresh = co_await downloadSubscription(profile.name, directory, *profile.url, profile.interval);
    co_await validateConfigFile(QDir(directory).filePath(fresh.file));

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
    list[index] = fresh;
    app.profiles.set(std::move(list));
    if (wasSelected)
        app.selectedFile.set(fresh.file);
    // The old file goes only once the saved list names the new one: a kill in between must not
    // leave the saved list pointing at a file that is gone.
    if (!app.flushAppConfig())
        co_return fresh;
    const QString oldPath = QDir(directory).filePath(profile.file);
    if (QFile::exists(oldPath))
        QFile::remove(oldPath);
    co_return fresh;
}

QCoro::Task<> SubscriptionService::checkSubUpdates()
{
    const QDateTime now = QDateTime::currentDateTime();
    QList<Profile> due;
    for (const Profile &p : m_app.profiles.peek()) {
        if (isDue(p, now))
            due.append(p);
    }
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
