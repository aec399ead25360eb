// One streaming session, from launch to cleanup. Created by the launcher, driven by the connecting
// page through `exec`, deletable after `readyForDeletion`. The lifecycle arrives with the session
// issue; the signals are those the pages connect to.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

class Session : public QObject
{
    Q_OBJECT

public:
    explicit Session(QObject* parent = nullptr) : QObject(parent) {}

    Q_INVOKABLE void exec(QObject* window) { Q_UNUSED(window) }
    Q_INVOKABLE void showUiToast(const QString& text) { Q_UNUSED(text) }
    Q_INVOKABLE void showOverlayToast(const QString& text) { Q_UNUSED(text) }
    Q_INVOKABLE bool wasTerminatedByExternal() const { return false; }

signals:
    void stageStarting(QString stage);
    void stageFailed(QString stage, int errorCode, QString failingPorts);
    void connectionStarted();
    void displayLaunchError(QString text);
    void displayLaunchWarning(QString text);
    void quitStarting();
    void sessionFinished(int portTestResult);
    void sessionTerminatedByExternal();
    void readyForDeletion();
};
