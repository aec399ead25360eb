// Records every Qt message while alive, for tests that check what was (or was not) logged. One at
// a time: the message handler is process-wide.
#pragma once

#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <utility>
#include <vector>

// Swaps in a recording Qt message handler from construction to destruction. All state is static,
// so every query sees messages from any thread since the last clear.
class LogCapture
{
public:
    LogCapture()
    {
        clear();
        // The handler in place before this capture is saved so that the destructor can put it
        // back.
        s_Previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        // The saved handler is restored before the records are cleared, so a later message cannot
        // land in a list that is being emptied.
        qInstallMessageHandler(s_Previous);
        clear();
    }

    static void clear()
    {
        QMutexLocker guard(&s_Mutex);
        s_Messages.clear();
    }
    static bool contains(QtMsgType type, const QString& part)
    {
        QMutexLocker guard(&s_Mutex);
        // Matches on both the message type and a substring of its text.
        return std::any_of(s_Messages.begin(), s_Messages.end(), [&](const auto& m) {
            return m.first == type && m.second.contains(part);
        });
    }
    static bool anyContains(const QString& part)
    {
        QMutexLocker guard(&s_Mutex);
        return std::any_of(s_Messages.begin(), s_Messages.end(),
                           [&](const auto& m) { return m.second.contains(part); });
    }
    // Every message, one a line.
    static QString all()
    {
        QMutexLocker guard(&s_Mutex);
        QString text;
        for (const auto& m : s_Messages) {
            text += m.second + '\n';
        }
        return text;
    }

private:
    // Records the message and returns. Nothing is passed on to the previous handler, so captured
    // messages do not reach the usual output while a capture lives.
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker guard(&s_Mutex);
        s_Messages.emplace_back(type, text);
    }

    static inline QtMessageHandler s_Previous = nullptr;
    static inline QMutex s_Mutex;
    static inline std::vector<std::pair<QtMsgType, QString>> s_Messages;
};
