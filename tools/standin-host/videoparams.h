// The video parameters a client negotiates in its ANNOUNCE description (size, rate, packet size,
// bit rate, codec, bit depth, colour and encryption), read and checked for the video sender.
#pragma once

#include "streamdescription.h"
#include "videoencoder.h"

#include <QJsonObject>
#include <QString>

struct VideoParams
{
    int width = 0;
    int height = 0;
    int fps = 0;
    int packetSize = 0;
    int bitrateKbps = 0;
    VideoCodec codec = VideoCodec::H264;
    bool tenBit = false;
    bool encrypted = false;
    PictureColour colour;

    static QString codecName(VideoCodec codec);
    QJsonObject toJson() const;
};

// Reads the parameters from the client's description. False, with every problem in `error`,
// when one is missing, not a number or out of the range a host could serve.
bool videoParamsFromDescription(const ClientDescription& description, VideoParams& params,
                                QString& error);
