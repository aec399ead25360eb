// The cipher context against an independent AES: Debian's python3-cryptography, run as
// /usr/bin/python3 for every reference value, so no expected bytes come from our own output.
#include "cipher.h"

#include <gtest/gtest.h>

#include "python3ref.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Arguments are mode, op, key, IV, data and tag, all hex. ECB takes no IV, and for GCM decryption
// the tag goes into the mode so that finalize() checks it. Any empty output or absent tag prints
// as '-', so the printed line always holds two whitespace-separated tokens for reference() to
// read.
const char kReferenceScript[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
mode, op, key, iv, data, tag = sys.argv[1:7]
key, iv, data = bytes.fromhex(key), bytes.fromhex(iv), bytes.fromhex(data)
if mode == 'gcm':
    m = modes.GCM(iv, bytes.fromhex(tag) if op == 'dec' else None)
elif mode == 'cbc':
    m = modes.CBC(iv)
else:
    m = modes.ECB()
c = Cipher(algorithms.AES(key), m)
x = c.encryptor() if op == 'enc' else c.decryptor()
out = x.update(data) + x.finalize()
print(out.hex() or '-', x.tag.hex() if mode == 'gcm' and op == 'enc' else '-')
)";

// Two lowercase digits per byte, e.g. {0x0a, 0xff} gives "0aff". digits holds three chars because
// snprintf writes a terminator after the two digits. Comparing hex strings makes a failed
// EXPECT_EQ print readable bytes.
std::string hex(const Bytes& bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", b);
        text += digits;
    }
    return text;
}

// Reads the text in pairs, e.g. "0aff" gives {0x0a, 0xff}. The i + 1 < size test drops a lone
// trailing character, and stoi throws on anything that is not hex.
Bytes unhex(const std::string& text)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// One reference run parsed back into bytes. Both fields are empty when the script fails.
struct Reference
{
    Bytes output;
    Bytes tag; // GCM encryption only
};

// Plain AES of the whole input in one go: no padding, one IV, no chaining across calls.
Reference reference(const char* mode, const char* op, const Bytes& key, const Bytes& iv,
                    const Bytes& data, const Bytes& tag = {})
{
    std::string text;
    // On failure ADD_FAILURE marks the test failed without stopping it, and an empty Reference
    // comes back.
    if (!runPython3(kReferenceScript, {mode, op, hex(key), hex(iv), hex(data), hex(tag)}, &text)) {
        ADD_FAILURE() << "reference AES failed (is python3-cryptography installed for "
                         "/usr/bin/python3?)";
        return {};
    }
    std::istringstream fields(text);
    std::string output, tagText;
    // The first token is the output and the second the tag; '-' stands for no bytes in either.
    fields >> output >> tagText;
    return {output == "-" ? Bytes{} : unhex(output), tagText == "-" ? Bytes{} : unhex(tagText)};
}

// Deterministic test bytes: seed + 7*i, truncated to a byte, e.g. pattern(3, 0x10) = {0x10, 0x17,
// 0x1e}. The sum wraps: pattern(16, 0x99) ends with 0x99 + 105 = 258, stored as 0x02.
Bytes pattern(int length, int seed)
{
    Bytes bytes(size_t(length), 0);
    for (int i = 0; i < length; i++) {
        bytes[size_t(i)] = static_cast<unsigned char>(seed + i * 7);
    }
    return bytes;
}

// a is taken by value, so the caller's vector is untouched and the joined copy is returned.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each "other" key or IV differs from its partner, so a test can tell which one a call really
// used.
const Bytes kKey = pattern(16, 0x10);
const Bytes kOtherKey = pattern(16, 0x99);
const Bytes kIv = pattern(16, 0x40);
const Bytes kOtherIv = pattern(16, 0x77);

// One call of a context; output sized generously so that only the length is under test here.
struct Call
{
    bool ok;
    Bytes output;
    Bytes tag;
};

