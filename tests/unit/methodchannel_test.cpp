/*
 * Tests MethodChannel over a shared ChannelMessenger. One object registers a coroutine handler for
 * a channel name, and another object with the same name invokes methods on it. The result comes
 * back as a value, a thrown ChannelError or MethodNotImplemented. The fixture gives each test a
 * fresh messenger, so handlers registered in one test don't carry over. The tests also cover that
 * replies arrive later through the event loop, are dropped once the caller's context object is
 * gone, and that a handler lasts only as long as the channel object that set it.
 */
#include <gtest/gtest.h>

#include "asynctest.h"
#include "channels/methodchannel.h"

using namespace norvane;
using namespace testing_support;

namespace {

class MethodChannelTest : public ::testing::Test
{
protected:
    ChannelMessenger messenger;
};

TEST_F(MethodChannelTest, CarriesResultsErrorsAndNotImplemented)
{
    MethodChannel host(QStringLiteral("test/channel"), messenger);
    // An exception thrown inside the handler becomes an error result with code error and the
    // exception text in its message.
    host.setMethodCallHandler([](QString method, QVariant arguments) -> QCoro::Task<MethodResult> {
        if (method == QLatin1String("echo"))
            co_return MethodResult::success(arguments);
        if (method == QLatin1String("fail"))
            co_return MethodResult::error(QStringLiteral("BAD"), QStringLiteral("went wrong"), 42);
        if (method == QLatin1String("throw"))
            throw std::runtime_error("thrown");
        co_return MethodResult::notImplemented();
    });
    MethodChannel app(QStringLiteral("test/channel"), messenger);

    const QVariantMap args{{QStringLiteral("k"), 1}};
    EXPECT_EQ(run(app.invokeMethod(QStringLiteral("echo"), args)).toMap(), args);
    try {
        run(app.invokeMethod(QStringLiteral("fail")));
        ADD_FAILURE() << "expected an error";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code(), QStringLiteral("BAD"));
        // The message joins the code and the handler's message with a colon, and details carries
        // the third argument through unchanged.
        EXPECT_EQ(e.message(), QStringLiteral("BAD: went wrong"));
        EXPECT_EQ(e.details().toInt(), 42);
    }
    try {
        run(app.invokeMethod(QStringLiteral("throw")));
        ADD_FAILURE() << "expected an error";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code(), QStringLiteral("error"));
        EXPECT_TRUE(e.message().contains(QStringLiteral("thrown")));
    }
    // A notImplemented result is raised as MethodNotImplemented, the same as a channel with no
    // handler at all.
    EXPECT_THROW(run(app.invokeMethod(QStringLiteral("other"))), MethodNotImplemented);
    // Nobody handles another channel.
    MethodChannel lonely(QStringLiteral("test/none"), messenger);
    EXPECT_THROW(run(lonely.invokeMethod(QStringLiteral("echo"))), MethodNotImplemented);
}

TEST_F(MethodChannelTest, RepliesAlwaysArriveLaterFromTheEventLoop)
{
    MethodChannel host(QStringLiteral("c"), messenger);
    host.setMethodCallHandler(
        [](QString, QVariant) -> QCoro::Task<MethodResult> { co_return MethodResult::success(true); });
    QObject context;
    int replies = 0;
    // The raw send takes a context object and a callback; even though the handler completes at
    // once, the callback has not run when send returns.
    messenger.send(QStringLiteral("c"), QStringLiteral("m"), {}, &context, [&](const MethodResult &r) {
        EXPECT_TRUE(r.isSuccess());
        ++replies;
    });
    EXPECT_EQ(replies, 0);
    ASSERT_TRUE(waitUntil([&] { return replies == 1; }));
    // Spinning a little longer checks that the reply is delivered once and not repeated.
    spin(20ms);
    EXPECT_EQ(replies, 1);
}

TEST_F(MethodChannelTest, ReplyIsDroppedWhenTheCallerIsGone)
{
    MethodChannel host(QStringLiteral("c"), messenger);
    bool handled = false;
    host.setMethodCallHandler([&](QString, QVariant) -> QCoro::Task<MethodResult> {
        handled = true;
        co_return MethodResult::success();
    });
    bool replied = false;
    {
        // context dies right after send, before the event loop runs the handler, so the handler
        // still runs but its reply has no one to go to.
        QObject context;
        messenger.send(QStringLiteral("c"), QStringLiteral("m"), {}, &context,
                       [&](const MethodResult &) { replied = true; });
    }
    ASSERT_TRUE(waitUntil([&] { return handled; }));
    spin(20ms);
    EXPECT_FALSE(replied);
}

TEST_F(MethodChannelTest, HandlerLastsAsLongAsItsChannelObject)
{
    MethodChannel app(QStringLiteral("c"), messenger);
    {
        MethodChannel host(QStringLiteral("c"), messenger);
        host.setMethodCallHandler(
            [](QString, QVariant) -> QCoro::Task<MethodResult> { co_return MethodResult::success(1); });
        EXPECT_TRUE(messenger.hasHandler(QStringLiteral("c")));
        EXPECT_EQ(run(app.invokeMethod(QStringLiteral("m"))).toInt(), 1);
        // A newer handler of another channel object replaces it and survives the old object.
        MethodChannel replacement(QStringLiteral("c"), messenger);
        replacement.setMethodCallHandler(
            [](QString, QVariant) -> QCoro::Task<MethodResult> { co_return MethodResult::success(2); });
        EXPECT_EQ(run(app.invokeMethod(QStringLiteral("m"))).toInt(), 2);
    }
    // Both host and replacement were destroyed at the end of the block, so the name has no handler
    // left and calls fail as not implemented.
    EXPECT_FALSE(messenger.hasHandler(QStringLiteral("c")));
    EXPECT_THROW(run(app.invokeMethod(QStringLiteral("m"))), MethodNotImplemented);
}

} // namespace
