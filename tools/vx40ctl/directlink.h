// vx40ctl's own connection to a VX-40 when no panel holds the port: the
// panel's handshake (including its firmware gate), one command, and the
// port closed again. The same rules as the panel's gestures apply.
#pragma once

#include "control/request.h"
#include "control/status.h"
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
    void apply(const protocol::ReplyFacts &facts);
    control::Status status() const;
    QString refusal(bool focusDrive) const;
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

    QString product;
    QString versionText;
    QString name;
    QString lens;
    bool noLens = false;
    std::optional<protocol::Range<int>> zoomRange;
    std::optional<protocol::Range<int>> focusRange;
    std::optional<protocol::Range<float>> apertureRange;
    std::optional<int> zoom;
    std::optional<int> focusPosition;
    std::optional<int> reportedFocus;   // the last "Focus=" or "Current=" since a command
    int focusReports = 0;
    int irisReports = 0;
    std::optional<float> aperture;
    std::optional<bool> autofocus;
    std::optional<bool> stabiliserPresent;
    std::optional<bool> stabiliserActive;
};
