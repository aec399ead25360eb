/*
 * Wraps an OpenSSL EVP context for AES-128-GCM and AES-128-CBC and adds one-shot AES-128-ECB. Each
 * public encrypt or decrypt call first runs checkArguments. The per-mode routine then checks its
 * own tag and output size, and calls prepare to set the context up again or reuse it, according to
 * what it was last set up for. Only then does the data go to OpenSSL. The CipherContext fields
 * record the last set-up, so GCM calls can swap only the IV and CBC calls can carry one chain
 * across messages. Failures are logged through StrmLog with the mode and direction, and are
 * returned as false.
 */
#include "cipher.h"

#include "log.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>

struct CipherContext
{
    // Owned by the CipherContext and freed by cipherDestroy.
    EVP_CIPHER_CTX* ctx;
    // What `ctx` was last set up for; a call that asks for something else sets it up anew.
    bool initialized;
    int algorithm;
    bool encrypting;
    int ivLength;
};

namespace {

// Any value other than GCM is named AES-CBC, so only the two known algorithms should reach this.
const char* algorithmName(int algorithm)
{
    return algorithm == CIPHER_ALGORITHM_AES_GCM ? "AES-GCM" : "AES-CBC";
}

bool fail(int algorithm, bool encrypt, const char* why)
{
    StrmLog("%s %s failed: %s\n", algorithmName(algorithm), encrypt ? "encryption" : "decryption",
            why);
    return false;
}

bool checkArguments(CipherContext* cipher, int algorithm, const unsigned char* key,
                    const unsigned char* iv, int ivLength, const unsigned char* input,
                    int inputLength, const unsigned char* output, int outputCapacity,
                    const int* outputLength, bool encrypt)
{
    // Logged on its own rather than through fail, whose text would call the unknown algorithm
    // AES-CBC.
    if (algorithm != CIPHER_ALGORITHM_AES_CBC && algorithm != CIPHER_ALGORITHM_AES_GCM) {
        StrmLog("Unknown cipher algorithm %d\n", algorithm);
        return false;
    }
    if (cipher == nullptr || cipher->ctx == nullptr) {
        return fail(algorithm, encrypt, "no cipher context");
    }
    if (key == nullptr || iv == nullptr) {
        return fail(algorithm, encrypt, "no key or IV");
    }
    // GCM takes any IV of 1 to 16 bytes, and prepare tells OpenSSL the length through SET_IVLEN.
    // CBC needs exactly one block.
    const bool ivFits = algorithm == CIPHER_ALGORITHM_AES_GCM
                            ? ivLength >= 1 && ivLength <= kAesBlockBytes
                            : ivLength == kAesBlockBytes;
    if (!ivFits) {
        return fail(algorithm, encrypt, "bad IV length");
    }
    // A zero length may come with a null pointer. A null outputLength always fails, because every
    // successful path stores through it.
    if (inputLength < 0 || (inputLength > 0 && input == nullptr) || outputCapacity < 0 ||
        (outputCapacity > 0 && output == nullptr) || outputLength == nullptr) {
        return fail(algorithm, encrypt, "bad buffer");
    }
    return true;
}

bool checkTag(int algorithm, bool encrypt, const unsigned char* tag, int tagLength)
{
    // Accepts from 1 byte up to a full 16-byte GCM tag.
    if (tag == nullptr || tagLength < 1 || tagLength > kAesGcmTagBytes) {
        return fail(algorithm, encrypt, "bad tag buffer");
    }
    return true;
}

bool checkOutput(int algorithm, bool encrypt, int needed, int capacity)
{
    if (needed > capacity) {
        StrmLog("%s %s failed: output needs %d bytes, buffer holds %d\n", algorithmName(algorithm),
                encrypt ? "encryption" : "decryption", needed, capacity);
        return false;
    }
    return true;
}

// GCM: full set-up on first use, reset or a different IV length, otherwise only the new IV.
// CBC: full set-up on first use; a reset restarts the chain from the new IV; otherwise the chain
// carries on from the last call.
bool prepare(CipherContext* cipher, int algorithm, int options, const unsigned char* key,
             const unsigned char* iv, int ivLength, bool encrypt)
{
    const bool gcm = algorithm == CIPHER_ALGORITHM_AES_GCM;
    const bool reset = (options & CIPHER_OPTION_RESET) != 0;
    // Example: a GCM call that follows a GCM call in the same direction, with the same IV length
    // and no reset, only loads the new IV. A switch from decrypting to encrypting, or from 12-byte
    // to 16-byte IVs, resets the context and loads the key again.
    const bool fullSetup = !cipher->initialized || cipher->algorithm != algorithm ||
                           cipher->encrypting != encrypt ||
                           (gcm && (reset || ivLength != cipher->ivLength));
    EVP_CIPHER_CTX* ctx = cipher->ctx;
    const int enc = encrypt ? 1 : 0;
    bool ok;
    if (fullSetup) {
        // Cleared first, so a set-up that fails part way leaves the context marked as not set up,
        // and the next call does a full set-up.
        cipher->initialized = false;
        const EVP_CIPHER* type = gcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc();
        // The cipher type and direction go in first with no key. For GCM the IV length has to be
        // set before the key and IV are loaded.
        ok = EVP_CIPHER_CTX_reset(ctx) == 1 &&
             EVP_CipherInit_ex(ctx, type, nullptr, nullptr, nullptr, enc) == 1 &&
             (!gcm || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) == 1) &&
             EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, enc) == 1;
        if (ok) {
            cipher->initialized = true;
            cipher->algorithm = algorithm;
            cipher->encrypting = encrypt;
            cipher->ivLength = ivLength;
        }
    } else if (gcm || reset) {
        // Keeps the loaded key and only loads the IV; for CBC this restarts the chain from that
        // IV.
        ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) == 1;
        if (!ok) {
            cipher->initialized = false;
        }
    } else {
        // CBC without a reset: the context still holds the last ciphertext block as the next IV,
        // so the chain carries on.
        ok = true;
    }
    return ok ? true : fail(algorithm, encrypt, "cipher set-up");
}

