// What the whole-session benchmarks share: a process that looks like a streaming process (Qt
// offscreen, SDL on the X display, settings in a private directory) streaming 1920x1080 at
// 60 fps in a window from the stand-in host. Main thread; header-only.
#pragma once

#include "settings/streamingpreferences.h"
#include "shell/appidentity.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

// Call first in main, before the QGuiApplication is made; `home` keeps the settings and lives as
// long as main. False (with a message) without an X display.
inline bool prepareSessionBench(const char* name, const QTemporaryDir& home)
{
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
        qputenv(var, (home.path() + "/" + var).toUtf8());
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "%s: needs an X display (run it under scripts/sandbox)\n", name);
        return false;
    }
    QCoreApplication::setOrganizationName(AppIdentity::kOrganizationName);
    QCoreApplication::setApplicationName(AppIdentity::kApplicationName);
    return true;
}

// Once the application exists: the stream the benchmarks measure.
inline StreamingPreferences* useFullHdStream()
{
    StreamingPreferences* prefs = StreamingPreferences::get();
    prefs->width = 1920;
    prefs->height = 1080;
    prefs->fps = 60;
    prefs->bitrateKbps = StreamingPreferences::suggestedBitrate(1920, 1080, 60, false);
    prefs->windowMode = StreamingPreferences::WM_WINDOWED;
    prefs->richPresence = false;
    return prefs;
}
