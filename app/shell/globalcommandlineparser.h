// Decides the run mode of the process from the verb on its command line, and carries out the
// commands the web console page sends (the certificate upload and starting a stream).
//
// Main thread only. `handleWebCommand` is called from the page; during a certificate upload it
// runs a nested event loop, so the page, the window and further commands stay live meanwhile.
#pragma once

#include <QObject>
#include <QStringList>

class CertificateUpload;

class GlobalCommandLineParser : public QObject
{
    Q_OBJECT

public:
    // The numbers reach the web page, so they are fixed; 3 to 5 are never produced.
    enum ParseResult
    {
        NormalStartRequested = 0, // no verb: the web console
        StreamRequested = 1,      // the stream verb
        QuitRequested = 2,        // the quit verb
        WebCommandSucceeded = 6,
        WebCommandFailed = 7,
    };
    Q_ENUM(ParseResult)

    explicit GlobalCommandLineParser(QObject* parent = nullptr);

    // `args` starts with the program name; the first word that is not an option is the verb,
    // matched ignoring case. An unknown verb ends the process with code 1 and no message; an
    // unknown option without a verb ends it with an error message and code 1. Options after a
    // verb are left to the verb's own parser.
    ParseResult parse(const QStringList& args);

    static constexpr const char* kStreamVerb = "zivazarazivizo";
    static constexpr const char* kQuitVerb = "dmquit";

signals:
    // Declared for the pages; never emitted.
    void streamRequested(QString host, QString app);
    void quitRequested(QString host);
    void pairRequested(QString host);
    void listRequested(QString host);
    void commandResult(int result);

    // A certificate upload of the token command has ended.
    void uploadFinished(bool success);

public:
    // A command array of the web console: "client", the command ("token" or "connect", any
    // case), its payload with fields joined by "&", and for "connect" optionally the stream alert
    // options JSON. Returns WebCommandSucceeded or WebCommandFailed.
    Q_INVOKABLE ParseResult handleWebCommand(const QStringList& args);

private:
    ParseResult handleToken(const QStringList& args);
    ParseResult handleConnect(const QStringList& args);

    // The upload in progress, if any: a second token command is refused meanwhile.
    CertificateUpload* m_Upload = nullptr;
};
