#pragma once

// What the end-to-end tests need around the real programs: a temporary home with its own XDG
// directories and fake desktop tools, the real `norvane` started with its automation socket and
// driven through it, a direct line to the real `norvane-core` that the app starts, and plain HTTP
// through the core's mixed port.
#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace e2e {

using namespace std::chrono_literals;

// Whether the tests run in a network namespace of their own with only the loopback interface (set
// up by the test's main when the system allows it). Nothing the app does can then leave the machine.
bool networkIsolated();
void setNetworkIsolated(bool isolated);

// A temporary root holding HOME, XDG_DATA_HOME (the app's home is <data>/norvane), XDG_CONFIG_HOME,
// XDG_RUNTIME_DIR and a bin directory of fake desktop tools (gsettings, kwriteconfig5/6,
// kreadconfig5/6, dbus-send) that record what the core registers instead of touching the desktop.
// Every process whose command line names the root (the app, a second app, the core it started) is
// killed when the object goes, and by a reaper process if this test process dies first.
class E2eHome
{
public:
    E2eHome();
    ~E2eHome();
    E2eHome(const E2eHome &) = delete;
    E2eHome &operator=(const E2eHome &) = delete;

    [[nodiscard]] QString root() const { return m_root.path(); }
    [[nodiscard]] QString appHome() const { return root() + QStringLiteral("/data/norvane"); }
    [[nodiscard]] QString runtimeDir() const { return root() + QStringLiteral("/run"); }
    [[nodiscard]] QString path(const QString &relative) const { return appHome() + QLatin1Char('/') + relative; }
    [[nodiscard]] QProcessEnvironment environment() const;

    // Files in the app's home.
    void write(const QString &relative, const QByteArray &content) const;
    [[nodiscard]] QByteArray read(const QString &relative) const;
    [[nodiscard]] bool exists(const QString &relative) const;
    [[nodiscard]] QStringList profileFiles() const;

    // The value a fake desktop tool stored ("org.gnome.system.proxy mode", say), trimmed; empty when unset.
    [[nodiscard]] QString gnome(const QString &key) const;

    // Processes whose command line contains the root; the core of this home among them.
    [[nodiscard]] QList<qint64> processes() const;
    [[nodiscard]] qint64 corePid() const;
    void killAll() const;

    // The X display the app of this home draws on: one of its own when the tests run under X.
    [[nodiscard]] QString display() const { return m_display; }

    // A program in the directory that comes first on the app's PATH (the fake desktop tools are there).
    void writeTool(const QString &name, const QByteArray &script) const;

private:
    void startDisplay();

    QTemporaryDir m_root{QStringLiteral("/tmp/norvane-e2e-XXXXXX")};
    std::unique_ptr<QProcess> m_reaper;
    std::unique_ptr<QProcess> m_xvfb;
    QString m_display;
};

// One run of the real `norvane` with "--automation <runtime>/automation.sock".
class AppDriver
{
public:
    explicit AppDriver(E2eHome &home);
    ~AppDriver();

    // Starts the app and waits until its automation socket answers.
    [[nodiscard]] bool start(QStringList arguments = {});
    [[nodiscard]] bool running() const;
    [[nodiscard]] qint64 pid() const;
    // Waits for the process to end; its exit code, or nullopt when it is still running or crashed.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = 20s);
    // What the app printed (standard output and error).
    [[nodiscard]] QString output() const;

    // One request, answered or failed; `ok` is false when the app is gone or too slow.
    QJsonObject request(const QJsonObject &request, std::chrono::milliseconds limit = 15s);

    // Visible items by object name (or by the text they show), optionally inside an item or dialog.
    QJsonArray items(const QString &name, const QString &within = {});
    [[nodiscard]] bool visible(const QString &name, const QString &within = {});
    bool waitFor(const QString &name, const QString &within = {}, std::chrono::milliseconds limit = 15s);
    bool waitGone(const QString &name, const QString &within = {}, std::chrono::milliseconds limit = 15s);
    QJsonValue get(const QString &name, const QString &property, const QString &within = {}, int index = 0);
    QString text(const QString &name, const QString &within = {}, int index = 0);
    // Texts of every visible item of that name.
    QStringList texts(const QString &name, const QString &within = {});
    // Waits until the item's text satisfies the predicate; gives the last text seen.
    bool waitForText(const QString &name, const std::function<bool(const QString &)> &predicate,
                     QString *last = nullptr, const QString &within = {}, std::chrono::milliseconds limit = 15s);
    // Waits until an item's property (its text, by default) reads `expected`, or every visible item
    // of that name shows the `expected` texts in order; on failure lastError() says what was seen.
    bool waitForValue(const QString &name, const QString &property, const QJsonValue &expected,
                      const QString &within = {}, int index = 0, std::chrono::milliseconds limit = 15s);
    bool waitForText(const QString &name, const QString &expected, const QString &within = {}, int index = 0,
                     std::chrono::milliseconds limit = 15s);
    bool waitForTexts(const QString &name, const QStringList &expected, const QString &within = {},
                      std::chrono::milliseconds limit = 15s);
    bool waitForVisible(const QString &name, bool visible, const QString &within = {},
                        std::chrono::milliseconds limit = 15s);
    // Whether an item shows exactly this text.
    [[nodiscard]] bool visibleText(const QString &text, const QString &within = {});
    bool click(const QString &name, const QString &within = {}, int index = 0);
    bool clickText(const QString &text, const QString &within = {});
    bool type(const QString &text);
    bool key(const QString &name);
    bool grab(const QString &path);
    // Right click on the tray icon, then a click on the menu entry with this label.
    bool trayClick(const QString &label);
    // Exit from the tray menu, and the app's exit code once it has ended (none if it did not end).
    std::optional<int> exitFromTray();
    [[nodiscard]] QString lastError() const { return m_lastError; }
    // The last click by name and which item took its press, for failure reports.
    [[nodiscard]] QString lastClick() const { return m_lastClick; }

    // Variables added to the home's environment for the next start.
    QHash<QString, QString> environment;

private:
    bool connectSocket(std::chrono::milliseconds limit);

    E2eHome &m_home;
    QProcess m_process;
    QString m_socketPath;
    QString m_outputPath;
    std::unique_ptr<QLocalSocket> m_socket;
    QByteArray m_buffer;
    QString m_lastError;
    QString m_lastClick;
    static int s_runs;
};

// A JSON-RPC client of the core service of a home, beside the app's own connection.
class CoreLine
{
public:
    explicit CoreLine(const QString &socketPath);
    [[nodiscard]] bool connected() const;
    // The result of one call; an "error" member when the core answered with an error, null on no answer.
    QJsonValue call(const QString &method, const QJsonObject &params = {}, std::chrono::milliseconds limit = 10s);
    [[nodiscard]] QString state();

private:
    QLocalSocket m_socket;
    QByteArray m_buffer;
    int m_nextId = 1;
};

struct HttpResult
{
    int status = 0;
    QByteArray body;
};

// A GET of an absolute URL through the HTTP proxy at 127.0.0.1:port (the core's mixed inbound).
HttpResult getThroughProxy(quint16 proxyPort, const QString &url, std::chrono::milliseconds limit = 15s);

// A port on 127.0.0.1 that nobody listens on at the moment (see testing_support::freePort).
quint16 freePort();

} // namespace e2e
