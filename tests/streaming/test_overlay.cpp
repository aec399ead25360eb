// The text panels over the video as pictures on headless SDL surfaces: the box's size from the
// text's, its clear corners, light-grey ring and background, the text drawn in its colour; texts
// cut on a character boundary; the toast lock; the hand-over to the renderer; and the fonts.
#include "streaming/video/overlaymanager.h"

#include <gtest/gtest.h>

#include <QFile>

#include <SDL_ttf.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the 32-bit pixel at (x,y), stepping rows by pitch because a row can be longer than w·4
// bytes.
Uint32 pixel(SDL_Surface* surface, int x, int y)
{
    return reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(surface->pixels) +
                                           y * surface->pitch)[x];
}

// The built-in font, as the controller reads it.
class PanelPicture : public ::testing::Test
{
protected:
    // Runs once for the suite: it loads the font from the Qt resource and opens it at size 28.
    // s_Data has to outlive the font, since SDL_RWFromConstMem reads that memory without copying
    // it; the 1 makes the font close the stream.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(TTF_Init(), 0);
        QFile file(QStringLiteral(":/data/ModeSeven.ttf"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the font is built in";
        s_Data = new QByteArray(file.readAll());
        s_Font =
            TTF_OpenFontRW(SDL_RWFromConstMem(s_Data->constData(), int(s_Data->size())), 1, 28);
        ASSERT_NE(s_Font, nullptr) << TTF_GetError();
    }
    static void TearDownTestSuite()
    {
        // The font is closed before the bytes it reads are freed.
        TTF_CloseFont(s_Font);
        delete s_Data;
        TTF_Quit();
    }
    static QByteArray* s_Data;
    static TTF_Font* s_Font;
};
QByteArray* PanelPicture::s_Data = nullptr;
TTF_Font* PanelPicture::s_Font = nullptr;

TEST_F(PanelPicture, BoxFollowsTheTextWithClearCornersARingAndTheBackground)
{
    using C = Overlay::OverlayController;
    struct Case
    {
        const char* name;
        const char* text;
        SDL_Color textColour;
        SDL_Color background;
        Uint32 backgroundArgb;
    };
    // backgroundArgb puts alpha in the top byte: 230 is 0xE6 and 150 is 0x96, followed by the
    // colour's RGB bytes.
    const Case cases[] = {
        {"status: black on white", "Toast", {0, 0, 0, 255}, {255, 255, 255, 230}, 0xE6FFFFFF},
        {"statistics: green on see-through black",
         "FPS 60.00",
         {0, 255, 0, 255},
         {0, 0, 0, 150},
         0x96000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int textW = 0, textH = 0;
        ASSERT_EQ(TTF_SizeUTF8(s_Font, c.text, &textW, &textH), 0);
        SDL_Surface* picture = C::renderPanel(s_Font, c.text, c.textColour, c.background);
        ASSERT_NE(picture, nullptr);
        // The ARGB8888 format makes pixel() return 0xAARRGGBB, so >> 24 gives alpha.
        EXPECT_EQ(picture->format->format, Uint32(SDL_PIXELFORMAT_ARGB8888));
        // The box is the text's measured width, and the font's full line height, each grown by
        // kOuterGrowPx.
        EXPECT_EQ(picture->w, textW + C::kOuterGrowPx);
        EXPECT_EQ(picture->h, TTF_FontHeight(s_Font) + C::kOuterGrowPx);
        const int w = picture->w, h = picture->h;
        // Corners outside the rounding are clear; the ring is light grey all round.
        for (const auto& corner : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) {
            EXPECT_EQ(pixel(picture, corner.first, corner.second) >> 24, 0u);
        }
        // The ring is checked at the top's two rows and at both sides at mid-height; (5,5) lies on
        // the curve of the rounded top-left corner.
        EXPECT_EQ(pixel(picture, w / 2, 0), C::kBorderColour);
        EXPECT_EQ(pixel(picture, w / 2, 1), C::kBorderColour);
        EXPECT_EQ(pixel(picture, 0, h / 2), C::kBorderColour);
        EXPECT_EQ(pixel(picture, w - 2, h / 2), C::kBorderColour);
        EXPECT_EQ(pixel(picture, 5, 5), C::kBorderColour) << "the ring follows the rounding";
        // Inside the ring, the background as it is (not blended onto the ring's grey).
        EXPECT_EQ(pixel(picture, w / 2, 2), c.backgroundArgb);
        EXPECT_EQ(pixel(picture, 10, h / 2), c.backgroundArgb);
        // The text is drawn in its colour inside the box, and nowhere in the margins.
        int inText = 0, inMargin = 0;
        // Opaque text colour as ARGB: green text gives 0xFF00FF00.
        const Uint32 ink = 0xFF000000u | Uint32(c.textColour.r) << 16 |
                           Uint32(c.textColour.g) << 8 | c.textColour.b;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                if (pixel(picture, x, y) == ink) {
                    // An ink pixel counts as text when it lies in the rectangle of the measured
                    // text size at (kTextOffsetPx, kTextOffsetPx).
                    const bool text = x >= C::kTextOffsetPx && x < C::kTextOffsetPx + textW &&
                                      y >= C::kTextOffsetPx && y < C::kTextOffsetPx + textH;
                    (text ? inText : inMargin)++;
                }
            }
        }
        EXPECT_GT(inText, 20);
        EXPECT_EQ(inMargin, 0);
        SDL_FreeSurface(picture);
    }
}

