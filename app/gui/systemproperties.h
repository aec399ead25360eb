// Machine facts for the pages (QML singleton), answered once at construction. The decoder probe
// and display lists arrive with the system-properties issue.
#pragma once

#include <QObject>
#include <QString>

class SystemProperties : public QObject
{
    Q_OBJECT

    Q_PROPERTY(bool hasDesktopEnvironment MEMBER hasDesktopEnvironment CONSTANT)
    Q_PROPERTY(bool hasBrowser MEMBER hasDesktopEnvironment CONSTANT)
    Q_PROPERTY(QString versionString MEMBER versionString CONSTANT)

public:
    explicit SystemProperties(QObject* parent = nullptr);

    bool hasDesktopEnvironment = true;
    QString versionString;
};
