// Data directories and data-file lookup. `initializePaths` runs once on the main thread during
// start-up, before anything reads settings; afterwards the getters may be called from any thread.
#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QString>

class Path
{
public:
    // Portable mode: a file of this name in the working directory at start-up.
    static constexpr const char* kPortableMarker = "vuvovivi.dat";

    static bool isPortableMarkerPresent();
    // Points the settings store at the working directory (INI format) when portable.
    static void configureSettingsStore(bool portable);
    static void initializePaths(bool portable);

    static QString getLogDir();
    static QString getCacheDir();
    static QString getBoxArtCacheDir();
    static QString getQmlCacheDir();

    // First existing of: cache dir, working dir, per-user data locations, executable dir;
    // otherwise the built-in resource ":/data/<name>".
    static QString getDataFilePath(const QString& fileName);
    static QByteArray readDataFile(const QString& fileName);
    static bool writeCacheFile(const QString& fileName, const QByteArray& data);
    static QFileInfo getCacheFileInfo(const QString& fileName);

private:
    static QString s_LogDir;
    static QString s_CacheDir;
    static QString s_BoxArtCacheDir;
    static QString s_QmlCacheDir;
};
