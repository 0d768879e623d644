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

// Parses the arguments; --help and --version print and end the process.
CommandLine parseCommandLine(const QCoreApplication &application);

} // namespace app
