// AES for the engine's streams: a CipherContext for the AES-128-GCM and AES-128-CBC messages of
// the control, input, video and audio streams, and one-shot AES-128-ECB helpers.
//
// A CipherContext belongs to the stream that created it and is used by one thread at a time.
// Buffers belong to the caller: every call checks the sizes it is given, never writes past them,
// and on failure logs a line and returns false. `output` may be `input` itself (in place) but
// must not overlap it otherwise. Keys and data are never logged.
#pragma once

#define CIPHER_ALGORITHM_AES_CBC 1
#define CIPHER_ALGORITHM_AES_GCM 2

// GCM: initialise again with this call's key. CBC: start a new chain from this call's IV.
#define CIPHER_OPTION_RESET 0x1
// CBC: end the message; encryption appends PKCS#7 padding, decryption strips and checks it.
#define CIPHER_OPTION_FINALISE 0x2
// CBC encryption: pad to the next multiple of 16 with bytes equal to the pad count; nothing is
// added when the length already is a multiple of 16. Unlike CIPHER_OPTION_FINALISE this keeps the
// chain going into the next call.
#define CIPHER_OPTION_PAD 0x4

constexpr int kAesKeyBytes = 16;
constexpr int kAesBlockBytes = 16;
// The only GCM tag length the engine sends or accepts.
constexpr int kAesGcmTagBytes = 16;

struct CipherContext;

// Null (logged) when OpenSSL cannot allocate one.
CipherContext* cipherCreate();
void cipherDestroy(CipherContext* cipher);

// Encrypts `inputLength` bytes of `input` into `output` (room for `outputCapacity` bytes) and
// stores the ciphertext length in *outputLength. `key` is kAesKeyBytes long.
//
// GCM: the first call, a reset, or a change of algorithm, direction or IV length sets up the
// cipher with `key`; other calls only take the new `iv` (12 or 16 bytes; GCM IVs never chain).
// The output is as long as the input; the tag (`tagLength` bytes, 1-16) goes to `tag`.
//
// CBC: `iv` is 16 bytes and is used by the first call and by resets; other calls continue the
// chain from the previous call's last block, whatever `key` and `iv` say. The input, after
// CIPHER_OPTION_PAD, must be whole blocks unless CIPHER_OPTION_FINALISE is given. The output
// needs the padded input length, plus one block with CIPHER_OPTION_FINALISE. `tag` is unused.
bool cipherEncrypt(CipherContext* cipher, int algorithm, int options, const unsigned char* key,
                   const unsigned char* iv, int ivLength, const unsigned char* input,
                   int inputLength, unsigned char* output, int outputCapacity, int* outputLength,
                   unsigned char* tag, int tagLength);

// The reverse of cipherEncrypt, with the same rules for setting up the cipher.
//
// GCM: `tag` is the expected tag; a mismatch fails and the output must not be used. The context
// stays usable for the next message.
// CBC: the input must be whole blocks and the output needs as many bytes. With
// CIPHER_OPTION_FINALISE the PKCS#7 padding is checked and left out of *outputLength.
bool cipherDecrypt(CipherContext* cipher, int algorithm, int options, const unsigned char* key,
                   const unsigned char* iv, int ivLength, const unsigned char* input,
                   int inputLength, unsigned char* output, int outputCapacity, int* outputLength,
                   const unsigned char* tag, int tagLength);

// AES-128-ECB without padding over `length` bytes (a multiple of 16) with a 16-byte `key`;
// `output` needs `length` bytes. Any thread may call.
bool aesEcbEncrypt(const unsigned char* key, const unsigned char* input, int length,
                   unsigned char* output, int outputCapacity);
bool aesEcbDecrypt(const unsigned char* key, const unsigned char* input, int length,
                   unsigned char* output, int outputCapacity);
