// Update manifest check (QML singleton). The check arrives with the updates issue.
#pragma once

#include <QObject>

class AutoUpdateChecker : public QObject
{
    Q_OBJECT

public:
    explicit AutoUpdateChecker(QObject* parent = nullptr) : QObject(parent) {}
};
