// Streaming preferences: loading and saving against INI fixtures, recovery from corrupted values,
// the bitrate suggestion, the auto-login wish and token, and the run-time alert options.
#include <gtest/gtest.h>

#include "logcapture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "settings/streamingpreferences.h"

using SP = StreamingPreferences;

// Private instances, so that reload/save can be exercised without the never-destroyed singleton.
class StreamingPreferencesTestAccess
{
public:
    // Each call builds a separate instance with a null parent, owned and destroyed by the returned
    // pointer, so reload and save can run many times per test on fresh objects that share only the
    // settings store.
    static std::unique_ptr<SP> create() { return std::unique_ptr<SP>(new SP(nullptr)); }
};

namespace {

QString settingsPath()
{
    // A default-constructed QSettings names the file behind the application's store, the same
    // store the tests read back with QSettings() after save and after the setters.
    return QSettings().fileName();
}

// Replaces the whole store with INI text (keys of the [General] section).
void writeIni(const QString& body)
{
    // The path is fetched once and reused: for the directory, for opening the file, and for
    // nothing else in between.
    const QString path = settingsPath();
    // The store's directory may not exist yet in a fresh test environment, and QFile::open does
    // not create directories.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // Truncate drops whatever an earlier row left behind. ASSERT_TRUE in a void helper returns
    // only from this helper, so the calling test goes on and fails later on the values it reads.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // QSettings' INI format keeps top-level keys in the [General] section, so a body of "fps=120"
    // reaches the store as the key fps.
    file.write("[General]\n" + body.toUtf8() + "\n");
}

QString readIniText()
{
    QFile file(settingsPath());
    // An unopenable file, such as one never flushed, gives an empty string, so every contains()
    // check on it fails instead of the test stopping.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The primary screen in physical pixels (the offscreen platform's screen is 800x800 in Qt 6.4).
QSize screenPixels()
{
    // The offscreen platform always provides a primary screen, so the pointer is used without a
    // null check.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Geometry is in device-independent pixels; the ratio converts it to physical pixels.
    const qreal ratio = screen->devicePixelRatio();
    // For example a 640x360 geometry at ratio 1.5 gives 960x540, the numbers the re-run screen
    // test expects.
    return QSize(qRound(screen->geometry().width() * ratio),
                 qRound(screen->geometry().height() * ratio));
}

// A property by name, or one of the two stored fields without a property.
QVariant field(const SP& prefs, const char* name)
{
    // packetSize and settingsVersion are plain members with no Q_PROPERTY, so property() would
    // return an invalid QVariant for them; they are checked before falling back to the
    // meta-object.
    if (qstrcmp(name, "packetSize") == 0) {
        return prefs.packetSize;
    }
    if (qstrcmp(name, "settingsVersion") == 0) {
        return prefs.settingsVersion;
    }
    // Any other name goes through the meta-object; a misspelt name yields an invalid QVariant,
    // whose text is empty.
    return prefs.property(name);
}

// Enumerations compare by number, everything else by its text form.
QString normalized(const QVariant& value)
{
    // An enum value read through a property and one written in a table, like SP::LANG_ZH_CN, can
    // carry different metatypes; comparing their integer values makes them equal.
    if (value.metaType().flags() & QMetaType::IsEnumeration) {
        return QString::number(value.toInt());
    }
    // Text form makes 1280 "1280", 2.5 "2.5" and true "true", so an int in the table matches an
    // int property without a metatype match.
    return value.toString();
}

class StreamingPreferencesTest : public ::testing::Test
{
protected:
    // Every test, table-driven or not, starts from an empty store and an empty log.
    void SetUp() override { resetStore(); }

    // Empties the store and the log between the rows of a table.
    static void resetStore()
    {
        QSettings settings;
        // clear() removes every key of this QSettings scope, including ones a previous test wrote
        // directly.
        settings.clear();
        // sync() pushes the empty state to disk before writeIni overwrites the file or readIniText
        // reads it.
        settings.sync();
        // Clearing the log here means each row's contains() checks see only messages from that
        // row.
        LogCapture::clear();
    }

    // The capture object lives as long as the fixture, so every message the test produces is
    // recorded; the checks go through LogCapture's static queries.
    LogCapture log;
};

// --- reload -----------------------------------------------------------------------------------

struct LoadCase
{
    // Shown by SCOPED_TRACE so a failing expectation names its row.
    const char* name;
    // Body of the [General] section only; the empty string leaves a section with no keys.
    const char* ini;
    std::vector<std::pair<const char*, QVariant>> expected; // field -> value after reload
    std::vector<QString> flushedLines;                      // lines on disk right after reload
};

// Each row writes an INI, reloads a fresh instance, then checks both the fields and what reload
// itself wrote to disk before any save.
TEST_F(StreamingPreferencesTest, ReloadAppliesDefaultsMigrationsAndForcedValues)
{
    // The expected default width and height depend on the platform's screen, so they are computed
    // rather than written as numbers.
    const QSize screen = screenPixels();
    // Rows with an empty line list check no file content. The fresh row expects reload to store
    // the screen size and the forced mouse-mode switch at once, and the HEVC row expects
    // videocfg=3 left on disk although the field became VCC_AUTO.
    const LoadCase cases[] = {
        {"fresh store",
         "",
         {{"width", screen.width()},
          {"height", screen.height()},
          {"fps", 60},
          {"bitrateKbps", 15000},
          {"language", SP::LANG_ZH_CN},
          {"windowMode", SP::WM_FULLSCREEN},
          {"uiDisplayMode", SP::UI_WINDOWED},
          {"captureSysKeysMode", SP::CSK_FULLSCREEN},
          {"mouseSensitivity", 1.0},
          {"packetSize", 0},
          {"settingsVersion", 0}},
         {QString("width=%1").arg(screen.width()), QString("height=%1").arg(screen.height()),
          "autoSwitchMouseModeOnFullscreen=true"}},
        {"stored values win",
         "width=1280\nheight=720\nfps=120\nbitrate=30000\naudiocfg=2\nvideocfg=4\n"
         "language=17\npacketsize=1024\nvsync=false\nmouseSensitivity=2.5\nautologintoken=None",
         {{"width", 1280},
          {"height", 720},
          {"fps", 120},
          {"bitrateKbps", 30000},
          {"audioConfig", SP::AC_71_SURROUND},
          {"videoCodecConfig", SP::VCC_FORCE_AV1},
          {"language", SP::LANG_ZH_TW},
          {"packetSize", 1024},
          {"enableVsync", false},
          {"mouseSensitivity", 2.5},
          {"autoLoginToken", "None"}},
         {}},
        {"old fullscreen/startwindowed keys decide the new defaults",
         "fullscreen=false\nstartwindowed=false",
         {{"windowMode", SP::WM_WINDOWED}, {"uiDisplayMode", SP::UI_MAXIMIZED}},
         {}},
        {"new keys win over old ones",
         "fullscreen=false\nwindowmode=1\nstartwindowed=false\nuidisplaymode=2",
         {{"windowMode", SP::WM_FULLSCREEN_DESKTOP}, {"uiDisplayMode", SP::UI_FULLSCREEN}},
         {}},
        {"relative mouse mode is never kept",
         "mouseacceleration=false",
         {{"absoluteMouseMode", true}},
         {"mouseacceleration=true"}},
        {"automatic mouse-mode switch is never kept off",
         "autoSwitchMouseModeOnFullscreen=false",
         {{"autoSwitchMouseModeOnFullscreen", true}},
         {"autoSwitchMouseModeOnFullscreen=true"}},
        {"deprecated HEVC+HDR codec becomes auto with HDR",
         "videocfg=3\nhdr=false",
         {{"videoCodecConfig", SP::VCC_AUTO}, {"enableHdr", true}},
         {"videocfg=3"}},
        {"mDNS is always off", "mdns=true", {{"enableMdns", false}}, {}},
        {"sensitivity above range", "mouseSensitivity=10", {{"mouseSensitivity", 5.0}}, {}},
        {"sensitivity below range", "mouseSensitivity=0", {{"mouseSensitivity", 0.1}}, {}},
    };

    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting before each row keeps one row's stored keys and log messages from reaching the
        // next.
        resetStore();
        writeIni(QString::fromUtf8(c.ini));

        // A new instance per row, so no field keeps a value from an earlier row's reload.
        auto prefs = StreamingPreferencesTestAccess::create();
        prefs->reload();

        // Each expected field is checked separately, with its name streamed into the failure, so
        // one wrong field does not hide the others.
        for (const auto& [name, value] : c.expected) {
            EXPECT_EQ(normalized(field(*prefs, name)), normalized(value)) << name;
        }
        // Read after reload and before any save, so every line found here was flushed by reload
        // itself.
        const QString text = readIniText();
        for (const QString& line : c.flushedLines) {
            // The whole file is printed on failure to show what was flushed instead.
            EXPECT_TRUE(text.contains(line)) << line.toStdString() << "\n" << text.toStdString();
        }
    }
}

struct FallbackCase
{
    // One or more INI lines; only one of them is corrupt.
    const char* ini;
    const char* badKey;   // named in the warning, with its value
    const char* badValue; // as the warning shows it
    // The field that must show the fallback, not always the field of the bad key.
    const char* field;
    QVariant expected;
};

// A corrupt stored value is replaced by the default and reported in a warning that quotes both the
// key and the value as read.
TEST_F(StreamingPreferencesTest, CorruptedValuesFallBackToDefaultsWithWarning)
{
    const QSize screen = screenPixels();
    // The fallback is the default as reload derives it: "fullscreen=false" with a bad windowmode
    // gives WM_WINDOWED, not the usual WM_FULLSCREEN. QSettings reads the unquoted "3, 4" as a
    // string list, shown in the warning as "3,4". 99999999999 is beyond the int range.
    const FallbackCase cases[] = {
        {"audiocfg=9", "audiocfg", "9", "audioConfig", SP::AC_STEREO},
        {"videocfg=7", "videocfg", "7", "videoCodecConfig", SP::VCC_AUTO},
        {"videodec=-1", "videodec", "-1", "videoDecoderSelection", SP::VDS_AUTO},
        {"capturesyskeys=abc", "capturesyskeys", "abc", "captureSysKeysMode", SP::CSK_FULLSCREEN},
        {"windowmode=5", "windowmode", "5", "windowMode", SP::WM_FULLSCREEN},
        {"fullscreen=false\nwindowmode=5", "windowmode", "5", "windowMode", SP::WM_WINDOWED},
        {"startwindowed=false\nuidisplaymode=x", "uidisplaymode", "x", "uiDisplayMode",
         SP::UI_MAXIMIZED},
        {"language=99", "language", "99", "language", SP::LANG_ZH_CN},
        {"language=3, 4", "language", "3,4", "language", SP::LANG_ZH_CN},
        {"width=12abc\nheight=720", "width", "12abc", "width", screen.width()},
        // The valid neighbour survives: the screen size replaces only the bad key.
        {"width=0\nheight=720", "width", "0", "height", 720},
        {"width=1280\nheight=-5", "height", "-5", "height", screen.height()},
        {"fps=0", "fps", "0", "fps", 60},
        {"fps=abc", "fps", "abc", "fps", 60},
        {"bitrate=-1", "bitrate", "-1", "bitrateKbps", 15000},
        {"bitrate=1.5", "bitrate", "1.5", "bitrateKbps", 15000},
        {"bitrate=99999999999", "bitrate", "99999999999", "bitrateKbps", 15000},
        {"packetsize=-1", "packetsize", "-1", "packetSize", 0},
        {"packetsize=65489", "packetsize", "65489", "packetSize", 0},
        {"mouseSensitivity=abc", "mouseSensitivity", "abc", "mouseSensitivity", 1.0},
        {"vsync=maybe", "vsync", "maybe", "enableVsync", true},
        {"defaultver=two", "defaultver", "two", "settingsVersion", 0},
    };

    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.ini);
        resetStore();
        writeIni(QString::fromUtf8(c.ini));

