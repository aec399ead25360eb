// The chat client's activity while a stream runs: created by the session's loop with the
// application's name, called regularly from it, destroyed when the loop ends.
//
// Main thread only. Without a chat-client library in this build it stays inactive whatever the
// preference says.
#pragma once

#include <QString>

class StreamingPreferences;

class RichPresenceManager
{
public:
    RichPresenceManager(StreamingPreferences* prefs, const QString& gameName);
    ~RichPresenceManager();

    void runCallbacks();

private:
    bool m_Activated = false;
};
