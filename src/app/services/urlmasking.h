#pragma once

#include <QString>

// Subscription and import URLs usually carry an access token in the user-info or the query string.
// Log lines and error texts show them with those parts masked; the URL itself is stored unchanged.
namespace norvane {

// "https://user:pw@host/p?token=x#f" -> "https://***@host/p?***#***". Text that is not a URL is
// masked from the first "?" or "#" on, and its user-info when it has one.
[[nodiscard]] QString maskUrl(const QString &url);

// Whether the URL is an absolute http or https URL with a host: the only kind the app downloads.
[[nodiscard]] bool isHttpUrl(const QString &url);

} // namespace norvane