        auto prefs = StreamingPreferencesTestAccess::create();
        prefs->reload();

        EXPECT_EQ(normalized(field(*prefs, c.field)), normalized(c.expected));
        // Three separate checks: the prefix, the quoted key and the quoted value may come in one
        // warning or several.
        EXPECT_TRUE(LogCapture::contains(QtWarningMsg, "[StreamingPreferences]"));
        // Quotes around the key keep, for example, "width" from matching inside an unrelated
        // message.
        EXPECT_TRUE(LogCapture::contains(QtWarningMsg, QString("\"%1\"").arg(c.badKey)));
        EXPECT_TRUE(LogCapture::contains(QtWarningMsg, QString("\"%1\"").arg(c.badValue)));
    }
}

// A store QSettings cannot make sense of must still give the built-in defaults rather than garbage
// or a crash.
TEST_F(StreamingPreferencesTest, UnparsableStoreLoadsDefaults)
{
    // Control bytes, a broken section header, an empty key and a key with no "=" follow the
    // [General] line writeIni adds.
    writeIni("\x01\x02[[[ not an ini file\n=\nfps");

    auto prefs = StreamingPreferencesTestAccess::create();
    prefs->reload();

    EXPECT_EQ(prefs->fps, 60);
    EXPECT_EQ(prefs->bitrateKbps, 15000);
    EXPECT_EQ(prefs->language, SP::LANG_ZH_CN);
}

