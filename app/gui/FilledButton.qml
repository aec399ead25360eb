import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button filled with one colour and white text. Material's raised button draws its shadow with
// a layer effect, which Qt Quick's software renderer (the streaming process's) leaves out together
// with the whole button; this background is a plain rectangle that every renderer draws.
Button {
    id: control
    property color fill: Material.accentColor

    Material.foreground: "white"

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 36
        radius: 4
        color: control.down ? Qt.darker(control.fill, 1.25)
                            : (control.hovered || control.visualFocus ? Qt.darker(control.fill, 1.1)
                                                                      : control.fill)
        opacity: control.enabled ? 1 : 0.5
    }
}
