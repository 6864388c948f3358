#pragma once

#include <QString>

// Subscription and import URLs carry an access token in the user-info, the path ("/sub/<token>"),
// the query or the fragment. Log lines and error texts show them with all of those masked, keeping
// the scheme, host and port, which tell which server was meant; the URL itself is stored unchanged.
// The whole path goes, not only the parts that look like tokens: a token can look like anything.
namespace norvane {

// "https://user:pw@host:8443/sub/abc?token=x#f" -> "https://***@host:8443/***?***#***". Text that is
// not a URL is masked from the first "?" or "#" on, and after its first "/" (after "//" when it has
// one, with the user-info before the host).
[[nodiscard]] QString maskUrl(const QString &url);

// Whether the URL is an absolute http or https URL with a host: the only kind the app downloads.
[[nodiscard]] bool isHttpUrl(const QString &url);

} // namespace norvane