// --- save --------------------------------------------------------------------------------------

TEST_F(StreamingPreferencesTest, SaveWritesExactlyTheStoredKeys)
{
    // Version 1 on disk, so the check at the end shows save writes its own version rather than
    // keeping the loaded one.
    writeIni("defaultver=1");
    auto prefs = StreamingPreferencesTestAccess::create();
    prefs->reload();
    ASSERT_EQ(prefs->settingsVersion, 1);
    prefs->save();

    // The exact set of keys save writes: a key too many or too few fails the comparison.
    QStringList expected =
        QString("width height fps bitrate unlockbitrate vsync gameopts hostaudio multicontroller "
                "mdns quitAppAfter mouseacceleration abstouchmode framepacing connwarnings "
                "richpresence gamepadmouse packetsize detectnetblocking showperfoverlay audiocfg "
                "hdr yuv444 videocfg videodec windowmode uidisplaymode language defaultver "
                "swapmousebuttons muteonfocusloss backgroundgamepad reversescroll "
                "swapfacebuttons capturesyskeys keepawake autologintoken microphone "
                "ignoreAspectRatio mouseSensitivity autoSwitchMouseModeOnFullscreen")
            .split(' ');
    QSettings settings;
    // Keys of the [General] section come back without a section prefix, matching the plain names
    // above.
    QStringList written = settings.allKeys();
    // Both lists are sorted so only membership matters, not the order save wrote them in.
    expected.sort();
    written.sort();
    EXPECT_EQ(written, expected); // in particular neither "fullscreen" nor "startwindowed"
    // Save writes version 2 whatever version was loaded.
    EXPECT_EQ(settings.value("defaultver").toInt(), 2);
}

