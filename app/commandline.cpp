/*
 * Builds the panel's command-line parser, registers the options Qt's application objects and the
 * X11 platform take as hidden pass-through options, parses the arguments and packs the result into
 * a CommandLine. acceptQtOptions has to run before process(), because process() ends the program
 * on any option it does not know.
 */
#include "app/commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace app {

namespace {
// The options that QGuiApplication, QApplication and the X11 platform take
// out of the arguments when they start. The command line is parsed before
// they exist, so the parser has to know them to let them through.
void acceptQtOptions(QCommandLineParser &parser)
{
    // Each entry names one option; takesValue decides whether the parser binds the following
    // argument to it, so "-display :0" does not leave ":0" as a stray positional argument.
    const struct {
        const char *name;
        bool takesValue;
    } qtOptions[] = {
        {"platform", true}, {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
        {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true}, {"session", true},
        {"reverse", false}, {"testability", false},
        {"style", true}, {"stylesheet", true}, {"widgetcount", false},
        {"display", true}, {"geometry", true}, {"title", true}, {"icon", true}, {"name", true},
        {"visual", true}, {"nograb", false}, {"dograb", false},
    };
    for (const auto &o : qtOptions) {
        // An empty description and HiddenFromHelp keep these out of --help output; a non-empty
        // value name is what makes the option take an argument.
        QCommandLineOption option(QString::fromLatin1(o.name), QString(),
                                  o.takesValue ? QStringLiteral("value") : QString());
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}
} // namespace

CommandLine parseCommandLine(const QCoreApplication &application)
{
    QCommandLineParser parser;
    // Qt's own options are single-dash words ("-platform offscreen").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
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
    acceptQtOptions(parser);
    // process() itself prints and ends the process for --help, --version and unknown or malformed
    // options, so the next line runs only for an accepted command line.
    parser.process(application);
    // connect holds only together with --port: "--connect" alone yields false, since there is no
    // port to apply. control is the inverse of --no-control, so it is true by default.
    return CommandLine{parser.value(portOption), parser.isSet(connectOption) && parser.isSet(portOption),
                       !parser.isSet(noControlOption)};
}

} // namespace app
