#include "hostconfig.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

#include <cmath>

// The command names allowed as keys of "commands". Validator rejects any other key and lists these
// names in its error text.
const QStringList kHostCommands = {
    QStringLiteral("agentserverinfo"), QStringLiteral("agentlaunch"),
    QStringLiteral("agentresume"),     QStringLiteral("agentcancel"),
    QStringLiteral("agentappasset"),
};

namespace {

// Upper bound for a behaviour's "delayMs": 600000 ms is ten minutes.
constexpr qint64 kMaxDelayMs = 600000;
// Upper bound for a behaviour's "hugeBytes": 1 GiB.
constexpr qint64 kMaxHugeBytes = 1024LL * 1024 * 1024;
// Upper bound for "rtspRefuseMs": one minute.
constexpr qint64 kMaxRefuseMs = 60000;
// The lowest non-zero audio "bitrateBps". 0 is accepted on its own, so the allowed values are 0 or
// 6000 to 1000000.
constexpr int kMinAudioBitrateBps = 6000;
constexpr int kMaxAudioBitrateBps = 1000000;

// The RTSP methods that may be keys of "rtspFaults"; any other key fails validation and is
// skipped.
const QStringList kRtspMethods = {QStringLiteral("OPTIONS"), QStringLiteral("DESCRIBE"),
                                  QStringLiteral("SETUP"), QStringLiteral("ANNOUNCE"),
                                  QStringLiteral("PLAY")};

// Anchors the pattern as ^(?:pattern)$, so the whole text must match and not just part of it. For
// example, "[!-~]{0,64}" rejects "a b" because the space is outside the range. The expression is
// compiled again on every call.
bool matches(const QString& text, const char* pattern)
{
    // The non-capturing group keeps an alternation in the pattern inside the anchors; without it,
    // "a|b" would become "^a|b$".
    return QRegularExpression(QStringLiteral("^(?:%1)$").arg(QLatin1String(pattern)))
        .match(text)
        .hasMatch();
}

QJsonObject mode(int width, int height, int refreshRate)
{
    return QJsonObject{{QStringLiteral("width"), width},
                       {QStringLiteral("height"), height},
                       {QStringLiteral("refreshRate"), refreshRate}};
}

QJsonObject app(int id, const QString& name)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}};
}

// JSON merge patch, applied recursively. A patch that is not an object (a number, string or array)
// replaces the target outright, so a patched "displayModes" or "apps" array replaces the old one
// whole. An object patch is merged key by key, and a null value deletes its key. Example: target
// {"video":{"mode":"normal","maxFrames":0}} with patch {"video":{"maxFrames":5,"mode":null}} gives
// {"video":{"maxFrames":5}}.
QJsonValue mergePatch(const QJsonValue& target, const QJsonValue& patch)
{
    if (!patch.isObject())
        return patch;
    // A target that is not an object (or is absent) is merged as if it were empty, so the patch's
    // object is rebuilt without its nulls.
    QJsonObject result = target.isObject() ? target.toObject() : QJsonObject();
    const QJsonObject p = patch.toObject();
    for (auto it = p.begin(); it != p.end(); ++it) {
        if (it.value().isNull())
            result.remove(it.key());
        else
            result[it.key()] = mergePatch(result.value(it.key()), it.value());
    }
    return result;
}

// QJsonValue holds every number as a double, so an integer is a double with no fraction that lies
// within [min, max]. For example, 3.0 passes, 3.5 fails, and the string "3" fails because it is
// not a number. NaN also fails, because floor(NaN) never equals NaN.
bool isInteger(const QJsonValue& v, double min, double max)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return std::floor(d) == d && d >= min && d <= max;
}

// Collects the first problem found; each check names the offending key.
class Validator
{
public:
    QString error;

    // Keeps only the first message but always returns false. Callers can therefore return
    // fail(...) in one line, and later checks still run without overwriting the first message.
    bool fail(const QString& text)
    {
        if (error.isEmpty())
            error = text;
        return false;
    }

