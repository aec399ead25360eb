// Which renderer draws software-decoded pictures: SDL's renderer (GPU accelerated where there is
// a GPU) or a window image filled on the CPU (platform/windowimage.h). Without a GPU, SDL's
// accelerated renderer is a software OpenGL driver several times slower than converting straight
// into a window image, so the image is taken there.
#pragma once

enum class PresentationPath
{
    SdlRenderer,
    WindowImage,
};

struct PresentationFacts
{
    // "HALVEX_PRESENTATION": "sdl" or "image" to force a path; null, empty or "auto" to choose.
    const char* requested = nullptr;
    bool gpu = true;
    // A window image could not be made before in this process (a window system without one).
    bool windowImageFailed = false;
};

// Pure: any thread.
PresentationPath choosePresentationPath(const PresentationFacts& facts);

// The facts of this process and machine now. Any thread.
PresentationFacts currentPresentationFacts();

// Marks window images as unavailable for the rest of the process, and whether they are. Any
// thread.
void noteWindowImageFailed();
bool windowImageFailed();