bool encryptGcm(CipherContext* cipher, int options, const unsigned char* key,
                const unsigned char* iv, int ivLength, const unsigned char* input, int inputLength,
                unsigned char* output, int outputCapacity, int* outputLength, unsigned char* tag,
                int tagLength)
{
    const int algorithm = CIPHER_ALGORITHM_AES_GCM;
    if (!checkTag(algorithm, true, tag, tagLength) ||
        !checkOutput(algorithm, true, inputLength, outputCapacity) ||
        !prepare(cipher, algorithm, options, key, iv, ivLength, true)) {
        return false;
    }
    int written = 0;
    // GCM's final step writes nothing, but it gets a block of its own rather than the caller's.
    unsigned char finalBlock[kAesBlockBytes];
    int finalLength = 0;
    // Zero-length input skips the update, leaving only a tag over empty data. GCM's final step
    // must produce zero bytes; any other count is treated as a failure.
    if ((inputLength > 0 &&
         EVP_EncryptUpdate(cipher->ctx, output, &written, input, inputLength) != 1) ||
        EVP_EncryptFinal_ex(cipher->ctx, finalBlock, &finalLength) != 1 || finalLength != 0 ||
        EVP_CIPHER_CTX_ctrl(cipher->ctx, EVP_CTRL_GCM_GET_TAG, tagLength, tag) != 1) {
        return fail(algorithm, true, "OpenSSL error");
    }
    *outputLength = written;
    return true;
}

bool decryptGcm(CipherContext* cipher, int options, const unsigned char* key,
                const unsigned char* iv, int ivLength, const unsigned char* input, int inputLength,
                unsigned char* output, int outputCapacity, int* outputLength,
                const unsigned char* tag, int tagLength)
{
    const int algorithm = CIPHER_ALGORITHM_AES_GCM;
    if (!checkTag(algorithm, false, tag, tagLength) ||
        !checkOutput(algorithm, false, inputLength, outputCapacity) ||
        !prepare(cipher, algorithm, options, key, iv, ivLength, false)) {
        return false;
    }
    int written = 0;
    // The plaintext is written before the tag is checked. On a mismatch it is already in `output`,
    // which is why callers must not use it then.
    if (inputLength > 0 &&
        EVP_DecryptUpdate(cipher->ctx, output, &written, input, inputLength) != 1) {
        return fail(algorithm, false, "OpenSSL error");
    }
    // OpenSSL only reads the expected tag, whatever the prototype says.
    if (EVP_CIPHER_CTX_ctrl(cipher->ctx, EVP_CTRL_GCM_SET_TAG, tagLength,
                            const_cast<unsigned char*>(tag)) != 1) {
        return fail(algorithm, false, "OpenSSL error");
    }
    unsigned char finalBlock[kAesBlockBytes];
    int finalLength = 0;
    // The tag comparison happens here. The context keeps its set-up state, so the next message
    // only loads a new IV.
    if (EVP_DecryptFinal_ex(cipher->ctx, finalBlock, &finalLength) != 1) {
        return fail(algorithm, false, "authentication tag mismatch");
    }
    *outputLength = written;
    return true;
}

