/*
 * Decodes one decrypted client input packet into a kind name, named JSON values and the first
 * error found. decodeInputPacket checks the big-endian size and reads the little-endian magic, and
 * handles text itself. For other magics, layoutFor picks the FieldDef table that the magic stands
 * for under the host's generation. readFields then walks that table from byte 8, and interpret
 * adds derived values and checks that depend on the dialect. Every step shares one error string
 * and keeps whichever problem came first, so a size mismatch outranks field checks and field
 * checks outrank interpretation.
 */
#include "inputpacket.h"

#include "hostconfig.h"

#include <QJsonArray>
#include <QStringDecoder>
#include <QtEndian>

#include <cstring>

namespace {

// This is also the least a packet needs to carry a magic at all.
constexpr int kHeaderBytes = 8; // size field and magic

// Gives the wire shape of one field: fieldBytes gives its width and readFields decodes it. Zero
// and Const kinds are only checked and are never put into the values object, so a layout may
// repeat the name "reserved".
enum class Field
{
    U8,
    U16,
    U32,
    I16,
    I16Be,
    F32,
    Zero8,  // reserved, must be 0
    Zero16, // reserved, must be 0
    Const16,
    Const32,
};

struct FieldDef
{
    const char* name;
    Field type;
    quint32 constant = 0; // Const16 / Const32 only
};

struct Layout
{
    const char* kind;
    // The count covers the magic and payload but not the size field itself. For example, keyboard
    // is 4 magic bytes plus 1 + 2 + 1 + 2 payload bytes, which is 10.
    int size; // what the size field must say (magic included)
    const FieldDef* fields;
    int count;
};

// Payload layouts after the magic; little-endian unless marked Be.
constexpr FieldDef kKeyboard[] = {{"reserved", Field::Zero8},
                                  {"keyCode", Field::U16},
                                  {"modifiers", Field::U8},
                                  {"reserved", Field::Zero16}};
constexpr FieldDef kMouseButton[] = {{"button", Field::U8}};
constexpr FieldDef kMouseMove[] = {{"deltaX", Field::I16Be}, {"deltaY", Field::I16Be}};
// The width and height are stored as read here and raised by one in interpret.
constexpr FieldDef kMousePosition[] = {{"x", Field::I16Be},
                                       {"y", Field::I16Be},
                                       {"reserved", Field::Zero16},
                                       {"width", Field::I16Be}, // reference width - 1 on the wire
                                       {"height", Field::I16Be}};
constexpr FieldDef kScroll[] = {
    {"amount", Field::I16Be}, {"amountRepeated", Field::I16Be}, {"reserved", Field::Zero16}};
constexpr FieldDef kHScroll[] = {{"amount", Field::I16Be}};
// This is the gamepad state for generation 3 and below: 4 bytes of magic and 20 of payload give
// the layout size of 24. Each Const entry must match its constant exactly, or readFields reports
// it.
constexpr FieldDef kGamepad3[] = {
    {"header", Field::Const16, 0x1400}, {"buttons", Field::U16},
    {"leftTrigger", Field::U8},         {"rightTrigger", Field::U8},
    {"leftStickX", Field::I16},         {"leftStickY", Field::I16},
    {"rightStickX", Field::I16},        {"rightStickY", Field::I16},
    {"tailA", Field::Const32, 0x9c},    {"tailB", Field::Const16, 0x55}};
// This is the later gamepad state, 4 + 26 = 30 bytes. The button mask is split into buttonsLow and
// buttonsHigh, which interpret joins into one buttons value.
constexpr FieldDef kGamepad[] = {{"header", Field::Const16, 0x1a}, {"controller", Field::U16},
                                 {"activeMask", Field::U16},       {"middle", Field::Const16, 0x14},
                                 {"buttonsLow", Field::U16},       {"leftTrigger", Field::U8},
                                 {"rightTrigger", Field::U8},      {"leftStickX", Field::I16},
                                 {"leftStickY", Field::I16},       {"rightStickX", Field::I16},
                                 {"rightStickY", Field::I16},      {"tailA", Field::Const16, 0x9c},
                                 {"buttonsHigh", Field::U16},      {"tailB", Field::Const16, 0x55}};
constexpr FieldDef kArrival[] = {{"controller", Field::U8},
                                 {"type", Field::U8},
                                 {"capabilities", Field::U16},
                                 {"supportedButtons", Field::U32}};
constexpr FieldDef kBattery[] = {{"controller", Field::U8},
                                 {"batteryState", Field::U8},
                                 {"batteryPercentage", Field::U8},
                                 {"reserved", Field::Zero8}};
constexpr FieldDef kMotion[] = {{"controller", Field::U8},   {"motionType", Field::U8},
                                {"reserved", Field::Zero16}, {"x", Field::F32},
                                {"y", Field::F32},           {"z", Field::F32}};
constexpr FieldDef kGamepadTouch[] = {{"controller", Field::U8},   {"eventType", Field::U8},
                                      {"reserved", Field::Zero16}, {"pointerId", Field::U32},
                                      {"x", Field::F32},           {"y", Field::F32},
                                      {"pressure", Field::F32}};
constexpr FieldDef kTouch[] = {{"eventType", Field::U8},
                               {"reserved", Field::Zero8},
                               {"rotation", Field::U16},
                               {"pointerId", Field::U32},
                               {"x", Field::F32},
                               {"y", Field::F32},
                               {"pressureOrDistance", Field::F32},
                               {"contactAreaMajor", Field::F32},
                               {"contactAreaMinor", Field::F32}};
constexpr FieldDef kPen[] = {{"eventType", Field::U8},
                             {"toolType", Field::U8},
                             {"penButtons", Field::U8},
                             {"reserved", Field::Zero8},
                             {"x", Field::F32},
                             {"y", Field::F32},
                             {"pressureOrDistance", Field::F32},
                             {"rotation", Field::U16},
                             {"tilt", Field::U8},
                             {"reserved", Field::Zero8},
                             {"contactAreaMajor", Field::F32},
                             {"contactAreaMinor", Field::F32}};
// The start payload is a single 16-bit word that must equal 1, so its size field is 6. Generation
// 4 relies on that size to tell start apart from gamepad state.
constexpr FieldDef kStart[] = {{"value", Field::Const16, 1}};

// Pairs a table with an element count deduced from the array type, so adding a row to a table
// cannot leave the count out of step.
template <size_t N>
constexpr Layout layout(const char* kind, int size, const FieldDef (&fields)[N])
{
    return Layout{kind, size, fields, int(N)};
}

// The extended-host magics share the top byte that kExtendedMagicMask and kExtendedMagicTop
// select. interpret rejects any of them on a host that is not extended.
constexpr quint32 kMagicHScroll = 0x55000001;
constexpr quint32 kMagicTouch = 0x55000002;
constexpr quint32 kMagicPen = 0x55000003;
constexpr quint32 kMagicArrival = 0x55000004;
constexpr quint32 kMagicGamepadTouch = 0x55000005;
constexpr quint32 kMagicMotion = 0x55000006;
constexpr quint32 kMagicBattery = 0x55000007;
constexpr quint32 kMagicText = 0x17;
constexpr quint32 kMagicStart = 0x0d;
constexpr quint32 kExtendedMagicMask = 0xff000000;
constexpr quint32 kExtendedMagicTop = 0x55000000;

// Host feature bits the extended host announces in its description.
constexpr qint64 kFeaturePenTouch = 0x01;
constexpr qint64 kFeatureControllerTouch = 0x02;

// readFields advances by this width. The trailing 0 is reached only for a value outside the enum.
int fieldBytes(Field type)
{
    switch (type) {
    case Field::U8:
    case Field::Zero8:
        return 1;
    case Field::U16:
    case Field::I16:
    case Field::I16Be:
    case Field::Zero16:
    case Field::Const16:
        return 2;
    case Field::U32:
    case Field::F32:
    case Field::Const32:
        return 4;
    }
    return 0;
}

// Returns zero-padded hex with a 0x prefix; for example, hex(0x1a, 4) gives "0x001a". Callers pass
// twice the field's byte width as the digit count.
QString hex(quint32 value, int digits)
{
    return QStringLiteral("0x%1").arg(value, digits, 16, QLatin1Char('0'));
}

// Reads the layout's fields from byte 8 on; stops where the packet ends. The first reserved or
// constant field that is wrong becomes the error.
void readFields(const QByteArray& p, const Layout& layout, QJsonObject& values, QString& error)
{
    int at = kHeaderBytes;
    for (int i = 0; i < layout.count; ++i) {
        const FieldDef& f = layout.fields[i];
        const int n = fieldBytes(f.type);
        // Fields are read back to back with no padding. A field that would cross the packet's end
        // stops the walk, so a short packet yields only its leading fields, and extra trailing
        // bytes are ignored.
        if (at + n > p.size())
            return;
        const char* d = p.constData() + at;
        const QLatin1String name(f.name);
        // Only the Zero and Const cases use raw; the other kinds go straight into values.
        quint32 raw = 0;
        switch (f.type) {
        case Field::U8:
            values[name] = int(quint8(*d));
            break;
        case Field::U16:
            values[name] = int(qFromLittleEndian<quint16>(d));
            break;
        case Field::U32:
            // Stored as qint64 so that values of 2^31 and above stay positive in JSON.
            values[name] = qint64(qFromLittleEndian<quint32>(d));
            break;
        case Field::I16:
            values[name] = int(qFromLittleEndian<qint16>(d));
            break;
        case Field::I16Be:
            values[name] = int(qFromBigEndian<qint16>(d));
            break;
        case Field::F32: {
            // The float is read as little-endian bits and copied into a float with memcpy, which
            // reinterprets the bits without breaking aliasing rules. JSON keeps the result as a
            // double.
            const quint32 bits = qFromLittleEndian<quint32>(d);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            values[name] = double(value);
            break;
        }
        case Field::Zero8:
        case Field::Zero16:
            raw = n == 1 ? quint8(*d) : qFromLittleEndian<quint16>(d);
            // Only the first bad reserved or constant field is reported, and only when no earlier
            // step, such as the size check, has already set an error.
            if (raw != 0 && error.isEmpty())
                error = QStringLiteral("reserved %1 at byte %2 is %3, not 0")
                            .arg(n == 1 ? QStringLiteral("byte") : QStringLiteral("word"))
                            .arg(at)
                            .arg(hex(raw, 2 * n));
            break;
        case Field::Const16:
        case Field::Const32:
            raw = n == 2 ? qFromLittleEndian<quint16>(d) : qFromLittleEndian<quint32>(d);
            if (raw != f.constant && error.isEmpty())
                error = QStringLiteral("constant %1 at byte %2 is %3, expected %4")
                            .arg(name)
                            .arg(at)
                            .arg(hex(raw, 2 * n))
                            .arg(hex(f.constant, 2 * n));
            break;
        }
        at += n;
    }
}

// Maps the low four bits to names in bit order; for example, 0x05 gives ["shift", "alt"]. Any
// higher bits are left for interpret to flag.
QJsonArray modifierNames(int modifiers)
{
    QJsonArray names;
    const char* const bits[] = {"shift", "ctrl", "alt", "meta"};
    for (int i = 0; i < 4; ++i) {
        if (modifiers & (1 << i))
            names.append(QLatin1String(bits[i]));
    }
    return names;
}

// The meaning of each kind and checks once the fields are read. `error` keeps the first problem.
void interpret(const InputDialect& d, const QString& kind, quint32 magic, QJsonObject& v,
               QString& error)
{
    // Records a text only while no error is set, so problems found while reading the fields
    // outrank these checks.
    const auto problem = [&error](const QString& text) {
        if (error.isEmpty())
            error = text;
    };
    // This must agree with layoutFor, which moves the mouse and scroll magics up by one from
    // generation 5 on.
    const bool modern = d.version.major >= 5;
    if (kind == QLatin1String("keyboard")) {
        // Keyboard magic 3 is a key press and magic 4 a release; these are the only two magics
        // that layoutFor maps to keyboard.
        v[QStringLiteral("action")] = magic == 3 ? QStringLiteral("down") : QStringLiteral("up");
        // Fields may be missing when the packet was short, so each derived value is guarded by
        // contains.
        if (v.contains(QStringLiteral("modifiers"))) {
            const int modifiers = v.value(QStringLiteral("modifiers")).toInt();
            v[QStringLiteral("modifierNames")] = modifierNames(modifiers);
            if (modifiers & ~0x0f)
                problem(QStringLiteral("modifier bits beyond 0x0f are set"));
        }
    } else if (kind == QLatin1String("mouseButton")) {
        v[QStringLiteral("action")] =
            magic == (modern ? 8u : 7u) ? QStringLiteral("press") : QStringLiteral("release");
        const char* const names[] = {"left", "middle", "right", "x1", "x2"};
        // Buttons are numbered from 1. When the field is missing it reads as 0, which gets no name
        // and, because of the contains test, no error either.
        const int button = v.value(QStringLiteral("button")).toInt(0);
        if (button >= 1 && button <= 5)
            v[QStringLiteral("buttonName")] = QLatin1String(names[button - 1]);
        else if (v.contains(QStringLiteral("button")))
            problem(QStringLiteral("button %1 is not 1 to 5").arg(button));
    } else if (kind == QLatin1String("mousePosition")) {
        // The wire carries one less than the reference size; for example, a wire width of 1919
        // becomes 1920.
        for (const char* name : {"width", "height"}) {
            if (v.contains(QLatin1String(name)))
                v[QLatin1String(name)] = v.value(QLatin1String(name)).toInt() + 1;
        }
    } else if (kind == QLatin1String("scroll")) {
        // The packet carries the amount twice. A mismatch is reported, but both values are kept.
        if (v.contains(QStringLiteral("amountRepeated")) &&
            v.value(QStringLiteral("amount")) != v.value(QStringLiteral("amountRepeated")))
            problem(QStringLiteral("the two scroll amounts differ"));
    } else if (kind == QLatin1String("gamepad")) {
        // Joins the two halves; for example, buttonsLow 0x0001 and buttonsHigh 0x0002 give buttons
        // 0x20001. Bits above 15 are accepted only on extended hosts.
        if (v.contains(QStringLiteral("buttonsHigh"))) {
            const qint64 high = v.value(QStringLiteral("buttonsHigh")).toInteger();
            v[QStringLiteral("buttons")] =
                v.value(QStringLiteral("buttonsLow")).toInteger() | (high << 16);
            if (!d.extended && high != 0)
                problem(QStringLiteral("buttons above bit 15 on a host that is not extended"));
        }
        // Extended hosts take controller numbers 0 to 15 and others 0 to 3. The activeMask test
        // below applies the same four-pad bound, expressed as bits.
        const int controllers = d.extended ? 16 : 4;
        if (v.contains(QStringLiteral("controller")) &&
            v.value(QStringLiteral("controller")).toInt() >= controllers)
            problem(QStringLiteral("controller number %1 is not below %2")
                        .arg(v.value(QStringLiteral("controller")).toInt())
                        .arg(controllers));
        if (!d.extended && v.value(QStringLiteral("activeMask")).toInt() > 0x0f)
            problem(QStringLiteral("active mask beyond 4 gamepads on a host that is not "
                                   "extended"));
    } else if (kind == QLatin1String("gamepadMotion")) {
        // Types 1 and 2 get names. A missing field reads as 0 but is not reported.
        const int type = v.value(QStringLiteral("motionType")).toInt();
        if (type == 1)
            v[QStringLiteral("motionTypeName")] = QStringLiteral("accelerometer");
        else if (type == 2)
            v[QStringLiteral("motionTypeName")] = QStringLiteral("gyroscope");
        else if (v.contains(QStringLiteral("motionType")))
            problem(QStringLiteral("motion type %1 is not 1 or 2").arg(type));
    } else if (kind == QLatin1String("start")) {
        // layoutFor maps magic 0x0d to start for any version that does not take it as gamepad
        // state, so this check can name the version mismatch.
        if (!d.version.atLeast(7, 1, 0))
            problem(QStringLiteral("start packet on a host below 7.1.0"));
    }

    // This runs after the kind checks for any kind whose magic has the extended top byte. The
    // feature bits matter only for the pen, touch, controller touch and motion kinds.
    if ((magic & kExtendedMagicMask) == kExtendedMagicTop) {
        if (!d.extended)
            problem(QStringLiteral("only extended hosts take this packet"));
        else if ((kind == QLatin1String("touch") || kind == QLatin1String("pen")) &&
                 !(d.featureFlags & kFeaturePenTouch))
            problem(QStringLiteral("the host did not announce pen and touch (featureFlags 0x1)"));
        else if ((kind == QLatin1String("gamepadTouch") ||
                  kind == QLatin1String("gamepadMotion")) &&
                 !(d.featureFlags & kFeatureControllerTouch))
            problem(QStringLiteral("the host did not announce controller touch and motion "
                                   "(featureFlags 0x2)"));
    }
}

// The layout a magic stands for with this host, or none.
bool layoutFor(const InputDialect& d, quint32 magic, int size, Layout& out)
{
    // The order of tests matters, because magics overlap across generations and kinds, and each
    // test assumes the ones above it failed. For example, on generation 4, magic 0x0d with size 6
    // skips the gamepad branch and reaches start, while any other size is gamepad state. From
    // generation 5 on, 0x0c is gamepad state and 0x0d is start.
    const int gen = d.version.major;
    const bool modern = gen >= 5; // mouse, motion and scroll magics moved up by one
    if (magic == 3 || magic == 4)
        out = layout("keyboard", 10, kKeyboard);
    else if (magic == (modern ? 8u : 7u) || magic == (modern ? 9u : 8u))
        out = layout("mouseButton", 5, kMouseButton);
    else if (magic == (modern ? 7u : 6u))
        out = layout("mouseMove", 8, kMouseMove);
    else if (magic == 5)
        out = layout("mousePosition", 14, kMousePosition);
    else if (magic == (modern ? 10u : 9u))
        out = layout("scroll", 10, kScroll);
    else if (magic == kMagicHScroll)
        out = layout("hscroll", 6, kHScroll);
    else if (gen <= 3 && magic == 0x0a)
        out = layout("gamepad", 24, kGamepad3);
    // Generation 4's gamepad state shares its magic with the start packet: the size decides.
    else if ((gen == 4 && magic == 0x0d && size != 6) || (gen >= 5 && magic == 0x0c))
        out = layout("gamepad", 30, kGamepad);
    else if (magic == kMagicStart)
        out = layout("start", 6, kStart);
    else if (magic == kMagicArrival)
        out = layout("gamepadArrival", 12, kArrival);
    else if (magic == kMagicBattery)
        out = layout("gamepadBattery", 8, kBattery);
    else if (magic == kMagicMotion)
        out = layout("gamepadMotion", 20, kMotion);
    else if (magic == kMagicGamepadTouch)
        out = layout("gamepadTouch", 24, kGamepadTouch);
    else if (magic == kMagicTouch)
        out = layout("touch", 32, kTouch);
    else if (magic == kMagicPen)
        out = layout("pen", 32, kPen);
    else
        return false;
    return true;
}

} // namespace

