/*
 * Wraps OpenSSL's EVP AES-128-GCM for one-shot encryption and decryption with a 16-byte tag and no
 * additional authenticated data. Both functions set up the context in the same order: cipher
 * first, then IV length, then key and IV, then the data; the tag is set before the final step when
 * opening and read after it when sealing.
 */
#include "aesgcm.h"

#include <openssl/evp.h>

#include <memory>

namespace {

constexpr int kKeyBytes = 16;
constexpr int kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

unsigned char* bytes(QByteArray& a)
{
    return reinterpret_cast<unsigned char*>(a.data());
}

} // namespace

bool aesGcmOpen(const QByteArray& key, const QByteArray& iv, const QByteArray& cipherText,
                const QByteArray& tag, QByteArray& plain)
{
    // Sized to the ciphertext because GCM output is as long as its input.
    plain.resize(cipherText.size());
    // A copy, because the ctrl call takes a non-const pointer to the tag.
    QByteArray expectedTag = tag;
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int outLength = 0;
    int finalLength = 0;
    const bool ok =
        key.size() == kKeyBytes && tag.size() == kTagBytes && ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &outLength, bytes(cipherText),
                          int(cipherText.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, expectedTag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + outLength, &finalLength) == 1;
    if (!ok) {
        // Cleared so no unauthenticated plaintext is left to the caller.
        plain.clear();
        return false;
    }
    plain.resize(outLength + finalLength);
    return true;
}

bool aesGcmSeal(const QByteArray& key, const QByteArray& iv, const QByteArray& plain,
                QByteArray& cipherText, QByteArray& tag)
{
    cipherText = QByteArray(plain.size(), '\0');
    // Sized ahead because GET_TAG writes kTagBytes into it.
    tag = QByteArray(kTagBytes, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int outLength = 0;
    int finalLength = 0;
    return key.size() == kKeyBytes && ctx &&
           EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) == 1 &&
           EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
           EVP_EncryptUpdate(ctx.get(), bytes(cipherText), &outLength, bytes(plain),
                             int(plain.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx.get(), bytes(cipherText) + outLength, &finalLength) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
}
