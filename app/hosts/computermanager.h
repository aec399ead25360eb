// Owns every host record of the process. Host tasks run on the global thread pool; signals reach
// the main thread queued. The directory intake and host tasks arrive with the host inventory; this
// is the object the pages and the launcher are handed.
#pragma once

#include <QObject>

class StreamingPreferences;

class ComputerManager : public QObject
{
    Q_OBJECT

public:
    explicit ComputerManager(StreamingPreferences* prefs, QObject* parent = nullptr)
        : QObject(parent), m_Prefs(prefs)
    {}

private:
    StreamingPreferences* m_Prefs; // not owned
};