// The version comes from serverinfo's appversion as text. The extended flag is derived from that
// version, and it alone decides whether the describe object is read.
InputDialect InputDialect::fromConfig(const HostConfig& config)
{
    InputDialect d;
    d.version = HostVersion::parse(
        config.serverinfo().value(QStringLiteral("appversion")).toVariant().toString());
    d.extended = d.version.extended();
    if (d.extended)
        d.featureFlags = config.json()
                             .value(QStringLiteral("describe"))
                             .toObject()
                             .value(QStringLiteral("featureFlags"))
                             .toInteger();
    return d;
}

// This list is kept by hand in step with the kind strings in layoutFor and decodeInputPacket, so a
// new layout kind must be added here too.
QStringList inputKinds()
{
    return {QStringLiteral("keyboard"),       QStringLiteral("mouseButton"),
            QStringLiteral("mouseMove"),      QStringLiteral("mousePosition"),
            QStringLiteral("scroll"),         QStringLiteral("hscroll"),
            QStringLiteral("text"),           QStringLiteral("gamepad"),
            QStringLiteral("gamepadArrival"), QStringLiteral("gamepadBattery"),
            QStringLiteral("gamepadMotion"),  QStringLiteral("gamepadTouch"),
            QStringLiteral("touch"),          QStringLiteral("pen"),
            QStringLiteral("start"),          QStringLiteral("unknown"),
            QStringLiteral("invalid")};
}

