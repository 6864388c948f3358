/*
 * Forwards message requests from services and screens to the last attached presenter as signals.
 * With no presenter, show requests are dropped, while clear requests are still emitted.
 */
#include "ui/messagebar.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "ui/screenmodels.h"

namespace norvane {

MessageBar::MessageBar(QObject *parent)
    : QObject(parent)
{
}

MessageBar *MessageBar::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::messages);
}

void MessageBar::replace(const QString &text, int durationMs)
{
    if (hasPresenter())
        Q_EMIT showRequested(text, durationMs, true);
}

void MessageBar::enqueue(const QString &text, int durationMs)
{
    if (hasPresenter())
        Q_EMIT showRequested(text, durationMs, false);
}

void MessageBar::clear()
{
    Q_EMIT clearRequested();
}

void MessageBar::attach(QObject *presenter)
{
    if (m_presenter == presenter)
        return;
    m_presenter = presenter;
    if (presenter)
        connect(presenter, &QObject::destroyed, this, &MessageBar::hasPresenterChanged);
    Q_EMIT hasPresenterChanged();
}

void MessageBar::detach(QObject *presenter)
{
    // Only the attached presenter can detach itself, so a late detach from an older one leaves a
    // newer one in place.
    if (m_presenter != presenter)
        return;
    m_presenter = nullptr;
    Q_EMIT hasPresenterChanged();
}

} // namespace norvane
