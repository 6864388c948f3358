#include "ui/svgimage.h"

#include <QPainter>

namespace norvane {

SvgImage::SvgImage(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setRenderTarget(QQuickPaintedItem::Image);
}

void SvgImage::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    // "qrc:/x" and ":/x" name the same resource; other URLs are local files.
    const QString path = source.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + source.path() : source.toLocalFile();
    if (!m_renderer.load(path))
        qWarning("norvane: cannot load the picture %s", qPrintable(source.toString()));
    const QSize natural = m_renderer.defaultSize();
    setImplicitSize(natural.width(), natural.height());
    update();
    Q_EMIT sourceChanged();
}

void SvgImage::paint(QPainter *painter)
{
    if (m_renderer.isValid())
        m_renderer.render(painter, QRectF(0, 0, width(), height()));
}

} // namespace norvane
