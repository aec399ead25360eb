/*
 * Resolves the application's directories once into static strings and serves data and cache files
 * from them. Portable mode keeps everything under the working directory; otherwise logs go to the
 * temporary directory and caches go under the per-user cache location. The getters only return
 * these strings, so they are empty until initializePaths runs. Data files are found through
 * getDataFilePath, and writes go only into the cache directory.
 */
#include "path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QtDebug>

QString Path::s_LogDir;
QString Path::s_CacheDir;
QString Path::s_BoxArtCacheDir;
QString Path::s_QmlCacheDir;

bool Path::isPortableMarkerPresent()
{
    return QFile::exists(QDir::currentPath() + "/" + kPortableMarker);
}

void Path::configureSettingsStore(bool portable)
{
    if (!portable) {
        return;
    }
    // INI files in the working directory replace the platform's native store for every
    // default-format QSettings created afterwards, so this must run before any settings are read.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QDir::currentPath());
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, QDir::currentPath());
}

void Path::initializePaths(bool portable)
{
    if (portable) {
        const QString cwd = QDir::currentPath();
        s_LogDir = cwd;
        s_CacheDir = cwd + "/cache";
        s_BoxArtCacheDir = cwd + "/boxart";
        s_QmlCacheDir = cwd + "/qmlcache";
    } else {
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        s_LogDir = QDir::tempPath();
        s_CacheDir = cache;
        s_BoxArtCacheDir = cache + "/boxart";
        s_QmlCacheDir = cache + "/qmlcache";
    }
}

QString Path::getLogDir()
{
    return s_LogDir;
}
QString Path::getCacheDir()
{
    return s_CacheDir;
}
QString Path::getBoxArtCacheDir()
{
    return s_BoxArtCacheDir;
}
QString Path::getQmlCacheDir()
{
    return s_QmlCacheDir;
}

QString Path::getDataFilePath(const QString& fileName)
{
    QString candidate = QDir(s_CacheDir).absoluteFilePath(fileName);
    // An empty cache dir would make the candidate resolve against the working directory, so it is
    // skipped here; the next step checks that directory anyway.
    if (!s_CacheDir.isEmpty() && QFile::exists(candidate)) {
        qInfo() << "Found" << fileName << "at" << candidate;
        return candidate;
    }

    candidate = QDir::current().absoluteFilePath(fileName);
    if (QFile::exists(candidate)) {
        qInfo() << "Found" << fileName << "at" << candidate;
        return candidate;
    }

    candidate = QStandardPaths::locate(QStandardPaths::AppDataLocation, fileName);
    if (!candidate.isEmpty()) {
        qInfo() << "Found" << fileName << "at" << candidate;
        return candidate;
    }

    candidate = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(fileName);
    if (QFile::exists(candidate)) {
        qInfo() << "Found" << fileName << "at" << candidate;
        return candidate;
    }

    // The resource path is returned without checking that it exists, so a missing file shows up
    // only when opening it fails.
    candidate = ":/data/" + fileName;
    qInfo() << "Found" << fileName << "at" << candidate;
    return candidate;
}

QByteArray Path::readDataFile(const QString& fileName)
{
    QFile file(getDataFilePath(fileName));
    // A missing or unreadable file gives an empty array, the same as an empty file.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

bool Path::writeCacheFile(const QString& fileName, const QByteArray& data)
{
    QDir cacheDir(s_CacheDir);
    if (!cacheDir.exists() && !cacheDir.mkpath(".")) {
        qWarning() << "Unable to create cache directory" << s_CacheDir;
        return false;
    }
    QFile file(cacheDir.absoluteFilePath(fileName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "Unable to write cache file" << file.fileName() << file.errorString();
        return false;
    }
    return file.write(data) == data.size();
}

QFileInfo Path::getCacheFileInfo(const QString& fileName)
{
    return QFileInfo(QDir(s_CacheDir), fileName);
}