// Runs one cipherEncrypt with room for input + 32 bytes, which covers the at most one extra
// 16-byte block these tests expect. On failure the output is cut to empty; on success it is cut to
// the length the call reports. The tag buffer is returned whatever the algorithm.
Call encrypt(CipherContext* cipher, int algorithm, int options, const Bytes& key, const Bytes& iv,
             const Bytes& input)
{
    Bytes output(input.size() + 32);
    Bytes tag(kAesGcmTagBytes);
    int length = -1;
    const bool ok = cipherEncrypt(cipher, algorithm, options, key.data(), iv.data(), int(iv.size()),
                                  input.data(), int(input.size()), output.data(),
                                  int(output.size()), &length, tag.data(), int(tag.size()));
    output.resize(ok ? size_t(length) : 0);
    return {ok, output, tag};
}

// Decryption output is sized to the input because it never grows here. The default tag of
// kAesGcmTagBytes zero bytes is what the CBC calls pass. The returned tag is always empty.
Call decrypt(CipherContext* cipher, int algorithm, int options, const Bytes& key, const Bytes& iv,
             const Bytes& input, const Bytes& tag = Bytes(kAesGcmTagBytes))
{
    Bytes output(input.size());
    int length = -1;
    const bool ok = cipherDecrypt(cipher, algorithm, options, key.data(), iv.data(), int(iv.size()),
                                  input.data(), int(input.size()), output.data(),
                                  int(output.size()), &length, tag.data(), int(tag.size()));
    output.resize(ok ? size_t(length) : 0);
    return {ok, output, {}};
}

struct Context
{
    // Each Context owns one CipherContext from cipherCreate and frees it with cipherDestroy when
    // it leaves scope, so each test or loop pass starts with fresh state.
    CipherContext* cipher = cipherCreate();
    ~Context() { cipherDestroy(cipher); }
};

// A zero IV of the given length whose first byte is the message sequence, so every message gets
// its own IV. The 12-byte form also sets its last two bytes to 'C'. For example, gcmIv(12, 2) is
// 02, nine zero bytes, then 'C' 'C'.
Bytes gcmIv(int length, int sequence)
{
    Bytes iv(size_t(length), 0);
    iv[0] = static_cast<unsigned char>(sequence);
    if (length == 12) {
        iv[10] = 'C';
        iv[11] = 'C';
    }
    return iv;
}

// Messages as the control and input streams send them: one context, a new IV per message.
class GcmTest : public testing::TestWithParam<int>
{};

// Four messages of 21, 0, 48 and 4 bytes cover part blocks and an empty message that still gets a
// tag. Ours must match the reference in both ciphertext and tag. The receiver then decrypts the
// reference's bytes, not ours, so decryption is checked against independent ciphertext on one
// long-lived context.
TEST_P(GcmTest, MessagesOnOneContextMatchTheReferenceAndDecryptBack)
{
    const int ivLength = GetParam();
    Context sender, receiver;
    const int lengths[] = {21, 0, 48, 4};
    for (int sequence = 0; sequence < 4; sequence++) {
        SCOPED_TRACE("message " + std::to_string(sequence));
        const Bytes plain = pattern(lengths[sequence], sequence);
        const Bytes iv = gcmIv(ivLength, sequence);
        const Call ours = encrypt(sender.cipher, CIPHER_ALGORITHM_AES_GCM, 0, kKey, iv, plain);
        const Reference ref = reference("gcm", "enc", kKey, iv, plain);
        ASSERT_TRUE(ours.ok);
        EXPECT_EQ(hex(ours.output), hex(ref.output));
        EXPECT_EQ(hex(ours.tag), hex(ref.tag));

        const Call back =
            decrypt(receiver.cipher, CIPHER_ALGORITHM_AES_GCM, 0, kKey, iv, ref.output, ref.tag);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.output, plain);
    }
}

// Runs the suite once per IV length and names the runs Iv12Bytes and Iv16Bytes.
INSTANTIATE_TEST_SUITE_P(Cipher, GcmTest, testing::Values(12, 16),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Iv" + std::to_string(info.param) + "Bytes";
                         });

