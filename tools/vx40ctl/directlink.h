// vx40ctl's own connection to a VX-40 when no panel holds the port: the
// panel's handshake (including its firmware gate), one command, and the
// port closed again. The same rules as the panel's gestures apply.
#pragma once

#include "control/request.h"
#include "control/status.h"
#include "link/lensmodel.h"
#include "link/linebuffer.h"
#include "link/protocol.h"

#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <functional>

// What a command came to: the exit status, the line for standard error when
// it failed, what goes to standard output.
struct Outcome {
    int status = 0;
    QString message;
    QByteArray output;
};

class DirectLink
{
public:
    explicit DirectLink(const QString &port);
    Outcome run(const control::Request &request);

private:
    Outcome connectToDevice();
    QString openFailure() const;
    // Reads and applies replies for ms milliseconds, or until until() holds.
    bool pump(int ms, const std::function<bool()> &until = {});
    void send(const QString &command);
    control::Status status() const;
    Outcome focus(const control::Request &r);
    Outcome preset(const control::Request &r);
    Outcome watch();
    // --wait after an aperture, an iris extreme or a jog: until the device
    // reports the value (an f-number), or reports the axis and falls quiet.
    Outcome awaitReport(const control::Request &r);
    bool focusReported(int position) const { return reportedFocus && *reportedFocus == position; }

    QString portName;
    QSerialPort serial;
    protocol::LineReader reader;
    QStringList collected;

    LensModel lens;                     // what the replies say, and the rules
    std::optional<int> reportedFocus;   // the last "Focus=" or "Current=" since a command
    bool firmwareRefused = false;
    int focusReports = 0;               // reports of each kind, for --wait
    int irisReports = 0;
};
