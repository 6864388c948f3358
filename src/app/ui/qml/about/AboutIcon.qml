import QtQuick
import QtQuick.Shapes

// The About screen's outline icons (refresh, check, update, open-in-new, download, delete, error), drawn
// in one colour on a 24 by 24 grid like the shared icons.
Item {
    id: icon

    property string name
    property real size: 24
    property color color: "black"

    implicitWidth: size
    implicitHeight: size

    readonly property var glyphs: ({
        "refresh": "M19 12 A7 7 0 1 1 16.95 7.05 M17.5 3.5 V7.5 H13.5",
        "checkCircle": "M12 3 A9 9 0 1 1 11.99 3 Z M8 12.3 L10.8 15 L16.2 9.2",
        "systemUpdate": "M7 2.5 H17 A1.5 1.5 0 0 1 18.5 4 V20 A1.5 1.5 0 0 1 17 21.5 H7 A1.5 1.5 0 0 1 5.5 20 V4 A1.5 1.5 0 0 1 7 2.5 Z M12 7.5 V15 M9 12 L12 15 L15 12",
        "openInNew": "M19 13.5 V19 H5 V5 H10.5 M14 5 H19 V10 M19 5 L11 13",
        "download": "M12 4 V15 M7.5 10.5 L12 15 L16.5 10.5 M5 19.5 H19",
        "delete": "M5 7 H19 M9.5 7 V4.5 H14.5 V7 M7 7 L8 20 H16 L17 7 M10.5 11 V16.5 M13.5 11 V16.5",
        "errorOutline": "M12 3 A9 9 0 1 1 11.99 3 Z M12 7.5 V12.8 M12 16.3 V16.5"
    })

    Shape {
        id: shape
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4
        layer.smooth: true
        readonly property real unit: icon.size / 24

        ShapePath {
            scale: Qt.size(shape.unit, shape.unit)
            fillColor: "transparent"
            strokeColor: icon.color
            strokeWidth: 1.8 * shape.unit
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: icon.glyphs[icon.name] || "" }
        }
    }
}
