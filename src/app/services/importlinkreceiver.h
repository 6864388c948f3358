#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>

// Where import links ("clash://install-config?url=...") reach the app. The desktop opens them by
// starting the program with the link as an argument (the desktop entry declares the "clash" URL
// scheme); the link that started the app is the initial link, and a link opened while the app runs
// arrives through the single-instance hand-over as the arguments of the later start.
namespace norvane {

class ImportLinkReceiver : public QObject
{
    Q_OBJECT
public:
    explicit ImportLinkReceiver(QObject *parent = nullptr);

    // The links among command-line arguments: every argument that starts with a URL scheme
    // ("name:"); options and plain paths are not links.
    [[nodiscard]] static QStringList linksIn(const QStringList &arguments);

    // The host reports the arguments the app was started with (once) and those of later starts.
    void setLaunchArguments(const QStringList &arguments);
    void deliverArguments(const QStringList &arguments);

    // The link that started the app, if any.
    [[nodiscard]] std::optional<QString> initialLink() const { return m_initial; }

Q_SIGNALS:
    // A link opened while the app runs.
    void linkReceived(const QString &link);

private:
    std::optional<QString> m_initial;
};

} // namespace norvane
