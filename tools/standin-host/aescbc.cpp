/*
 * Decrypts AES-128-CBC ciphertext through OpenSSL's EVP interface with padding removal turned off,
 * so the caller gets every decrypted byte, padding included, and strips it itself.
 */
#include "aescbc.h"

#include <openssl/evp.h>

#include <memory>

namespace {

constexpr int kKeyBytes = 16;
constexpr int kBlockBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

} // namespace

bool aesCbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipherText,
                   QByteArray& plain)
{
    plain.clear();
    // Sizes are checked first because with padding off OpenSSL cannot decrypt a partial block.
    if (key.size() != kKeyBytes || iv.size() != kBlockBytes || cipherText.isEmpty() ||
        cipherText.size() % kBlockBytes != 0)
        return false;
    QByteArray out(cipherText.size(), '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int outLength = 0;
    int finalLength = 0;
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes(key), bytes(iv)) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength,
                          bytes(cipherText), int(cipherText.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + outLength,
                            &finalLength) == 1;
    // `plain` was cleared on entry, so it stays empty on failure.
    if (!ok)
        return false;
    // Trims to what OpenSSL reported, though with padding off that is the full size.
    out.resize(outLength + finalLength);
    plain = out;
    return true;
}
