// The process-wide streaming and interface preferences.
//
// Ownership and threads: one instance per process, created by the first `get` and never
// destroyed. `get` may be called from any thread. Properties are written only on the main thread
// (pages, the command-line parser); session threads read them without locking. Nothing reaches the
// settings store until `save`, except the few corrections `reload` writes back at once and
// `setAutoLoginToken`.
#pragma once

#include <atomic>

#include <QList>
#include <QObject>
#include <QString>

class QQmlEngine;
class QSettings;
class QTranslator;

class StreamingPreferences : public QObject
{
    Q_OBJECT

public:
    enum AudioConfig
    {
        AC_STEREO = 0,
        AC_51_SURROUND = 1,
        AC_71_SURROUND = 2
    };
    Q_ENUM(AudioConfig)

    enum VideoCodecConfig
    {
        VCC_AUTO = 0,
        VCC_FORCE_H264 = 1,
        VCC_FORCE_HEVC = 2,
        VCC_FORCE_HEVC_HDR_DEPRECATED = 3,
        VCC_FORCE_AV1 = 4,
    };
    Q_ENUM(VideoCodecConfig)

    enum VideoDecoderSelection
    {
        VDS_AUTO = 0,
        VDS_FORCE_HARDWARE = 1,
        VDS_FORCE_SOFTWARE = 2
    };
    Q_ENUM(VideoDecoderSelection)

    enum WindowMode
    {
        WM_FULLSCREEN = 0,
        WM_FULLSCREEN_DESKTOP = 1,
        WM_WINDOWED = 2
    };
    Q_ENUM(WindowMode)

    enum UIDisplayMode
    {
        UI_WINDOWED = 0,
        UI_MAXIMIZED = 1,
        UI_FULLSCREEN = 2
    };
    Q_ENUM(UIDisplayMode)

    enum Language
    {
        LANG_AUTO = 0,
        LANG_EN = 1,
        LANG_FR = 2,
        LANG_ZH_CN = 3,
        LANG_DE = 4,
        LANG_NB_NO = 5,
        LANG_RU = 6,
        LANG_ES = 7,
        LANG_JA = 8,
        LANG_VI = 9,
        LANG_TH = 10,
        LANG_KO = 11,
        LANG_HU = 12,
        LANG_NL = 13,
        LANG_SV = 14,
        LANG_TR = 15,
        LANG_UK = 16,
        LANG_ZH_TW = 17,
        LANG_PT = 18,
        LANG_PT_BR = 19,
        LANG_EL = 20,
        LANG_IT = 21,
        LANG_HI = 22,
        LANG_PL = 23,
        LANG_CS = 24,
        LANG_HE = 25,
        LANG_CKB = 26,
        LANG_LT = 27,
        LANG_ET = 28,
    };
    Q_ENUM(Language)

    enum CaptureSysKeysMode
    {
        CSK_OFF = 0,
        CSK_FULLSCREEN = 1,
        CSK_ALWAYS = 2
    };
    Q_ENUM(CaptureSysKeysMode)

