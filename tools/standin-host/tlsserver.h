// The server side of TLS for the HTTPS port, done with OpenSSL over memory buffers so that the
// host decides on the client certificate inside the handshake: a refused certificate ends the
// handshake with a TLS alert, as a real host's TLS stack does (Qt's server mode closes the
// connection without one). The caller moves bytes between the network and a TlsSession.
#pragma once

#include "certificate.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QString>

#include <memory>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

// How one connection treats client certificates.
struct TlsPolicy
{
    // false: any client certificate (or none) completes the handshake and the host answers 401
    // itself; true: the handshake fails unless the client presents the trusted certificate.
    bool refuseUntrustedInHandshake = false;
    bool tls12Only = false;
    QByteArray trustedClientDer; // empty: no client is trusted
};

// The host certificate and key, loaded once; shared by every session.
class TlsContext
{
public:
    ~TlsContext();
    bool init(const HostIdentity& identity, QString& error);
    ssl_ctx_st* handle() const { return m_ctx; }

private:
    ssl_ctx_st* m_ctx = nullptr;
};

// One connection's TLS state. Not thread-safe; lives on the connection's thread.
class TlsSession
{
public:
    enum class State
    {
        Handshaking,
        Established,
        Failed,
        Closed
    };

    TlsSession(const TlsContext& context, TlsPolicy policy);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Ciphertext from the network. Advances the handshake and decrypts what it can.
    void feed(const QByteArray& ciphertext);
    // Encrypts application data (only once Established).
    void write(const QByteArray& plaintext);
    // Queues a close_notify.
    void shutdown();

    // Ciphertext to send (handshake messages, records, alerts); empties the buffer.
    QByteArray takeOutgoing();
    // Decrypted application data received so far; empties the buffer.
    QByteArray takePlaintext();

    State state() const { return m_state; }
    QString errorString() const { return m_error; }
    // The client's certificate once Established; null when it sent none.
    QSslCertificate peerCertificate() const;

    const TlsPolicy& policy() const { return m_policy; }

private:
    void drive();
    void fail(const QString& what);

    TlsPolicy m_policy;
    ssl_st* m_ssl = nullptr;
    bio_st* m_in = nullptr;  // owned by m_ssl
    bio_st* m_out = nullptr; // owned by m_ssl
    State m_state = State::Handshaking;
    QByteArray m_plaintext;
    QString m_error;
};
