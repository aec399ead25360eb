/*
 * Keeps the streaming client's preferences in one process-wide StreamingPreferences instance. get
 * creates it lazily under a read-write lock, moves it to the application thread and gives QML no
 * ownership of it. reload reads the store through StoreReader, which checks types and ranges and
 * logs a warning whenever it falls back to a default, and save writes the values back. Helpers
 * find the physical screen size, suggest a bitrate, build an AES-encrypted base64 certificate
 * string, switch translations and parse the JSON options of the remaining-time alerts, with
 * credentials kept out of the log.
 */
#include "settings/streamingpreferences.h"

#include "platform/display.h"

#include "Strm.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <QMetaEnum>
#include <QProcess>
#include <QQmlEngine>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSysInfo>
#include <QThread>
#include <QTranslator>
#include <QtDebug>

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// Settings keys. The old "fullscreen" and "startwindowed" keys are read once to derive the defaults
// of their successors and are never written again.
constexpr char kKeyWidth[] = "width";
constexpr char kKeyHeight[] = "height";
constexpr char kKeyFps[] = "fps";
constexpr char kKeyBitrate[] = "bitrate";
constexpr char kKeyUnlockBitrate[] = "unlockbitrate";
constexpr char kKeyVsync[] = "vsync";
constexpr char kKeyGameOpts[] = "gameopts";
constexpr char kKeyHostAudio[] = "hostaudio";
constexpr char kKeyMultiController[] = "multicontroller";
constexpr char kKeyMdns[] = "mdns";
constexpr char kKeyQuitAppAfter[] = "quitAppAfter";
constexpr char kKeyMouseAcceleration[] = "mouseacceleration";
constexpr char kKeyAbsTouchMode[] = "abstouchmode";
constexpr char kKeyFramePacing[] = "framepacing";
constexpr char kKeyConnWarnings[] = "connwarnings";
constexpr char kKeyRichPresence[] = "richpresence";
constexpr char kKeyGamepadMouse[] = "gamepadmouse";
constexpr char kKeyDetectNetBlocking[] = "detectnetblocking";
constexpr char kKeyShowPerfOverlay[] = "showperfoverlay";
constexpr char kKeyPacketSize[] = "packetsize";
constexpr char kKeySwapMouseButtons[] = "swapmousebuttons";
constexpr char kKeyMuteOnFocusLoss[] = "muteonfocusloss";
constexpr char kKeyBackgroundGamepad[] = "backgroundgamepad";
constexpr char kKeyReverseScroll[] = "reversescroll";
constexpr char kKeySwapFaceButtons[] = "swapfacebuttons";
constexpr char kKeyKeepAwake[] = "keepawake";
constexpr char kKeyHdr[] = "hdr";
constexpr char kKeyYuv444[] = "yuv444";
constexpr char kKeyCaptureSysKeys[] = "capturesyskeys";
constexpr char kKeyAudioConfig[] = "audiocfg";
constexpr char kKeyVideoConfig[] = "videocfg";
constexpr char kKeyVideoDecoder[] = "videodec";
constexpr char kKeyOldFullscreen[] = "fullscreen";
constexpr char kKeyWindowMode[] = "windowmode";
constexpr char kKeyOldStartWindowed[] = "startwindowed";
constexpr char kKeyUiDisplayMode[] = "uidisplaymode";
constexpr char kKeyLanguage[] = "language";
constexpr char kKeyDefaultVersion[] = "defaultver";
constexpr char kKeyAutoLoginToken[] = "autologintoken";
constexpr char kKeyMicrophone[] = "microphone";
constexpr char kKeyIgnoreAspectRatio[] = "ignoreAspectRatio";
constexpr char kKeyMouseSensitivity[] = "mouseSensitivity";
constexpr char kKeyAutoSwitchMouseMode[] = "autoSwitchMouseModeOnFullscreen";
constexpr char kKeyCertificate[] = "certificate";

// save writes this to "defaultver"; reload reads it into settingsVersion, which is 0 for a store
// never saved.
constexpr int kCurrentSettingsVersion = 2;
constexpr int kDefaultFps = 60;
constexpr int kDefaultBitrateKbps = 15000;
constexpr double kMinMouseSensitivity = 0.1;
constexpr double kMaxMouseSensitivity = 5.0;
constexpr double kDefaultMouseSensitivity = 1.0;
// Used only when a remaining-time query gives an intervalSec that is not a whole 32-bit number.
constexpr int kDefaultAlertPollingIntervalSec = 10;
constexpr int kFallbackScreenWidth = 1920;
constexpr int kFallbackScreenHeight = 1080;
// Upper bound on waiting for system_profiler; after it, whatever output exists is parsed, and with
// none the fallback size results.
constexpr int kSystemProfilerTimeoutMs = 30000;

// The auto-login token's key and initialisation vector. The console server holds the same pair to
// read the token, so they must never change on one side only. A deployment replaces them through
// the settings store ("autoLoginTokenKey", "autoLoginTokenIv", as text); these are the defaults.
constexpr char kKeyAutoLoginTokenKey[] = "autoLoginTokenKey";
constexpr char kKeyAutoLoginTokenIv[] = "autoLoginTokenIv";
constexpr char kDefaultAutoLoginTokenKey[] = "Zy9Xw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0Fe";
constexpr char kDefaultAutoLoginTokenIv[] = "MarbleFoxQuietly";
constexpr int kAutoLoginTokenKeySize = 32; // AES-256
constexpr int kAutoLoginTokenIvSize = 16;  // one AES block
// Sizes are byte counts of the text without its terminating NUL, which is why one is subtracted
// from sizeof.
static_assert(sizeof(kDefaultAutoLoginTokenKey) - 1 == kAutoLoginTokenKeySize, "key size");
static_assert(sizeof(kDefaultAutoLoginTokenIv) - 1 == kAutoLoginTokenIvSize, "IV size");

