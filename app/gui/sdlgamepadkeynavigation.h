// Gamepad navigation of the pages (QML singleton). Arrives with the gamepad navigation issue.
#pragma once

#include <QObject>

class StreamingPreferences;

class SdlGamepadKeyNavigation : public QObject
{
    Q_OBJECT

public:
    explicit SdlGamepadKeyNavigation(StreamingPreferences* prefs, QObject* parent = nullptr)
        : QObject(parent), m_Prefs(prefs)
    {}

    Q_INVOKABLE void enable() {}
    Q_INVOKABLE void disable() {}
    Q_INVOKABLE void setUiNavMode(bool) {}
    Q_INVOKABLE void notifyWindowFocus(bool) {}

private:
    StreamingPreferences* m_Prefs; // not owned
};
