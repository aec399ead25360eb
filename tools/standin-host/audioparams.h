// The audio parameters a client negotiates in its ANNOUNCE description (channels, quality,
// packet duration, encryption), with the Opus multistream layout the host announced for them
// in its own DESCRIBE answer, read and checked for the audio sender.
#pragma once

#include "streamdescription.h"

#include <QJsonObject>
#include <QList>
#include <QString>

struct AudioParams
{
    int channels = 2;
    qint64 channelMask = 0; // as the client announced it; 0 when absent
    int streams = 1;
    int coupledStreams = 1;
    QList<int> mapping{0, 1}; // host channel -> coded channel, in the host's channel order
    bool highQuality = false;
    int packetDurationMs = 5;
    bool encrypted = false;

    int samplesPerPacket() const { return 48 * packetDurationMs; }
    QJsonObject toJson() const;
};

// The test tone of host channel `channel`: distinct, and no one a harmonic of another.
int audioToneHz(int channel);

// Reads the parameters from the client's description; the surround layouts come from the
// config's "describe" section, as the host announced them. False, with every problem in
// `error`, when a value is missing, absurd, or names a layout the host did not announce or
// that is not consistent.
bool audioParamsFromDescription(const ClientDescription& description, const QJsonObject& describe,
                                AudioParams& params, QString& error);