// A configured secret of the wrong length would make tokens the server cannot read; the default
// is the better choice then. The value itself is never logged.
QByteArray tokenSecret(QSettings& settings, const char* key, const char* defaultValue, int size)
{
    // A present value is read as text and measured in UTF-8 bytes, so 32 characters that include
    // non-ASCII letters fail the size check and the default is used.
    if (!settings.contains(QLatin1String(key))) {
        return QByteArray(defaultValue);
    }
    const QByteArray value = settings.value(QLatin1String(key)).toString().toUtf8();
    if (value.size() != size) {
        qWarning().noquote() << QStringLiteral("[StreamingPreferences] \"%1\" must be %2 bytes; "
                                               "using the built-in value")
                                    .arg(QString::fromLatin1(key))
                                    .arg(size);
        return QByteArray(defaultValue);
    }
    return value;
}

// Guards s_Instance in get: readers share it, and the write lock is taken only to create the
// instance or attach an engine.
QReadWriteLock* instanceLock()
{
    // Deliberately leaked: `get` may run while static destructors of other units execute.
    static QReadWriteLock* lock = new QReadWriteLock;
    return lock;
}

// Written only under the write lock in get and never reset, so a returned pointer stays valid for
// the whole process.
StreamingPreferences* s_Instance = nullptr; // never destroyed

// Formats a raw stored value for the invalid-value warning; a list such as ["a","b"] is shown as
// a,b.
QString describe(const QVariant& value)
{
    if (value.typeId() == QMetaType::QStringList) {
        return value.toStringList().join(QLatin1Char(','));
    }
    return value.isValid() ? value.toString() : QStringLiteral("<invalid>");
}

// Integers in the store are text in INI files and native numbers elsewhere. Only whole numbers
// that fit an int are accepted; "12abc", "1.5", lists and booleans are not.
bool toStrictInt(const QVariant& value, int* out)
{
    bool ok = false;
    qint64 wide = 0;
    // Each stored type gets its own strict conversion: text through toLongLong, integral types
    // directly, floating types only when whole.
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
        // Surrounding whitespace is dropped first, so " 42 " reads as 42, while "12abc" or "1.5"
        // leave ok false.
        wide = value.toString().trimmed().toLongLong(&ok);
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        wide = value.toLongLong(&ok);
        break;
    // Values above INT_MAX are rejected before the cast to qint64, which could otherwise wrap a
    // huge unsigned number to a negative one that passes the range check below.
    case QMetaType::ULongLong: {
        const qulonglong u = value.toULongLong(&ok);
        ok = ok && u <= qulonglong(std::numeric_limits<int>::max());
        wide = qint64(u);
        break;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // Example: 3.0 passes and becomes 3, 2.5 fails the trunc test, and NaN or infinity fail
        // isfinite.
        if (!std::isfinite(d) || std::trunc(d) != d) {
            return false;
        }
        // The range is tested on the double before converting, because converting an out-of-range
        // double to an integer is undefined behaviour.
        if (d < double(std::numeric_limits<int>::min()) ||
            d > double(std::numeric_limits<int>::max())) {
            return false;
        }
        wide = qint64(d);
        ok = true;
        break;
    }
    // Bool, lists and every other type land here and are rejected, so a native true is not read as
    // 1.
    default:
        return false;
    }
    // This last check covers the text and integral branches; "3000000000" parses as qint64 but
    // exceeds INT_MAX and is rejected.
    if (!ok || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        return false;
    }
    *out = int(wide);
    return true;
}

bool toStrictBool(const QVariant& value, bool* out)
{
    switch (value.typeId()) {
    // Native booleans from a native-format store are taken as they are.
    case QMetaType::Bool:
        *out = value.toBool();
        return true;
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        // Text accepts true or false in any letter case, and 1 or 0; "yes" or "on" are rejected.
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
            text == QLatin1String("1")) {
            *out = true;
            return true;
        }
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 ||
            text == QLatin1String("0")) {
            *out = false;
            return true;
        }
        return false;
    }
    // Numbers count only when toStrictInt gives exactly 0 or 1, so 2 or 1.5 are rejected.
    default: {
        int number = 0;
        if (toStrictInt(value, &number) && (number == 0 || number == 1)) {
            *out = number == 1;
            return true;
        }
        return false;
    }
    }
}

bool toFiniteDouble(const QVariant& value, double* out)
{
    bool ok = false;
    double d = 0;
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
        d = value.toString().trimmed().toDouble(&ok);
        break;
    // Booleans and lists are refused, although QVariant could convert them, so true is not read as
    // 1.0.
    case QMetaType::Bool:
    case QMetaType::QStringList:
        return false;
    // For types QVariant cannot turn into a double, ok stays false and the value is rejected.
    default:
        d = value.toDouble(&ok);
        break;
    }
    // Text such as "inf" or "nan" may parse; isfinite rejects it, so callers that clamp get a real
    // number.
    if (!ok || !std::isfinite(d)) {
        return false;
    }
    *out = d;
    return true;
}

// Reads preference values, replacing anything unusable (wrong type, out of range, unknown
// enumerator) by the default and saying so in the log. A corrupted store must never stop the
// client from starting, and the bad text stays in the store untouched until the next save.
class StoreReader
{
public:
    explicit StoreReader(QSettings& settings) : m_Settings(settings) {}

    bool contains(const char* key) const { return m_Settings.contains(QLatin1String(key)); }