// Flipping one bit of the tag's last byte, and separately of the first ciphertext byte, must each
// fail. The same receiver and IV then decrypt the untouched message, which shows a failed check
// leaves the context able to work.
TEST(Cipher, GcmRejectsATamperedMessageAndStaysUsable)
{
    Context receiver;
    const Bytes plain = pattern(40, 3);
    const Bytes iv = gcmIv(16, 1);
    const Reference ref = reference("gcm", "enc", kKey, iv, plain);

    Bytes badTag = ref.tag;
    badTag[15] ^= 0x01;
    EXPECT_FALSE(
        decrypt(receiver.cipher, CIPHER_ALGORITHM_AES_GCM, 0, kKey, iv, ref.output, badTag).ok);
    Bytes badData = ref.output;
    badData[0] ^= 0x80;
    EXPECT_FALSE(
        decrypt(receiver.cipher, CIPHER_ALGORITHM_AES_GCM, 0, kKey, iv, badData, ref.tag).ok);

    const Call good =
        decrypt(receiver.cipher, CIPHER_ALGORITHM_AES_GCM, 0, kKey, iv, ref.output, ref.tag);
    ASSERT_TRUE(good.ok);
    EXPECT_EQ(good.output, plain);
}

// The key is taken when the context is set up: later calls change it only with a reset.
TEST(Cipher, GcmTakesANewKeyOnlyOnReset)
{
    Context sender;
    const Bytes plain = pattern(20, 5);
    const Bytes iv = gcmIv(12, 2);
    ASSERT_TRUE(encrypt(sender.cipher, CIPHER_ALGORITHM_AES_GCM, 0, kKey, iv, plain).ok);

    // Same IV and plaintext as the set-up call, but the other key and no reset: the output must
    // still be kKey's.
    const Call kept = encrypt(sender.cipher, CIPHER_ALGORITHM_AES_GCM, 0, kOtherKey, iv, plain);
    EXPECT_EQ(hex(kept.output), hex(reference("gcm", "enc", kKey, iv, plain).output));

    // Only CIPHER_OPTION_RESET makes the context take kOtherKey.
    const Call reset =
        encrypt(sender.cipher, CIPHER_ALGORITHM_AES_GCM, CIPHER_OPTION_RESET, kOtherKey, iv, plain);
    EXPECT_EQ(hex(reset.output), hex(reference("gcm", "enc", kOtherKey, iv, plain).output));
}

// Input length and the output length CIPHER_OPTION_PAD must give.
struct PadCase
{
    int inputLength;
    int outputLength;
};

class CbcPadTest : public testing::TestWithParam<PadCase>
{};

// Decrypting without padding shows exactly what was encrypted, pad bytes included.
TEST_P(CbcPadTest, PadsToTheNextBlockWithThePadCount)
{
    const PadCase& c = GetParam();
    Context sender;
    const Bytes plain = pattern(c.inputLength, 1);
    const Call ours =
        encrypt(sender.cipher, CIPHER_ALGORITHM_AES_CBC, CIPHER_OPTION_PAD, kKey, kIv, plain);
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(int(ours.output.size()), c.outputLength);

    // Pad count as the expected bytes' value, e.g. 17 in and 32 out gives fifteen bytes of 0x0f.
    // For 16 in and 16 out the count is 0, so PAD adds nothing to an input that already fills its
    // block.
    const int pad = c.outputLength - c.inputLength;
    const Bytes expected = concat(plain, Bytes(size_t(pad), static_cast<unsigned char>(pad)));
    // The reference decrypts with no unpadding, so the pad bytes stay visible for comparison.
    EXPECT_EQ(hex(reference("cbc", "dec", kKey, kIv, ours.output).output), hex(expected));
}

// Covers one byte, one short of a block, exactly one block, one past a block and exactly two
// blocks.
INSTANTIATE_TEST_SUITE_P(Cipher, CbcPadTest,
                         testing::Values(PadCase{16, 16}, PadCase{17, 32}, PadCase{1, 16},
                                         PadCase{31, 32}, PadCase{32, 32}),
                         [](const testing::TestParamInfo<PadCase>& info) {
                             return std::to_string(info.param.inputLength) + "Bytes";
                         });