// Every stored property gets a non-default value, is saved, and must come back on a fresh load;
// only the values forced at load time differ.
TEST_F(StreamingPreferencesTest, SaveAndReloadRoundTripEveryProperty)
{
    // The defaults loaded here are the "before" values each property is moved away from.
    auto saved = StreamingPreferencesTestAccess::create();
    saved->reload();

    const QMetaObject* meta = saved->metaObject();
    // propertyOffset skips the properties inherited from QObject, such as objectName.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); i++) {
        const QMetaProperty prop = meta->property(i);
        // Read-only and CONSTANT properties cannot be set, so they are neither changed nor saved
        // through this loop.
        if (!prop.isWritable() || prop.isConstant()) {
            continue;
        }
        const QVariant before = prop.read(saved.get());
        QVariant changed;
        if (prop.isEnumType()) {
            const QMetaEnum e = prop.enumerator();
            // The last enumerator is taken; if that already was the loaded value, the ASSERT_NE
            // below stops the test.
            changed = e.value(e.keyCount() - 1);
        } else if (prop.typeId() == QMetaType::Bool) {
            // Flipping a bool always changes it.
            changed = !before.toBool();
        } else if (prop.typeId() == QMetaType::Int) {
            // Adding 7 always changes an int, e.g. fps 60 becomes 67.
            changed = before.toInt() + 7;
        } else if (prop.typeId() == QMetaType::Double) {
            // A fixed 2.5 lies inside the 0.1 to 5.0 range reload clamps sensitivity to, so it
            // survives the reload unclamped.
            changed = 2.5;
        } else if (prop.typeId() == QMetaType::QString) {
            // The comma and space check that a string is saved and read back whole, not split into
            // a QSettings list.
            changed = QStringLiteral("Some, token");
        }
        // write() returns false when the value cannot be converted, so a type without a branch
        // above fails here with its name.
        ASSERT_TRUE(prop.write(saved.get(), changed)) << prop.name();
        ASSERT_NE(prop.read(saved.get()), before) << prop.name();
    }
    // packetSize has no property, so the loop above skips it and it is set directly.
    saved->packetSize = 1400;
    saved->save();

    // A second instance knows only what save put in the store.
    auto loaded = StreamingPreferencesTestAccess::create();
    loaded->reload();

    // Reload resets these three whatever was saved, as the load table shows, so their expected
    // value is the forced one.
    const std::vector<std::pair<QByteArray, QVariant>> forced = {
        {"absoluteMouseMode", true},
        {"autoSwitchMouseModeOnFullscreen", true},
        {"enableMdns", false},
    };
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); i++) {
        const QMetaProperty prop = meta->property(i);
        const auto isForced = std::find_if(forced.begin(), forced.end(),
                                           [&](const auto& f) { return f.first == prop.name(); });
        // For all other properties the expected value is what the saving instance holds, i.e. the
        // changed value.
        const QVariant expected =
            isForced != forced.end() ? isForced->second : prop.read(saved.get());
        EXPECT_EQ(normalized(prop.read(loaded.get())), normalized(expected)) << prop.name();
    }
    // The plain field survives the round trip like the properties.
    EXPECT_EQ(loaded->packetSize, 1400);
    // Save wrote version 2 and reload read it back.
    EXPECT_EQ(loaded->settingsVersion, 2);
}

// --- screen and bitrate ------------------------------------------------------------------------