    // An absent key gives the default without a warning; a present value that is not an integer or
    // lies outside [minValue, maxValue] gives the default with one, e.g. a packetsize of -1 when
    // the range is 0 to the maximum.
    int readInt(const char* key, int defaultValue, int minValue = std::numeric_limits<int>::min(),
                int maxValue = std::numeric_limits<int>::max())
    {
        if (!contains(key)) {
            return defaultValue;
        }
        const QVariant raw = m_Settings.value(QLatin1String(key));
        int value = 0;
        if (!toStrictInt(raw, &value) || value < minValue || value > maxValue) {
            warnInvalid(key, raw, QString::number(defaultValue));
            return defaultValue;
        }
        return value;
    }

    // Sets *out and returns true when the key holds a positive integer; returns false (leaving
    // *out alone) when the key is absent or unusable. `fallback` names what replaces a bad value.
    bool readPositiveInt(const char* key, int* out, const QString& fallback)
    {
        if (!contains(key)) {
            return false;
        }
        const QVariant raw = m_Settings.value(QLatin1String(key));
        int value = 0;
        // Zero counts as unusable here, so a stored width of 0 is replaced by the fallback.
        if (!toStrictInt(raw, &value) || value <= 0) {
            warnInvalid(key, raw, fallback);
            return false;
        }
        *out = value;
        return true;
    }

    // Starts from the default, which the overload above leaves untouched on every failure, so
    // absent and bad keys both give defaultValue.
    int readPositiveInt(const char* key, int defaultValue)
    {
        int value = defaultValue;
        readPositiveInt(key, &value, QString::number(defaultValue));
        return value;
    }

    bool readBool(const char* key, bool defaultValue)
    {
        if (!contains(key)) {
            return defaultValue;
        }
        const QVariant raw = m_Settings.value(QLatin1String(key));
        bool value = false;
        if (!toStrictBool(raw, &value)) {
            warnInvalid(key, raw, defaultValue ? QStringLiteral("true") : QStringLiteral("false"));
            return defaultValue;
        }
        return value;
    }

    // No range is applied here; callers clamp the result, as reload does for mouse sensitivity.
    double readDouble(const char* key, double defaultValue)
    {
        if (!contains(key)) {
            return defaultValue;
        }
        const QVariant raw = m_Settings.value(QLatin1String(key));
        double value = 0;
        if (!toFiniteDouble(raw, &value)) {
            warnInvalid(key, raw, QString::number(defaultValue));
            return defaultValue;
        }
        return value;
    }

    // Only integers that name an enumerator of Enum are accepted, so Enum must be registered with
    // Q_ENUM for QMetaEnum::fromType; a number between two defined values falls back.
    template <typename Enum>
    Enum readEnum(const char* key, Enum defaultValue)
    {
        if (!contains(key)) {
            return defaultValue;
        }
        const QVariant raw = m_Settings.value(QLatin1String(key));
        int value = 0;
        const QMetaEnum meta = QMetaEnum::fromType<Enum>();
        // valueToKey returns null for an integer that names no enumerator.
        if (!toStrictInt(raw, &value) || meta.valueToKey(value) == nullptr) {
            warnInvalid(key, raw, QString::fromLatin1(meta.valueToKey(int(defaultValue))));
            return defaultValue;
        }
        return static_cast<Enum>(value);
    }

    // No validation: an absent key yields an empty string, and any stored value is converted with
    // toString.
    QString readString(const char* key) { return m_Settings.value(QLatin1String(key)).toString(); }

private:
    // Logs the raw value, the key and its replacement; the stored value itself is not rewritten.
    static void warnInvalid(const char* key, const QVariant& raw, const QString& fallback)
    {
        qWarning().noquote() << QStringLiteral(
                                    "[StreamingPreferences] Invalid value \"%1\" for key \"%2\" "
                                    "- using the default %3")
                                    .arg(describe(raw), QString::fromLatin1(key), fallback);
    }

    QSettings& m_Settings;
};

// Resolution factor in Mbps at 30 fps, by pixel count.
struct ResolutionStep
{
    qint64 pixels;
    float mbps;
};

// Entries must stay sorted by ascending pixel count, because resolutionFactor stops at the first
// larger entry and interpolates against the one before it.
constexpr ResolutionStep kResolutionSteps[] = {
    {230400, 1},   // 640x360
    {409920, 2},   // 854x480
    {786432, 3},   // 1024x768
    {921600, 3},   // 1280x720
    {1049088, 3},  // 1366x768
    {1296000, 5},  // 1440x900
    {1440000, 5},  // 1600x900
    {2073600, 10}, // 1920x1080
    {3686400, 10}, // 2560x1440
    {4096000, 10}, // 2560x1600
    {5939136, 10}, // 3440x1440 (approx.)
    {8294400, 10}, // 3840x2160
};

// Below the first step the factor is 1, an exact pixel match gives that step's value, and above
// the last step it is 10. Between two steps it interpolates linearly: 1600x1200 is 1920000 pixels,
// between 1440000 (5) and 2073600 (10), giving 5 + 480000/633600 * 5 ≈ 8.79.
float resolutionFactor(qint64 pixels)
{
    constexpr size_t count = sizeof(kResolutionSteps) / sizeof(kResolutionSteps[0]);
    if (pixels < kResolutionSteps[0].pixels) {
        return 1.0f;
    }
    for (size_t i = 0; i < count; i++) {
        if (pixels == kResolutionSteps[i].pixels) {
            return kResolutionSteps[i].mbps;
        }
        if (i > 0 && pixels < kResolutionSteps[i].pixels) {
            const ResolutionStep& lower = kResolutionSteps[i - 1];
            const ResolutionStep& upper = kResolutionSteps[i];
            return float(pixels - lower.pixels) / float(upper.pixels - lower.pixels) *
                       (upper.mbps - lower.mbps) +
                   lower.mbps;
        }
    }
    return 10.0f;
}

