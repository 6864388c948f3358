import QtQuick
import QtQuick.Shapes
import Norvane

// A small turning ring that stands in for an icon or a value while something is under way.
Item {
    id: ring

    property real size: 16
    property real strokeWidth: 2
    property color color: Theme.primary

    implicitWidth: size
    implicitHeight: size

    Shape {
        id: shape
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeColor: ring.color
            strokeWidth: ring.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: ring.size / 2
                centerY: ring.size / 2
                radiusX: (ring.size - ring.strokeWidth) / 2
                radiusY: (ring.size - ring.strokeWidth) / 2
                startAngle: 0
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: ring.visible
        }
    }
}