    // Stops at the first unknown key, so a second unknown key in the same object goes unreported.
    bool checkKeys(const QJsonObject& o, const QString& where, const QStringList& allowed)
    {
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!allowed.contains(it.key()))
                return fail(QStringLiteral("%1: unknown key \"%2\"").arg(where, it.key()));
        }
        return true;
    }

    // A missing key passes unless it is required. In the message, min and max are printed as
    // qint64 so that bounds such as 4294967295 are not shown in floating-point form.
    bool integer(const QJsonObject& o, const QString& key, const QString& where, double min,
                 double max, bool required = false)
    {
        // When the key is missing and not required, the expression is true. Otherwise fail() runs
        // and returns false.
        if (!o.contains(key))
            return !required || fail(QStringLiteral("%1: \"%2\" is required").arg(where, key));
        if (!isInteger(o.value(key), min, max))
            return fail(QStringLiteral("%1: \"%2\" must be an integer from %3 to %4")
                            .arg(where, key)
                            .arg(qint64(min))
                            .arg(qint64(max)));
        return true;
    }

    // With an empty `choices`, any string is accepted. Otherwise the value must equal one of them
    // exactly, case included.
    bool string(const QJsonObject& o, const QString& key, const QString& where,
                const QStringList& choices = {}, bool required = false)
    {
        if (!o.contains(key))
            return !required || fail(QStringLiteral("%1: \"%2\" is required").arg(where, key));
        const QJsonValue v = o.value(key);
        if (!v.isString())
            return fail(QStringLiteral("%1: \"%2\" must be a string").arg(where, key));
        if (!choices.isEmpty() && !choices.contains(v.toString()))
            return fail(QStringLiteral("%1: \"%2\" must be one of %3")
                            .arg(where, key, choices.join(QStringLiteral(", "))));
        return true;
    }

    // A missing key is accepted. Only a present non-boolean value fails, so a number such as 0 or
    // 1 is not taken as false or true.
    bool boolean(const QJsonObject& o, const QString& key, const QString& where)
    {
        if (o.contains(key) && !o.value(key).isBool())
            return fail(QStringLiteral("%1: \"%2\" must be true or false").arg(where, key));
        return true;
    }

    // Runs every check, ignoring most of their results. Validity is decided by whether `error` is
    // still empty at the end, and because fail() keeps only the first message, the reported
    // problem is the first one in this order: top-level keys, rtsp(), video(), audio(),
    // controlStream, the scalar fields, and then the structured fields below. The structured
    // fields return at their first shape error.
    bool config(const QJsonObject& c)
    {
        const QString top = QStringLiteral("config");
        checkKeys(c, top, {QStringLiteral("serverinfo"),      QStringLiteral("omitElements"),
                           QStringLiteral("displayModes"),    QStringLiteral("stateFree"),
                           QStringLiteral("stateBusy"),       QStringLiteral("apps"),
                           QStringLiteral("rtspPort"),        QStringLiteral("rtspEncrypted"),
                           QStringLiteral("rtspAddress"),     QStringLiteral("quitRefused"),
                           QStringLiteral("untrustedClient"), QStringLiteral("tlsMaxVersion"),
                           QStringLiteral("commands"),        QStringLiteral("rtspRefuseMs"),
                           QStringLiteral("rtspFaults"),      QStringLiteral("micSupported"),
                           QStringLiteral("rtspSessionId"),   QStringLiteral("mediaPorts"),
                           QStringLiteral("pingPayloads"),    QStringLiteral("connectData"),
                           QStringLiteral("describe"),        QStringLiteral("controlStream"),
                           QStringLiteral("video"),           QStringLiteral("audio")});
        rtsp(c);
        video(c);
        audio(c);
        // object() is also true when the key is absent. The value then converts to an empty
        // object, and every check below passes trivially.
        if (object(c, QStringLiteral("controlStream"), top)) {
            const QJsonObject cs = c.value(QStringLiteral("controlStream")).toObject();
            const QString where = QStringLiteral("controlStream");
            checkKeys(cs, where,
                      {QStringLiteral("answerPings"), QStringLiteral("checkConnectData"),
                       QStringLiteral("answerTcpKeyFrameRequests")});
            boolean(cs, QStringLiteral("answerPings"), where);
            boolean(cs, QStringLiteral("answerTcpKeyFrameRequests"), where);
            boolean(cs, QStringLiteral("checkConnectData"), where);
        }
        string(c, QStringLiteral("stateFree"), top);
        string(c, QStringLiteral("stateBusy"), top);
        integer(c, QStringLiteral("rtspPort"), top, 0, 65535);
        boolean(c, QStringLiteral("rtspEncrypted"), top);
        string(c, QStringLiteral("rtspAddress"), top);
        boolean(c, QStringLiteral("quitRefused"), top);
        string(c, QStringLiteral("untrustedClient"), top,
               {QStringLiteral("status401"), QStringLiteral("failHandshake")});
        string(c, QStringLiteral("tlsMaxVersion"), top,
               {QStringLiteral("1.2"), QStringLiteral("1.3")});

        // Values must be strings or integers within ±(2^53 − 1), the range in which a double holds
        // every integer exactly. Keys must be non-empty and use only letters, digits, '_', '.' and
        // '-'.
        if (c.contains(QStringLiteral("serverinfo"))) {
            const QJsonValue v = c.value(QStringLiteral("serverinfo"));
            if (!v.isObject())
                return fail(QStringLiteral("config: \"serverinfo\" must be an object"));
            const QJsonObject s = v.toObject();
            for (auto it = s.begin(); it != s.end(); ++it) {
                if (!it.value().isString() &&
                    !isInteger(it.value(), -9007199254740991.0, 9007199254740991.0))
                    return fail(QStringLiteral("serverinfo: \"%1\" must be a string or an integer")
                                    .arg(it.key()));
                if (it.key().isEmpty() ||
                    it.key().contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]"))))
                    return fail(
                        QStringLiteral("serverinfo: \"%1\" is not an element name").arg(it.key()));
            }
        }
        if (c.contains(QStringLiteral("omitElements"))) {
            const QJsonValue v = c.value(QStringLiteral("omitElements"));
            if (!v.isArray())
                return fail(QStringLiteral("config: \"omitElements\" must be an array of names"));
            // Only the type of each name is checked. A name that matches no element is accepted.
            for (const QJsonValue& name : v.toArray()) {
                if (!name.isString())
                    return fail(
                        QStringLiteral("config: \"omitElements\" must be an array of names"));
            }
        }
        if (c.contains(QStringLiteral("displayModes"))) {
            const QJsonValue v = c.value(QStringLiteral("displayModes"));
            if (!v.isArray())
                return fail(QStringLiteral("config: \"displayModes\" must be an array"));
            // The checks on width, height and refreshRate are not tested here. After the first bad
            // mode the loop still visits the rest, but the first message is the one kept.
            for (const QJsonValue& m : v.toArray()) {
                const QString where = QStringLiteral("displayModes[]");
                if (!m.isObject())
                    return fail(where + QStringLiteral(": each mode must be an object"));
                const QJsonObject o = m.toObject();
                checkKeys(o, where,
                          {QStringLiteral("width"), QStringLiteral("height"),
                           QStringLiteral("refreshRate")});
                integer(o, QStringLiteral("width"), where, 0, 65535, true);
                integer(o, QStringLiteral("height"), where, 0, 65535, true);
                integer(o, QStringLiteral("refreshRate"), where, 0, 10000, true);
            }
        }
        if (c.contains(QStringLiteral("apps"))) {
            const QJsonValue v = c.value(QStringLiteral("apps"));
            if (!v.isArray())
                return fail(QStringLiteral("config: \"apps\" must be an array"));
            QSet<int> ids;
            for (const QJsonValue& a : v.toArray()) {
                const QString where = QStringLiteral("apps[]");
                if (!a.isObject())
                    return fail(where + QStringLiteral(": each app must be an object"));
                const QJsonObject o = a.toObject();
                checkKeys(o, where,
                          {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("hdr")});
                // This returns at once, unlike the other checks, because the duplicate test below
                // needs a valid id. Without the early return, a missing id would read as 0 and
                // could falsely collide with another.
                if (!integer(o, QStringLiteral("id"), where, 1, 2147483647, true))
                    return false;
                // A missing or non-string name is recorded, but the duplicate-id check still runs
                // for this app.
                string(o, QStringLiteral("name"), where, {}, true);
                boolean(o, QStringLiteral("hdr"), where);
                const int id = o.value(QStringLiteral("id")).toInt();
                // Ids must be unique across the array. For example, two apps with id 1 fail with
                // "apps: id 1 appears twice".
                if (ids.contains(id))
                    return fail(QStringLiteral("apps: id %1 appears twice").arg(id));
                ids.insert(id);
            }
        }
        if (c.contains(QStringLiteral("commands"))) {
            const QJsonValue v = c.value(QStringLiteral("commands"));
            if (!v.isObject())
                return fail(QStringLiteral("config: \"commands\" must be an object"));
            const QJsonObject commands = v.toObject();
            for (auto it = commands.begin(); it != commands.end(); ++it) {
                // The key is checked against the known commands before the value's shape, so a
                // misspelt command is reported as unknown even when its value is not an object.
                if (!kHostCommands.contains(it.key()))
                    return fail(QStringLiteral("commands: unknown command \"%1\" (known: %2)")
                                    .arg(it.key(), kHostCommands.join(QStringLiteral(", "))));
                if (!it.value().isObject())
                    return fail(QStringLiteral("commands: \"%1\" must be an object").arg(it.key()));
                // The command's name is added to the location text, so that errors read
                // "commands.agentlaunch: …".
                behaviour(it.value().toObject(), QStringLiteral("commands.") + it.key());
            }
        }
        // True only if no check anywhere in this method, or in the helpers it called, recorded a
        // problem.
        return error.isEmpty();
    }

    // True when the key is absent or holds an object. Callers use the true result to go on and
    // check inside, so an absent key is treated as an empty object.
    bool object(const QJsonObject& o, const QString& key, const QString& where)
    {
        if (o.contains(key) && !o.value(key).isObject())
            return fail(QStringLiteral("%1: \"%2\" must be an object").arg(where, key));
        return true;
    }

    void rtsp(const QJsonObject& c)
    {
        const QString top = QStringLiteral("config");
        integer(c, QStringLiteral("rtspRefuseMs"), top, 0, double(kMaxRefuseMs));
        boolean(c, QStringLiteral("micSupported"), top);
        integer(c, QStringLiteral("connectData"), top, 0, 4294967295.0);
        // The class [!-:<-~] covers printable ASCII from '!' to '~' without ';', so spaces and
        // semicolons are rejected. The pattern runs only when string() passed, so a non-string is
        // reported once.
        if (string(c, QStringLiteral("rtspSessionId"), top) &&
            !matches(c.value(QStringLiteral("rtspSessionId")).toString(), "[!-:<-~]{1,64}"))
            fail(QStringLiteral("config: \"rtspSessionId\" must be 1 to 64 printable characters "
                                "without ';' or spaces"));
        if (object(c, QStringLiteral("mediaPorts"), top)) {
            const QJsonObject ports = c.value(QStringLiteral("mediaPorts")).toObject();
            const QString where = QStringLiteral("mediaPorts");
            const QStringList streams = {QStringLiteral("audio"), QStringLiteral("video"),
                                         QStringLiteral("mic"), QStringLiteral("control")};
            checkKeys(ports, where, streams);
            for (const QString& stream : streams)
                integer(ports, stream, where, 1, 65535);
        }
        if (object(c, QStringLiteral("pingPayloads"), top)) {
            const QJsonObject pings = c.value(QStringLiteral("pingPayloads")).toObject();
            const QString where = QStringLiteral("pingPayloads");
            checkKeys(pings, where, {QStringLiteral("audio"), QStringLiteral("video")});
            // The keys checked in this loop may include unknown ones that checkKeys has already
            // failed. Their value is still checked, but only the first message survives.
            for (auto it = pings.begin(); it != pings.end(); ++it) {
                // Any other length is legal on the wire (the client then ignores it).
                if (string(pings, it.key(), where) &&
                    !matches(it.value().toString(), "[!-~]{0,64}"))
                    fail(
                        where +
                        QStringLiteral(": \"%1\" must be printable, without spaces").arg(it.key()));
            }
        }
        if (object(c, QStringLiteral("describe"), top)) {
            const QJsonObject d = c.value(QStringLiteral("describe")).toObject();
            const QString where = QStringLiteral("describe");
            checkKeys(d, where,
                      {QStringLiteral("hevc"), QStringLiteral("av1"),
                       QStringLiteral("refPicInvalidation"), QStringLiteral("surroundParams"),
                       QStringLiteral("surroundParamsHq"), QStringLiteral("featureFlags"),
                       QStringLiteral("encryptionSupported"),
                       QStringLiteral("encryptionRequested")});
            // Each name in these lists is checked with the same helper, so the keys are spelled
            // once.
            for (const char* flag : {"hevc", "av1", "refPicInvalidation"})
                boolean(d, QLatin1String(flag), where);
            for (const char* number :
                 {"featureFlags", "encryptionSupported", "encryptionRequested"})
                integer(d, QLatin1String(number), where, 0, 4294967295.0);
            // A layout object that is absent or not an object skips the inner checks; in the
            // second case object() has already recorded the failure.
            for (const char* key : {"surroundParams", "surroundParamsHq"}) {
                if (!object(d, QLatin1String(key), where))
                    continue;
                const QJsonObject layouts = d.value(QLatin1String(key)).toObject();
                const QString w = where + QLatin1Char('.') + QLatin1String(key);
                // Only the keys "6" and "8" are allowed. Each value is checked only for being a
                // printable string of at most 32 characters.
                checkKeys(layouts, w, {QStringLiteral("6"), QStringLiteral("8")});
                // Digits are not enforced: a test may hand the client a broken layout.
                for (auto it = layouts.begin(); it != layouts.end(); ++it)
                    if (string(layouts, it.key(), w) &&
                        !matches(it.value().toString(), "[!-~]{0,32}"))
                        fail(w + QStringLiteral(": \"%1\" must be printable").arg(it.key()));
            }
        }
        // Each entry is checked on its own. An unknown method or a non-object value is recorded
        // and the loop goes on with the next entry.
        if (object(c, QStringLiteral("rtspFaults"), top)) {
            const QJsonObject faults = c.value(QStringLiteral("rtspFaults")).toObject();
            for (auto it = faults.begin(); it != faults.end(); ++it) {
                const QString where = QStringLiteral("rtspFaults.") + it.key();
                if (!kRtspMethods.contains(it.key())) {
                    fail(QStringLiteral("rtspFaults: unknown method \"%1\" (known: %2)")
                             .arg(it.key(), kRtspMethods.join(QStringLiteral(", "))));
                    continue;
                }
                if (!it.value().isObject()) {
                    fail(where + QStringLiteral(" must be an object"));
                    continue;
                }
                const QJsonObject f = it.value().toObject();
                checkKeys(f, where,
                          {QStringLiteral("status"), QStringLiteral("encryptedReply"),
                           QStringLiteral("times")});
                // 0 included: a hostile host may send any status line.
                integer(f, QStringLiteral("status"), where, 0, 999);
                string(f, QStringLiteral("encryptedReply"), where,
                       {QStringLiteral("short"), QStringLiteral("cleartop"),
                        QStringLiteral("partial"), QStringLiteral("excess"),
                        QStringLiteral("badtag"), QStringLiteral("replay")});
                // When present, "times" must be at least 1. A fault that should never fire is left
                // out or deleted with null, not given 0.
                integer(f, QStringLiteral("times"), where, 1, 1e9);
            }
        }
    }

    // Returns at once when "video" is absent, and also when it is not an object, since object()
    // has then already recorded the failure.
    void video(const QJsonObject& c)
    {
        if (!object(c, QStringLiteral("video"), QStringLiteral("config")))
            return;
        const QJsonObject v = c.value(QStringLiteral("video")).toObject();
        const QString where = QStringLiteral("video");
        checkKeys(v, where,
                  {QStringLiteral("mode"), QStringLiteral("maxFrames"),
                   QStringLiteral("keyFrameIntervalFrames"), QStringLiteral("fecPercentage"),
                   QStringLiteral("maxDataShardsPerBlock"), QStringLiteral("minParityShards"),
                   QStringLiteral("rtpExtension"), QStringLiteral("padLastPacket"),
                   QStringLiteral("longFrameHeader"), QStringLiteral("firstSequence"),
                   QStringLiteral("av1Encoder"), QStringLiteral("dumpDir"),
                   QStringLiteral("stampCaptureTime"), QStringLiteral("content")});
        string(v, QStringLiteral("mode"), where,
               {QStringLiteral("normal"), QStringLiteral("silent"),
                QStringLiteral("withholdKeyFrames")});
        integer(v, QStringLiteral("maxFrames"), where, 0, 2147483647.0);
        integer(v, QStringLiteral("keyFrameIntervalFrames"), where, 0, 2147483647.0);
        integer(v, QStringLiteral("fecPercentage"), where, 0, 255);
        // Shard counts are bounded separately: at least one data shard per block, and parity
        // limited to 254.
        integer(v, QStringLiteral("maxDataShardsPerBlock"), where, 1, 255);
        integer(v, QStringLiteral("minParityShards"), where, 0, 254);
        for (const char* flag :
             {"rtpExtension", "padLastPacket", "longFrameHeader", "stampCaptureTime"})
            boolean(v, QLatin1String(flag), where);
        integer(v, QStringLiteral("firstSequence"), where, 0, 65535);
        string(v, QStringLiteral("av1Encoder"), where,
               {QStringLiteral("libaom-av1"), QStringLiteral("libsvtav1")});
        string(v, QStringLiteral("dumpDir"), where);
        string(v, QStringLiteral("content"), where,
               {QStringLiteral("testCard"), QStringLiteral("desktop")});
    }

    void audio(const QJsonObject& c)
    {
        if (!object(c, QStringLiteral("audio"), QStringLiteral("config")))
            return;
        const QJsonObject a = c.value(QStringLiteral("audio")).toObject();
        const QString where = QStringLiteral("audio");
        checkKeys(a, where,
                  {QStringLiteral("maxPackets"), QStringLiteral("firstSequence"),
                   QStringLiteral("bitrateBps"), QStringLiteral("fec"),
                   QStringLiteral("badFecBase"), QStringLiteral("dumpDir")});
        integer(a, QStringLiteral("maxPackets"), where, 0, 2147483647.0);
        integer(a, QStringLiteral("firstSequence"), where, 0, 65535);
        // 0: 48 kbit/s per channel. The top keeps a 10 ms packet within a client's datagram.
        if (integer(a, QStringLiteral("bitrateBps"), where, 0, double(kMaxAudioBitrateBps))) {
            const int bitrate = a.value(QStringLiteral("bitrateBps")).toInt();
            if (bitrate != 0 && bitrate < kMinAudioBitrateBps)
                fail(QStringLiteral("audio: \"bitrateBps\" must be 0 or from %1 to %2")
                         .arg(kMinAudioBitrateBps)
                         .arg(kMaxAudioBitrateBps));
        }
        boolean(a, QStringLiteral("fec"), where);
        boolean(a, QStringLiteral("badFecBase"), where);
        string(a, QStringLiteral("dumpDir"), where);
    }

    // Checks one command's behaviour. Each field is optional, and this object replaces the
    // previous behaviour whole (see merge()).
    void behaviour(const QJsonObject& b, const QString& where)
    {
        checkKeys(
            b, where,
            {QStringLiteral("status"), QStringLiteral("message"), QStringLiteral("httpStatus"),
             QStringLiteral("delayMs"), QStringLiteral("dropConnection"),
             QStringLiteral("malformed"), QStringLiteral("hugeBytes"), QStringLiteral("body"),
             QStringLiteral("contentType"), QStringLiteral("scheme"), QStringLiteral("times")});
        // The host writes -1 as 4294967295; both spellings are accepted.
        integer(b, QStringLiteral("status"), where, -2147483648.0, 4294967295.0);
        string(b, QStringLiteral("message"), where);
        integer(b, QStringLiteral("httpStatus"), where, 100, 599);
        integer(b, QStringLiteral("delayMs"), where, 0, double(kMaxDelayMs));
        integer(b, QStringLiteral("hugeBytes"), where, 1, double(kMaxHugeBytes));
        string(b, QStringLiteral("malformed"), where,
               {QStringLiteral("no-root"), QStringLiteral("garbage"), QStringLiteral("huge")});
        string(b, QStringLiteral("body"), where);
        string(b, QStringLiteral("contentType"), where);
        string(b, QStringLiteral("scheme"), where,
               {QStringLiteral("http"), QStringLiteral("https")});
        integer(b, QStringLiteral("times"), where, 1, 1e9);
        // An absent key reads as undefined and is accepted. Otherwise the value must be a boolean
        // or one of the two strings; for example, "maybe" and 1 both fail.
        const QJsonValue drop = b.value(QStringLiteral("dropConnection"));
        if (!drop.isUndefined() && !drop.isBool() &&
            drop != QJsonValue(QStringLiteral("mid-reply")) &&
            drop != QJsonValue(QStringLiteral("no-reply")))
            fail(where + QStringLiteral(": \"dropConnection\" must be true, false, \"mid-reply\" "
                                        "or \"no-reply\""));
    }
};

} // namespace

