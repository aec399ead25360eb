// Box-art images for "agentappasset": a small PNG per application, its colour derived from the id
// so that tests can tell two applications' images apart.
#pragma once

#include <QByteArray>

inline constexpr int kBoxArtWidth = 60;
inline constexpr int kBoxArtHeight = 80;

QByteArray boxArtPng(int appId);