// Input packets of old hosts: one CBC chain across packets until a reset starts a new one.
TEST(Cipher, CbcChainsAcrossCallsUntilAReset)
{
    Context sender, receiver;
    const Bytes first = pattern(32, 1);
    const Bytes second = pattern(16, 2);
    const Bytes third = pattern(48, 3);

    // Starts the chain with kIv.
    const Call a = encrypt(sender.cipher, CIPHER_ALGORITHM_AES_CBC, 0, kKey, kIv, first);
    // The IV of a call that is not a reset plays no part.
    const Call b = encrypt(sender.cipher, CIPHER_ALGORITHM_AES_CBC, 0, kKey, kOtherIv, second);
    ASSERT_TRUE(a.ok && b.ok);
    // Two calls must equal one reference pass over both inputs with kIv, so b chains from a's last
    // ciphertext block.
    EXPECT_EQ(hex(concat(a.output, b.output)),
              hex(reference("cbc", "enc", kKey, kIv, concat(first, second)).output));

    // The reset starts a fresh chain from kOtherIv, so c matches a standalone reference run.
    const Call c = encrypt(sender.cipher, CIPHER_ALGORITHM_AES_CBC, CIPHER_OPTION_RESET, kKey,
                           kOtherIv, third);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(hex(c.output), hex(reference("cbc", "enc", kKey, kOtherIv, third).output));

    // The receiver mirrors the sender: backB continues a's chain without a reset, and only backC's
    // reset brings in kOtherIv.
    const Call backA = decrypt(receiver.cipher, CIPHER_ALGORITHM_AES_CBC, 0, kKey, kIv, a.output);
    const Call backB = decrypt(receiver.cipher, CIPHER_ALGORITHM_AES_CBC, 0, kKey, kIv, b.output);
    const Call backC = decrypt(receiver.cipher, CIPHER_ALGORITHM_AES_CBC, CIPHER_OPTION_RESET, kKey,
                               kOtherIv, c.output);
    EXPECT_EQ(backA.output, first);
    EXPECT_EQ(backB.output, second);
    EXPECT_EQ(backC.output, third);
}

TEST(Cipher, CbcFinaliseAddsAndStripsPkcs7Padding)
{
    // 20 bytes pads with twelve bytes of 0x0c, and 16 bytes pads with sixteen of 0x10. Both give
    // 32 bytes of ciphertext. Each length gets fresh contexts so no chain carries over.
    for (int length : {20, 16}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        Context sender, receiver;
        const Bytes plain = pattern(length, 9);
        const Call ours = encrypt(sender.cipher, CIPHER_ALGORITHM_AES_CBC, CIPHER_OPTION_FINALISE,
                                  kKey, kIv, plain);
        ASSERT_TRUE(ours.ok);
        const int pad = 16 - length % 16; // a whole block when the input fills its last one
        EXPECT_EQ(hex(reference("cbc", "dec", kKey, kIv, ours.output).output),
                  hex(concat(plain, Bytes(size_t(pad), static_cast<unsigned char>(pad)))));

        // Decrypting with FINALISE must strip exactly the pad the reference showed.
        const Call back = decrypt(receiver.cipher, CIPHER_ALGORITHM_AES_CBC, CIPHER_OPTION_FINALISE,
                                  kKey, kIv, ours.output);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.output, plain);
    }

    // A last block ending in 0x00 is no PKCS#7 padding.
    Context receiver;
    // The reference encrypts 32 zero bytes with no padding added, so the final plaintext byte is
    // zero.
    const Bytes unpadded = reference("cbc", "enc", kKey, kIv, Bytes(32, 0)).output;
    EXPECT_FALSE(decrypt(receiver.cipher, CIPHER_ALGORITHM_AES_CBC, CIPHER_OPTION_FINALISE, kKey,
                         kIv, unpadded)
                     .ok);
}

// The ECB helpers take the key on every call and no context. 48 bytes is three blocks, and the
// reference gets an empty IV because its ECB branch reads none.
TEST(Cipher, EcbMatchesTheReferenceBothWays)
{
    const Bytes plain = pattern(48, 4);
    Bytes ours(48);
    ASSERT_TRUE(aesEcbEncrypt(kKey.data(), plain.data(), 48, ours.data(), int(ours.size())));
    EXPECT_EQ(hex(ours), hex(reference("ecb", "enc", kKey, {}, plain).output));

    Bytes back(48);
    ASSERT_TRUE(aesEcbDecrypt(kKey.data(), ours.data(), 48, back.data(), int(back.size())));
    EXPECT_EQ(back, plain);
}