// The constructor starts from the defaults and keeps a copy of them in m_baseline, taken after
// m_json is set.
HostConfig::HostConfig() : m_json(defaults()), m_baseline(m_json) {}

// merge() validates the whole merged object, these defaults included, so a default outside a
// Validator range or choice list would make every merge fail. The defaults here pass every check.
QJsonObject HostConfig::defaults()
{
    // An extended host: the fourth version number is negative.
    const QJsonObject serverinfo{
        {QStringLiteral("hostname"), QStringLiteral("standin-host")},
        {QStringLiteral("appversion"), QStringLiteral("7.1.431.-1")},
        {QStringLiteral("GfeVersion"), QStringLiteral("3.23.0.74")},
        {QStringLiteral("mac"), QStringLiteral("02:00:00:5e:10:01")},
        {QStringLiteral("MaxLumaPixelsHEVC"), QStringLiteral("1869449984")},
        // H.264, HEVC, HEVC Main10, AV1 Main8, AV1 Main10 (codec-mode bits).
        {QStringLiteral("ServerCodecModeSupport"), QStringLiteral("197377")},
        {QStringLiteral("gputype"), QStringLiteral("Stand-in GPU (software encoder)")},
        {QStringLiteral("ExternalIP"), QString()},
    };
    // Every key that Validator::config() allows at the top level appears here, so each accessor
    // finds a value until a patch deletes it with null.
    return QJsonObject{
        {QStringLiteral("serverinfo"), serverinfo},
        {QStringLiteral("omitElements"), QJsonArray()},
        {QStringLiteral("displayModes"),
         QJsonArray{mode(1920, 1080, 60), mode(2560, 1440, 120), mode(3840, 2160, 60)}},
        {QStringLiteral("stateFree"), QStringLiteral("STANDIN_SERVER_FREE")},
        {QStringLiteral("stateBusy"), QStringLiteral("STANDIN_SERVER_BUSY")},
        {QStringLiteral("apps"), QJsonArray{app(1, QStringLiteral("Desktop")),
                                            app(2, QStringLiteral("Steam Big Picture"))}},
        {QStringLiteral("rtspPort"), 0},
        {QStringLiteral("rtspEncrypted"), false},
        {QStringLiteral("rtspAddress"), QString()},
        {QStringLiteral("quitRefused"), false},
        {QStringLiteral("untrustedClient"), QStringLiteral("status401")},
        {QStringLiteral("tlsMaxVersion"), QStringLiteral("1.3")},
        {QStringLiteral("commands"), QJsonObject()},
        {QStringLiteral("rtspRefuseMs"), 0},
        {QStringLiteral("rtspFaults"), QJsonObject()},
        {QStringLiteral("micSupported"), true},
        {QStringLiteral("rtspSessionId"), QStringLiteral("DEADBEEFCAFE")},
        {QStringLiteral("mediaPorts"), QJsonObject{{QStringLiteral("audio"), 48000},
                                                   {QStringLiteral("video"), 47998},
                                                   {QStringLiteral("mic"), 47996},
                                                   {QStringLiteral("control"), 47999}}},
        {QStringLiteral("pingPayloads"),
         QJsonObject{{QStringLiteral("audio"), QStringLiteral("STANDINAUDIOPING")},
                     {QStringLiteral("video"), QStringLiteral("STANDINVIDEOPING")}}},
        {QStringLiteral("connectData"), 305419896},
        {QStringLiteral("describe"),
         QJsonObject{
             {QStringLiteral("hevc"), true},
             {QStringLiteral("av1"), false},
             {QStringLiteral("refPicInvalidation"), true},
             {QStringLiteral("surroundParams"),
              QJsonObject{{QStringLiteral("6"), QStringLiteral("42014523")},
                          {QStringLiteral("8"), QStringLiteral("5301234567")}}},
             {QStringLiteral("surroundParamsHq"),
              QJsonObject{{QStringLiteral("6"), QStringLiteral("60012345")},
                          {QStringLiteral("8"), QStringLiteral("8001234567")}}},
             {QStringLiteral("featureFlags"), 3},
             {QStringLiteral("encryptionSupported"), 0},
             {QStringLiteral("encryptionRequested"), 0},
         }},
        {QStringLiteral("controlStream"),
         QJsonObject{{QStringLiteral("answerPings"), true},
                     {QStringLiteral("checkConnectData"), true},
                     {QStringLiteral("answerTcpKeyFrameRequests"), true}}},
        {QStringLiteral("video"),
         QJsonObject{
             {QStringLiteral("mode"), QStringLiteral("normal")},
             {QStringLiteral("maxFrames"), 0},
             {QStringLiteral("keyFrameIntervalFrames"), 0},
             {QStringLiteral("fecPercentage"), 20},
             {QStringLiteral("maxDataShardsPerBlock"), 100},
             {QStringLiteral("minParityShards"), 2},
             {QStringLiteral("rtpExtension"), false},
             {QStringLiteral("padLastPacket"), true},
             {QStringLiteral("longFrameHeader"), false},
             {QStringLiteral("firstSequence"), 0},
             {QStringLiteral("av1Encoder"), QStringLiteral("libaom-av1")},
             {QStringLiteral("dumpDir"), QString()},
             {QStringLiteral("stampCaptureTime"), false},
             {QStringLiteral("content"), QStringLiteral("testCard")},
         }},
        {QStringLiteral("audio"),
         QJsonObject{
             {QStringLiteral("maxPackets"), 0},
             {QStringLiteral("firstSequence"), 0},
             {QStringLiteral("bitrateBps"), 0},
             {QStringLiteral("fec"), true},
             {QStringLiteral("badFecBase"), false},
             {QStringLiteral("dumpDir"), QString()},
         }},
    };
}