    // clang-format off
    Q_PROPERTY(int width MEMBER width NOTIFY displayModeChanged)
    Q_PROPERTY(int height MEMBER height NOTIFY displayModeChanged)
    Q_PROPERTY(int fps MEMBER fps NOTIFY displayModeChanged)
    Q_PROPERTY(int bitrateKbps MEMBER bitrateKbps NOTIFY bitrateChanged)
    Q_PROPERTY(bool unlockBitrate MEMBER unlockBitrate NOTIFY unlockBitrateChanged)
    Q_PROPERTY(bool enableVsync MEMBER enableVsync NOTIFY enableVsyncChanged)
    Q_PROPERTY(bool gameOptimizations MEMBER gameOptimizations NOTIFY gameOptimizationsChanged)
    Q_PROPERTY(bool playAudioOnHost MEMBER playAudioOnHost NOTIFY playAudioOnHostChanged)
    Q_PROPERTY(bool multiController MEMBER multiController NOTIFY multiControllerChanged)
    Q_PROPERTY(bool enableMdns MEMBER enableMdns NOTIFY enableMdnsChanged)
    Q_PROPERTY(bool quitAppAfter MEMBER quitAppAfter NOTIFY quitAppAfterChanged)
    Q_PROPERTY(bool absoluteMouseMode MEMBER absoluteMouseMode NOTIFY absoluteMouseModeChanged)
    Q_PROPERTY(bool absoluteTouchMode MEMBER absoluteTouchMode NOTIFY absoluteTouchModeChanged)
    Q_PROPERTY(bool framePacing MEMBER framePacing NOTIFY framePacingChanged)
    Q_PROPERTY(bool connectionWarnings MEMBER connectionWarnings NOTIFY connectionWarningsChanged)
    Q_PROPERTY(bool richPresence MEMBER richPresence NOTIFY richPresenceChanged)
    Q_PROPERTY(bool gamepadMouse MEMBER gamepadMouse NOTIFY gamepadMouseChanged)
    Q_PROPERTY(bool detectNetworkBlocking MEMBER detectNetworkBlocking NOTIFY detectNetworkBlockingChanged)
    Q_PROPERTY(bool showPerformanceOverlay MEMBER showPerformanceOverlay NOTIFY showPerformanceOverlayChanged)
    Q_PROPERTY(AudioConfig audioConfig MEMBER audioConfig NOTIFY audioConfigChanged)
    Q_PROPERTY(VideoCodecConfig videoCodecConfig MEMBER videoCodecConfig NOTIFY videoCodecConfigChanged)
    Q_PROPERTY(bool enableHdr MEMBER enableHdr NOTIFY enableHdrChanged)
    Q_PROPERTY(bool enableYUV444 MEMBER enableYUV444 NOTIFY enableYUV444Changed)
    Q_PROPERTY(VideoDecoderSelection videoDecoderSelection MEMBER videoDecoderSelection NOTIFY videoDecoderSelectionChanged)
    Q_PROPERTY(WindowMode windowMode MEMBER windowMode NOTIFY windowModeChanged)
    Q_PROPERTY(WindowMode recommendedFullScreenMode MEMBER recommendedFullScreenMode CONSTANT)
    Q_PROPERTY(UIDisplayMode uiDisplayMode MEMBER uiDisplayMode NOTIFY uiDisplayModeChanged)
    Q_PROPERTY(bool swapMouseButtons MEMBER swapMouseButtons NOTIFY mouseButtonsChanged)
    Q_PROPERTY(bool muteOnFocusLoss MEMBER muteOnFocusLoss NOTIFY muteOnFocusLossChanged)
    Q_PROPERTY(bool backgroundGamepad MEMBER backgroundGamepad NOTIFY backgroundGamepadChanged)
    Q_PROPERTY(bool reverseScrollDirection MEMBER reverseScrollDirection NOTIFY reverseScrollDirectionChanged)
    Q_PROPERTY(bool swapFaceButtons MEMBER swapFaceButtons NOTIFY swapFaceButtonsChanged)
    Q_PROPERTY(bool keepAwake MEMBER keepAwake NOTIFY keepAwakeChanged)
    Q_PROPERTY(CaptureSysKeysMode captureSysKeysMode MEMBER captureSysKeysMode NOTIFY captureSysKeysModeChanged)
    Q_PROPERTY(Language language MEMBER language NOTIFY languageChanged)
    Q_PROPERTY(QString autoLoginToken MEMBER autoLoginToken NOTIFY autoLoginTokenChanged)
    Q_PROPERTY(bool enableMicrophone MEMBER enableMicrophone NOTIFY enableMicrophoneChanged)
    Q_PROPERTY(bool ignoreAspectRatio MEMBER ignoreAspectRatio NOTIFY ignoreAspectRatioChanged)
    Q_PROPERTY(double mouseSensitivity MEMBER mouseSensitivity NOTIFY mouseSensitivityChanged)
    Q_PROPERTY(bool autoSwitchMouseModeOnFullscreen MEMBER autoSwitchMouseModeOnFullscreen NOTIFY autoSwitchMouseModeOnFullscreenChanged)
    // clang-format on

    // The process-wide instance, created and loaded on first use. The first call that passes an
    // engine attaches it (for `retranslate`). Safe from any thread.
    static StreamingPreferences* get(QQmlEngine* qmlEngine = nullptr);

    // Suggested bitrate is logged; the stored bitrate is returned (the pages rely on that).
    Q_INVOKABLE int getDefaultBitrate(int width, int height, int fps, bool yuv444);
    Q_INVOKABLE void save();
    // Writes only "ignoreAspectRatio": a streaming process carries its command line's options in
    // the other fields, which must never be saved.
    void storeIgnoreAspectRatio();
    Q_INVOKABLE int getScreenResolution(const QString& type);
    Q_INVOKABLE QString getAutoLoginToken() const { return autoLoginToken; }
    Q_INVOKABLE void setAutoLoginToken(const QString& token);
    Q_INVOKABLE bool hasAutoLoginToken() const { return !autoLoginToken.isEmpty(); }
    Q_INVOKABLE QString getCertificateBase64();
    Q_INVOKABLE bool retranslate();
    // Applies run-time alert options (never stored) to the process-wide instance.
    Q_INVOKABLE void setStreamAlertOptions(const QString& jsonOptions);

