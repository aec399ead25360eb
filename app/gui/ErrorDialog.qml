import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The shared message dialog: header "提示" with a close button, an "i" badge and the text, and a
// grey cancel button beside the blue primary one ("退出" when the dialog offers Yes). It grows
// with its text; Enter takes the primary button and Escape the cancel one.
Dialog {
    id: dialog
    property string text: ""
    property bool offerYes: false

    width: Math.min(460, Overlay.overlay ? Overlay.overlay.width - 40 : 460)
    modal: true
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.NoAutoClose
    padding: 16

    background: Rectangle {
        color: "white"
        radius: 10
    }

    header: Item {
        // Implicit, so the dialog's height counts it.
        implicitHeight: 44
        Label {
            text: "提示"
            font.bold: true
            font.pixelSize: 16
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
        }
        ToolButton {
            text: "×"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            onClicked: dialog.reject()
        }
    }

    onOpened: content.forceActiveFocus()

    // The buttons sit under the text inside the content, so a long text pushes them down
    // instead of running under them.
    contentItem: ColumnLayout {
        id: content
        spacing: 16
        focus: true
        Keys.onReturnPressed: dialog.accept()
        Keys.onEnterPressed: dialog.accept()
        Keys.onEscapePressed: dialog.reject()

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            Rectangle {
                width: 28
                height: 28
                radius: 14
                color: "#007bff"
                Layout.alignment: Qt.AlignTop
                Label {
                    anchors.centerIn: parent
                    text: "i"
                    color: "white"
                    font.bold: true
                }
            }
            Label {
                text: dialog.text
                wrapMode: Text.Wrap
                font.pixelSize: 16
                Layout.fillWidth: true
                // Wrapped at the width it gets, so the dialog is as tall as the text.
                Layout.preferredWidth: dialog.availableWidth - 40
                Layout.alignment: Qt.AlignTop
            }
        }

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            Item {
                Layout.fillWidth: true
            }
            Button {
                text: "取消"
                flat: true
                onClicked: dialog.reject()
            }
            FilledButton {
                text: dialog.offerYes ? "退出" : "确定"
                fill: "#2196f3"
                onClicked: dialog.accept()
            }
        }
    }
}