bool encryptCbc(CipherContext* cipher, int options, const unsigned char* key,
                const unsigned char* iv, const unsigned char* input, int inputLength,
                unsigned char* output, int outputCapacity, int* outputLength)
{
    const int algorithm = CIPHER_ALGORITHM_AES_CBC;
    const bool pad = (options & CIPHER_OPTION_PAD) != 0;
    const bool finalise = (options & CIPHER_OPTION_FINALISE) != 0;
    const int remainder = inputLength % kAesBlockBytes;
    const int wholeBlocks = inputLength - remainder;
    const int padded = pad && remainder != 0 ? wholeBlocks + kAesBlockBytes : inputLength;
    // A part block left inside OpenSSL would shift the next call's output and size.
    if (!finalise && padded % kAesBlockBytes != 0) {
        return fail(algorithm, true, "input is not a whole number of blocks");
    }
    // Example with 20 bytes of input. With PAD alone: remainder 4, wholeBlocks 16, padded 32,
    // needed 32. With FINALISE alone: padded 20 and needed (1 + 1) * 16 = 32, and OpenSSL adds 12
    // bytes of padding. With both: padded 32 and needed 48, because OpenSSL appends a full padding
    // block after the already padded input.
    const int needed = finalise ? (padded / kAesBlockBytes + 1) * kAesBlockBytes : padded;
    if (!checkOutput(algorithm, true, needed, outputCapacity) ||
        !prepare(cipher, algorithm, options, key, iv, kAesBlockBytes, true)) {
        return false;
    }

    // The padding goes into a block of our own: the caller's input may have no room for it.
    unsigned char lastBlock[kAesBlockBytes];
    const bool padBlock = pad && remainder != 0;
    if (padBlock) {
        std::memcpy(lastBlock, input + wholeBlocks, size_t(remainder));
        // Fills the rest of the block with the pad count: 4 leftover bytes get 12 bytes of value
        // 12.
        std::memset(lastBlock + remainder, kAesBlockBytes - remainder,
                    size_t(kAesBlockBytes - remainder));
    }
    const int direct = padBlock ? wholeBlocks : inputLength;

    int total = 0;
    int written = 0;
    // OpenSSL's own PKCS#7 padding is on only when finalising. Otherwise the final step is never
    // called, and whole blocks pass straight through.
    bool ok = EVP_CIPHER_CTX_set_padding(cipher->ctx, finalise ? 1 : 0) == 1;
    if (ok && direct > 0) {
        ok = EVP_EncryptUpdate(cipher->ctx, output, &written, input, direct) == 1;
        total += written;
    }
    if (ok && padBlock) {
        // Runs after the whole blocks, at the offset the first update reached, so the padded block
        // follows them in the chain.
        ok = EVP_EncryptUpdate(cipher->ctx, output + total, &written, lastBlock, kAesBlockBytes) ==
             1;
        total += written;
    }
    if (ok && finalise) {
        ok = EVP_EncryptFinal_ex(cipher->ctx, output + total, &written) == 1;
        total += written;
    }
    if (!ok) {
        return fail(algorithm, true, "OpenSSL error");
    }
    *outputLength = total;
    return true;
}

bool decryptCbc(CipherContext* cipher, int options, const unsigned char* key,
                const unsigned char* iv, const unsigned char* input, int inputLength,
                unsigned char* output, int outputCapacity, int* outputLength)
{
    const int algorithm = CIPHER_ALGORITHM_AES_CBC;
    const bool finalise = (options & CIPHER_OPTION_FINALISE) != 0;
    // Checked before prepare, so a bad length never disturbs the chain state.
    if (inputLength % kAesBlockBytes != 0) {
        return fail(algorithm, false, "input is not a whole number of blocks");
    }
    if (!checkOutput(algorithm, false, inputLength, outputCapacity) ||
        !prepare(cipher, algorithm, options, key, iv, kAesBlockBytes, false)) {
        return false;
    }
    // Without padding OpenSSL hands out every block at once instead of holding the last one back
    // for a final step that a chained message never reaches.
    int total = 0;
    int written = 0;
    if (EVP_CIPHER_CTX_set_padding(cipher->ctx, finalise ? 1 : 0) != 1 ||
        (inputLength > 0 &&
         EVP_DecryptUpdate(cipher->ctx, output, &written, input, inputLength) != 1)) {
        return fail(algorithm, false, "OpenSSL error");
    }
    total = written;
    // With padding on, the update held back the last block. The final step decrypts it, checks and
    // strips the padding, and adds only what remains.
    if (finalise) {
        if (EVP_DecryptFinal_ex(cipher->ctx, output + total, &written) != 1) {
            return fail(algorithm, false, "bad padding");
        }
        total += written;
    }
    *outputLength = total;
    return true;
}