// Works in two stages. First the generic merge patch is applied. Then "commands" and "rtspFaults"
// are rebuilt from the current settings, with each named entry replaced whole or removed by null.
// Example: if commands.agentlaunch holds {"status":5,"times":2}, the patch
// {"commands":{"agentlaunch":{"delayMs":100}}} leaves it as {"delayMs":100}. The generic merge
// alone would have kept status and times.
bool HostConfig::merge(const QJsonObject& patch, QString& error)
{
    QJsonObject merged = mergePatch(m_json, patch).toObject();
    // A command's behaviour is replaced as a whole, so that a new fault never inherits keys of
    // the previous one.
    for (const QString& key : {QStringLiteral("commands"), QStringLiteral("rtspFaults")}) {
        const QJsonValue entriesPatch = patch.value(key);
        // This stage is skipped when the patch value or the current value is not an object. The
        // generic merge result then stays, and Validator rejects a non-object patch value.
        if (!entriesPatch.isObject() || !m_json.value(key).isObject())
            continue;
        QJsonObject entries = m_json.value(key).toObject();
        const QJsonObject p = entriesPatch.toObject();
        for (auto it = p.begin(); it != p.end(); ++it) {
            if (it.value().isNull())
                entries.remove(it.key());
            else
                entries[it.key()] = it.value();
        }
        merged[key] = entries;
    }
    // The merged object is validated as a whole and committed only if it passes. A rejected patch
    // leaves every setting as it was, including changes the patch made to other keys.
    Validator validator;
    if (!validator.config(merged)) {
        error = validator.error;
        return false;
    }
    m_json = merged;
    return true;
}