TEST_F(PanelPicture, SeveralLinesMakeABoxAsWideAsTheLongest)
{
    using C = Overlay::OverlayController;
    int shortW = 0, longW = 0, lineH = 0;
    TTF_SizeUTF8(s_Font, "FPS", &shortW, &lineH);
    TTF_SizeUTF8(s_Font, "Frames dropped: 0.00%", &longW, nullptr);
    // The leading empty line counts as a line, and the width comes from the longest line, "Frames
    // dropped: 0.00%".
    SDL_Surface* picture =
        C::renderPanel(s_Font, "\nFPS\nFrames dropped: 0.00%\n", {0, 255, 0, 255}, {0, 0, 0, 150});
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->w, longW + C::kOuterGrowPx) << "not the wrap width";
    EXPECT_GE(picture->h, 3 * lineH + C::kOuterGrowPx) << "every line, the empty first one too";
    SDL_FreeSurface(picture);
}

TEST(PanelPlace, CentredOrTopLeftAndScaledDownToFitTheOutput)
{
    const struct
    {
        Overlay::OverlayKind kind;
        int w, h, outW, outH;
        SDL_Rect expected;
    } cases[] = {
        {Overlay::OverlayStatus, 400, 100, 1280, 720, {440, 310, 400, 100}},
        {Overlay::OverlayStats, 400, 100, 1280, 720, {0, 0, 400, 100}},
        // A long warning at 640 pixels: the whole text, smaller.
        {Overlay::OverlayStatus, 1496, 112, 640, 360, {0, 156, 640, 47}},
        {Overlay::OverlayStats, 500, 900, 640, 360, {0, 0, 200, 360}},
        {Overlay::OverlayStatus, 640, 360, 640, 360, {0, 0, 640, 360}},
    };
    // Status is centred: (1280−400)/2 = 440, (720−100)/2 = 310. Stats sit at 0,0. 1496x112 on 640
    // scales by 640/1496 to 47 high, at y (360−47)/2 = 156. 500x900 on 360 scales by 0.4 to
    // 200x360. An exact fit is left as it is.
    for (const auto& c : cases) {
        const SDL_Rect got =
            Overlay::OverlayController::panelPlace(c.kind, c.w, c.h, c.outW, c.outH);
        EXPECT_EQ(got.x, c.expected.x) << c.w << "x" << c.h << " on " << c.outW;
        EXPECT_EQ(got.y, c.expected.y) << c.w << "x" << c.h << " on " << c.outW;
        EXPECT_EQ(got.w, c.expected.w) << c.w << "x" << c.h << " on " << c.outW;
        EXPECT_EQ(got.h, c.expected.h) << c.w << "x" << c.h << " on " << c.outW;
    }
}