bool ecb(bool encrypt, const unsigned char* key, const unsigned char* input, int length,
         unsigned char* output, int outputCapacity)
{
    const char* direction = encrypt ? "encryption" : "decryption";
    if (key == nullptr || length < 0 || length % kAesBlockBytes != 0 ||
        (length > 0 && (input == nullptr || output == nullptr))) {
        StrmLog("AES-ECB %s failed: bad key or input\n", direction);
        return false;
    }
    if (length > outputCapacity) {
        StrmLog("AES-ECB %s failed: output needs %d bytes, buffer holds %d\n", direction, length,
                outputCapacity);
        return false;
    }
    // A fresh context on each call shares no state with other calls, which is what lets any thread
    // call the ECB helpers.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    unsigned char finalBlock[kAesBlockBytes];
    int finalLength = 0;
    // Evaluation stops at the first failing step. Since padding is off and the length is whole
    // blocks, `written` must equal `length` and the final step must add nothing.
    const bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        (length == 0 || EVP_CipherUpdate(ctx, output, &written, input, length) == 1) &&
        EVP_CipherFinal_ex(ctx, finalBlock, &finalLength) == 1 && written == length &&
        finalLength == 0;
    // Runs on every path; freeing a null context does nothing.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        StrmLog("AES-ECB %s failed: OpenSSL error\n", direction);
    }
    return ok;
}

} // namespace

CipherContext* cipherCreate()
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        StrmLog("Failed to allocate a cipher context\n");
        return nullptr;
    }
    // Starts out not set up, so the first encrypt or decrypt does a full set-up.
    CipherContext* cipher = new (std::nothrow) CipherContext{ctx, false, 0, false, 0};
    if (cipher == nullptr) {
        // The EVP context is freed here because the caller gets null and has no way to free it.
        EVP_CIPHER_CTX_free(ctx);
        StrmLog("Failed to allocate a cipher context\n");
    }
    return cipher;
}

void cipherDestroy(CipherContext* cipher)
{
    // Null is accepted, so this can run on a context whose creation failed.
    if (cipher == nullptr) {
        return;
    }
    EVP_CIPHER_CTX_free(cipher->ctx);
    delete cipher;
}

bool cipherEncrypt(CipherContext* cipher, int algorithm, int options, const unsigned char* key,
                   const unsigned char* iv, int ivLength, const unsigned char* input,
                   int inputLength, unsigned char* output, int outputCapacity, int* outputLength,
                   unsigned char* tag, int tagLength)
{
    if (!checkArguments(cipher, algorithm, key, iv, ivLength, input, inputLength, output,
                        outputCapacity, outputLength, true)) {
        return false;
    }
    // After checkArguments only the two known algorithms remain, so anything that is not GCM is
    // CBC.
    if (algorithm == CIPHER_ALGORITHM_AES_GCM) {
        return encryptGcm(cipher, options, key, iv, ivLength, input, inputLength, output,
                          outputCapacity, outputLength, tag, tagLength);
    }
    return encryptCbc(cipher, options, key, iv, input, inputLength, output, outputCapacity,
                      outputLength);
}

bool cipherDecrypt(CipherContext* cipher, int algorithm, int options, const unsigned char* key,
                   const unsigned char* iv, int ivLength, const unsigned char* input,
                   int inputLength, unsigned char* output, int outputCapacity, int* outputLength,
                   const unsigned char* tag, int tagLength)
{
    if (!checkArguments(cipher, algorithm, key, iv, ivLength, input, inputLength, output,
                        outputCapacity, outputLength, false)) {
        return false;
    }
    if (algorithm == CIPHER_ALGORITHM_AES_GCM) {
        return decryptGcm(cipher, options, key, iv, ivLength, input, inputLength, output,
                          outputCapacity, outputLength, tag, tagLength);
    }
    return decryptCbc(cipher, options, key, iv, input, inputLength, output, outputCapacity,
                      outputLength);
}

// The ECB helpers take no CipherContext and skip checkArguments; ecb does its own checks.
bool aesEcbEncrypt(const unsigned char* key, const unsigned char* input, int length,
                   unsigned char* output, int outputCapacity)
{
    return ecb(true, key, input, length, output, outputCapacity);
}

bool aesEcbDecrypt(const unsigned char* key, const unsigned char* input, int length,
                   unsigned char* output, int outputCapacity)
{
    return ecb(false, key, input, length, output, outputCapacity);
}
