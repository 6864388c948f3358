#pragma once

#include <array>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// The main router: which screen is shown for a location such as "/settings/about".
//
// The shell has four branches (Home, Proxies, Profiles, Settings), and each keeps its own history
// while another is shown: leaving the About screen for Home and coming back finds About still open.
// A branch's history is a stack of locations from the branch's root ("/settings") to the screen on
// top ("/settings/about"). A location that names no screen shows the error page instead of the shell,
// and leaves every branch as it was.
namespace norvane {

class Router : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString location READ location NOTIFY locationChanged)
    Q_PROPERTY(int currentBranch READ currentBranch NOTIFY locationChanged)
    Q_PROPERTY(bool showingError READ showingError NOTIFY locationChanged)
    Q_PROPERTY(QString errorLocation READ errorLocation NOTIFY locationChanged)
    Q_PROPERTY(bool canPop READ canPop NOTIFY locationChanged)
public:
    static constexpr int branchCount = 4;

    // No default constructor: QML must take the router from create(), not make its own.
    explicit Router(QObject *parent);

    // The router of the screen models given to the engine (ScreenModels).
    static Router *create(QQmlEngine *engine, QJSEngine *);

    // The location on screen: the top of the current branch, or the unknown location while the
    // error page is shown.
    [[nodiscard]] QString location() const;
    [[nodiscard]] int currentBranch() const { return m_current; }
    [[nodiscard]] bool showingError() const { return m_showingError; }
    [[nodiscard]] QString errorLocation() const { return m_errorLocation; }
    // Whether the current branch has a screen to go back to.
    [[nodiscard]] bool canPop() const;

    // Shows the screen of a location; its branch's history becomes the path to it.
    Q_INVOKABLE void go(const QString &location);
    // Opens a location on top of the current screen when it belongs to the same branch (so that
    // going back returns here); otherwise the same as go().
    Q_INVOKABLE void push(const QString &location);
    // Goes back one screen in the current branch; nothing at a branch's root.
    Q_INVOKABLE void pop();
    // A rail destination was chosen: switch to that branch; choosing the branch already shown
    // returns it to its root.
    Q_INVOKABLE void selectBranch(int index);
    // The history of a branch, root first.
    Q_INVOKABLE QStringList branchStack(int index) const;

    // Back to the initial state ("/home", every branch at its root); for tests.
    void reset();

    // The branch of a known location and the chain of locations from its root, or -1 for an unknown one.
    [[nodiscard]] static int branchOf(const QString &location);
    [[nodiscard]] static QStringList chainOf(const QString &location);
    [[nodiscard]] static QString branchRoot(int index);

Q_SIGNALS:
    void locationChanged();
    void branchStackChanged(int index);

private:
    void setBranchStack(int index, const QStringList &stack);

    std::array<QStringList, branchCount> m_stacks;
    int m_current = 0;
    bool m_showingError = false;
    QString m_errorLocation;
};

} // namespace norvane
