/*
 * Receives subscription import links and carries each one through to an import. initDeepLinks
 * feeds the start link and every later one into processLogged, which turns any failure into a log
 * line. processDeepLink keeps only "clash" links and lets one run at a time through m_inProgress.
 * handleDeepLink checks host and url, waits for a frame, needs prompts that can ask, refuses
 * non-http URLs, asks the user, then calls importSubscription and reports the outcome. Every text
 * from a link passes through forLog before it is logged.
 */
#include "services/deeplinks.h"

#include <QUrl>

#include "i18n/tr.h"
#include "services/conversionnotes.h"
#include "services/importlinkreceiver.h"
#include "services/urlmasking.h"
#include "services/userprompts.h"
#include "util/async.h"
#include "util/displaytext.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

void logLink(const QString &message)
{
    // Every deep-link log line goes under the "deeplink" tag at info level.
    appLog(QStringLiteral("deeplink"), message, LogLevel::info);
}

// A link's text in a log line stays on its line and within reason.
constexpr qsizetype maxLoggedChars = 512;
// The dialog names the profile; a name longer than this is cut there (and only there).
constexpr qsizetype maxShownNameChars = 120;

bool isControl(QChar c)
{
    // Besides Other_Control, U+2028 and U+2029 (line and paragraph separators) also break a log
    // line.
    return c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029);
}

// Decodes one query component: "+" is a space, then percent escapes, as UTF-8.
QString decodeComponent(QByteArray raw)
{
    // "+" is replaced before percent decoding, so "a+b" becomes "a b" while "%2B" stays a literal
    // "+".
    raw.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(raw));
}

} // namespace

DeepLinks::DeepLinks(ImportLinkReceiver &receiver, QObject *parent)
    : QObject(parent)
    , m_receiver(receiver)
{
    // Default: waits for the next frame through the prompts; without prompts it returns at once.
    waitForFrame = [this]() -> QCoro::Task<> {
        if (m_prompts)
            co_await m_prompts->nextFrame();
    };
    navigate = [this](const QString &location) {
        if (m_prompts)
            m_prompts->showScreen(location);
    };
}

DeepLinks::~DeepLinks() = default;

void DeepLinks::notify(const QString &text, std::chrono::milliseconds shownFor) const
{
    // Without prompts the notice is dropped.
    if (m_prompts)
        m_prompts->notify(text, shownFor);
}

DeepLinks::Parsed DeepLinks::parse(const QString &uri)
{
    Parsed parsed;
    const QUrl url(uri);
    parsed.scheme = url.scheme().toLower();
    parsed.host = url.host().toLower();
    if (!url.hasQuery())
        return parsed;
    // The query as it was written: QUrlQuery would neither turn "+" into a space nor keep "%2B" apart.
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    for (const QByteArray &pair : query.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        // A pair without "=" is a key with an empty value: a bare "url" gives an empty url, which
        // handleDeepLink rejects.
        const QString key = decodeComponent(eq < 0 ? pair : pair.left(eq));
        const QString value = eq < 0 ? QString() : decodeComponent(pair.mid(eq + 1));
        // The first occurrence of a key counts.
        if (key == QLatin1String("url") && !parsed.url)
            parsed.url = value;
        else if (key == QLatin1String("name") && !parsed.name)
            parsed.name = value;
    }
    return parsed;
}