TEST(RoundedBox, ClearsOnlyOutsideTheQuarterCircles)
{
    SDL_Surface* box = SDL_CreateRGBSurfaceWithFormat(0, 40, 30, 32, SDL_PIXELFORMAT_ARGB8888);
    // Corner radius 10 on a 40x30 box.
    Overlay::OverlayController::paintRoundedBox(box, 0xFF123456, 10);
    int clear = 0;
    for (int y = 0; y < 30; y++) {
        for (int x = 0; x < 40; x++) {
            clear += (pixel(box, x, y) >> 24) == 0;
        }
    }
    // Each corner square of 10 loses the part outside a quarter circle of radius 10:
    // about (1 - pi/4) * 100 = 21.5 pixels.
    EXPECT_GE(clear, 4 * 18);
    EXPECT_LE(clear, 4 * 25);
    EXPECT_EQ(pixel(box, 0, 0), 0u);
    // (10,0) lies just past the top-left corner square, so it keeps full colour.
    EXPECT_EQ(pixel(box, 10, 0), 0xFF123456u);
    EXPECT_EQ(pixel(box, 39, 15), 0xFF123456u);
    EXPECT_EQ(pixel(box, 20, 15), 0xFF123456u);
    // A clear colour is not rounded at all.
    Overlay::OverlayController::paintRoundedBox(box, 0x00FFFFFF, 10);
    EXPECT_EQ(pixel(box, 20, 15), 0x00FFFFFFu);
    SDL_FreeSurface(box);
}

// Counts what the controller tells its renderer and keeps the newest picture's size.
class CountingRenderer : public Overlay::IOverlayRenderer
{
public:
    void overlayChanged(Overlay::OverlayKind kind) override { changes[kind]++; }
    // One counter per kind; atomic because overlayChanged may be called from the writer threads of
    // the last test.
    std::atomic<int> changes[Overlay::OverlayMax] = {};
};

class Controller : public ::testing::Test
{
protected:
    // The controller is shared by the whole process, so each test unlocks the toast, hides both
    // panels and discards their pictures before attaching this fixture's renderer.
    void SetUp() override
    {
        overlays.setStatusToastLock(false);
        for (auto kind : {Overlay::OverlayStats, Overlay::OverlayStatus}) {
            overlays.setOverlayState(kind, false);
            SDL_FreeSurface(overlays.takeOverlaySurface(kind));
        }
        overlays.setOverlayRenderer(&renderer);
    }
    // Detaches the renderer so the controller keeps no pointer to it after the fixture is gone.
    void TearDown() override { overlays.setOverlayRenderer(nullptr); }

    Overlay::OverlayController& overlays = Overlay::overlayController();
    CountingRenderer renderer;
};

TEST_F(Controller, TextsAreCutOnACharacterBoundary)
{
    std::string zhong; // 中, three bytes
    // 341 characters of three bytes each make 1023 bytes, the capacity the cases expect.
    for (int i = 0; i < 341; i++) {
        zhong += "\xE4\xB8\xAD";
    }
    const struct
    {
        std::string text;
        size_t kept;
    } cases[] = {
        {zhong, 1023},              // exactly the capacity
        {zhong + "x", 1023},        // the extra byte goes
        {"x" + zhong, 1 + 340 * 3}, // the last character would be cut: it goes whole
        {std::string(2000, 'a'), 1023},
        {"", 0},
    };
    for (const auto& c : cases) {
        overlays.updateOverlayText(Overlay::OverlayStatus, c.text.c_str());
        const std::string kept = overlays.overlayText(Overlay::OverlayStatus);
        EXPECT_EQ(kept.size(), c.kept);
        EXPECT_EQ(kept, c.text.substr(0, c.kept));
    }
}

TEST_F(Controller, TheToastLockKeepsTheStatusPanelAndDisablingClearsTheText)
{
    overlays.updateOverlayText(Overlay::OverlayStatus, "剪贴板文本已粘贴到云电脑");
    overlays.setOverlayState(Overlay::OverlayStatus, true);
    // Enabling the panel renders the text; its width is well past the bare margins.
    SDL_Surface* shown = overlays.takeOverlaySurface(Overlay::OverlayStatus);
    ASSERT_NE(shown, nullptr) << "enabling renders the picture";
    EXPECT_GT(shown->w, Overlay::OverlayController::kOuterGrowPx + 100);
    SDL_FreeSurface(shown);
    EXPECT_GE(renderer.changes[Overlay::OverlayStatus], 1);

    overlays.setStatusToastLock(true);
    // While the toast lock is on, disabling the status panel is ignored.
    overlays.setOverlayState(Overlay::OverlayStatus, false);
    EXPECT_TRUE(overlays.isOverlayEnabled(Overlay::OverlayStatus)) << "the toast holds it";
    overlays.setStatusToastLock(false);
    overlays.setOverlayState(Overlay::OverlayStatus, false);
    EXPECT_FALSE(overlays.isOverlayEnabled(Overlay::OverlayStatus));
    // Disabling clears the text, and a hidden panel offers no picture.
    EXPECT_EQ(overlays.takeOverlaySurface(Overlay::OverlayStatus), nullptr) << "none while hidden";
    EXPECT_EQ(overlays.overlayText(Overlay::OverlayStatus), "");

    // Shown again without new text: an empty box.
    overlays.setOverlayState(Overlay::OverlayStatus, true);
    SDL_Surface* empty = overlays.takeOverlaySurface(Overlay::OverlayStatus);
    ASSERT_NE(empty, nullptr);
    // Re-enabled with no text, the box is only the margins plus under 30 pixels.
    EXPECT_LT(empty->w, Overlay::OverlayController::kOuterGrowPx + 30);
    SDL_FreeSurface(empty);
}

