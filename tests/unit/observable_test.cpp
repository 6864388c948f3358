#include <gtest/gtest.h>

#include <QList>

#include "util/observable.h"

using namespace norvane;

namespace {
struct Record
{
    int value = 0;
};

template <typename T> int countChanges(Observable<T> &o, const std::function<void()> &action)
{
    int n = 0;
    auto c = QObject::connect(&o, &ObservableBase::changed, [&n]() { ++n; });
    action();
    QObject::disconnect(c);
    return n;
}
} // namespace

TEST(Observable, ValuesCompareByValueRecordsAndCollectionsAlwaysChange)
{
    Observable<QString> text(QStringLiteral("created"));
    EXPECT_EQ(countChanges(text, [&] { text.set(QStringLiteral("created")); }), 0);
    EXPECT_EQ(countChanges(text, [&] { text.set(QStringLiteral("running")); }), 1);

    Observable<std::optional<int>> opt;
    EXPECT_EQ(countChanges(opt, [&] { opt.set(std::nullopt); }), 0);
    EXPECT_EQ(countChanges(opt, [&] { opt.set(0); }), 1);

    // A record has no equality: storing a fresh copy is a change.
    Observable<Record> record;
    EXPECT_EQ(countChanges(record, [&] { record.set(record.peek()); }), 1);

    // A list is replaced whole; an equal new list still notifies.
    Observable<QList<int>> list(QList<int>{1, 2});
    EXPECT_EQ(countChanges(list, [&] { list.set(QList<int>{1, 2}); }), 1);
}

TEST(Effect, RerunsWhenWhatItReadChangesAndFollowsItsLatestReads)
{
    Observable<bool> useA(true);
    Observable<int> a(1), b(10);
    QList<int> seen;
    Effect effect([&] { seen.append(useA.get() ? a.get() : b.get()); });
    EXPECT_EQ(seen, QList<int>({1}));

    a.set(2);
    b.set(11); // not read in the last run
    EXPECT_EQ(seen, QList<int>({1, 2}));

    useA.set(false);
    EXPECT_EQ(seen, QList<int>({1, 2, 11}));
    a.set(3); // no longer read
    b.set(12);
    EXPECT_EQ(seen, QList<int>({1, 2, 11, 12}));

    // peek() and untracked reads do not subscribe.
    Observable<int> c(0);
    int runs = 0;
    Effect quiet([&] {
        ++runs;
        (void)c.peek();
        Effect::untracked([&] { (void)c.get(); });
    });
    c.set(1);
    EXPECT_EQ(runs, 1);
}

TEST(Effect, DisposedOrDeletedEffectsNeverRunAgain)
{
    Observable<int> a(0);
    int runs = 0;
    Effect effect([&] { runs += 0 * a.get() + 1; });
    effect.dispose();
    a.set(1);
    EXPECT_EQ(runs, 1);

    auto *owned = new Effect([&] { runs += 0 * a.get() + 1; });
    EXPECT_EQ(runs, 2);
    delete owned;
    a.set(2);
    EXPECT_EQ(runs, 2);

    // An effect may dispose itself while it runs.
    Effect *self = nullptr;
    int selfRuns = 0;
    Effect once([&] {
        ++selfRuns;
        if (a.get() == 3 && self)
            self->dispose();
    });
    self = &once;
    a.set(3);
    a.set(4);
    EXPECT_EQ(selfRuns, 2);
}

TEST(Effect, NestedUpdatesSettle)
{
    // A chain: source -> doubled (written by an effect) -> observed by another effect.
    Observable<int> source(1), doubled(0);
    QList<int> observed;
    Effect derive([&] { doubled.set(source.get() * 2); });
    Effect watch([&] { observed.append(doubled.get()); });
    source.set(5);
    EXPECT_EQ(doubled.peek(), 10);
    EXPECT_EQ(observed, QList<int>({2, 10}));

    // An effect whose run changes something it already read runs again until it is stable.
    Observable<int> counter(0);
    int runs = 0;
    Effect clamp([&] {
        ++runs;
        if (counter.get() < 3)
            counter.set(counter.peek() + 1);
    });
    EXPECT_EQ(counter.peek(), 3);
    EXPECT_EQ(runs, 4);

    // One that never settles is stopped instead of hanging.
    Observable<int> forever(0);
    int loops = 0;
    Effect runaway([&] {
        ++loops;
        forever.set(forever.get() + 1);
    });
    EXPECT_EQ(loops, Effect::maxReruns);
}

TEST(Observable, ObserveDeliversNewValuesWhileContextLives)
{
    Observable<QString> state(QStringLiteral("created"));
    QStringList seen;
    auto *context = new QObject;
    state.observe(context, [&](const QString &v) { seen.append(v); });
    state.set(QStringLiteral("starting"));
    state.set(QStringLiteral("starting"));
    state.set(QStringLiteral("running"));
    delete context;
    state.set(QStringLiteral("stopping"));
    EXPECT_EQ(seen, QStringList({QStringLiteral("starting"), QStringLiteral("running")}));
}