// The offscreen platform's default screen is square, which cannot tell width from height, and has
// no scaling. This test therefore runs itself again on a 640x360 screen at 150 % scaling.
TEST_F(StreamingPreferencesTest, ScreenResolutionIsPrimaryScreenInPhysicalPixelsAndIsStored)
{
    // The marker tells the re-run child from the parent run.
    constexpr char kMarker[] = "HALVEX_TEST_WIDE_SCALED_SCREEN";
    if (!qEnvironmentVariableIsSet(kMarker)) {
        // The temporary directory and its config file outlive the child, because the child is
        // waited for before dir goes out of scope.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QFile config(dir.filePath("screen.json"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        // 640x360 logical at 1.5 device pixels gives a 960x540 physical screen, wide and scaled.
        config.write(R"({"screens": [{"name": "Wide", "x": 0, "y": 0, "width": 640,
                         "height": 360, "dpr": 1.5, "logicalDpi": 96, "logicalBaseDpi": 96}]})");
        config.close();

        // The child runs only this test, found by its suite and test name.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform reads the screen layout from this JSON file.
        env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName());
        env.insert(kMarker, "1");
        QProcess child;
        child.setProcessEnvironment(env);
        // Merged channels put the child's gtest output, failures included, into readAll for the
        // parent's message.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QString("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())});
        // A child hung for 60 seconds fails the parent.
        ASSERT_TRUE(child.waitForFinished(60000));
        // Exit code 0 means the child's run of this test passed.
        EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
        // The parent checks nothing else; the screen checks run only in the child.
        return;
    }

    // Any type other than "height", here "other", returns the width: 960 on this screen.
    const std::pair<const char*, int> cases[] = {{"width", 960}, {"height", 540}, {"other", 960}};
    auto prefs = StreamingPreferencesTestAccess::create();
    for (const auto& [type, expected] : cases) {
        // The store is emptied each time, so the width and height found below were written by this
        // one call.
        resetStore();
        EXPECT_EQ(prefs->getScreenResolution(type), expected) << type;
        QSettings settings;
        // Both dimensions are stored whichever one was asked for.
        EXPECT_EQ(settings.value("width").toInt(), 960);
        EXPECT_EQ(settings.value("height").toInt(), 540);
    }
}

struct BitrateCase
{
    int width;
    int height;
    int fps;
    bool yuv444;
    int expectedKbps;
};

// The table's factors come in thousands of kbps; e.g. 1680x1050 is 1764000 pixels, between the
// 1440000 row (5) and the 2073600 row (10): 5 + 5 * 324000/633600 = 7.56, doubled for 60 fps to
// 15.11, rounded to 15000.
TEST(StreamingPreferencesBitrate, SuggestedBitrateFollowsResolutionTableAndFrameRate)
{
    // The last row has 65536 * 65536 = 4294967296 pixels, beyond a 32-bit int; it clamps to factor
    // 10, and 10 x 2*sqrt(1000/60) = 81.65 rounds to 82000.
    const BitrateCase cases[] = {
        {1920, 1080, 60, false, 20000}, // exact row, 60 fps doubles
        {1280, 720, 120, false, 8000},  // 3 x 2*sqrt(2) = 8.49
        {1280, 720, 60, false, 6000},   // equal rows 786432..1049088 stay at 3
        {1280, 720, 30, false, 3000},   // 30 fps is the base
        {640, 360, 30, false, 1000},    // first row
        {320, 240, 60, false, 2000},    // below the first row: 1
        {7680, 4320, 60, false, 20000}, // above the last row: 10
        {3840, 2160, 30, false, 10000}, // last row
        {1680, 1050, 60, false, 15000}, // between 1440000 (5) and 2073600 (10): 7.56 x 2
        {310, 888, 60, false, 3000},    // factor 1.25 x 2 = 2.5 rounds away from zero
        {1920, 1080, 90, false, 24000}, // 10 x 2*sqrt(1.5) = 24.49
        {1920, 1080, 60, true, 40000},  // 4:4:4 doubles the resolution factor
        {1280, 720, 120, true, 17000},  // doubled before rounding: 16.97
        {0, 1080, 60, false, 15000},    // nonsense gives the default
        {1920, -1, 60, false, 15000},
        {1920, 1080, 0, false, 15000},
        {1920, 1080, -30, true, 15000},
        {65536, 65536, 1000, false, 82000}, // no overflow on huge inputs
    };
    for (const BitrateCase& c : cases) {
        // The failing case prints as e.g. "1280x720@120 4:4:4".
        EXPECT_EQ(SP::suggestedBitrate(c.width, c.height, c.fps, c.yuv444), c.expectedKbps)
            << c.width << "x" << c.height << "@" << c.fps << (c.yuv444 ? " 4:4:4" : "");
    }
}