// A toast shown before the decoder exists (an alert at the stream's start) reaches the renderer
// made later, and a renderer that replaces another gets the panels the old one had taken.
TEST_F(Controller, ARendererThatComesLaterGetsThePanelsAlreadyShown)
{
    overlays.setOverlayRenderer(nullptr);
    overlays.updateOverlayText(Overlay::OverlayStatus, "套餐剩余时长不足29分钟，请及时续费。");
    overlays.setOverlayState(Overlay::OverlayStatus, true);
    // With no renderer, there is no picture to take yet.
    EXPECT_EQ(overlays.takeOverlaySurface(Overlay::OverlayStatus), nullptr);

    // Attaching a renderer notifies it of the shown status panel and makes its picture available.
    overlays.setOverlayRenderer(&renderer);
    EXPECT_GE(renderer.changes[Overlay::OverlayStatus], 1);
    SDL_Surface* first = overlays.takeOverlaySurface(Overlay::OverlayStatus);
    ASSERT_NE(first, nullptr);
    EXPECT_GT(first->w, Overlay::OverlayController::kOuterGrowPx + 100);
    SDL_FreeSurface(first);
    EXPECT_EQ(renderer.changes[Overlay::OverlayStats], 0) << "hidden panels stay hidden";

    CountingRenderer next;
    overlays.setOverlayRenderer(&next);
    SDL_Surface* again = overlays.takeOverlaySurface(Overlay::OverlayStatus);
    ASSERT_NE(again, nullptr);
    SDL_FreeSurface(again);
    // Going back to the fixture's renderer before `next` leaves scope, so that the controller
    // keeps no pointer to it.
    overlays.setOverlayRenderer(&renderer);
}

TEST_F(Controller, ChineseTextRendersWithTheSystemFont)
{
    // The scripts install Noto CJK; without a font with Chinese glyphs the toasts would be boxes.
    EXPECT_NE(overlays.fontName().find("NotoSansCJK"), std::string::npos) << overlays.fontName();
}

TEST_F(Controller, PanelsChangeFromManyThreadsWhileTheRendererTakesPictures)
{
    overlays.setOverlayState(Overlay::OverlayStats, true);
    overlays.setOverlayState(Overlay::OverlayStatus, true);
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    // Takes and frees pictures of both kinds in a loop until every writer has finished.
    std::thread taker([&] {
        while (!done) {
            for (auto kind : {Overlay::OverlayStats, Overlay::OverlayStatus}) {
                if (SDL_Surface* s = overlays.takeOverlaySurface(kind)) {
                    taken++;
                    SDL_FreeSurface(s);
                }
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; t++) {
        // Writer 0 changes the stats panel; writers 1 and 2 change the status panel, 30 times
        // each.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 30; i++) {
                const std::string text = "线程 " + std::to_string(t) + " 第 " + std::to_string(i);
                overlays.updateOverlayText(t == 0 ? Overlay::OverlayStats : Overlay::OverlayStatus,
                                           text.c_str());
            }
        });
    }
    for (std::thread& w : writers) {
        w.join();
    }
    // done is set only after every writer has joined, so taking overlaps all the updates.
    done = true;
    taker.join();
    EXPECT_GT(taken.load(), 0);
    // 2 notifications for the two enables plus one for each of the 90 text updates, so no update
    // under contention is lost or counted twice.
    EXPECT_EQ(renderer.changes[Overlay::OverlayStats] + renderer.changes[Overlay::OverlayStatus],
              2 + 90);
}

} // namespace
