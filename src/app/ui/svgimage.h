#pragma once

#include <QQuickPaintedItem>
#include <QSvgRenderer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// A vector picture (the logo, or the markup of an icon) drawn at whatever size the item has, sharp
// at any scale.
//
// It paints the SVG itself rather than going through Image: Qt Quick's image cache keeps the
// textures of the software renderer in a reference cycle that outlives the window, which shows up
// as leaks under the sanitizers, and the logo needs no caching.
namespace norvane {

class SvgImage : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    // SVG markup drawn in place of a file: icons whose colours change at run time.
    Q_PROPERTY(QString svg READ svg WRITE setSvg NOTIFY svgChanged)
public:
    explicit SvgImage(QQuickItem *parent = nullptr);

    [[nodiscard]] QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    [[nodiscard]] QString svg() const { return m_svg; }
    void setSvg(const QString &svg);

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void sourceChanged();
    void svgChanged();

private:
    QUrl m_source;
    QString m_svg;
    QSvgRenderer m_renderer;
};

} // namespace norvane
