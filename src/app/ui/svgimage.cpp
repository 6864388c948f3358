/*
 * A Qt Quick item that draws an SVG picture scaled to its own width and height. setSource and
 * setSvg both load into one renderer, so whichever was set last is drawn. Each of them reloads,
 * schedules a repaint and notifies only when its value actually changes.
 */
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
    const QString path = source.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + source.path()
                                                                 : source.toLocalFile();
    if (!m_renderer.load(path))
        qWarning("norvane: cannot load the picture %s", qPrintable(source.toString()));
    // Only a file source sets the implicit size; markup leaves it as it was.
    const QSize natural = m_renderer.defaultSize();
    setImplicitSize(natural.width(), natural.height());
    update();
    Q_EMIT sourceChanged();
}

void SvgImage::setSvg(const QString &svg)
{
    if (svg == m_svg)
        return;
    m_svg = svg;
    // No markup draws nothing.
    const QByteArray markup = svg.isEmpty() ? QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")
                                            : svg.toUtf8();
    if (!m_renderer.load(markup))
        qWarning("norvane: cannot read the picture markup");
    update();
    Q_EMIT svgChanged();
}

void SvgImage::paint(QPainter *painter)
{
    // After a failed load the renderer is invalid and nothing is drawn.
    if (m_renderer.isValid())
        m_renderer.render(painter, QRectF(0, 0, width(), height()));
}

} // namespace norvane
