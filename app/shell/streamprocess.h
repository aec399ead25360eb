// The command line of a streaming process as the web console asks for it, checked before it is
// built, and the detached start of that process.
//
// Any thread; no state.
#pragma once

#include <QString>
#include <QStringList>

namespace StreamProcess {

// The host name for a network line: the line's text appended to the first label ("pc1.example"
// with line "-2" gives "pc1-2.example"). The line "line" means none; a host of one label stays as
// it is (logged).
QString hostForLine(const QString& host, const QString& line);

// Alert options larger than this cannot be meant; Windows limits a whole command line to 32767
// characters.
constexpr int kMaxAlertOptionsBytes = 16384;

// The arguments after the program: the stream verb, host, application and, when there are alert
// options, "--stream-alert-options" with their UTF-8 bytes in Base64. A host that is not a plain
// host name or address, or an application name that is empty, over-long, holds control
// characters or starts with "-" (it would be read as an option) is refused: false with the
// reason in `problem`. Alert options that are not a JSON object are left off (logged); the
// stream still starts, without time alerts.
bool buildArguments(const QString& host, const QString& app, const QString& alertOptions,
                    QStringList* arguments, QString* problem);

// Starts `program` detached with `arguments`, inheriting the working directory. No shell is
// involved.
bool startDetached(const QString& program, const QStringList& arguments);

} // namespace StreamProcess