// The first "Resolution" line of system_profiler's display report, e.g.
// "Resolution: 2560 x 1600 Retina".
QSize parseSystemProfilerResolution(const QString& output)
{
    const QSize fallback(kFallbackScreenWidth, kFallbackScreenHeight);
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (!line.contains(QLatin1String("Resolution"), Qt::CaseInsensitive)) {
            continue;
        }
        // Only the text after the last colon is kept, so "Resolution: 2560 x 1600 Retina" leaves
        // "2560 x 1600 Retina", which the pattern matches as 2560 and 1600.
        const QString value = line.mid(line.lastIndexOf(QLatin1Char(':')) + 1).trimmed();
        static const QRegularExpression pattern(QStringLiteral("(\\d+)\\s*x\\s*(\\d+)"));
        const QRegularExpressionMatch match = pattern.match(value);
        // Only the first Resolution line is examined; if it does not match, the fallback is
        // returned without trying later lines.
        if (!match.hasMatch()) {
            qWarning() << "Failed to match resolution format!";
            return fallback;
        }
        const int width = match.captured(1).toInt();
        const int height = match.captured(2).toInt();
        // toInt yields 0 for digit runs too long for an int, and this check turns that into the
        // fallback.
        if (width <= 0 || height <= 0) {
            return fallback;
        }
        return QSize(width, height);
    }
    return fallback;
}

QSize primaryScreenSize()
{
    // Without a primary screen, 1920x1080 is returned.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        qWarning() << "No primary screen found!" << kFallbackScreenWidth << "x"
                   << kFallbackScreenHeight;
        return QSize(kFallbackScreenWidth, kFallbackScreenHeight);
    }

    // The platform is chosen from the product name at run time: macOS first, then Windows, then
    // the Qt geometry below.
    const QString product = QSysInfo::prettyProductName();
    if (product.contains(QLatin1String("macOS"), Qt::CaseInsensitive)) {
        // Qt reports points on macOS; the profiler knows the panel's real pixel size.
        QProcess profiler;
        // waitForFinished blocks the calling thread up to the timeout; if the process cannot
        // start, the output is empty and the parse returns 1920x1080.
        profiler.start(QStringLiteral("system_profiler"), {QStringLiteral("SPDisplaysDataType")});
        profiler.waitForFinished(kSystemProfilerTimeoutMs);
        return parseSystemProfilerResolution(QString::fromUtf8(profiler.readAllStandardOutput()));
    }
    if (product.contains(QLatin1String("Windows"), Qt::CaseInsensitive)) {
        qDebug() << "Windows System";
        // Used only when valid; otherwise the Windows branch falls through to the Qt geometry
        // below.
        const QSize physical = Platform::primaryDisplayPhysicalSize();
        if (physical.isValid()) {
            return physical;
        }
    }

    // Geometry is in device-independent pixels; the stream wants physical ones.
    const QRect geometry = screen->geometry();
    const qreal ratio = screen->devicePixelRatio();
    // Example: a 1440x900 geometry at ratio 2.0 gives 2880x1800; qRound covers fractional ratios
    // such as 1.25.
    const QSize size(qRound(geometry.width() * ratio), qRound(geometry.height() * ratio));
    if (size.width() <= 0 || size.height() <= 0) {
        return QSize(kFallbackScreenWidth, kFallbackScreenHeight);
    }
    return size;
}

// Whole JSON numbers in the 32-bit range; anything else (fractions, text, huge values) gives the
// fallback.
int jsonToInt(const QJsonValue& value, int fallback)
{
    // QJsonValue keeps every number as a double, so the whole-number test runs on it: 5.0 gives 5,
    // while 5.5 or "5" give the fallback.
    if (!value.isDouble()) {
        return fallback;
    }
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max())) {
        return fallback;
    }
    return int(d);
}

// Encrypts with AES-256-CBC after applying its own PKCS#7 padding, with OpenSSL's padding turned
// off, and returns an empty array on any failure. keyBytes must hold 32 bytes and ivBytes 16, as
// tokenSecret returns, because EVP reads that many from each pointer.
QByteArray encryptAutoLoginToken(const QByteArray& plaintext, const QByteArray& keyBytes,
                                 const QByteArray& ivBytes)
{
    // PKCS#7: always 1 to 16 bytes, a whole block when the text already fills its last block.
    constexpr int blockSize = 16;
    QByteArray padded = plaintext;
    // Example: 20 bytes get 12 padding bytes, 32 in total; 32 bytes get a whole block of 16, 48 in
    // total.
    const int padding = blockSize - int(plaintext.size() % blockSize);
    padded.append(padding, char(padding));

    // The unique_ptr frees the context on every return path, failures included.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) {
        return QByteArray();
    }
    // One spare block: EVP may write up to a block more than it was given.
    QByteArray ciphertext(padded.size() + blockSize, Qt::Uninitialized);
    int written = 0;
    int finalWritten = 0;
    const auto* key = reinterpret_cast<const unsigned char*>(keyBytes.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(ivBytes.constData());
    // Because the padding is already in place, Final writes nothing here and only fails when the
    // input is not a whole number of blocks.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &written,
                          reinterpret_cast<const unsigned char*>(padded.constData()),
                          int(padded.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(),
                            reinterpret_cast<unsigned char*>(ciphertext.data()) + written,
                            &finalWritten) != 1) {
        return QByteArray();
    }
    // Keeps only the bytes EVP reported, dropping the spare block.
    ciphertext.truncate(written + finalWritten);
    return ciphertext;
}

} // namespace

StreamingPreferences::StreamingPreferences(QQmlEngine* qmlEngine) : m_QmlEngine(qmlEngine) {}