// The early returns leave kind as invalid, except for text and unknown. sizeField is set once 4
// bytes are present and magic once 8 are, even when the size check then fails, so the log still
// shows them.
DecodedInput decodeInputPacket(const InputDialect& d, const QByteArray& p)
{
    DecodedInput out;
    out.kind = QStringLiteral("invalid");
    if (p.size() < 4) {
        out.error = QStringLiteral("runt packet of %1 bytes").arg(p.size());
        return out;
    }
    const quint32 size = qFromBigEndian<quint32>(p.constData());
    out.sizeField = qint64(size);
    if (p.size() >= kHeaderBytes)
        out.magic = hex(qFromLittleEndian<quint32>(p.constData() + 4), 8);
    // The size field counts everything after itself; for example, a 14-byte packet must say 10.
    if (qint64(size) != p.size() - 4) {
        out.error =
            QStringLiteral("size field %1, but %2 bytes follow it").arg(size).arg(p.size() - 4);
        return out;
    }
    // Reached only when the size matched but fewer than 8 bytes came, for example 6 bytes with a
    // size of 2.
    if (p.size() < kHeaderBytes) {
        out.error = QStringLiteral("packet of %1 bytes has no magic").arg(p.size());
        return out;
    }
    const quint32 magic = qFromLittleEndian<quint32>(p.constData() + 4);

    // Text has no fixed layout: everything after the magic is the text.
    if (magic == kMagicText) {
        out.kind = QStringLiteral("text");
        const QByteArray text = p.mid(kHeaderBytes);
        // Decoding is stateless, so each packet is judged on its own. The raw bytes go into hex
        // even when decoding fails.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = decoder(text);
        out.values[QStringLiteral("hex")] = QString::fromLatin1(text.toHex());
        if (decoder.hasError())
            out.error = QStringLiteral("the text is not UTF-8");
        else
            out.values[QStringLiteral("text")] = decoded;
        // Checked last, so an empty payload reports this error.
        if (text.isEmpty())
            out.error = QStringLiteral("text packet without text");
        return out;
    }

    Layout shape{};
    // The size is passed because generation 4 chooses between gamepad and start by it. The int
    // cast stays in range because the size already equals the packet length minus 4.
    if (!layoutFor(d, magic, int(size), shape)) {
        out.kind = QStringLiteral("unknown");
        out.error = QStringLiteral("unknown magic %1 for host generation %2")
                        .arg(hex(magic, 8))
                        .arg(d.version.major);
        return out;
    }
    out.kind = QLatin1String(shape.kind);
    // A wrong size is reported, but the fields are still read as far as the bytes go.
    if (int(size) != shape.size)
        out.error = QStringLiteral("%1 packet with size field %2, expected %3")
                        .arg(out.kind)
                        .arg(size)
                        .arg(shape.size);
    readFields(p, shape, out.values, out.error);
    interpret(d, out.kind, magic, out.values, out.error);
    return out;
}
