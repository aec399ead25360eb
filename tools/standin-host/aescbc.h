// AES-128-CBC without padding, as the input packets of hosts below generation 7 use it: the
// sender pads with its own scheme, so only the receiver that knows the packet's size can strip
// it.
#pragma once

#include <QByteArray>

// Decrypts whole blocks; false (and `plain` empty) on a bad key or IV size or a ciphertext that
// is not a whole number of blocks.
bool aesCbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipherText,
                   QByteArray& plain);