// Double-checked creation: the read lock answers calls that need no change, and only creation or
// attaching an engine takes the write lock.
StreamingPreferences* StreamingPreferences::get(QQmlEngine* qmlEngine)
{
    {
        QReadLocker readGuard(instanceLock());
        // Returns early only when no engine needs attaching, either because one is attached
        // already or because the caller passes none.
        if (s_Instance != nullptr && (s_Instance->m_QmlEngine != nullptr || qmlEngine == nullptr)) {
            return s_Instance;
        }
    }

    QWriteLocker writeGuard(instanceLock());
    // Checked again under the write lock, since another thread may have created the instance
    // between the two locks.
    if (s_Instance == nullptr) {
        auto* instance = new StreamingPreferences(qmlEngine);
        // The pages and the session use it from the main thread, whoever asked first.
        QCoreApplication* app = QCoreApplication::instance();
        if (app != nullptr && instance->thread() != app->thread()) {
            // The move and reload happen before s_Instance is published, so no other thread can
            // obtain the object while it is still on the creating thread.
            instance->moveToThread(app->thread());
        }
        instance->reload();
        s_Instance = instance;
    } else if (s_Instance->m_QmlEngine == nullptr) {
        // An instance first created without an engine, e.g. by setStreamAlertOptions, takes the
        // first engine offered; a later, different engine does not replace it.
        s_Instance->m_QmlEngine = qmlEngine;
    }
    if (qmlEngine != nullptr) {
        // The QML singleton must not let the engine delete the process-wide instance.
        QQmlEngine::setObjectOwnership(s_Instance, QQmlEngine::CppOwnership);
    }
    return s_Instance;
}

void StreamingPreferences::reload()
{
    // Bad values become defaults in memory only. The store is written here just for the screen
    // size of a missing dimension, a forced mouse mode and the auto-switch key.
    QSettings settings;
    StoreReader store(settings);

    // 0 when the store has never been saved, since save is what writes kCurrentSettingsVersion.
    settingsVersion = store.readInt(kKeyDefaultVersion, 0);

    // A missing size is taken from the screen, which stores both keys. A corrupt one is replaced
    // in memory only, so that the other, possibly valid, key is not overwritten.
    if (!store.contains(kKeyWidth)) {
        // getScreenResolution stores both dimensions as well, so on a fresh store the height key
        // exists by the time it is checked below.
        width = getScreenResolution(QStringLiteral("width"));
    } else if (!store.readPositiveInt(kKeyWidth, &width, QStringLiteral("the screen width"))) {
        width = primaryScreenSize().width();
    }
    // Another QSettings object may just have written "height".
    settings.sync();
    if (!store.contains(kKeyHeight)) {
        height = getScreenResolution(QStringLiteral("height"));
    } else if (!store.readPositiveInt(kKeyHeight, &height, QStringLiteral("the screen height"))) {
        height = primaryScreenSize().height();
    }

    fps = store.readPositiveInt(kKeyFps, kDefaultFps);
    enableYUV444 = store.readBool(kKeyYuv444, false);
    bitrateKbps = store.readPositiveInt(kKeyBitrate, kDefaultBitrateKbps);
    unlockBitrate = store.readBool(kKeyUnlockBitrate, false);
    enableVsync = store.readBool(kKeyVsync, true);
    gameOptimizations = store.readBool(kKeyGameOpts, true);
    playAudioOnHost = store.readBool(kKeyHostAudio, false);
    multiController = store.readBool(kKeyMultiController, true);
    // Host discovery by mDNS is not offered; the cloud host directory lists the hosts.
    enableMdns = false;

    quitAppAfter = store.readBool(kKeyQuitAppAfter, false);
    absoluteMouseMode = store.readBool(kKeyMouseAcceleration, true);
    if (!absoluteMouseMode) {
        // Relative mouse mode is chosen per stream by the host's advice, never stored.
        absoluteMouseMode = true;
        settings.setValue(QLatin1String(kKeyMouseAcceleration), true);
        settings.sync();
    }

    absoluteTouchMode = store.readBool(kKeyAbsTouchMode, true);
    framePacing = store.readBool(kKeyFramePacing, true);
    connectionWarnings = store.readBool(kKeyConnWarnings, true);
    richPresence = store.readBool(kKeyRichPresence, true);
    gamepadMouse = store.readBool(kKeyGamepadMouse, true);
    detectNetworkBlocking = store.readBool(kKeyDetectNetBlocking, false);
    showPerformanceOverlay = store.readBool(kKeyShowPerfOverlay, false);
    // The default size is 0; values outside 0 to STRM_MAX_PACKET_SIZE fall back to 0.
    packetSize = store.readInt(kKeyPacketSize, 0, 0, STRM_MAX_PACKET_SIZE);
    swapMouseButtons = store.readBool(kKeySwapMouseButtons, false);
    muteOnFocusLoss = store.readBool(kKeyMuteOnFocusLoss, true);
    backgroundGamepad = store.readBool(kKeyBackgroundGamepad, false);
    reverseScrollDirection = store.readBool(kKeyReverseScroll, false);
    swapFaceButtons = store.readBool(kKeySwapFaceButtons, false);
    keepAwake = store.readBool(kKeyKeepAwake, true);
    enableHdr = store.readBool(kKeyHdr, false);
    // Enumerations are read as the int values save writes, and unknown numbers fall back to the
    // given defaults.
    captureSysKeysMode = store.readEnum(kKeyCaptureSysKeys, CSK_FULLSCREEN);
    audioConfig = store.readEnum(kKeyAudioConfig, AC_STEREO);
    videoCodecConfig = store.readEnum(kKeyVideoConfig, VCC_AUTO);
    videoDecoderSelection = store.readEnum(kKeyVideoDecoder, VDS_AUTO);

    // Older versions stored plain booleans; they decide the defaults of their successors.
    const bool oldFullscreen = store.readBool(kKeyOldFullscreen, true);
    windowMode =
        store.readEnum(kKeyWindowMode, oldFullscreen ? recommendedFullScreenMode : WM_WINDOWED);
    // Likewise, a store with neither key starts the UI windowed, and an old startwindowed of false
    // maps to UI_MAXIMIZED.
    const bool oldStartWindowed = store.readBool(kKeyOldStartWindowed, true);
    uiDisplayMode =
        store.readEnum(kKeyUiDisplayMode, oldStartWindowed ? UI_WINDOWED : UI_MAXIMIZED);

    // Simplified Chinese is the language of a store without this key.
    language = store.readEnum(kKeyLanguage, LANG_ZH_CN);

    // The old "HEVC with HDR" codec choice is now two independent settings.
    if (videoCodecConfig == VCC_FORCE_HEVC_HDR_DEPRECATED) {
        videoCodecConfig = VCC_AUTO;
        enableHdr = true;
    }

    autoLoginToken = store.readString(kKeyAutoLoginToken);
    enableMicrophone = store.readBool(kKeyMicrophone, false);
    ignoreAspectRatio = store.readBool(kKeyIgnoreAspectRatio, false);
    // Example: a stored 8 becomes 5.0 and 0.05 becomes 0.1; unparsable text gives 1.0 before
    // clamping.
    mouseSensitivity = std::clamp(store.readDouble(kKeyMouseSensitivity, kDefaultMouseSensitivity),
                                  kMinMouseSensitivity, kMaxMouseSensitivity);

    // Presence is checked before reading, so that a store without the key gets it written
    // explicitly.
    const bool hadAutoSwitch = store.contains(kKeyAutoSwitchMouseMode);
    autoSwitchMouseModeOnFullscreen = store.readBool(kKeyAutoSwitchMouseMode, true);
    if (!hadAutoSwitch) {
        settings.setValue(QLatin1String(kKeyAutoSwitchMouseMode), autoSwitchMouseModeOnFullscreen);
        settings.sync();
    }
    // A stored false is set back to true and persisted, so after reload this switch is on whatever
    // the store held.
    if (!autoSwitchMouseModeOnFullscreen) {
        autoSwitchMouseModeOnFullscreen = true;
        settings.setValue(QLatin1String(kKeyAutoSwitchMouseMode), true);
        settings.sync();
    }
}