// The returned value comes from the store or the 15000 default, while the suggestion for the given
// size is only logged.
TEST_F(StreamingPreferencesTest, DefaultBitrateReturnsStoredValueAndLogsSuggestion)
{
    const std::pair<const char*, int> cases[] = {
        {"", 15000},
        {"bitrate=42000", 42000},
        {"bitrate=junk", 15000},
    };
    auto prefs = StreamingPreferencesTestAccess::create();
    // Had the method used the property, every row would return 1.
    prefs->bitrateKbps = 1; // the store is read afresh, not the property
    for (const auto& [ini, expected] : cases) {
        SCOPED_TRACE(ini);
        resetStore();
        // A missing or unreadable bitrate key gives 15000.
        writeIni(ini);
        EXPECT_EQ(prefs->getDefaultBitrate(1920, 1080, 60, false), expected);
        // 1920x1080 at 60 fps suggests 20000 in every row, whatever is stored.
        EXPECT_TRUE(LogCapture::contains(QtDebugMsg, "计算带宽: 20000"));
        // The logged bitrate is the value returned, not the suggestion.
        EXPECT_TRUE(LogCapture::contains(QtDebugMsg, QString("bitrate: %1").arg(expected)));
    }
}

// --- auto-login ---------------------------------------------------------------------------------

TEST_F(StreamingPreferencesTest, SetAutoLoginTokenWritesAndSignalsOnlyOnChange)
{
    auto prefs = StreamingPreferencesTestAccess::create();
    int emitted = 0;
    // Same thread, so the connection is direct and the count is up to date right after each call.
    QObject::connect(prefs.get(), &SP::autoLoginTokenChanged, [&] { emitted++; });

    // Set on the field itself, so the setter below sees an equal value.
    prefs->autoLoginToken = "unchanged";
    prefs->setAutoLoginToken("unchanged");
    EXPECT_EQ(emitted, 0);
    // An unchanged value writes nothing to the store.
    EXPECT_FALSE(QSettings().contains("autologintoken"));

    prefs->setAutoLoginToken("s3cret-wish");
    EXPECT_EQ(emitted, 1);
    EXPECT_TRUE(prefs->hasAutoLoginToken());
    // Read from the file, not through QSettings, so this proves the value reached the disk at
    // once.
    EXPECT_TRUE(readIniText().contains("autologintoken=s3cret-wish")); // flushed at once
    // The token's value never appears in any log message.
    EXPECT_FALSE(LogCapture::anyContains("s3cret-wish"));
}

// The default key and IV the configured-pair test falls back to: 32 bytes for AES-256 and 16 for
// the CBC IV.
const QByteArray kBuiltInTokenKey = "Zy9Xw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0Fe";
const QByteArray kBuiltInTokenIv = "MarbleFoxQuietly";

// Decrypts independently of the code under test, so a token that decrypts here has the expected
// cipher, key, IV and padding.
QString decryptWithOpenSslTool(const QString& token, const QByteArray& key = kBuiltInTokenKey,
                               const QByteArray& iv = kBuiltInTokenIv)
{
    QProcess openssl;
    // openssl's -K and -iv options take the raw bytes as hex.
    const QString keyHex = QString::fromLatin1(key.toHex());
    const QString ivHex = QString::fromLatin1(iv.toHex());
    // -A makes openssl read the Base64 text as a single line without line breaks.
    openssl.start("openssl",
                  {"enc", "-d", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-base64", "-A"});
    openssl.write(token.toLatin1() + "\n");
    // Closing stdin ends openssl's input; without it openssl would wait for more.
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished() || openssl.exitCode() != 0) {
        // On failure a marker with openssl's error text is returned, so the caller's startsWith
        // check fails and prints why.
        return "<openssl failed: " + QString::fromUtf8(openssl.readAllStandardError()) + ">";
    }
    return QString::fromUtf8(openssl.readAllStandardOutput());
}

TEST_F(StreamingPreferencesTest, CertificateTokenDecryptsToCertificateAndTime)
{
    // Without the openssl tool there is no independent decryption, so the test is skipped rather
    // than failed.
    if (QStandardPaths::findExecutable("openssl").isEmpty()) {
        GTEST_SKIP() << "openssl command-line tool not installed";
    }
    const QString pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n"
                        "-----END CERTIFICATE-----\n";
    // A certificate whose text plus "|" and the 10-digit time stamp fills whole blocks.
    const int stampLength = int(QString::number(QDateTime::currentSecsSinceEpoch()).size());
    // With a 10-digit stamp this is 53 bytes; with "|" and the stamp, 64 bytes, exactly four AES
    // blocks.
    const QString fullBlock = QString(64 - 1 - stampLength, QChar('A'));

    // Three plaintexts: PEM text, one filling whole blocks, and non-ASCII text whose UTF-8 is
    // longer than its character count.
    for (const QString& certificate : {pem, fullBlock, QString("证书 ü")}) {
        SCOPED_TRACE(certificate.toStdString());
        // Stored as UTF-8 bytes.
        QSettings().setValue("certificate", certificate.toUtf8());

        auto prefs = StreamingPreferencesTestAccess::create();
        // The stamp must fall between these two readings, taken right around the call.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const QString token = prefs->getCertificateBase64();
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        const QString plaintext = decryptWithOpenSslTool(token);
        ASSERT_TRUE(plaintext.startsWith(certificate + "|")) << plaintext.toStdString();
        bool ok = false;
        // The text after "|" must parse as a whole number of seconds.
        const qint64 stamp = plaintext.mid(certificate.size() + 1).toLongLong(&ok);
        ASSERT_TRUE(ok) << plaintext.toStdString();
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);

        // PKCS#7 always pads: a full plaintext block gets a whole extra block.
        const qsizetype plainBytes = plaintext.toUtf8().size();
        // With 16-byte blocks, 64 plaintext bytes give (4 + 1) * 16 = 80 ciphertext bytes, and 50
        // bytes give 64. The count uses UTF-8 bytes, not characters.
        EXPECT_EQ(QByteArray::fromBase64(token.toLatin1()).size(), (plainBytes / 16 + 1) * 16);
    }
}

