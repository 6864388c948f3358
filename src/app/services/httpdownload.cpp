#include "services/httpdownload.h"

#include <memory>
#include <optional>

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "services/urlmasking.h"
#include "util/async.h"

namespace norvane {

namespace {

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

// The shared state of one fetch, driven by the reply's signals. The waiting coroutine is resumed
// from the event loop (queued), never from inside a signal of the reply it is about to delete.
struct FetchState
{
    bool sent = false;
    bool headSeen = false;
    bool done = false;
    // Whether a host of the redirect chain so far is on the internet; unknown until the first redirect.
    std::optional<bool> chainLeftLocal;
    std::exception_ptr error;
    HttpResponse result;
    Completion finished;
};

const QString schemeRefused = QStringLiteral("Redirect refused, only http and https are allowed: ");

} // namespace

QCoro::Task<HttpResponse> httpGet(QNetworkAccessManager &network, HttpDownload download)
{
    // Qt's network stack also reads file:, qrc: and data: URLs; only the web is fetched here.
    if (!isHttpUrl(download.url.toString()))
        throw Error(QStringLiteral("Unsupported URL, only http and https are allowed: ")
                    + maskUrl(download.url.toString()));
    if (!download.errorText)
        download.errorText = [](QString text) { return text; };
    if (!download.tooLarge) {
        download.tooLarge = [](qint64 maxBytes) {
            return Error(QStringLiteral("Download larger than %1 bytes").arg(maxBytes));
        };
    }

    auto state = std::make_shared<FetchState>();
    QNetworkRequest request{download.url};
    request.setHeader(QNetworkRequest::UserAgentHeader, download.userAgent);
    for (const auto &[name, value] : download.headers)
        request.setRawHeader(name, value);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         download.addressIsLocal ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                 : QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(download.maxRedirects);

    // The reply, the timers and every connection below live in this frame: every way out closes them.
    QObject context;
    QTimer connectTimer;
    QTimer bodyTimer;
    connectTimer.setSingleShot(true);
    bodyTimer.setSingleShot(true);
    ReplyPtr reply(network.get(request));
    QNetworkReply *r = reply.get();
    const qint64 maxBytes = download.maxBytes;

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
    auto requestSent = [state, &connectTimer, &bodyTimer, &download]() {
        if (state->sent)
            return;
        state->sent = true;
        connectTimer.stop();
        bodyTimer.start(download.bodyTimeout);
        if (download.onSent)
            download.onSent();
    };
    // The final response's head: redirects are followed before it.
    auto head = [state, r, requestSent, fail, maxBytes, &download]() -> bool {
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
        if (download.onResponse)
            download.onResponse(status);
        if (status != 200) {
            fail(std::make_exception_ptr(HttpError(status)));
            return false;
        }
        bool lengthKnown = false;
        const qint64 length = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthKnown);
        if (lengthKnown && length > maxBytes) {
            fail(std::make_exception_ptr(download.tooLarge(maxBytes)));
            return false;
        }
        return true;
    };
    auto readBody = [state, r, maxBytes, fail, &download]() {
        if (state->done)
            return;
        state->result.body += r->readAll();
        if (state->result.body.size() > maxBytes) {
            state->result.body.clear();
            fail(std::make_exception_ptr(download.tooLarge(maxBytes)));
        }
    };

    QObject::connect(&connectTimer, &QTimer::timeout, &context, [fail, limit = download.connectTimeout]() {
        fail(std::make_exception_ptr(
            TimeoutError(QStringLiteral("No connection within %1 s").arg(limit.count() / 1000.0), limit)));
    });
    QObject::connect(
        &bodyTimer, &QTimer::timeout, &context, [fail, limit = download.bodyTimeout, what = download.what]() {
            fail(std::make_exception_ptr(
                TimeoutError(what + QStringLiteral(" not complete within %1 s").arg(limit.count() / 1000.0), limit)));
        });
    QObject::connect(r, &QNetworkReply::requestSent, &context, requestSent);
    if (download.addressIsLocal) {
        // Whether a host is this machine's or its network's; a name counts as local when any address
        // it resolves to does. done(local) runs at once for an address or a local name, else once the
        // name is resolved.
        auto classify = [local = download.addressIsLocal, &context](const QString &host,
                                                                    std::function<void(bool)> done) {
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
                         [r, state, classify, refuseRedirect, origin = download.url.host()](const QUrl &to) {
                             if (!isHttpUrl(to.toString())) {
                                 refuseRedirect(schemeRefused, to);
                                 return;
                             }
                             // Once a server on the internet is in the chain, the download may not be sent into
                             // this machine or its network (a download from a LAN server may redirect within the LAN).
                             auto decide = [r, state, classify, refuseRedirect, to]() {
                                 classify(to.host(), [r, state, refuseRedirect, to](bool targetLocal) {
                                     if (state->done)
                                         return;
                                     if (*state->chainLeftLocal && targetLocal) {
                                         refuseRedirect(
                                             QStringLiteral("Redirect refused, a server on the internet may not send "
                                                            "the download to a local or private address: "),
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
    }
    QObject::connect(r, &QNetworkReply::metaDataChanged, &context, [head]() { (void)head(); });
    QObject::connect(r, &QNetworkReply::readyRead, &context, [head, readBody]() {
        if (head())
            readBody();
    });
    QObject::connect(r, &QNetworkReply::finished, &context, [state, r, head, readBody, finish, &download]() {
        if (state->done)
            return;
        const QNetworkReply::NetworkError error = r->error();
        if (error != QNetworkReply::NoError
            && (!r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
                || error == QNetworkReply::TooManyRedirectsError || error == QNetworkReply::InsecureRedirectError)) {
            finish(std::make_exception_ptr(Error(download.errorText(r->errorString()))));
            return;
        }
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400 && r->hasRawHeader("Location")) {
            // A redirect the network stack did not follow: to a scheme it refuses, or one too many.
            const QUrl to = r->url().resolved(QUrl::fromEncoded(r->rawHeader("Location")));
            if (!isHttpUrl(to.toString())) {
                finish(std::make_exception_ptr(Error(schemeRefused + maskUrl(to.toString()))));
                return;
            }
        }
        if (!head())
            return; // a status error was reported
        readBody();
        if (state->done)
            return;
        if (r->error() != QNetworkReply::NoError) {
            finish(std::make_exception_ptr(Error(download.errorText(r->errorString()))));
            return;
        }
        for (const auto &pair : r->rawHeaderPairs())
            state->result.headers.insert(pair.first.toLower(), pair.second);
        finish(nullptr);
    });

    connectTimer.start(download.connectTimeout);
    co_await state->finished;
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(state->result);
}

} // namespace norvane
