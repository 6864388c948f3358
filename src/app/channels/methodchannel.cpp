/*
 * Implements in-process method channels. A ChannelMessenger keeps at most one handler per channel
 * name. send() defers each call to the event loop, where deliver() runs the handler as a coroutine
 * and posts the reply, again deferred, to the caller's context object. MethodChannel binds a name
 * to a messenger and registers itself as the owner of the handler it sets. It offers both a
 * callback form and an awaitable form of a call. A shared alive flag and QPointer guards let a
 * call that is in flight drop its reply when the messenger, the handler's owner or the context is
 * destroyed.
 */
#include "channels/methodchannel.h"

#include <QCoreApplication>
#include <QTimer>

#include "util/async.h"

namespace norvane {

MethodResult MethodResult::success(QVariant value)
{
    MethodResult r;
    r.m_kind = Kind::success;
    r.m_value = std::move(value);
    return r;
}

MethodResult MethodResult::error(QString code, QString message, QVariant details)
{
    MethodResult r;
    r.m_kind = Kind::error;
    r.m_code = std::move(code);
    r.m_message = std::move(message);
    r.m_details = std::move(details);
    return r;
}

// A default MethodResult already has Kind::notImplemented, so no field needs setting.
MethodResult MethodResult::notImplemented()
{
    return MethodResult{};
}

// Code "busy" with message "try later" gives the text "busy: try later"; an empty message leaves
// just "busy".
ChannelError::ChannelError(QString code, const QString &message, QVariant details)
    : Error(message.isEmpty() ? code : code + QStringLiteral(": ") + message)
    , m_code(std::move(code))
    , m_details(std::move(details))
{
}

ChannelMessenger::ChannelMessenger(QObject *parent)
    : QObject(parent)
{
}

// Calls still suspended in deliver() hold their own copy of this flag. They see it cleared when
// they resume and return without touching the messenger.
ChannelMessenger::~ChannelMessenger()
{
    *m_alive = false;
}

ChannelMessenger &ChannelMessenger::instance()
{
    // Built on first use and parented to the application object, which then deletes it.
    static ChannelMessenger *messenger = new ChannelMessenger(QCoreApplication::instance());
    return *messenger;
}

void ChannelMessenger::setHandler(const QString &channel, Handler handler, QObject *owner)
{
    // An empty handler removes the entry whoever installed it; the owner is not checked.
    if (!handler) {
        m_handlers.remove(channel);
        return;
    }
    // insert replaces any entry already under this name, so the last caller wins.
    m_handlers.insert(channel, Entry{std::move(handler), owner});
}

void ChannelMessenger::removeHandler(const QString &channel, const QObject *owner)
{
    const auto it = m_handlers.find(channel);
    // An entry with a null owner belongs to an object that has since been destroyed, so any caller
    // may remove it.
    if (it != m_handlers.end() && (it->owner == owner || !it->owner))
        m_handlers.erase(it);
}

bool ChannelMessenger::hasHandler(const QString &channel) const
{
    const auto it = m_handlers.constFind(channel);
    // An entry whose owner has died stays in the hash but counts as absent here and in deliver().
    return it != m_handlers.constEnd() && it->handler && it->owner;
}

void ChannelMessenger::send(const QString &channel, const QString &method, const QVariant &arguments, QObject *context,
                            ReplyFn onReply)
{
    // Always answered from the event loop, never from inside send(), so callers see one behaviour.
    QTimer::singleShot(
        0, this,
        [this, channel, method, arguments, ctx = QPointer<QObject>(context), onReply = std::move(onReply)]() mutable {
            // The coroutine's task is dropped; nothing awaits it, and it runs on its own.
            deliver(channel, method, arguments, ctx, std::move(onReply));
        });
}

QCoro::Task<> ChannelMessenger::deliver(QString channel, QString method, QVariant arguments, QPointer<QObject> context,
                                        ReplyFn onReply)
{
    // Starts as not implemented, which is the reply for an unknown channel or a dead owner.
    MethodResult result = MethodResult::notImplemented();
    const auto it = m_handlers.constFind(channel);
    if (it != m_handlers.constEnd() && it->handler && it->owner) {
        // Copies: the handler may be replaced, or its owner destroyed, while the call runs.
        Handler handler = it->handler;
        std::shared_ptr<bool> alive = m_alive;
        try {
            // A thrown exception becomes an error result with code "error" and the exception's
            // text as the message.
            result = co_await handler(method, arguments);
        } catch (const std::exception &e) {
            result = MethodResult::error(QStringLiteral("error"), errorText(e));
        }
        // The messenger was destroyed while the handler ran, so the coroutine returns without
        // touching its members.
        if (!*alive)
            co_return;
    }
    // When the caller's context is gone, the reply is dropped and onReply never runs.
    if (!context)
        co_return;
    // The reply, too, arrives from the event loop.
    QTimer::singleShot(0, context.data(), [onReply = std::move(onReply), result]() { onReply(result); });
}

MethodChannel::MethodChannel(QString name, ChannelMessenger &messenger, QObject *parent)
    : QObject(parent)
    , m_name(std::move(name))
    , m_messenger(&messenger)
{
}

MethodChannel::~MethodChannel()
{
    // Removes only a handler this object installed; removeHandler also checks the owner, so a
    // newer handler of another object stays.
    if (m_handling && m_messenger)
        m_messenger->removeHandler(m_name, this);
}

void MethodChannel::setMethodCallHandler(ChannelMessenger::Handler handler)
{
    if (!m_messenger)
        return;
    // Records whether this object now owns a registered handler; an empty handler clears the flag.
    m_handling = static_cast<bool>(handler);
    m_messenger->setHandler(m_name, std::move(handler), this);
}

void MethodChannel::invokeMethod(const QString &method, const QVariant &arguments, QObject *context,
                                 ChannelMessenger::ReplyFn onReply)
{
    if (!m_messenger) {
        // Even without a messenger, the not-implemented reply comes from the event loop, as send()
        // would deliver it.
        QTimer::singleShot(0, context, [onReply = std::move(onReply)]() { onReply(MethodResult::notImplemented()); });
        return;
    }
    m_messenger->send(m_name, method, arguments, context, std::move(onReply));
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments)
{
    struct Pending
    {
        MethodResult result;
        Completion done;
    };
    const QString channel = m_name; // this channel object may be gone when the reply comes
    // Shared between this frame and the reply callback, so the callback can store the result and
    // wake the frame.
    auto pending = std::make_shared<Pending>();
    // The waiting coroutine's frame is the context: a private object that lives until the reply.
    auto context = std::make_unique<QObject>();
    invokeMethod(method, arguments, context.get(), [pending](const MethodResult &r) {
        pending->result = r;
        pending->done.complete();
    });
    co_await pending->done;
    const MethodResult &r = pending->result;
    switch (r.kind()) {
    case MethodResult::Kind::success: co_return r.value();
    case MethodResult::Kind::error: throw ChannelError(r.code(), r.message(), r.details());
    // Falls through to the not-implemented exception below.
    case MethodResult::Kind::notImplemented: break;
    }
    throw MethodNotImplemented(
        QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel));
}

} // namespace norvane