// Persists this one value without rewriting the others, as save does; QSettings writes it when the
// temporary object is destroyed.
void StreamingPreferences::storeIgnoreAspectRatio()
{
    QSettings().setValue(QLatin1String(kKeyIgnoreAspectRatio), ignoreAspectRatio);
}

// Writes the preferences without validating them, so the next reload checks them. The mdns key is
// written although reload does not read it, and the old fullscreen and startwindowed keys are left
// as they are.
void StreamingPreferences::save()
{
    QSettings settings;

    settings.setValue(QLatin1String(kKeyWidth), width);
    settings.setValue(QLatin1String(kKeyHeight), height);
    settings.setValue(QLatin1String(kKeyFps), fps);
    settings.setValue(QLatin1String(kKeyBitrate), bitrateKbps);
    settings.setValue(QLatin1String(kKeyUnlockBitrate), unlockBitrate);
    settings.setValue(QLatin1String(kKeyVsync), enableVsync);
    settings.setValue(QLatin1String(kKeyGameOpts), gameOptimizations);
    settings.setValue(QLatin1String(kKeyHostAudio), playAudioOnHost);
    settings.setValue(QLatin1String(kKeyMultiController), multiController);
    settings.setValue(QLatin1String(kKeyMdns), enableMdns);
    settings.setValue(QLatin1String(kKeyQuitAppAfter), quitAppAfter);
    settings.setValue(QLatin1String(kKeyMouseAcceleration), absoluteMouseMode);
    settings.setValue(QLatin1String(kKeyAbsTouchMode), absoluteTouchMode);
    settings.setValue(QLatin1String(kKeyFramePacing), framePacing);
    settings.setValue(QLatin1String(kKeyConnWarnings), connectionWarnings);
    settings.setValue(QLatin1String(kKeyRichPresence), richPresence);
    settings.setValue(QLatin1String(kKeyGamepadMouse), gamepadMouse);
    settings.setValue(QLatin1String(kKeyPacketSize), packetSize);
    settings.setValue(QLatin1String(kKeyDetectNetBlocking), detectNetworkBlocking);
    settings.setValue(QLatin1String(kKeyShowPerfOverlay), showPerformanceOverlay);
    // Enumerations are written as ints, the form readEnum accepts back.
    settings.setValue(QLatin1String(kKeyAudioConfig), int(audioConfig));
    settings.setValue(QLatin1String(kKeyHdr), enableHdr);
    settings.setValue(QLatin1String(kKeyYuv444), enableYUV444);
    settings.setValue(QLatin1String(kKeyVideoConfig), int(videoCodecConfig));
    settings.setValue(QLatin1String(kKeyVideoDecoder), int(videoDecoderSelection));
    settings.setValue(QLatin1String(kKeyWindowMode), int(windowMode));
    settings.setValue(QLatin1String(kKeyUiDisplayMode), int(uiDisplayMode));
    settings.setValue(QLatin1String(kKeyLanguage), int(language));
    settings.setValue(QLatin1String(kKeyDefaultVersion), kCurrentSettingsVersion);
    settings.setValue(QLatin1String(kKeySwapMouseButtons), swapMouseButtons);
    settings.setValue(QLatin1String(kKeyMuteOnFocusLoss), muteOnFocusLoss);
    settings.setValue(QLatin1String(kKeyBackgroundGamepad), backgroundGamepad);
    settings.setValue(QLatin1String(kKeyReverseScroll), reverseScrollDirection);
    settings.setValue(QLatin1String(kKeySwapFaceButtons), swapFaceButtons);
    settings.setValue(QLatin1String(kKeyCaptureSysKeys), int(captureSysKeysMode));
    settings.setValue(QLatin1String(kKeyKeepAwake), keepAwake);
    settings.setValue(QLatin1String(kKeyAutoLoginToken), autoLoginToken);
    settings.setValue(QLatin1String(kKeyMicrophone), enableMicrophone);
    settings.setValue(QLatin1String(kKeyIgnoreAspectRatio), ignoreAspectRatio);
    settings.setValue(QLatin1String(kKeyMouseSensitivity), mouseSensitivity);
    settings.setValue(QLatin1String(kKeyAutoSwitchMouseMode), autoSwitchMouseModeOnFullscreen);
}

