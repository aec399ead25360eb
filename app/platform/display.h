// Facts about the local displays that Qt does not give in the form the client needs.
#pragma once

#include <QSize>

namespace Platform {

// The primary display's size in physical pixels as the operating system reports it, or an
// invalid size where the system has no such query (the caller then uses Qt's screen geometry).
QSize primaryDisplayPhysicalSize();

} // namespace Platform
