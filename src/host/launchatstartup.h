#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QVariant>

#include "channels/methodchannel.h"

// Launch at login on the Linux desktop: an XDG autostart entry, ~/.config/autostart/norvane.desktop,
// that starts this executable with "--autostart" (the window then stays hidden). The app turns it on
// and off over the channel "launch_at_startup".
namespace norvane {

class LaunchAtStartup : public QObject
{
    Q_OBJECT
public:
    static constexpr auto channelName = "launch_at_startup";

    // `autostartDir` is where the entry goes (the user's autostart directory unless a test says
    // otherwise); `executable` is the program the entry starts.
    LaunchAtStartup(QString autostartDir, QString executable, QObject *parent = nullptr);

    // $XDG_CONFIG_HOME/autostart, usually ~/.config/autostart.
    [[nodiscard]] static QString userAutostartDir();
    [[nodiscard]] QString entryPath() const;

    [[nodiscard]] bool isEnabled() const;
    // Writes or removes the entry; throws IoError with the reason when that fails.
    void setEnabled(bool enabled);

    // Answers one call of the channel.
    [[nodiscard]] MethodResult handle(const QString &method, const QVariant &arguments);
    // Serves the channel on the messenger for as long as this object lives.
    void serve(ChannelMessenger &messenger);

    // The desktop entry's contents for an executable.
    [[nodiscard]] static QByteArray desktopEntry(const QString &executable);
    // One argument of an Exec line, quoted where the desktop entry format needs it.
    [[nodiscard]] static QString quoteExecArgument(const QString &argument);

private:
    QString m_dir;
    QString m_executable;
    std::unique_ptr<MethodChannel> m_channel;
};

} // namespace norvane
