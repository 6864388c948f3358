#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

// Observable values and effects: the shared state of the app.
//
// An Observable<T> holds one value and emits changed() when a set() changes it. Text, numbers,
// booleans and enums (and optionals of them) are compared by value, so setting an equal value is
// silent. Records and collections are not compared: every set() counts as a change, which is why a
// list or map is always replaced by a new one and never edited in place.
//
// An Effect runs a function at once and again whenever an observable it read during its last run
// changes. Reads are tracked per run, so an effect follows exactly what it looked at last time. Its
// owner disposes it (or deletes it; it is a QObject).
namespace norvane {

class Effect;

template <typename T> struct ComparesByValue : std::bool_constant<std::is_arithmetic_v<T> || std::is_enum_v<T>>
{
};
template <> struct ComparesByValue<QString> : std::true_type
{
};
template <typename U> struct ComparesByValue<std::optional<U>> : ComparesByValue<U>
{
};

class ObservableBase : public QObject
{
    Q_OBJECT
public:
    explicit ObservableBase(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

Q_SIGNALS:
    void changed();

protected:
    // Records this observable as a dependency of the effect that is running, if any.
    void track() const;
};

template <typename T> class Observable : public ObservableBase
{
public:
    explicit Observable(T initial = T{}, QObject *parent = nullptr)
        : ObservableBase(parent)
        , m_value(std::move(initial))
    {
    }

    // The value; inside an effect this makes the effect depend on it.
    [[nodiscard]] const T &get() const
    {
        track();
        return m_value;
    }
    [[nodiscard]] const T &operator()() const { return get(); }
    // The value without becoming a dependency.
    [[nodiscard]] const T &peek() const { return m_value; }

    // Stores the value and notifies observers, unless it compares equal to the current one.
    void set(T value)
    {
        if constexpr (ComparesByValue<T>::value) {
            if (value == m_value)
                return;
        }
        m_value = std::move(value);
        Q_EMIT changed();
    }

    // Calls f with the new value after every change, as long as context lives.
    template <typename F> QMetaObject::Connection observe(const QObject *context, F &&f)
    {
        return QObject::connect(this, &ObservableBase::changed, context,
                                [this, f = std::forward<F>(f)]() { f(m_value); });
    }

private:
    T m_value;
};

class Effect : public QObject
{
    Q_OBJECT
public:
    // Runs fn now, and again after any observable it read changes. An effect that keeps changing what
    // it reads stops after maxReruns passes in one turn instead of looping for ever.
    explicit Effect(std::function<void()> fn, QObject *parent = nullptr);
    ~Effect() override;

    // Stops the effect for good; it never runs again.
    void dispose();
    [[nodiscard]] bool isDisposed() const { return m_disposed; }

    // Runs fn without recording any reads as dependencies.
    static void untracked(const std::function<void()> &fn);

    static constexpr int maxReruns = 100;

private:
    friend class ObservableBase;
    void addDependency(const ObservableBase *source);
    void dependencyChanged();
    void run();
    void clearDependencies();

    std::function<void()> m_fn;
    std::vector<std::pair<QPointer<const ObservableBase>, QMetaObject::Connection>> m_dependencies;
    bool m_running = false;
    bool m_dirty = false;
    bool m_disposed = false;
};

} // namespace norvane
