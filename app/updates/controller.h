// Installer download and hand-off to `update` (QML singleton). Arrives with the updates issue.
#pragma once

#include <QObject>

class Controller : public QObject
{
    Q_OBJECT

public:
    explicit Controller(QObject* parent = nullptr) : QObject(parent) {}
};
