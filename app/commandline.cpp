#include "app/commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace app {

CommandLine parseCommandLine(const QCoreApplication &application)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QCoreApplication::translate("main", "Control panel for the ZEKA VX-40 lens controller."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QCoreApplication::translate("main", "Offer serial port NAME first in the port dialog "
                                            "(for ports the system does not list)."),
        QStringLiteral("NAME"));
    parser.addOption(portOption);
    const QCommandLineOption connectOption(
        QStringLiteral("connect"),
        QCoreApplication::translate("main", "Connect to the --port at once instead of waiting for Apply."));
    parser.addOption(connectOption);
    const QCommandLineOption noControlOption(
        QStringLiteral("no-control"),
        QCoreApplication::translate("main", "Serve no control endpoint: scripts (vx40ctl) cannot reach this panel."));
    parser.addOption(noControlOption);
    parser.process(application);
    return CommandLine{parser.value(portOption), parser.isSet(connectOption) && parser.isSet(portOption),
                       !parser.isSet(noControlOption)};
}

} // namespace app
