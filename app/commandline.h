#pragma once

#include <QString>

class QCoreApplication;

namespace app {

// What the operator asked for on the command line.
struct CommandLine {
    QString port;          // listed first and selected in the port dialog
    bool connect = false;  // apply that port at once, as the Apply button does
    bool control = true;   // serve the control endpoint for scripts (vx40ctl)
};

// Parses the arguments before any window system is reached: a wrong option
// ends the process with status 1, --help and --version print and end it
// with status 0, all without a display. The options Qt's own application
// objects take (-platform, -display, -style ...) are accepted and left to
// them.
CommandLine parseCommandLine(const QCoreApplication &application);

} // namespace app