QJsonObject HostConfig::serverinfo() const
{
    // Returns an empty object when "serverinfo" has been deleted.
    return m_json.value(QStringLiteral("serverinfo")).toObject();
}

QStringList HostConfig::omittedElements() const
{
    QStringList names;
    // Validation ensures every entry is a string, so toString() loses nothing.
    for (const QJsonValue& v : m_json.value(QStringLiteral("omitElements")).toArray())
        names.append(v.toString());
    return names;
}

QList<HostConfig::DisplayMode> HostConfig::displayModes() const
{
    QList<DisplayMode> modes;
    // Each mode's fields were checked to be integers from 0 to 65535 (refresh rate up to 10000),
    // so toInt() is exact.
    for (const QJsonValue& v : m_json.value(QStringLiteral("displayModes")).toArray()) {
        const QJsonObject o = v.toObject();
        modes.append({o.value(QStringLiteral("width")).toInt(),
                      o.value(QStringLiteral("height")).toInt(),
                      o.value(QStringLiteral("refreshRate")).toInt()});
    }
    return modes;
}

QString HostConfig::stateFree() const
{
    return m_json.value(QStringLiteral("stateFree")).toString();
}

QString HostConfig::stateBusy() const
{
    return m_json.value(QStringLiteral("stateBusy")).toString();
}

