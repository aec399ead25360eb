// Start-up steps that must hold before and as the application object is created.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "shell/startup.h"

namespace {

// The rounding policy comes from the environment set first thing at start-up: Qt reads
// QT_SCALE_FACTOR_ROUNDING_POLICY when the application object is created and it takes precedence
// over any policy set in code, so a user's own value must not leak through either.
TEST(StartupEnvironment, FractionalScalingHoldsOverUserValue)
{
    qputenv("QT_SCALE_FACTOR_ROUNDING_POLICY", "Round");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Startup::setEarlyEnvironment();

    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    EXPECT_EQ(QGuiApplication::highDpiScaleFactorRoundingPolicy(),
              Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

TEST(StartupEnvironment, WebEngineSkippedOnlyForStreamVerb)
{
    struct Case
    {
        QStringList args;
        bool expected;
    };
    const Case cases[] = {
        {{"Halvex"}, true},
        {{"Halvex", "zivazarazivizo", "h", "a"}, false},
        {{"Halvex", "ZIVAZARAZIVIZO"}, false},
        {{"Halvex", "dmquit"}, true},
        {{"Halvex", "--foo"}, true},
        {{"Halvex", "h", "zivazarazivizo"}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Startup::needsWebEngine(c.args), c.expected) << c.args.join(' ').toStdString();
    }
}

// Pages from the network run in the web engine's renderers; only root, where the sandbox cannot
// start, runs them without it.
TEST(StartupEnvironment, WebEngineSandboxOffOnlyForSuperUser)
{
    EXPECT_FALSE(Startup::webEngineFlags(false).contains("--no-sandbox"));
    EXPECT_TRUE(Startup::webEngineFlags(true).contains("--no-sandbox"));
    EXPECT_TRUE(Startup::webEngineFlags(false).contains("--disable-gpu-vsync"));
}

TEST(StartupEnvironment, MaterialThemeForcedButUserAccentAndVariantKept)
{
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Light");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT", "Teal");
    qunsetenv("QT_QUICK_CONTROLS_MATERIAL_VARIANT");
    Startup::setQuickControlsStyle();
    EXPECT_EQ(qgetenv("QT_QUICK_CONTROLS_MATERIAL_THEME"), "Dark");
    EXPECT_EQ(qgetenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT"), "Teal");
    EXPECT_EQ(qgetenv("QT_QUICK_CONTROLS_MATERIAL_VARIANT"), "Dense");
}

} // namespace
