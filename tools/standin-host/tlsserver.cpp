/*
 * Implements TlsContext and TlsSession with OpenSSL over memory BIOs. The caller writes network
 * bytes in with feed(), then collects bytes to send with takeOutgoing() and decrypted data with
 * takePlaintext(). Each session stores a pointer to its own TlsPolicy in the SSL object's ex data.
 * verifyClient reads it there during the handshake and accepts a client certificate only by byte
 * equality with the trusted DER. drive() finishes the handshake, then reads records until OpenSSL
 * wants more input; any error moves the session to Failed, after which feed() ignores input.
 */
#include "tlsserver.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

constexpr int kReadChunkBytes = 16 * 1024;

// Allocated once, on first use, and shared by every session; C++ guarantees the static's
// initialisation happens once even across threads.
int sessionIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Drains OpenSSL's error queue for this thread, joining the entries with "; ". An empty queue
// gives an empty string.
QString opensslErrors()
{
    QString text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256] = {};
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.isEmpty())
            text += QStringLiteral("; ");
        text += QLatin1String(buffer);
    }
    return text;
}

// Calls i2d_X509 twice: first with a null output to learn the size, then to encode into the
// buffer. That call advances p, so a separate pointer is passed. A failed encoding gives an empty
// array, which never equals a non-empty trusted DER.
QByteArray derOf(X509* cert)
{
    const int size = i2d_X509(cert, nullptr);
    if (size <= 0)
        return {};
    QByteArray der(size, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    return der;
}

// Verification is by equality with the trusted certificate, never by a chain to an authority.
int verifyClient(int /*preverifyOk*/, X509_STORE_CTX* store)
{
    // OpenSSL's own verdict is ignored, so a self-signed client certificate is judged only by this
    // function. The SSL object is reached through the store context, and the policy through the
    // SSL object.
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* policy = static_cast<const TlsPolicy*>(SSL_get_ex_data(ssl, sessionIndex()));
    // With refusal off, every certificate passes here whatever its chain, and the HTTP layer
    // decides later.
    if (!policy->refuseUntrustedInHandshake)
        return 1;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!policy->trustedClientDer.isEmpty() && leaf && derOf(leaf) == policy->trustedClientDer)
        return 1;
    // Returning 0 with this error aborts the handshake. With an empty trusted DER, no certificate
    // can pass.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED); // alert: bad certificate
    return 0;
}

} // namespace

TlsContext::~TlsContext()
{
    SSL_CTX_free(m_ctx);
}