// The key pair is a deployment setting; a configured pair of the wrong size is not used.
TEST_F(StreamingPreferencesTest, CertificateTokenUsesConfiguredKeyPair)
{
    if (QStandardPaths::findExecutable("openssl").isEmpty()) {
        GTEST_SKIP() << "openssl command-line tool not installed";
    }
    const QString certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    // 32 bytes of text as the AES-256 key.
    const QByteArray key = "0123456789abcdefFEDCBA9876543210";
    // 16 bytes of text as the IV.
    const QByteArray iv = "ivivivivIVIVIVIV";
    struct Case
    {
        QByteArray configuredKey;
        QByteArray configuredIv;
        QByteArray expectedKey;
        QByteArray expectedIv;
    };
    // A full valid pair is used as is; a wrong-sized key is replaced by the built-in one while the
    // valid IV is kept; an empty IV is replaced while the valid key is kept.
    const Case cases[] = {
        {key, iv, key, iv},
        {"too short", iv, kBuiltInTokenKey, iv},
        {key, "", key, kBuiltInTokenIv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configuredKey.toStdString());
        QSettings settings;
        settings.setValue("certificate", certificate);
        // Stored as Latin-1 text, so the bytes read back equal the configured ones.
        settings.setValue("autoLoginTokenKey", QString::fromLatin1(c.configuredKey));
        settings.setValue("autoLoginTokenIv", QString::fromLatin1(c.configuredIv));
        // Flushed so the new instance reads this pair, not a pair cached from the previous row.
        settings.sync();

        auto prefs = StreamingPreferencesTestAccess::create();
        const QString plaintext =
            decryptWithOpenSslTool(prefs->getCertificateBase64(), c.expectedKey, c.expectedIv);
        EXPECT_TRUE(plaintext.startsWith(certificate + "|")) << plaintext.toStdString();
        // The configured key never appears in any log message.
        EXPECT_FALSE(LogCapture::anyContains(QString::fromLatin1(c.configuredKey)));
    }
}

TEST_F(StreamingPreferencesTest, CertificateTokenIsEmptyWithoutCertificate)
{
    auto prefs = StreamingPreferencesTestAccess::create();
    // With no certificate stored the token is an empty string, not an encryption of empty text.
    EXPECT_EQ(prefs->getCertificateBase64(), QString());
    EXPECT_TRUE(LogCapture::contains(QtWarningMsg, "证书内容为空"));
}

// --- stream alert options -----------------------------------------------------------------------

struct AlertState
{
    int seconds;
    QList<int> thresholds;
    QString url;
    QString method;
    QString headers;
    QString body;
    int interval;

    // A snapshot of the seven alert fields of an instance, for comparing whole states in one
    // expectation.
    static AlertState of(const SP& p)
    {
        return {p.alertRemainingSeconds,  p.alertThresholdsMinutes, p.alertPollingUrl,
                p.alertPollingMethod,     p.alertPollingHeaders,    p.alertPollingBody,
                p.alertPollingIntervalSec};
    }
    // Needed by EXPECT_EQ and ASSERT_EQ on whole states.
    bool operator==(const AlertState& o) const
    {
        return seconds == o.seconds && thresholds == o.thresholds && url == o.url &&
               method == o.method && headers == o.headers && body == o.body &&
               interval == o.interval;
    }
};

// gtest finds this by argument-dependent lookup and uses it to print states in failure messages.
void PrintTo(const AlertState& s, std::ostream* os)
{
    *os << "{" << s.seconds << ", [";
    for (int t : s.thresholds) {
        *os << t << " ";
    }
    *os << "], " << s.url.toStdString() << ", " << s.method.toStdString() << ", "
        << s.headers.toStdString() << ", " << s.body.toStdString() << ", " << s.interval << "}";
}

struct AlertCase
{
    const char* json;
    AlertState expected;
    const char* logged; // a message the call must produce
};

