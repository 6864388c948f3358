/*
 * Picks URL-like arguments out of command lines. The first link among the launch arguments becomes
 * the initial link, and every link among a later start's arguments is emitted as linkReceived, in
 * argument order.
 */
#include "services/importlinkreceiver.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace norvane {

ImportLinkReceiver::ImportLinkReceiver(QObject *parent)
    : QObject(parent)
{
}

QStringList ImportLinkReceiver::linksIn(const QStringList &arguments)
{
    // A scheme of two letters or more, so that "C:\..." style paths never count.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    QStringList links;
    for (const QString &a : arguments) {
        if (scheme.match(a).hasMatch())
            links.append(a);
    }
    return links;
}

void ImportLinkReceiver::setLaunchArguments(const QStringList &arguments)
{
    const QStringList links = linksIn(arguments);
    // Only the first link is kept, and an argument list without links clears any earlier initial
    // link.
    m_initial = links.isEmpty() ? std::nullopt : std::optional<QString>(links.first());
}

void ImportLinkReceiver::deliverArguments(const QStringList &arguments)
{
    for (const QString &link : linksIn(arguments))
        Q_EMIT linkReceived(link);
}

} // namespace norvane