QList<HostConfig::App> HostConfig::apps() const
{
    QList<App> list;
    for (const QJsonValue& v : m_json.value(QStringLiteral("apps")).toArray()) {
        const QJsonObject o = v.toObject();
        // "hdr" is optional. A missing value reads as false.
        list.append({o.value(QStringLiteral("id")).toInt(),
                     o.value(QStringLiteral("name")).toString(),
                     o.value(QStringLiteral("hdr")).toBool()});
    }
    return list;
}

// Builds the whole app list on each call and compares only ids. Validation keeps ids unique, so at
// most one app matches.
bool HostConfig::hasApp(int id) const
{
    const QList<App> list = apps();
    return std::any_of(list.begin(), list.end(), [id](const App& a) { return a.id == id; });
}

int HostConfig::rtspPort() const
{
    // Returns 0 when the port is unset.
    return m_json.value(QStringLiteral("rtspPort")).toInt();
}

bool HostConfig::rtspEncrypted() const
{
    return m_json.value(QStringLiteral("rtspEncrypted")).toBool();
}

QString HostConfig::rtspAddress() const
{
    return m_json.value(QStringLiteral("rtspAddress")).toString();
}

bool HostConfig::quitRefused() const
{
    return m_json.value(QStringLiteral("quitRefused")).toBool();
}

