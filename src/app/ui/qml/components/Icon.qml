import QtQuick
import Norvane

// A vector icon drawn in one colour on a 24 by 24 grid, scaled to `size`. Outline icons are stroked,
// solid ones filled; both take the colour of the surrounding text unless told otherwise.
Item {
    id: icon

    property string name
    property real size: 24
    property color color: "black"
    // Colour of the marks cut into solid icons (the "!" of the error icon).
    property color cutColor: "white"

    implicitWidth: size
    implicitHeight: size

    readonly property var glyphs: ({
        "home": { stroke: "M4.5 10.2 L12 4 L19.5 10.2 V19.5 H14.5 V14.5 H9.5 V19.5 H4.5 Z" },
        "cloud": { stroke: "M7.2 18.5 H17.3 A3.7 3.7 0 0 0 17.9 11.1 A5.6 5.6 0 0 0 7.3 9.7 A4.4 4.4 0 0 0 7.2 18.5 Z" },
        "code": { stroke: "M8.5 7.5 L4 12 L8.5 16.5 M15.5 7.5 L20 12 L15.5 16.5 M13.6 5.5 L10.4 18.5" },
        "settings": { stroke: "M21.31 10.11 L21.31 13.89 L18.93 14.61 L18.74 15.05 L19.92 17.25 L17.25 19.92 L15.05 18.74 L14.61 18.93 L13.89 21.31 L10.11 21.31 L9.39 18.93 L8.95 18.74 L6.75 19.92 L4.08 17.25 L5.26 15.05 L5.07 14.61 L2.69 13.89 L2.69 10.11 L5.07 9.39 L5.26 8.95 L4.08 6.75 L6.75 4.08 L8.95 5.26 L9.39 5.07 L10.11 2.69 L13.89 2.69 L14.61 5.07 L15.05 5.26 L17.25 4.08 L19.92 6.75 L18.74 8.95 L18.93 9.39 Z M12 8.9 A3.1 3.1 0 1 1 11.99 8.9 Z" },
        "errorOutline": { stroke: "M12 3 A9 9 0 1 1 11.99 3 Z M12 7.5 V12.8 M12 16.3 V16.5" },
        "error": { fill: "M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", cut: "M12 7.2 V12.8 M12 16.3 V16.5" },
        "swap": { stroke: "M7 4 L3 8 L7 12 M3 8 H16 M17 12 L21 16 L17 20 M21 16 H8" },
        "chevronRight": { stroke: "M9.5 6 L15.5 12 L9.5 18" },
        "arrowBack": { stroke: "M19 12 H5 M11 6 L5 12 L11 18" },
        "add": { stroke: "M12 5 V19 M5 12 H19" },
        "flightTakeoff": { fill: "M18.89 7.29 L15.06 10.33 L13.95 16.93 L12.23 17.73 L11.62 11.93 L7.32 13.94 L6.95 16.52 L6.09 16.93 L5.54 13.51 L3.28 10.90 L4.14 10.50 L6.35 11.88 L10.66 9.87 L6.61 5.68 L8.33 4.87 L14.10 8.26 Z", stroke: "M3 21 H21" },
        "flightLand": { fill: "M18.89 13.71 L14.10 12.74 L8.33 16.13 L6.61 15.32 L10.66 11.13 L6.35 9.12 L4.14 10.50 L3.28 10.10 L5.54 7.49 L6.09 4.07 L6.95 4.48 L7.32 7.06 L11.62 9.07 L12.23 3.27 L13.95 4.07 L15.06 10.67 Z", stroke: "M3 21 H21" }
    })
    readonly property var glyph: glyphs[name] || ({})
    // A further glyph drawn over the shared one (ScreenIcon's own set).
    property var extraGlyph: ({})

    // The glyphs as SVG markup on the 24 by 24 grid: fills (even-odd, as the path data expects),
    // then round-capped strokes, then the cut marks. Painted with the painter's antialiasing into a
    // texture of the item's size, which is far cheaper to show than a multisampled layer per icon.
    readonly property string markup: {
        const paint = c => "rgb(" + Math.round(c.r * 255) + "," + Math.round(c.g * 255) + "," + Math.round(c.b * 255) + ")"
        const fill = (d, c) => d ? '<path d="' + d + '" fill="' + paint(c) + '" fill-opacity="' + c.a + '" fill-rule="evenodd" stroke="none"/>' : ""
        const stroke = (d, c, width, roundJoin) => d
            ? '<path d="' + d + '" fill="none" stroke="' + paint(c) + '" stroke-opacity="' + c.a + '" stroke-width="' + width
              + '" stroke-linecap="round"' + (roundJoin ? ' stroke-linejoin="round"' : ' stroke-linejoin="bevel"') + '/>'
            : ""
        const g = glyph, x = extraGlyph
        return '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
            + fill(g.fill, color) + stroke(g.stroke, color, 1.8, true) + stroke(g.cut, cutColor, 2.2, false)
            + fill(x.fill, color) + stroke(x.stroke, color, 1.8, true) + '</svg>'
    }

    SvgImage {
        anchors.fill: parent
        svg: icon.markup
    }
}
