// An address and a port of a host, and one display mode a host offers. Value types.
#pragma once

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

class HostEndpoint
{
public:
    HostEndpoint() = default;
    HostEndpoint(const QString& address, quint16 port) : address(address), port(port) {}
    // Takes the platform address's canonical text form.
    HostEndpoint(const QHostAddress& address, quint16 port)
        : address(address.toString()), port(port)
    {}

    bool isNull() const { return address.isEmpty(); }

    // Address text compared exactly (case-sensitive), and the port.
    bool operator==(const HostEndpoint& other) const
    {
        return address == other.address && port == other.port;
    }
    bool operator!=(const HostEndpoint& other) const { return !operator==(other); }

    // "<NULL>" for no address, "[addr]:port" for an IPv6 literal, "addr:port" otherwise.
    QString toDisplayText() const
    {
        if (address.isEmpty()) {
            return QStringLiteral("<NULL>");
        }
        QHostAddress parsed;
        if (parsed.setAddress(address) && parsed.protocol() == QAbstractSocket::IPv6Protocol) {
            return QStringLiteral("[%1]:%2").arg(address).arg(port);
        }
        return QStringLiteral("%1:%2").arg(address).arg(port);
    }

    QString address; // host name or literal IPv4/IPv6 address; empty = none
    quint16 port = 0;
};

struct NvDisplayMode
{
    bool operator==(const NvDisplayMode& other) const
    {
        return width == other.width && height == other.height && refreshRate == other.refreshRate;
    }
    bool operator!=(const NvDisplayMode& other) const { return !operator==(other); }

    int width = 0;
    int height = 0;
    int refreshRate = 0;
};
