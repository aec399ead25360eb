// Reads numbers out of the client's ANNOUNCE description for the media senders, collecting
// every problem (missing, not a number, out of range) instead of stopping at the first.
#pragma once

#include "streamdescription.h"

#include <QStringList>

class DescriptionReader
{
public:
    explicit DescriptionReader(const ClientDescription& d) : m_d(d) {}

    bool has(const char* name) const { return m_d.attributes.contains(QLatin1String(name)); }

    // The attribute as a decimal integer in [min, max]; `fallback` when absent and not required.
    qint64 number(const char* name, qint64 min, qint64 max, bool required, qint64 fallback = 0)
    {
        const QString key = QLatin1String(name);
        if (!m_d.attributes.contains(key)) {
            if (required)
                problems.append(QStringLiteral("%1 missing").arg(key));
            return fallback;
        }
        bool ok = false;
        const qint64 value = m_d.attributes.value(key).trimmed().toLongLong(&ok);
        if (!ok) {
            problems.append(
                QStringLiteral("%1 is not a number: \"%2\"").arg(key, m_d.attributes.value(key)));
            return fallback;
        }
        if (value < min || value > max) {
            problems.append(
                QStringLiteral("%1 = %2 is outside %3..%4").arg(key).arg(value).arg(min).arg(max));
            return fallback;
        }
        return value;
    }

    // The attribute as a number when it is one, else `fallback`, without complaint: some
    // generations send texts where later ones send numbers.
    qint64 lenientNumber(const char* name, qint64 fallback = 0) const
    {
        bool ok = false;
        const qint64 value = m_d.attributes.value(QLatin1String(name)).trimmed().toLongLong(&ok);
        return ok ? value : fallback;
    }

    QStringList problems;

private:
    const ClientDescription& m_d;
};