// Calls that must fail before writing anything: the output keeps its guard bytes.
struct RefusalCase
{
    // Also the test's name suffix.
    const char* name;
    int algorithm; // 0: AES-ECB helper
    // Chooses the decrypt call instead of the encrypt call.
    bool decrypt;
    int options;
    // Passed as the IV length; the real IV buffer is always 16 bytes.
    int ivLength;
    // Length read from the 64-byte input buffer.
    int inputLength;
    // Passed as the output capacity; the real buffer is 80 bytes, so a write past this value still
    // lands on guard bytes.
    int outputCapacity;
    // Passed as the tag length; the real tag buffer is 32 bytes.
    int tagLength;
};

// Each row puts one size just outside what the call takes. GCM output equals its input, so 20
// bytes into 19 is one short. CBC with PAD turns 17 bytes into 32, and 31 is one short. FINALISE
// turns 16 bytes into 32, so 16 is too little. The tag of 17 is one more than the 16 the other GCM
// rows pass. ECB needs whole blocks, so 20 bytes is refused.
const RefusalCase kRefusals[] = {
    {"GcmOutputOneShort", CIPHER_ALGORITHM_AES_GCM, false, 0, 12, 20, 19, 16},
    {"GcmDecryptOutputOneShort", CIPHER_ALGORITHM_AES_GCM, true, 0, 16, 20, 19, 16},
    {"GcmTagTooLong", CIPHER_ALGORITHM_AES_GCM, false, 0, 12, 20, 20, 17},
    {"GcmNoIv", CIPHER_ALGORITHM_AES_GCM, false, 0, 0, 20, 20, 16},
    {"CbcPaddedOutputOneShort", CIPHER_ALGORITHM_AES_CBC, false, CIPHER_OPTION_PAD, 16, 17, 31, 0},
    {"CbcFinaliseNeedsABlockMore", CIPHER_ALGORITHM_AES_CBC, false, CIPHER_OPTION_FINALISE, 16, 16,
     16, 0},
    {"CbcPartBlockWithoutPad", CIPHER_ALGORITHM_AES_CBC, false, 0, 16, 17, 64, 0},
    {"CbcDecryptPartBlock", CIPHER_ALGORITHM_AES_CBC, true, 0, 16, 17, 64, 0},
    {"CbcShortIv", CIPHER_ALGORITHM_AES_CBC, false, 0, 12, 16, 64, 0},
    {"NegativeLength", CIPHER_ALGORITHM_AES_CBC, false, 0, 16, -16, 64, 0},
    {"UnknownAlgorithm", 3, false, 0, 16, 16, 64, 16},
    {"EcbOutputOneShort", 0, false, 0, 0, 32, 31, 0},
    {"EcbPartBlock", 0, true, 0, 0, 20, 64, 0},
};

class CipherRefusalTest : public testing::TestWithParam<RefusalCase>
{};

TEST_P(CipherRefusalTest, FailsWithoutTouchingTheOutput)
{
    const RefusalCase& c = GetParam();
    Context context;
    const Bytes input = pattern(64, 0);
    const Bytes iv = pattern(16, 1);
    // 0xEE guards fill more than any capacity in the table (80 against at most 64, and 32 against
    // at most 17), so a write anywhere shows.
    Bytes output(80, 0xEE);
    Bytes tag(32, 0xEE);
    int length = -1;
    bool ok;
    // Algorithm 0 routes to the ECB helpers, which take no IV, options or tag.
    if (c.algorithm == 0) {
        ok = c.decrypt ? aesEcbDecrypt(kKey.data(), input.data(), c.inputLength, output.data(),
                                       c.outputCapacity)
                       : aesEcbEncrypt(kKey.data(), input.data(), c.inputLength, output.data(),
                                       c.outputCapacity);
    } else if (c.decrypt) {
        ok = cipherDecrypt(context.cipher, c.algorithm, c.options, kKey.data(), iv.data(),
                           c.ivLength, input.data(), c.inputLength, output.data(), c.outputCapacity,
                           &length, tag.data(), c.tagLength);
    } else {
        ok = cipherEncrypt(context.cipher, c.algorithm, c.options, kKey.data(), iv.data(),
                           c.ivLength, input.data(), c.inputLength, output.data(), c.outputCapacity,
                           &length, tag.data(), c.tagLength);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(output, Bytes(80, 0xEE));
    EXPECT_EQ(tag, Bytes(32, 0xEE));
}

// Runs every refusal row and names each run by its name field.
INSTANTIATE_TEST_SUITE_P(Cipher, CipherRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
