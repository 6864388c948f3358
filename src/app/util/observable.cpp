/*
 * Records which observables an effect reads and reruns the effect when any of them emits
 * changed(). One global pointer names the effect whose run is in progress. ObservableBase::track
 * adds the observable being read to that effect. Effect::run clears the old dependencies, swaps
 * itself into the pointer around the call and restores the previous one after, so nested effects
 * and untracked reads see the right owner. Changes that arrive during a run are folded into a loop
 * bounded by maxReruns.
 */
#include "util/observable.h"

#include <QDebug>

namespace norvane {

namespace {
// The effect whose run is recording reads. Everything runs on the main thread.
Effect *g_current = nullptr;
} // namespace

void ObservableBase::track() const
{
    if (g_current)
        g_current->addDependency(this);
}

Effect::Effect(std::function<void()> fn, QObject *parent)
    : QObject(parent)
    , m_fn(std::move(fn))
{
    // The first run happens in the constructor, so the effect has dependencies as soon as it
    // exists.
    run();
}

Effect::~Effect()
{
    m_disposed = true;
    clearDependencies();
}

void Effect::dispose()
{
    m_disposed = true;
    clearDependencies();
    m_fn = nullptr;
}

void Effect::untracked(const std::function<void()> &fn)
{
    Effect *saved = std::exchange(g_current, nullptr);
    try {
        fn();
    } catch (...) {
        g_current = saved;
        throw;
    }
    g_current = saved;
}

void Effect::addDependency(const ObservableBase *source)
{
    // A source read several times in one run is connected only once.
    for (const auto &dep : m_dependencies) {
        if (dep.first == source)
            return;
    }
    auto connection = QObject::connect(source, &ObservableBase::changed, this, &Effect::dependencyChanged);
    m_dependencies.emplace_back(QPointer<const ObservableBase>(source), connection);
}

void Effect::dependencyChanged()
{
    if (m_disposed)
        return;
    if (m_running) {
        // Changed by this run itself or by something it triggered: run once more when it ends.
        m_dirty = true;
        return;
    }
    run();
}

void Effect::clearDependencies()
{
    for (auto &dep : m_dependencies)
        QObject::disconnect(dep.second);
    m_dependencies.clear();
}

void Effect::run()
{
    QPointer<Effect> self(this);
    int passes = 0;
    do {
        if (m_disposed || !m_fn)
            return;
        if (++passes > maxReruns) {
            qWarning("Effect keeps changing its own dependencies; stopped after %d passes", maxReruns);
            m_dirty = false;
            return;
        }
        m_dirty = false;
        clearDependencies();
        m_running = true;
        Effect *saved = std::exchange(g_current, this);
        // Copied so that dispose, which empties m_fn, cannot destroy the function that is
        // executing.
        auto fn = m_fn; // the function may dispose this effect while it runs
        try {
            fn();
        } catch (...) {
            g_current = saved;
            if (self)
                m_running = false;
            throw;
        }
        g_current = saved;
        if (!self)
            return;
        m_running = false;
    } while (m_dirty);
}

} // namespace norvane
