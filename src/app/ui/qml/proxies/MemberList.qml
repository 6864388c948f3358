pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Norvane

// The members of one group as a scrolling list. Reports each
// vertical scroll step (positive when the content moves up) so that the screen can hide its
// floating buttons.
ListView {
    id: list

    property string groupTag
    signal scrolled(real delta)
    signal memberActivated(string tag)

    property real lastContentY: 0

    clip: true
    reuseItems: true
    boundsBehavior: Flickable.StopAtBounds
    // Room below the last member for the floating buttons.
    bottomMargin: 88
    ScrollBar.vertical: ScrollBar {}

    model: ProxyMembersModel {
        id: members
        groupTag: list.groupTag
    }

    delegate: MemberTile {
        width: ListView.view.width
        groupTag: list.groupTag
        onActivated: tag => list.memberActivated(tag)
    }

    onContentYChanged: {
        const delta = contentY - lastContentY
        lastContentY = contentY
        scrolled(delta)
    }
}