    void reload();

    // The suggested bitrate in Kbps for a resolution and frame rate (what `getDefaultBitrate`
    // logs).
    static int suggestedBitrate(int width, int height, int fps, bool yuv444);

    // Property storage (see the Q_PROPERTY list).
    int width = 0;
    int height = 0;
    int fps = 60;
    int bitrateKbps = 15000;
    bool unlockBitrate = false;
    bool enableVsync = true;
    bool gameOptimizations = true;
    bool playAudioOnHost = false;
    bool multiController = true;
    bool enableMdns = false;
    bool quitAppAfter = false;
    bool absoluteMouseMode = true;
    bool absoluteTouchMode = true;
    bool framePacing = true;
    bool connectionWarnings = true;
    bool richPresence = true;
    bool gamepadMouse = true;
    bool detectNetworkBlocking = false;
    bool showPerformanceOverlay = false;
    AudioConfig audioConfig = AC_STEREO;
    VideoCodecConfig videoCodecConfig = VCC_AUTO;
    bool enableHdr = false;
    bool enableYUV444 = false;
    VideoDecoderSelection videoDecoderSelection = VDS_AUTO;
    WindowMode windowMode = WM_FULLSCREEN;
    WindowMode recommendedFullScreenMode = WM_FULLSCREEN;
    UIDisplayMode uiDisplayMode = UI_WINDOWED;
    bool swapMouseButtons = false;
    bool muteOnFocusLoss = true;
    bool backgroundGamepad = false;
    bool reverseScrollDirection = false;
    bool swapFaceButtons = false;
    bool keepAwake = true;
    CaptureSysKeysMode captureSysKeysMode = CSK_FULLSCREEN;
    Language language = LANG_ZH_CN;
    QString autoLoginToken;
    bool enableMicrophone = false;
    bool ignoreAspectRatio = false;
    double mouseSensitivity = 1.0;
    bool autoSwitchMouseModeOnFullscreen = true;

    // Fields without a property.
    int packetSize = 0;      // video packet size in bytes; 0 lets the session choose
    int settingsVersion = 0; // "defaultver" as loaded; `save` writes the current version

    // Run-time stream alert options (never stored). The remaining time is counted down on the
    // user-interface thread while the decoder thread reads it for the statistics.
    std::atomic<int> alertRemainingSeconds{0};
    QList<int> alertThresholdsMinutes;
    QString alertPollingUrl;
    QString alertPollingMethod;
    QString alertPollingHeaders;
    QString alertPollingBody;
    int alertPollingIntervalSec = 10;

signals:
    void displayModeChanged();
    void bitrateChanged();
    void unlockBitrateChanged();
    void enableVsyncChanged();
    void gameOptimizationsChanged();
    void playAudioOnHostChanged();
    void multiControllerChanged();
    void unsupportedFpsChanged();
    void enableMdnsChanged();
    void quitAppAfterChanged();
    void absoluteMouseModeChanged();
    void absoluteTouchModeChanged();
    void framePacingChanged();
    void connectionWarningsChanged();
    void richPresenceChanged();
    void gamepadMouseChanged();
    void detectNetworkBlockingChanged();
    void showPerformanceOverlayChanged();
    void audioConfigChanged();
    void videoCodecConfigChanged();
    void enableHdrChanged();
    void enableYUV444Changed();
    void videoDecoderSelectionChanged();
    void windowModeChanged();
    void uiDisplayModeChanged();
    void mouseButtonsChanged();
    void muteOnFocusLossChanged();
    void backgroundGamepadChanged();
    void reverseScrollDirectionChanged();
    void swapFaceButtonsChanged();
    void keepAwakeChanged();
    void captureSysKeysModeChanged();
    void languageChanged();
    void autoLoginTokenChanged();
    void enableMicrophoneChanged();
    void ignoreAspectRatioChanged();
    void mouseSensitivityChanged();
    void autoSwitchMouseModeOnFullscreenChanged();

private:
    // Tests construct private instances to exercise `reload` and `save`.
    friend class StreamingPreferencesTestAccess;

    explicit StreamingPreferences(QQmlEngine* qmlEngine);

    QQmlEngine* m_QmlEngine;             // not owned
    QTranslator* m_Translator = nullptr; // owned; the one installed by the last `retranslate`
};