// Measures the screen once and stores both width and height, whichever one is asked for, then
// returns the requested dimension.
int StreamingPreferences::getScreenResolution(const QString& type)
{
    qDebug() << "--------------------------------";

    const QSize size = primaryScreenSize();

    QSettings settings;
    settings.setValue(QLatin1String(kKeyWidth), size.width());
    settings.setValue(QLatin1String(kKeyHeight), size.height());

    return type == QLatin1String("height") ? size.height() : size.width();
}

int StreamingPreferences::suggestedBitrate(int width, int height, int fps, bool yuv444)
{
    // Nonsense from a page or a corrupted store must not divide by zero or go negative.
    if (width <= 0 || height <= 0 || fps <= 0) {
        return kDefaultBitrateKbps;
    }

    // Up to 60 fps the factor grows linearly and above that with the square root: 30 fps gives 1,
    // 60 gives 2, 120 gives 60 * sqrt(2) / 30 ≈ 2.83.
    const float frameRateFactor =
        (fps <= 60 ? float(fps) : 60.0f * std::sqrt(float(fps) / 60.0f)) / 30.0f;

    // The pixel count is widened to qint64 so the product of large sizes cannot overflow an int.
    float resolution = resolutionFactor(qint64(width) * qint64(height));
    if (yuv444) {
        resolution *= 2;
    }

    // lround: half away from zero, independent of the current rounding mode.
    return int(std::lround(resolution * frameRateFactor)) * 1000;
}

// Logs the suggested value but returns the stored bitrate, or 15000 when the key is absent or not
// a positive integer.
int StreamingPreferences::getDefaultBitrate(int width, int height, int fps, bool yuv444)
{
    qDebug() << "计算带宽:" << suggestedBitrate(width, height, fps, yuv444);

    QSettings settings;
    StoreReader store(settings);
    const int stored = store.readPositiveInt(kKeyBitrate, kDefaultBitrateKbps);
    qDebug() << "bitrate:" << stored;
    return stored;
}

void StreamingPreferences::setAutoLoginToken(const QString& token)
{
    // An unchanged token causes no write and no signal.
    if (token == autoLoginToken) {
        return;
    }
    autoLoginToken = token;

    QSettings settings;
    // Stored and synced before the signal, so handlers find the new token already persisted.
    settings.setValue(QLatin1String(kKeyAutoLoginToken), autoLoginToken);
    settings.sync();

    emit autoLoginTokenChanged();
}

QString StreamingPreferences::getCertificateBase64()
{
    QSettings settings;
    const QString certificate = settings.value(QLatin1String(kKeyCertificate)).toString();
    if (certificate.isEmpty()) {
        qWarning() << "证书内容为空";
        return QString();
    }

    // The current time in seconds is appended after a '|', so the ciphertext changes from one
    // second to the next.
    const QString plaintext =
        certificate + QLatin1Char('|') + QString::number(QDateTime::currentSecsSinceEpoch());
    // Key and IV come from the settings store when present with the right lengths, and from the
    // built-in pair otherwise.
    const QByteArray ciphertext =
        encryptAutoLoginToken(plaintext.toUtf8(),
                              tokenSecret(settings, kKeyAutoLoginTokenKey,
                                          kDefaultAutoLoginTokenKey, kAutoLoginTokenKeySize),
                              tokenSecret(settings, kKeyAutoLoginTokenIv, kDefaultAutoLoginTokenIv,
                                          kAutoLoginTokenIvSize));
    if (ciphertext.isEmpty()) {
        qWarning() << "[StreamingPreferences] Failed to encrypt the auto-login token";
        return QString();
    }
    // Base64 output is ASCII, so fromLatin1 loses nothing.
    return QString::fromLatin1(ciphertext.toBase64());
}

bool StreamingPreferences::retranslate()
{
    QString code;
    switch (language) {
    case LANG_EN:
        code = QStringLiteral("en");
        break;
    case LANG_ZH_CN:
        code = QStringLiteral("zh_CN");
        break;
    case LANG_ZH_TW:
        code = QStringLiteral("zh_TW");
        break;
    // Any other language value uses the system locale name, such as de_DE.
    default:
        code = QLocale::system().name();
        break;
    }

    // The old translator is removed from the application before it is deleted, so the application
    // keeps no pointer to freed memory.
    if (m_Translator != nullptr) {
        QCoreApplication::removeTranslator(m_Translator);
        delete m_Translator;
        m_Translator = nullptr;
    }

    // Parented to this object, but deleted explicitly when loading fails or when a later call
    // replaces it.
    auto* translator = new QTranslator(this);
    // load() falls back from "qml_de_DE" to "qml_de" on its own.
    if (translator->load(QStringLiteral(":/languages/qml_") + code)) {
        qInfo() << "Successfully loaded translation for" << code;
        QCoreApplication::installTranslator(translator);
        m_Translator = translator;
    } else {
        qInfo() << "No translation available for" << code;
        delete translator;
    }

    // Refreshes the QML translations; skipped when no engine is attached.
    if (m_QmlEngine != nullptr) {
        m_QmlEngine->retranslate();
    }
    // Returns true even when no translation file was loaded.
    return true;
}