// Any value other than "failHandshake", including the default "status401" or a missing key, gives
// false.
bool HostConfig::untrustedClientFailsHandshake() const
{
    return m_json.value(QStringLiteral("untrustedClient")).toString() ==
           QLatin1String("failHandshake");
}

// Only "1.2" limits the version. "1.3" or a missing key gives false.
bool HostConfig::tls12Only() const
{
    return m_json.value(QStringLiteral("tlsMaxVersion")).toString() == QLatin1String("1.2");
}

int HostConfig::rtspRefuseMs() const
{
    return m_json.value(QStringLiteral("rtspRefuseMs")).toInt();
}

QByteArray HostConfig::rtspSessionId() const
{
    // Validation limits the id to printable ASCII, so the Latin-1 conversion keeps every
    // character. A deleted key gives an empty array.
    return m_json.value(QStringLiteral("rtspSessionId")).toString().toLatin1();
}

// Returns the fault for `method` as it was before this call, with its original "times", or an
// empty object when none is set. Example: with times 2, the first call returns times 2 and stores
// 1, and the second returns times 1 and removes the fault. A fault without "times" fires on every
// call, and m_json is left untouched.
QJsonObject HostConfig::takeRtspFault(const QString& method)
{
    QJsonObject faults = m_json.value(QStringLiteral("rtspFaults")).toObject();
    const QJsonObject fault = faults.value(method).toObject();
    if (fault.contains(QStringLiteral("times"))) {
        // Counting down stores only what is left. Removing the fault when the count reaches zero
        // keeps later calls from returning a fault with times 0.
        const int left = fault.value(QStringLiteral("times")).toInt() - 1;
        if (left > 0) {
            QJsonObject stored = fault;
            stored[QStringLiteral("times")] = left;
            faults[method] = stored;
        } else {
            faults.remove(method);
        }
        m_json[QStringLiteral("rtspFaults")] = faults;
    }
    return fault;
}

