import QtQuick
import Norvane

// The shared Icon with the further glyphs that the Home, Proxies and Profiles screens draw
// (gauges, modes, arrows, card actions). Names the shared set knows are drawn by it as before.
Icon {
    id: icon

    readonly property var screenGlyphs: ({
        "speed": { stroke: "M4.2 17 A8.5 8.5 0 1 1 19.8 17 M12 14.5 L15.8 9.2", fill: "M13.6 14.5 A1.6 1.6 0 1 1 13.59 14.4 Z" },
        "dataUsage": { stroke: "M13 3.1 A9 9 0 0 1 20.9 11 M20.9 13 A9 9 0 1 1 11 3.1 M12 7 A5 5 0 1 0 17 12" },
        "link": { stroke: "M9.5 14.5 L14.5 9.5 M11 7.5 L12.6 5.9 A3.4 3.4 0 0 1 18.1 11.4 L16.5 13 M13 16.5 L11.4 18.1 A3.4 3.4 0 0 1 5.9 12.6 L7.5 11" },
        "memory": { stroke: "M7 7 H17 V17 H7 Z M10 10 H14 V14 H10 Z M9.5 4 V7 M14.5 4 V7 M9.5 17 V20 M14.5 17 V20 M4 9.5 H7 M4 14.5 H7 M17 9.5 H20 M17 14.5 H20" },
        "forkRight": { stroke: "M12 21 V13 L6 7 M12 13 L18 7 M6 7 V11 M6 7 H10 M18 7 V11 M18 7 H14" },
        "rule": { stroke: "M3.8 7 L5.5 8.7 L8.5 5.7 M3.8 15.5 L5.5 17.2 L8.5 14.2 M11.5 7.5 H20.5 M11.5 16 H20.5" },
        "globe": { stroke: "M12 3 A9 9 0 1 1 11.99 3 Z M3.2 12 H20.8 M12 3 C8.4 6.8 8.4 17.2 12 21 M12 3 C15.6 6.8 15.6 17.2 12 21" },
        "phoneLink": { stroke: "M2.5 5.5 H14.5 V15 H2.5 Z M5.5 18.5 H11.5 M8.5 15 V18.5 M16.5 8.5 H21.5 V19.5 H16.5 Z M18.6 17 H19.4" },
        "vpnLock": { stroke: "M9.5 7 A7.5 7.5 0 1 0 17 14.5 M2 14.5 H17 M9.5 7 C7.2 9.5 7.2 19.5 9.5 22 M9.5 7 C11.8 9.5 11.8 19.5 9.5 22 M14.5 6 H21.5 V11 H14.5 Z M16 6 V4.5 A2 2 0 0 1 20 4.5 V6" },
        "computer": { stroke: "M3.5 5 H20.5 V16 H3.5 Z M8 20 H16 M12 16 V20" },
        "arrowUp": { stroke: "M12 19 V5 M6 11 L12 5 L18 11" },
        "arrowDown": { stroke: "M12 5 V19 M6 13 L12 19 L18 13" },
        "check": { stroke: "M5 12.5 L10 17.5 L19 7" },
        "sort": { stroke: "M4 7 H20 M4 12 H14 M4 17 H8" },
        "unfold": { stroke: "M7 9.5 L12 4.5 L17 9.5 M7 14.5 L12 19.5 L17 14.5" },
        "calendar": { stroke: "M4.5 6 H19.5 V20 H4.5 Z M4.5 10 H19.5 M8.5 3.5 V7.5 M15.5 3.5 V7.5" },
        "edit": { stroke: "M4 20 H8 L18.5 9.5 L14.5 5.5 L4 16 Z M12.5 7.5 L16.5 11.5" },
        "delete": { stroke: "M5 7 H19 M10 7 V4.5 H14 V7 M6.5 7 L7.5 20 H16.5 L17.5 7 M10 11 V16.5 M14 11 V16.5" },
        "refresh": { stroke: "M18.5 8 A7.5 7.5 0 1 0 19.5 12 M18.5 3.5 V8 H14" },
        "copy": { stroke: "M9 9 H19 V20 H9 Z M6 15.5 H5 V4 H15 V5.5" },
        "close": { stroke: "M6 6 L18 18 M18 6 L6 18" },
        "file": { stroke: "M6 3 H14 L18.5 7.5 V21 H6 Z M14 3 V7.5 H18.5" }
    })
    extraGlyph: screenGlyphs[name] || ({})
}
