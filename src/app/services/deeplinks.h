#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

#include "domain/convertedprofile.h"

// One-click import links of subscription providers: clash://install-config?url=<subscription
// URL>&name=<profile name> ("install-sub" means the same). The app asks for confirmation, imports
// the subscription, switches to the Profiles screen and says how it went.
//
// Links are outside input: only http and https subscription URLs are ever fetched (anything else is
// refused before the question is asked), the name is only ever shown and stored as the profile's
// display name (never a path), and log lines carry the URLs masked and without control characters.
// One link is handled at a time; a link that arrives meanwhile is dropped.
namespace norvane {

class ImportLinkReceiver;
class UserPrompts;

class DeepLinks : public QObject
{
    Q_OBJECT
public:
    // A link's query values, decoded once as a query component ("+" is a space).
    struct Parsed
    {
        QString scheme; // lower case
        QString host;   // lower case
        std::optional<QString> url;
        std::optional<QString> name;
    };

    // Links arrive through `receiver`.
    explicit DeepLinks(ImportLinkReceiver &receiver, QObject *parent = nullptr);
    ~DeepLinks() override;

    [[nodiscard]] static Parsed parse(const QString &uri);

    // Handles the link that started the app, then every later one.
    void initDeepLinks();
    // One link: ignored unless it is a "clash" link and no other is being handled.
    QCoro::Task<> processDeepLink(QString uri);
    QCoro::Task<> handleDeepLink(QString uri);

    [[nodiscard]] bool linkInProgress() const { return m_inProgress; }

    // How a text from a link appears in a log line: control characters escaped, URLs masked, long
    // texts cut.
    [[nodiscard]] static QString forLog(const QString &text);
    // A name from a link as the dialog shows it and the profile keeps it: control characters become
    // spaces (they would break the line) and format characters that reorder or hide text are
    // dropped (shownText).
    [[nodiscard]] static QString displayName(const QString &name);

    // Where the questions and notices go; none: nothing is asked, and no link is imported.
    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }
    // The import itself (the subscription service's, set by whoever makes this object); gives what
    // the conversion left out (said in the success message). Not set: links are refused.
    std::function<QCoro::Task<QList<ConversionWarning>>(QString url, std::optional<QString> name)> importSubscription;
    // Seams for tests; each has a working default.
    std::function<QCoro::Task<>()> waitForFrame;
    std::function<void(const QString &location)> navigate;

private:
    QCoro::Task<> processLogged(QString uri, QString failurePrefix);

    void notify(const QString &text, std::chrono::milliseconds shownFor = std::chrono::milliseconds(4000)) const;

    ImportLinkReceiver &m_receiver;
    UserPrompts *m_prompts = nullptr; // outlives this object
    bool m_inProgress = false;
    bool m_initialised = false;
};

} // namespace norvane
