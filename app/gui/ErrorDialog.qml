import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The shared message dialog: header "提示" with a close button, an "i" badge and the text, and a
// grey cancel button beside the blue primary one ("退出" when the dialog offers Yes).
Dialog {
    id: dialog
    property string text: ""
    property bool offerYes: false

    width: 360
    height: 220
    modal: true
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.NoAutoClose
    padding: 16

    background: Rectangle {
        color: "white"
        radius: 10
    }

    header: Item {
        height: 44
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

    RowLayout {
        anchors.fill: parent
        spacing: 12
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
            Layout.alignment: Qt.AlignTop
        }
    }

    footer: RowLayout {
        spacing: 12
        Item {
            Layout.fillWidth: true
        }
        Button {
            text: "取消"
            flat: true
            onClicked: dialog.reject()
        }
        Button {
            text: dialog.offerYes ? "退出" : "确定"
            highlighted: true
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            onClicked: dialog.accept()
        }
    }
}
