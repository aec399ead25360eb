// Qt as the app-side fuzz targets need it: the application object the code under test expects,
// and no log output (a line per input would drown the fuzzer's own). Call from
// LLVMFuzzerInitialize, with anything the application object must see already set.
#pragma once

#include <QCoreApplication>
#include <QtGlobal>

inline void quietQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

inline void startQuietQt(int* argc, char*** argv)
{
    qInstallMessageHandler(quietQtMessage);
    static QCoreApplication app(*argc, *argv);
}