// The table shows the rules: thresholds are sorted and non-integer entries become 0;
// remainingSeconds that is not a whole number becomes 0; a missing remainingSeconds or
// remainingQuery keeps the old value while missing thresholds empty the list; invalid JSON or a
// non-object changes nothing.
TEST_F(StreamingPreferencesTest, StreamAlertOptionsTable)
{
    // Each case is the second call after this one.
    const char* first = R"({"remainingSeconds": 100, "thresholdsMinutes": [7],
        "remainingQuery": {"url": "https://old", "method": "GET", "headers": {"A": "1"},
                           "body": "old-body", "intervalSec": 20}})";
    // Headers are kept as compact JSON text of the object.
    const AlertState afterFirst{100, {7}, "https://old", "GET", R"({"A":"1"})", "old-body", 20};

    const AlertCase cases[] = {
        {R"({"remainingSeconds": 3600, "thresholdsMinutes": [10, 5, 30]})",
         {3600, {5, 10, 30}, "https://old", "GET", R"({"A":"1"})", "old-body", 20},
         "[StreamingPreferences] Set alertThresholdsMinutes:"},
        {R"({"remainingSeconds": 60, "thresholdsMinutes": "10,5"})",
         {60, {}, "https://old", "GET", R"({"A":"1"})", "old-body", 20},
         "[StreamingPreferences] No thresholdsMinutes found in JSON or not an array"},
        {R"({"remainingSeconds": "3600"})",
         {0, {}, "https://old", "GET", R"({"A":"1"})", "old-body", 20},
         "[StreamingPreferences] Set alertRemainingSeconds: 0"},
        {R"({"remainingSeconds": 1.5, "thresholdsMinutes": [5, "x", 2.5, 3000000000, 1]})",
         {0, {0, 0, 0, 1, 5}, "https://old", "GET", R"({"A":"1"})", "old-body", 20},
         "[StreamingPreferences] Successfully set stream alert options"},
        {R"({"remainingQuery": {"url": "https://console/remaining", "method": "POST",
             "headers": {"Authorization": "Bearer abc", "X-Id": "7"},
             "body": "{\"id\": 7}", "intervalSec": 30}})",
         {100,
          {},
          "https://console/remaining",
          "POST",
          R"({"Authorization":"Bearer abc","X-Id":"7"})",
          R"({"id": 7})",
          30},
         "[StreamingPreferences] No remainingSeconds found in JSON"},
        {R"({"remainingQuery": {"url": 5, "headers": "x", "intervalSec": "30"}})",
         {100, {}, "", "GET", R"({"A":"1"})", "old-body", 10},
         "[StreamingPreferences] Set alertPollingIntervalSec: 10"},
        {R"({"remainingQuery": "x"})",
         {100, {}, "https://old", "GET", R"({"A":"1"})", "old-body", 20},
         "[StreamingPreferences] No remainingQuery found in JSON"},
        {"{}", {100, {}, "https://old", "GET", R"({"A":"1"})", "old-body", 20}, nullptr},
        {R"({"remainingSeconds": 5,)", afterFirst,
         "[StreamingPreferences] Invalid stream alert options JSON"},
        {"[1, 2]", afterFirst, "[StreamingPreferences] Invalid stream alert options JSON"},
    };

    // Called through any instance, it acts on the process-wide one.
    auto caller = StreamingPreferencesTestAccess::create();
    // The process-wide instance, where the calls on caller take effect.
    SP* global = SP::get();
    for (const AlertCase& c : cases) {
        SCOPED_TRACE(c.json);
        // Reapplying the first JSON puts the global instance in the same known state before each
        // case.
        caller->setStreamAlertOptions(first);
        ASSERT_EQ(AlertState::of(*global), afterFirst);

        // Cleared after the first call, so only the case's own messages are checked.
        LogCapture::clear();
        caller->setStreamAlertOptions(c.json);
        EXPECT_EQ(AlertState::of(*global), c.expected);
        if (c.logged != nullptr) {
            EXPECT_TRUE(LogCapture::anyContains(c.logged));
        }
        // The query's headers carry the console session's credentials: named, never shown.
        EXPECT_FALSE(LogCapture::anyContains("Bearer abc"));
        if (QString(c.json).contains("Bearer abc")) {
            // When headers are logged, the header names are shown and the values replaced by
            // "<redacted>".
            EXPECT_TRUE(LogCapture::anyContains("Set alertPollingHeaders:"));
            EXPECT_TRUE(LogCapture::anyContains("Authorization"));
            EXPECT_TRUE(LogCapture::anyContains("<redacted>"));
        }
    }
    // The calling instance's own fields stay at their initial 0 and empty list, while the global
    // one holds 100 and [7] from the last first call.
    EXPECT_EQ(caller->alertRemainingSeconds, 0);
    EXPECT_TRUE(caller->alertThresholdsMinutes.isEmpty());
}

} // namespace