QString DeepLinks::forLog(const QString &text)
{
    QString out;
    const QString masked = maskUrl(text);
    out.reserve(std::min(masked.size(), maxLoggedChars) + 16);
    for (const QChar c : masked) {
        // The cut counts escaped output: a 600-character masked text logs 512 characters and then
        // "…(600 chars)".
        if (out.size() >= maxLoggedChars) {
            out += QStringLiteral("…(%1 chars)").arg(masked.size());
            break;
        }
        if (isControl(c))
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString DeepLinks::displayName(const QString &name)
{
    return shownText(name);
}

void DeepLinks::initDeepLinks()
{
    // A second call does nothing: the start link is not handled twice and the signal not connected
    // twice.
    if (m_initialised)
        return;
    m_initialised = true;
    ImportLinkReceiver &links = m_receiver;
    const std::optional<QString> initial = links.initialLink();
    logLink(QStringLiteral("initialLink: ") + (initial ? forLog(*initial) : QStringLiteral("null")));
    if (initial) [[maybe_unused]]
        auto t = processLogged(*initial, QStringLiteral("initialLink processing failed: "));
    connect(&links, &ImportLinkReceiver::linkReceived, this, [this](const QString &link) {
        // Each arriving link gets its own task; processDeepLink drops one that overlaps another.
        [[maybe_unused]] auto t = processLogged(link, QStringLiteral("stream error: "));
    });
}

QCoro::Task<> DeepLinks::processLogged(QString uri, QString failurePrefix)
{
    try {
        co_await processDeepLink(std::move(uri));
    } catch (const std::exception &e) {
        logLink(failurePrefix + forLog(errorText(e)));
    }
}

QCoro::Task<> DeepLinks::processDeepLink(QString uri)
{
    logLink(QStringLiteral("received: ") + forLog(uri));
    if (parse(uri).scheme != QLatin1String("clash"))
        co_return;
    // A second link while one is open is dropped, not queued.
    if (m_inProgress) {
        logLink(QStringLiteral("another link is being handled, ignoring: ") + forLog(uri));
        co_return;
    }
    m_inProgress = true;
    std::exception_ptr failure;
    try {
        co_await handleDeepLink(std::move(uri));
    } catch (...) {
        failure = std::current_exception();
    }
    m_inProgress = false;
    // The flag is cleared before the failure is rethrown, so a failed link does not block later
    // ones.
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> DeepLinks::handleDeepLink(QString uri)
{
    const Parsed link = parse(uri);
    logLink(QStringLiteral("host=") + forLog(link.host) + QStringLiteral(", url=")
            + (link.url ? forLog(*link.url) : QStringLiteral("null")));
    // Any other host, or a missing or empty url, ends the link silently.
    if ((link.host != QLatin1String("install-sub") && link.host != QLatin1String("install-config")) || !link.url
        || link.url->isEmpty())
        co_return;
    const QString url = *link.url;

    // Detects this object's destruction across the awaits below.
    QPointer<DeepLinks> self(this);
    co_await waitForFrame();
    if (!self)
        co_return;
    // Without prompts that can ask, the link is dropped rather than imported unasked.
    if (!m_prompts || !m_prompts->canAsk()) {
        logLink(QStringLiteral("no navigator context for dialog"));
        co_return;
    }

    // Only web addresses are fetched: file:, data:, smb: and the like would read local or network
    // files. Such a link is refused before anything is asked.
    if (!isHttpUrl(url)) {
        logLink(QStringLiteral("refused, not an http(s) url: ") + forLog(url));
        notify(norvane::tr(
            "deepLink.importFailed",
            {{"error",
              QStringLiteral("Unsupported subscription URL, only http and https are allowed: ") + forLog(url)}}));
        co_return;
    }

    // A link without a name gets the question without a name; the cleaned but uncut name is what
    // importSubscription receives.
    const std::optional<QString> name = link.name ? std::optional<QString>(displayName(*link.name)) : std::nullopt;
    QString shown = name.value_or(QString());
    // A 200-character name shows as its first 120 characters and "…".
    if (shown.size() > maxShownNameChars)
        shown = shown.left(maxShownNameChars) + QStringLiteral("…");
    // The address goes with the name so the user sees where the profile comes from before
    // accepting; its path and query are masked as in the log, since they often carry a token.
    const QString question = (name ? norvane::tr("deepLink.confirmImport", {{"name", shown}})
                                   : norvane::tr("deepLink.confirmImportNoName"))
        + QLatin1Char('\n') + norvane::tr("deepLink.importFrom", {{"address", forLog(url)}});
    const int choice = co_await m_prompts->ask(norvane::tr("deepLink.importSubscription"), question,
                                               {norvane::tr("dialogs.cancel"), norvane::tr("dialogs.import")});
    // Index 1 is the Import button; Cancel or any other answer ends here.
    if (!self || choice != 1)
        co_return;

    QString failure;
    QList<ConversionWarning> leftOut;
    try {
        // An unset importSubscription throws std::bad_function_call, which is caught as an import
        // failure.
        leftOut = co_await importSubscription(url, name);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure.isEmpty()) {
        logLink(QStringLiteral("imported subscription from: ") + forLog(url));
        if (navigate)
            navigate(QStringLiteral("/profiles"));
        // Left-out parts get the longer leftOutMessageMs notice instead of the plain success text.
        if (leftOut.isEmpty())
            notify(norvane::tr("deepLink.importSuccess"));
        else
            notify(importedWithWarningsText(leftOut), std::chrono::milliseconds(leftOutMessageMs));
    } else {
        logLink(QStringLiteral("import failed: ") + forLog(failure));
        notify(norvane::tr("deepLink.importFailed", {{"error", failure}}));
    }
}

} // namespace norvane
