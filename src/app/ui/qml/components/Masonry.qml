import QtQuick

// Lays its children out in `columns` columns of equal width: each child, in order, goes below the
// column that is shortest so far (the leftmost of equally short ones) and keeps its own height.
// Children that are hidden (and Repeaters, which only create children) take no place.
Item {
    id: root

    property int columns: 1
    property real columnSpacing: 12
    property real rowSpacing: 12
    readonly property real columnWidth: columns > 0 ? Math.max(0, (width - (columns - 1) * columnSpacing) / columns) : width

    // The children the layout has subscribed to (for their height and visibility).
    property var _watched: []

    implicitHeight: 0

    // Changes arrive in bursts (every child's height, then the width): the layout runs once after them.
    Timer {
        id: relayoutSoon
        interval: 0
        onTriggered: root.relayout()
    }

    function relayout() {
        const bottoms = []
        const used = []
        for (let c = 0; c < Math.max(1, columns); ++c) {
            bottoms.push(0)
            used.push(false)
        }
        let watched = _watched.filter(item => item !== null)
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (child instanceof Repeater)
                continue
            if (watched.indexOf(child) < 0) {
                child.heightChanged.connect(root.schedule)
                child.visibleChanged.connect(root.schedule)
                watched = watched.concat([child])
            }
            if (!child.visible)
                continue
            let column = 0
            for (let c = 1; c < bottoms.length; ++c) {
                if (bottoms[c] < bottoms[column])
                    column = c
            }
            child.width = columnWidth
            child.x = column * (columnWidth + columnSpacing)
            child.y = used[column] ? bottoms[column] + rowSpacing : 0
            bottoms[column] = child.y + child.height
            used[column] = true
        }
        _watched = watched
        implicitHeight = Math.max.apply(null, bottoms)
    }

    function schedule() {
        // Children report changes while the layout itself is being torn down.
        if (root)
            relayoutSoon.restart()
    }

    onChildrenChanged: schedule()
    onColumnsChanged: schedule()
    onWidthChanged: schedule()
    onColumnSpacingChanged: schedule()
    onRowSpacingChanged: schedule()
    Component.onCompleted: relayout()
}
