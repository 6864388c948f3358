#pragma once

#include <QString>

class QHostAddress;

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

// Whether an address is this machine's or its network's own rather than the internet's: unspecified,
// loopback, link-local, private (10/8, 172.16/12, 192.168/16, fc00::/7, the deprecated fec0::/10)
// or shared (100.64/10), also as an IPv4-mapped IPv6 address. A subscription from the internet must
// not send the download there (to a router's page, or a service on this machine).
[[nodiscard]] bool isLocalAddress(const QHostAddress &address);
// A host name that means this machine whatever the resolver says: "localhost" and "*.localhost".
[[nodiscard]] bool isLocalHostName(const QString &host);

} // namespace norvane
