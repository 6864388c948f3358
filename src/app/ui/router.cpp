/*
 * Keeps one navigation stack per branch over a fixed table of known screens, plus an error state
 * for a location that matches none. location() is the top of the current branch's stack, or the
 * unmatched location while the error state is on. go() replaces a branch's stack with the screen's
 * chain of parents, push() appends within the current branch and otherwise falls back to go(),
 * pop() drops the top screen, and selectBranch() switches branches. Every navigation ends with
 * locationChanged.
 */
#include "ui/router.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QRegularExpression>

#include "ui/screenmodels.h"

namespace norvane {

namespace {

// For example, /settings/logs sits in branch 3 with parent /settings, so back leads there.
struct Route
{
    const char *path;
    int branch;
    const char *parent; // the screen that the back button returns to, or nullptr at a branch root
};

constexpr Route routes[] = {
    {"/home", 0, nullptr},
    {"/proxies", 1, nullptr},
    {"/profiles", 2, nullptr},
    {"/settings", 3, nullptr},
    {"/home/connections", 0, "/home"},
    {"/settings/about", 3, "/settings"},
    {"/settings/logs", 3, "/settings"},
};

// For example "/settings/logs/?tab=1" is cut to "/settings/logs/" and then to "/settings/logs"; a
// lone "/" keeps its slash and matches no route.
const Route *findRoute(const QString &location)
{
    // The query and fragment do not choose the screen; a trailing slash is the same location.
    QString path = location;
    const qsizetype cut = path.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0)
        path.truncate(cut);
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    for (const Route &r : routes) {
        if (path == QLatin1String(r.path))
            return &r;
    }
    return nullptr;
}

} // namespace

Router::Router(QObject *parent)
    : QObject(parent)
{
    // Every stack gets its root here, so location() always finds a non-empty stack.
    reset();
}

Router *Router::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::router);
}

void Router::reset()
{
    for (int i = 0; i < branchCount; ++i)
        setBranchStack(i, {branchRoot(i)});
    m_current = 0;
    m_showingError = false;
    m_errorLocation.clear();
    Q_EMIT locationChanged();
}

QString Router::branchRoot(int index)
{
    for (const Route &r : routes) {
        if (r.branch == index && !r.parent)
            return QLatin1String(r.path);
    }
    return {};
}

int Router::branchOf(const QString &location)
{
    const Route *r = findRoute(location);
    return r ? r->branch : -1;
}

// Walks the parent links upward, prepending each path: /settings/about gives ["/settings",
// "/settings/about"]; an unknown location gives an empty list.
QStringList Router::chainOf(const QString &location)
{
    QStringList chain;
    for (const Route *r = findRoute(location); r; r = r->parent ? findRoute(QLatin1String(r->parent)) : nullptr)
        chain.prepend(QLatin1String(r->path));
    return chain;
}

QString Router::location() const
{
    if (showingError())
        return m_errorLocation;
    // The stack is never empty: reset and go() leave at least the root, and pop() only runs while
    // there are two or more.
    return m_stacks[m_current].last();
}

bool Router::canPop() const
{
    return !showingError() && m_stacks[m_current].size() > 1;
}

QStringList Router::branchStack(int index) const
{
    if (index < 0 || index >= branchCount)
        return {};
    return m_stacks[index];
}

void Router::setBranchStack(int index, const QStringList &stack)
{
    if (m_stacks[index] == stack)
        return;
    m_stacks[index] = stack;
    Q_EMIT branchStackChanged(index);
}

void Router::go(const QString &location)
{
    const Route *route = findRoute(location);
    // The branch stacks stay as they were, so leaving the error state with selectBranch() returns
    // to them.
    if (!route) {
        m_showingError = true;
        m_errorLocation = location;
        Q_EMIT locationChanged();
        return;
    }
    m_showingError = false;
    m_errorLocation.clear();
    setBranchStack(route->branch, chainOf(location));
    m_current = route->branch;
    Q_EMIT locationChanged();
}

void Router::push(const QString &location)
{
    const Route *route = findRoute(location);
    // A push into another branch, or from the error state, acts as go(), replacing the target
    // branch's stack with the location's chain instead of stacking onto the current screen.
    if (!route || route->branch != m_current || showingError()) {
        go(location);
        return;
    }
    QStringList stack = m_stacks[m_current];
    // The normalized route path is pushed, not the raw location, so a query or trailing slash
    // never reaches the stack.
    stack.append(QLatin1String(route->path));
    setBranchStack(m_current, stack);
    Q_EMIT locationChanged();
}

void Router::pop()
{
    if (!canPop())
        return;
    QStringList stack = m_stacks[m_current];
    stack.removeLast();
    setBranchStack(m_current, stack);
    Q_EMIT locationChanged();
}

void Router::selectBranch(int index)
{
    if (index < 0 || index >= branchCount)
        return;
    // Choosing the current branch again returns it to its root; coming from another branch or from
    // the error state keeps that branch's stack.
    const bool reselected = index == m_current && !showingError();
    m_showingError = false;
    m_errorLocation.clear();
    if (reselected)
        setBranchStack(index, {branchRoot(index)});
    m_current = index;
    Q_EMIT locationChanged();
}

} // namespace norvane