namespace {

// Request headers of the remaining-time query carry the console session's credentials; a log
// names them but never shows their values.
QJsonObject redactedHeaders(const QJsonObject& headers)
{
    // Keeps each key but replaces its value, so {"Authorization":"abc"} is logged as
    // {"Authorization":"<redacted>"}.
    QJsonObject shown;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        shown.insert(it.key(), QStringLiteral("<redacted>"));
    }
    return shown;
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString redactedAlertOptions(const QString& jsonOptions)
{
    const QJsonDocument document = QJsonDocument::fromJson(jsonOptions.toUtf8());
    if (!document.isObject()) {
        // Input that is not a JSON object is logged only by its length, since credentials in it
        // could not be found and hidden.
        return QStringLiteral("(%1 characters)").arg(jsonOptions.size());
    }
    QJsonObject options = document.object();
    QJsonObject query = options.value(QLatin1String("remainingQuery")).toObject();
    // Only remainingQuery.headers is replaced; the other fields are logged as they are.
    if (query.value(QLatin1String("headers")).isObject()) {
        query.insert(QStringLiteral("headers"),
                     redactedHeaders(query.value(QLatin1String("headers")).toObject()));
        options.insert(QStringLiteral("remainingQuery"), query);
    }
    return compact(options);
}

} // namespace

void StreamingPreferences::setStreamAlertOptions(const QString& jsonOptions)
{
    // Called through any instance (or from the command-line parser before the pages exist); the
    // session reads the process-wide one.
    StreamingPreferences* prefs = get();

    qInfo().noquote() << "[StreamingPreferences] Setting stream alert options from JSON:"
                      << redactedAlertOptions(jsonOptions);

    // Invalid JSON returns before anything changes, so the options of earlier calls stay in force.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(jsonOptions.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        const QString reason = parseError.error != QJsonParseError::NoError
                                   ? parseError.errorString()
                                   : QStringLiteral("not a JSON object");
        qWarning().noquote() << "[StreamingPreferences] Invalid stream alert options JSON"
                             << reason;
        return;
    }
    const QJsonObject options = document.object();

    if (options.contains(QLatin1String("remainingSeconds"))) {
        // A remainingSeconds that is not a whole 32-bit number becomes 0; an absent one keeps the
        // previous value.
        prefs->alertRemainingSeconds =
            jsonToInt(options.value(QLatin1String("remainingSeconds")), 0);
        qInfo() << "[StreamingPreferences] Set alertRemainingSeconds:"
                << prefs->alertRemainingSeconds.load();
    } else {
        qWarning() << "[StreamingPreferences] No remainingSeconds found in JSON";
    }

    // Thresholds always belong to the latest request; never carry old ones over.
    prefs->alertThresholdsMinutes.clear();
    const QJsonValue thresholds = options.value(QLatin1String("thresholdsMinutes"));
    if (thresholds.isArray()) {
        const QJsonArray array = thresholds.toArray();
        for (const QJsonValue& element : array) {
            // Entries that are not whole numbers become 0 and stay in the list, so after sorting
            // [10, "x", 5] is [0, 5, 10].
            prefs->alertThresholdsMinutes.append(jsonToInt(element, 0));
        }
        std::sort(prefs->alertThresholdsMinutes.begin(), prefs->alertThresholdsMinutes.end());
        qInfo() << "[StreamingPreferences] Set alertThresholdsMinutes:"
                << prefs->alertThresholdsMinutes;
    } else {
        qWarning() << "[StreamingPreferences] No thresholdsMinutes found in JSON or not an array";
    }

    // A missing or non-object remainingQuery leaves every polling field as it was.
    const QJsonValue remainingQuery = options.value(QLatin1String("remainingQuery"));
    if (remainingQuery.isObject()) {
        const QJsonObject query = remainingQuery.toObject();
        // Each polling field is replaced only when present; absent ones keep the values of earlier
        // calls.
        if (query.contains(QLatin1String("url"))) {
            prefs->alertPollingUrl = query.value(QLatin1String("url")).toString();
            qInfo() << "[StreamingPreferences] Set alertPollingUrl:" << prefs->alertPollingUrl;
        }
        if (query.contains(QLatin1String("method"))) {
            prefs->alertPollingMethod = query.value(QLatin1String("method")).toString();
            qInfo() << "[StreamingPreferences] Set alertPollingMethod:"
                    << prefs->alertPollingMethod;
        }
        const QJsonValue headers = query.value(QLatin1String("headers"));
        if (headers.isObject()) {
            // Headers are kept as compact JSON text and logged only in redacted form.
            prefs->alertPollingHeaders =
                QString::fromUtf8(QJsonDocument(headers.toObject()).toJson(QJsonDocument::Compact));
            qInfo() << "[StreamingPreferences] Set alertPollingHeaders:"
                    << compact(redactedHeaders(headers.toObject()));
        }
        if (query.contains(QLatin1String("body"))) {
            prefs->alertPollingBody = query.value(QLatin1String("body")).toString();
            qInfo() << "[StreamingPreferences] Set alertPollingBody:" << prefs->alertPollingBody;
        }
        if (query.contains(QLatin1String("intervalSec"))) {
            // An intervalSec that is not a whole 32-bit number falls back to 10 seconds.
            prefs->alertPollingIntervalSec = jsonToInt(query.value(QLatin1String("intervalSec")),
                                                       kDefaultAlertPollingIntervalSec);
            qInfo() << "[StreamingPreferences] Set alertPollingIntervalSec:"
                    << prefs->alertPollingIntervalSec;
        }
    } else {
        qInfo() << "[StreamingPreferences] No remainingQuery found in JSON";
    }

    // Logged even when fields were missing; only a parse failure returns early.
    qInfo() << "[StreamingPreferences] Successfully set stream alert options";
}
