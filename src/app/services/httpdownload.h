#pragma once

#include <chrono>
#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

#include "util/errors.h"

class QHostAddress;
class QNetworkAccessManager;

// One bounded HTTP GET, as the app's downloads make it: the subscription download and the release
// check. The body is bounded in size, the time until the request is on its way and the time until
// the whole body has arrived are bounded separately, only http and https are fetched (redirects
// included), and the caller hears when the request went out and when the final response's head
// arrived. Every download of the app goes through the one network access manager the app owns.
namespace norvane {

// A response status other than 200; the text is "HTTP <status>".
class HttpError : public Error
{
public:
    explicit HttpError(int status)
        : Error(QStringLiteral("HTTP %1").arg(status))
        , m_status(status)
    {
    }
    [[nodiscard]] int status() const { return m_status; }

private:
    int m_status;
};

struct HttpDownload
{
    QUrl url;
    QString userAgent;
    QList<QPair<QByteArray, QByteArray>> headers; // further request headers
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds bodyTimeout{180000};
    qint64 maxBytes = 1024 * 1024;
    int maxRedirects = 10;
    // What is downloaded, in the time-out's text: "<what> not complete within <n> s".
    QString what = QStringLiteral("Download");
    // The error for a body larger than maxBytes.
    std::function<Error(qint64 maxBytes)> tooLarge;
    // Redirects. Unset: followed when no less safe than the URL before (https never to http).
    // Set: also http from https, but once a server on the internet is in the chain, never to an
    // address this calls local (this machine or its network); a chain that starts on the local
    // network may stay there.
    std::function<bool(const QHostAddress &)> addressIsLocal;
    // Applied to the network stack's error texts, which quote the URL (to mask it, say).
    std::function<QString(QString)> errorText;
    // The request is on its way (connected, sent); the final response's head arrived with `status`.
    std::function<void()> onSent;
    std::function<void(int status)> onResponse;
};

struct HttpResponse
{
    QByteArray body;
    QHash<QByteArray, QByteArray> headers; // names in lower case
};

// Fetches download.url with `network`. Fails with HttpError for a status other than 200, with
// TimeoutError when a time limit passes, with download.tooLarge(...) for a body that is too large,
// and with Error for a refused redirect or a network failure.
QCoro::Task<HttpResponse> httpGet(QNetworkAccessManager &network, HttpDownload download);

} // namespace norvane