// Like takeRtspFault(), but a behaviour with a "scheme" applies only to requests with that scheme.
// A request with another scheme gets an empty object and does not use up a turn. Example:
// {"scheme":"https","times":1} is not consumed by an http request, and the first https request
// returns it and removes it.
QJsonObject HostConfig::takeBehaviour(const QString& command, const QByteArray& scheme)
{
    QJsonObject commands = m_json.value(QStringLiteral("commands")).toObject();
    QJsonObject behaviour = commands.value(command).toObject();
    // An unset command and one configured as an empty object are treated the same, so neither is
    // counted down.
    if (behaviour.isEmpty())
        return {};
    const QString onlyScheme = behaviour.value(QStringLiteral("scheme")).toString();
    // The comparison is exact, so "HTTPS" would not match "https". Validation allows only
    // lower-case "http" and "https" as values.
    if (!onlyScheme.isEmpty() && onlyScheme != QLatin1String(scheme))
        return {};

    if (behaviour.contains(QStringLiteral("times"))) {
        const int left = behaviour.value(QStringLiteral("times")).toInt() - 1;
        QJsonObject stored = behaviour;
        if (left > 0) {
            stored[QStringLiteral("times")] = left;
            commands[command] = stored;
        } else {
            commands.remove(command);
        }
        // The whole "commands" object is written back, because QJsonObject values are copies and
        // changing `commands` does not change m_json.
        m_json[QStringLiteral("commands")] = commands;
    }
    return behaviour;
}
