// One application offered by a host. A value type: copied freely, compared field by field.
#pragma once

#include <QMetaType>
#include <QString>

class NvApp
{
public:
    bool operator==(const NvApp& other) const
    {
        return id == other.id && name == other.name && hdrSupported == other.hdrSupported &&
               appCollectorGame == other.appCollectorGame && hidden == other.hidden &&
               directLaunch == other.directLaunch;
    }
    bool operator!=(const NvApp& other) const { return !operator==(other); }

    int id = 0; // 0 never denotes an application
    QString name;
    bool hdrSupported = false;
    bool appCollectorGame = false;
    bool hidden = false;       // client-side: hide in the application list
    bool directLaunch = false; // client-side: at most one application of a host
};

Q_DECLARE_METATYPE(NvApp)
