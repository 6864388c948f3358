#pragma once

#include <functional>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

#include "util/errors.h"

// Named method channels between the host executable and the app library, both in this process.
//
// A call carries a method name and arguments (a QVariant, usually a map with string keys); its reply
// arrives later, on the event loop, and is a result, an error (code, message, details) or
// "not implemented" when nobody handles the channel or the method. Each side owns its own objects:
// values cross as QVariant copies, and a reply is only delivered while the caller's context object
// lives. Channels are "cn.quellbrook/norvane_lifecycle" (the host asks the app to clean up before
// quitting), "launch_at_startup" (the app asks the host to register for login) and "desktop_tray".
namespace norvane {

class MethodResult
{
public:
    enum class Kind { success, error, notImplemented };

    [[nodiscard]] static MethodResult success(QVariant value = {});
    [[nodiscard]] static MethodResult error(QString code, QString message = {}, QVariant details = {});
    [[nodiscard]] static MethodResult notImplemented();

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool isSuccess() const { return m_kind == Kind::success; }
    [[nodiscard]] const QVariant &value() const { return m_value; }
    [[nodiscard]] const QString &code() const { return m_code; }
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const QVariant &details() const { return m_details; }

private:
    Kind m_kind = Kind::notImplemented;
    QVariant m_value;
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// An error reply, raised to callers that await the result.
class ChannelError : public Error
{
public:
    ChannelError(QString code, const QString &message, QVariant details = {});
    [[nodiscard]] const QString &code() const { return m_code; }
    [[nodiscard]] const QVariant &details() const { return m_details; }

private:
    QString m_code;
    QVariant m_details;
};

// Nobody on the other side handles this channel or method.
class MethodNotImplemented : public Error
{
public:
    using Error::Error;
};

// Carries calls between the two sides; the process has one (instance()), tests may make their own.
class ChannelMessenger : public QObject
{
    Q_OBJECT
public:
    // Handles one call; failures may be returned as error results or thrown (code "error").
    using Handler = std::function<QCoro::Task<MethodResult>(QString method, QVariant arguments)>;
    using ReplyFn = std::function<void(const MethodResult &)>;

    explicit ChannelMessenger(QObject *parent = nullptr);
    ~ChannelMessenger() override;

    [[nodiscard]] static ChannelMessenger &instance();

    // Installs the handler of a channel for as long as `owner` lives; an empty handler removes it.
    void setHandler(const QString &channel, Handler handler, QObject *owner);
    // Removes the channel's handler if `owner` installed it (a later handler of another owner stays).
    void removeHandler(const QString &channel, const QObject *owner);
    [[nodiscard]] bool hasHandler(const QString &channel) const;

    // Sends a call; onReply runs later on the event loop, once, unless `context` is gone by then.
    void send(const QString &channel, const QString &method, const QVariant &arguments, QObject *context,
              ReplyFn onReply);

private:
    struct Entry
    {
        Handler handler;
        QPointer<QObject> owner;
    };
    QCoro::Task<> deliver(QString channel, QString method, QVariant arguments, QPointer<QObject> context,
                          ReplyFn onReply);

    QHash<QString, Entry> m_handlers;
    // Raised when the messenger goes away, so that calls still in flight drop their replies.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// One named channel on a messenger.
class MethodChannel : public QObject
{
    Q_OBJECT
public:
    explicit MethodChannel(QString name, ChannelMessenger &messenger = ChannelMessenger::instance(),
                           QObject *parent = nullptr);
    ~MethodChannel() override;

    [[nodiscard]] const QString &name() const { return m_name; }

    // Handles calls that the other side makes on this channel, while this object lives.
    void setMethodCallHandler(ChannelMessenger::Handler handler);

    // Calls a method on the other side; onReply gets the result, error or not-implemented answer.
    void invokeMethod(const QString &method, const QVariant &arguments, QObject *context,
                      ChannelMessenger::ReplyFn onReply);
    // The same for coroutines: the result's value, or ChannelError / MethodNotImplemented.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {});

private:
    QString m_name;
    QPointer<ChannelMessenger> m_messenger;
    bool m_handling = false;
};

} // namespace norvane
