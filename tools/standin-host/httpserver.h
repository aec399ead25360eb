// A small HTTP/1.1 server, plain or over TLS, on one port for one or more addresses. Every
// connection carries one request and one answer, then closes (the client opens a fresh
// connection per request anyway). Everything is bounded: header and body size, the time to
// finish the handshake and the request, a stalled write, the number of open connections.
// Runs on the thread that owns it (the main thread); nothing here blocks.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <memory>

class QTcpServer;
class HttpConnection;
class TlsSession;

struct HttpRequest
{
    QByteArray scheme; // "http" or "https"
    QByteArray method;
    QByteArray path;  // request target before '?', as received
    QByteArray query; // request target after '?', as received (empty when none)
    QList<QPair<QByteArray, QByteArray>> headers; // names lower-cased
    QByteArray body;
    QHostAddress peerAddress;
    quint16 peerPort = 0;
    QHostAddress localAddress; // the address the client reached
    quint16 localPort = 0;
    QSslCertificate clientCertificate; // null on plain HTTP or when the client sent none
};

struct HttpResponse
{
    enum class Drop
    {
        None,
        NoReply,  // close the connection without sending a byte
        MidReply, // send the headers and half of the body, then close
    };

    int status = 200;
    QByteArray contentType = "application/xml";
    QByteArray body;
    qint64 padding = 0; // this many 'x' bytes after body, streamed (oversized replies)
    QByteArray tail;    // after the padding
    int delayMs = 0;    // wait this long before answering
    Drop drop = Drop::None;
};

// Called on the owning thread once per complete request; the answer is sent as returned.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Called for every new HTTPS connection: its TLS session, made with the policy of the moment.
using TlsSessionFactory = std::function<std::unique_ptr<TlsSession>()>;

class HttpServer : public QObject
{
public:
    HttpServer(QByteArray scheme, HttpHandler handler, QObject* parent = nullptr);
    ~HttpServer() override;

    // Makes this an HTTPS server. Call before listen().
    void setTlsSessionFactory(TlsSessionFactory factory) { m_tlsFactory = std::move(factory); }

    // Listens on every address with the same port; port 0 lets the system pick one for the first
    // address and reuses it for the others.
    bool listen(const QList<QHostAddress>& addresses, quint16 port, QString& error);
    quint16 port() const { return m_port; }
    QByteArray scheme() const { return m_scheme; }

    // Stops listening and drops open connections.
    void close();

private:
    void acceptConnection(qintptr descriptor);

    QByteArray m_scheme;
    HttpHandler m_handler;
    TlsSessionFactory m_tlsFactory;
    QList<QTcpServer*> m_listeners;
    QSet<HttpConnection*> m_connections;
    quint16 m_port = 0;
};
