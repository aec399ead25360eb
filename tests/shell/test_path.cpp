// Data directories and data-file lookup, in and out of portable mode.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "shell/path.h"

namespace {

class PathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_PreviousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_Work.path()));
    }
    void TearDown() override
    {
        QDir::setCurrent(m_PreviousDir);
        Path::initializePaths(false);
    }

    QTemporaryDir m_Work;
    QString m_PreviousDir;
};

TEST_F(PathTest, MarkerMovesEveryDirectoryIntoWorkingDirectoryAndBack)
{
    const QString work = QDir::currentPath();
    QFile marker(work + "/vuvovivi.dat");
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();

    Path::initializePaths(Path::isPortableMarkerPresent());
    EXPECT_EQ(Path::getLogDir(), work);
    EXPECT_EQ(Path::getCacheDir(), work + "/cache");
    EXPECT_EQ(Path::getBoxArtCacheDir(), work + "/boxart");
    EXPECT_EQ(Path::getQmlCacheDir(), work + "/qmlcache");

    ASSERT_TRUE(QFile::remove(work + "/vuvovivi.dat"));
    Path::initializePaths(Path::isPortableMarkerPresent());
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    EXPECT_EQ(Path::getLogDir(), QDir::tempPath());
    EXPECT_EQ(Path::getCacheDir(), cache);
    EXPECT_EQ(Path::getBoxArtCacheDir(), cache + "/boxart");
    EXPECT_EQ(Path::getQmlCacheDir(), cache + "/qmlcache");
    EXPECT_FALSE(cache.startsWith(work));
}

TEST_F(PathTest, DataFileLookupPrefersCacheThenWorkingDirectoryThenResource)
{
    Path::initializePaths(true);
    const QString name = "mappings.txt";

    EXPECT_EQ(Path::getDataFilePath(name), ":/data/" + name);
    EXPECT_TRUE(Path::readDataFile(name).isEmpty());

    QFile inWork(QDir::currentPath() + "/" + name);
    ASSERT_TRUE(inWork.open(QIODevice::WriteOnly));
    inWork.write("from work");
    inWork.close();
    EXPECT_EQ(Path::readDataFile(name), "from work");

    // The cache directory does not exist yet: writing creates it.
    ASSERT_TRUE(Path::writeCacheFile(name, "from cache, longer"));
    EXPECT_EQ(Path::readDataFile(name), "from cache, longer");
    ASSERT_TRUE(Path::writeCacheFile(name, "short"));
    EXPECT_EQ(Path::readDataFile(name), "short") << "writing truncates";
    EXPECT_EQ(Path::getCacheFileInfo(name).size(), 5);
}

} // namespace
