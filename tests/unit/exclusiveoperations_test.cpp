// The operation lock of the core link: one operation at a time, in the order asked, with its
// result or failure passed through, and waiters that fail plainly when the lock goes away.
#include <memory>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "core/exclusiveoperations.h"

using namespace testing_support;
using norvane::Completion;
using norvane::ExclusiveOperations;

namespace {

// Runs an operation that writes down when it begins and ends, and waits for its gate in between.
QCoro::Task<int> gated(QStringList *journal, QString name, std::shared_ptr<Completion> gate, int result)
{
    journal->append(name + QStringLiteral(" begins"));
    co_await *gate;
    journal->append(name + QStringLiteral(" ends"));
    if (result < 0)
        throw norvane::StateError(name + QStringLiteral(" failed"));
    co_return result;
}

// Awaits a task and writes down its outcome.
QCoro::Task<> outcome(QStringList *journal, QString name, QCoro::Task<int> task)
{
    try {
        const int value = co_await task;
        journal->append(QStringLiteral("%1 gave %2").arg(name).arg(value));
    } catch (const std::exception &e) {
        journal->append(name + QStringLiteral(" threw: ") + norvane::errorText(e));
    }
}

} // namespace

TEST(ExclusiveOperations, RunOneAtATimeInTheOrderAskedAndPassOnResultsAndFailures)
{
    ExclusiveOperations lock;
    QStringList steps;    // the lock's signals and the operations' bodies
    QStringList outcomes; // what the callers got
    QObject ctx;
    QObject::connect(&lock, &ExclusiveOperations::began, &ctx, [&] { steps.append(QStringLiteral("[began]")); });
    QObject::connect(&lock, &ExclusiveOperations::ended, &ctx, [&] { steps.append(QStringLiteral("[ended]")); });

    const auto gateA = std::make_shared<Completion>();
    const auto gateB = std::make_shared<Completion>();
    const auto gateC = std::make_shared<Completion>();
    auto a = outcome(&outcomes, QStringLiteral("a"),
                     lock.run<int>([&] { return gated(&steps, QStringLiteral("a"), gateA, 1); }));
    auto b = outcome(&outcomes, QStringLiteral("b"),
                     lock.run<int>([&] { return gated(&steps, QStringLiteral("b"), gateB, -1); }));
    auto c = outcome(&outcomes, QStringLiteral("c"),
                     lock.run<int>([&] { return gated(&steps, QStringLiteral("c"), gateC, 3); }));
    EXPECT_TRUE(lock.isBusy());
    EXPECT_EQ(steps, (QStringList{"[began]", "a begins"}));

    // Released out of order: c's gate opens first, but c still waits for a and b.
    gateC->complete();
    gateB->complete();
    EXPECT_EQ(steps, (QStringList{"[began]", "a begins"}));
    gateA->complete();
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 3; }));
    EXPECT_FALSE(lock.isBusy());
    EXPECT_EQ(steps,
              (QStringList{"[began]", "a begins", "a ends", "[ended]", //
                           "[began]", "b begins", "b ends", "[ended]", //
                           "[began]", "c begins", "c ends", "[ended]"}));
    outcomes.sort();
    EXPECT_EQ(outcomes, (QStringList{"a gave 1", "b threw: b failed", "c gave 3"}));

    // Free again: the next operation begins at once.
    EXPECT_EQ(run(lock.run<int>([] { return []() -> QCoro::Task<int> { co_return 7; }(); })), 7);
}

TEST(ExclusiveOperations, AWaitingOperationFailsWhenTheLockGoesAwayAndNeverRuns)
{
    auto lock = std::make_unique<ExclusiveOperations>();
    QStringList journal;
    const auto gate = std::make_shared<Completion>();
    auto first = outcome(&journal, QStringLiteral("first"),
                         lock->run<int>([&] { return gated(&journal, QStringLiteral("first"), gate, 1); }));
    auto second = outcome(&journal, QStringLiteral("second"), lock->run<int>([&] {
        return gated(&journal, QStringLiteral("second"), std::make_shared<Completion>(), 2);
    }));
    lock.reset();
    gate->complete();
    ASSERT_TRUE(waitUntil([&] { return journal.size() == 4; }));
    // The waiter resumes inside the first operation's end, so its outcome may come first.
    journal.sort();
    EXPECT_EQ(journal,
              (QStringList{"first begins", "first ends", "first gave 1", "second threw: Core controller destroyed"}));
}
