#include "services/updatechecker.h"

#include <memory>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

#include "services/defaults.h"
#include "services/subscriptionservice.h"
#include "storage/appsettingsstorage.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/logfilewriter.h"
#include "util/semver.h"

namespace norvane {

namespace {

enum class Phase { connect, response, read, parse };

QString phaseName(Phase p)
{
    switch (p) {
    case Phase::connect: return QStringLiteral("连接服务器");
    case Phase::response: return QStringLiteral("接收响应");
    case Phase::read: return QStringLiteral("读取内容");
    case Phase::parse: return QStringLiteral("解析版本");
    }
    return {};
}

void logUpdate(const QString &message, LogLevel level = LogLevel::info)
{
    appLog(QStringLiteral("update"), message, level);
}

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

// One request's progress, driven by the reply's signals; the waiting coroutine resumes from the
// event loop, never inside a signal of the reply it deletes afterwards.
struct CheckState
{
    Phase phase = Phase::connect;
    bool headSeen = false;
    bool done = false;
    std::exception_ptr error;
    QByteArray body;
    Completion finished;
};

} // namespace

UpdateChecker::UpdateChecker(QObject *parent)
    : QObject(parent)
{
}

UpdateChecker::~UpdateChecker() = default;

QString UpdateChecker::current() const
{
    return currentVersion.isEmpty() ? Defaults::version() : currentVersion;
}

QCoro::Task<std::optional<QString>> UpdateChecker::checkForUpdate()
{
    const QString currentText = current();
    QElapsedTimer clock;
    clock.start();
    logUpdate(QStringLiteral("检查更新开始: version=") + currentText);

    auto state = std::make_shared<CheckState>();
    std::exception_ptr failure;
    std::optional<QString> answer;
    try {
        // The client, the reply and the timers live in this block: every way out closes them.
        QNetworkAccessManager client;
        QNetworkRequest request{QUrl(releaseUrl)};
        request.setHeader(QNetworkRequest::UserAgentHeader, QString(QStringLiteral("norvane/") + currentText));
        request.setRawHeader("Accept", "application/vnd.github+json");
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

        QObject context;
        QTimer connectTimer;
        QTimer bodyTimer;
        connectTimer.setSingleShot(true);
        bodyTimer.setSingleShot(true);
        std::unique_ptr<QNetworkReply, ReplyDeleter> reply(client.get(request));
        QNetworkReply *r = reply.get();

        auto finish = [state, &context](std::exception_ptr error) {
            if (state->done)
                return;
            state->done = true;
            state->error = error;
            QMetaObject::invokeMethod(
                &context, [state]() { state->finished.complete(); }, Qt::QueuedConnection);
        };
        // The reply is aborted when this block ends, right after the waiting coroutine resumes.
        auto fail = [finish](std::exception_ptr error) { finish(error); };
        auto opened = [state, &clock, &connectTimer, &bodyTimer, this]() {
            if (state->phase != Phase::connect)
                return;
            state->phase = Phase::response;
            connectTimer.stop();
            bodyTimer.start(timings.bodyTimeout);
            logUpdate(QStringLiteral("检查更新已建立连接: elapsed_ms=") + QString::number(clock.elapsed()));
        };
        auto head = [state, r, &clock, opened, fail]() -> bool {
            if (state->headSeen)
                return true;
            const QVariant statusAttr = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (!statusAttr.isValid())
                return false;
            const int status = statusAttr.toInt();
            if (status >= 300 && status < 400 && r->hasRawHeader("Location") && !r->isFinished())
                return false; // followed by the network stack; the final response comes later
            opened();
            state->headSeen = true;
            logUpdate(QStringLiteral("检查更新响应: status=") + QString::number(status) + QStringLiteral(" elapsed_ms=")
                      + QString::number(clock.elapsed()));
            if (status != 200) {
                fail(std::make_exception_ptr(HttpError(status)));
                return false;
            }
            state->phase = Phase::read;
            return true;
        };
        auto readBody = [state, r, fail]() {
            if (state->done)
                return;
            state->body += r->readAll();
            if (state->body.size() > maxBodyBytes)
                fail(std::make_exception_ptr(
                    Error(QStringLiteral("Release document larger than %1 bytes").arg(maxBodyBytes))));
        };

        connect(&connectTimer, &QTimer::timeout, &context, [fail, this]() {
            fail(std::make_exception_ptr(
                TimeoutError(QStringLiteral("No connection within %1 s").arg(timings.connectTimeout.count() / 1000.0),
                             timings.connectTimeout)));
        });
        connect(&bodyTimer, &QTimer::timeout, &context, [fail, this]() {
            fail(std::make_exception_ptr(TimeoutError(
                QStringLiteral("Release document not complete within %1 s").arg(timings.bodyTimeout.count() / 1000.0),
                timings.bodyTimeout)));
        });
        connect(r, &QNetworkReply::requestSent, &context, opened);
        connect(r, &QNetworkReply::metaDataChanged, &context, [head]() { (void)head(); });
        connect(r, &QNetworkReply::readyRead, &context, [head, readBody]() {
            if (head())
                readBody();
        });
        connect(r, &QNetworkReply::finished, &context, [state, r, head, readBody, finish]() {
            if (state->done)
                return;
            if (r->error() != QNetworkReply::NoError
                && !r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
                finish(std::make_exception_ptr(Error(r->errorString())));
                return;
            }
            if (!head())
                return; // a status error was reported
            readBody();
            if (state->done)
                return;
            if (r->error() != QNetworkReply::NoError) {
                finish(std::make_exception_ptr(Error(r->errorString())));
                return;
            }
            finish(nullptr);
        });

        connectTimer.start(timings.connectTimeout);
        co_await state->finished;
        if (state->error)
            std::rethrow_exception(state->error);

        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(state->body);
        if (decoder.hasError())
            throw Error(QStringLiteral("Release document is not valid UTF-8"));

        state->phase = Phase::parse;
        const json::value document = json::parse(text.toUtf8());
        if (!document.is_object())
            throw TypeError(QStringLiteral("Release document is not a JSON object"));
        QString tag;
        if (const json::value *t = document.as_object().if_contains("tag_name")) {
            if (t->is_string())
                tag = json::toQString(t->get_string());
            else if (!t->is_null())
                throw TypeError(QStringLiteral("\"tag_name\" is neither text nor null"));
        }
        if (tag.startsWith(QLatin1Char('v')))
            tag.remove(0, 1);
        if (!tag.isEmpty()) {
            const SemVer latest = SemVer::parse(tag);
            const SemVer mine = SemVer::parse(currentText);
            if (latest > mine)
                answer = tag;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logUpdate(QStringLiteral("检查更新失败: phase=") + phaseName(state->phase) + QStringLiteral(" elapsed_ms=")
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
    return v && v->is_string() && json::toQString(v->get_string()) == version;
}

void UpdateChecker::clearIgnoredVersion()
{
    json::object settings = AppSettingsStorage::load();
    const json::value *v = settings.if_contains("ignored-version");
    if (!v || v->is_null())
        return;
    settings["ignored-version"] = nullptr;
    AppSettingsStorage::save(settings);
}

void UpdateChecker::ignoreVersion(const QString &version)
{
    json::object settings = AppSettingsStorage::load();
    settings["ignored-version"] = json::fromQString(version);
    AppSettingsStorage::save(settings);
}

} // namespace norvane