// Must succeed before any TlsSession is built on this context. It fails with OpenSSL's error text
// when the context cannot be made, or when the PEM certificate and key cannot be loaded or do not
// match.
bool TlsContext::init(const HostIdentity& identity, QString& error)
{
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx) {
        error = QStringLiteral("TLS context: ") + opensslErrors();
        return false;
    }
    BIO* certBio =
        BIO_new_mem_buf(identity.certificatePem.constData(), int(identity.certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(identity.keyPem.constData(), int(identity.keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool ok = cert && key && SSL_CTX_use_certificate(m_ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(m_ctx, key) == 1 &&
                    SSL_CTX_check_private_key(m_ctx) == 1;
    // The context holds its own references to the certificate and key, so the local ones and both
    // read-only BIOs are freed on success and failure alike; these free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        error = QStringLiteral("TLS context: ") + opensslErrors();
        return false;
    }
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    // Every connection makes a full handshake, so every request shows its client certificate.
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
    // Tickets and renegotiation are also turned off, so no connection can skip the full handshake.
    // The ticket count of 0 covers TLS 1.3.
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_num_tickets(m_ctx, 0);
    return true;
}

TlsSession::TlsSession(const TlsContext& context, TlsPolicy policy) : m_policy(std::move(policy))
{
    // SSL_set_bio below hands both memory BIOs to the SSL object, which is why only the failure
    // branch frees them here.
    m_ssl = SSL_new(context.handle());
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_in || !m_out) {
        BIO_free(m_in);
        BIO_free(m_out);
        m_in = m_out = nullptr;
        fail(QStringLiteral("TLS session set-up failed"));
        return;
    }
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_accept_state(m_ssl);
    // The ex data points at this object's own m_policy, which stays in place because sessions
    // cannot be copied.
    SSL_set_ex_data(m_ssl, sessionIndex(), &m_policy);
    if (m_policy.tls12Only)
        SSL_set_max_proto_version(m_ssl, TLS1_2_VERSION);
    // SSL_VERIFY_PEER makes the server ask for a certificate. Failing on a missing one is added
    // only when refusal is on, so with refusal off a client without a certificate still completes
    // the handshake.
    SSL_set_verify(m_ssl,
                   SSL_VERIFY_PEER |
                       (m_policy.refuseUntrustedInHandshake ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                   verifyClient);
}

TlsSession::~TlsSession()
{
    SSL_free(m_ssl); // frees both memory BIOs
}

void TlsSession::feed(const QByteArray& ciphertext)
{
    if (!m_ssl || m_state == State::Failed || m_state == State::Closed)
        return;
    // An empty chunk still runs drive(), so the caller can advance the session without new bytes.
    if (!ciphertext.isEmpty())
        BIO_write(m_in, ciphertext.constData(), int(ciphertext.size()));
    drive();
}

void TlsSession::drive()
{
    // Clearing first makes opensslErrors() report only what this pass raised.
    ERR_clear_error();
    if (m_state == State::Handshaking) {
        const int rc = SSL_do_handshake(m_ssl);
        // WANT_READ or WANT_WRITE means the handshake waits for more bytes. Any handshake messages
        // it produced stay in m_out for takeOutgoing().
        if (rc != 1) {
            const int error = SSL_get_error(m_ssl, rc);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                fail(QStringLiteral("TLS handshake failed: ") + opensslErrors());
            return;
        }
        // The read loop runs at once after the handshake, so application data that arrived with
        // the last handshake bytes is decrypted in this same call.
        m_state = State::Established;
    }
    char buffer[kReadChunkBytes];
    while (m_state == State::Established) {
        // The buffer matches the largest TLS record plaintext, 16 KiB. Reading stops when OpenSSL
        // wants input, when the peer's close_notify moves the session to Closed, or on an error,
        // which fails the session.
        const int n = SSL_read(m_ssl, buffer, sizeof buffer);
        if (n > 0) {
            m_plaintext.append(buffer, n);
            continue;
        }
        const int error = SSL_get_error(m_ssl, n);
        if (error == SSL_ERROR_ZERO_RETURN)
            m_state = State::Closed;
        else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            fail(QStringLiteral("TLS read failed: ") + opensslErrors());
        break;
    }
}

void TlsSession::write(const QByteArray& plaintext)
{
    if (m_state != State::Established || plaintext.isEmpty())
        return;
    ERR_clear_error();
    // Over a memory BIO the encrypted records land in m_out, to be collected by takeOutgoing().
    if (SSL_write(m_ssl, plaintext.constData(), int(plaintext.size())) <= 0)
        fail(QStringLiteral("TLS write failed: ") + opensslErrors());
}

void TlsSession::shutdown()
{
    // Also allowed after the peer's close_notify, so a close_notify in reply is queued. In
    // Handshaking or Failed, nothing is sent.
    if (m_state == State::Established || m_state == State::Closed)
        SSL_shutdown(m_ssl);
}

QByteArray TlsSession::takeOutgoing()
{
    QByteArray out;
    if (!m_out)
        return out;
    // Reads exactly the pending byte count, then trims to what BIO_read returned.
    const size_t pending = BIO_ctrl_pending(m_out);
    if (pending > 0) {
        out.resize(qsizetype(pending));
        const int n = BIO_read(m_out, out.data(), int(pending));
        out.resize(n > 0 ? n : 0);
    }
    return out;
}

QByteArray TlsSession::takePlaintext()
{
    QByteArray out;
    // The swap hands over the whole buffer and leaves m_plaintext empty without copying.
    out.swap(m_plaintext);
    return out;
}

QSslCertificate TlsSession::peerCertificate() const
{
    // get0 borrows the certificate without a reference, so it is copied out through DER and not
    // freed here.
    X509* cert = m_ssl ? SSL_get0_peer_certificate(m_ssl) : nullptr;
    return cert ? QSslCertificate(derOf(cert), QSsl::Der) : QSslCertificate();
}

void TlsSession::fail(const QString& what)
{
    // Failed is final: feed() and write() do nothing afterwards, and the message stays available
    // from errorString().
    m_state = State::Failed;
    m_error = what;
}
