/*
 * Drives a VX-40 over a serial port to carry out a single command-line request and turns the
 * result into an Outcome holding an exit status, a message and output bytes. connectToDevice
 * configures and opens the port, handshakes and learns the name, ranges and positions before any
 * request runs; run() calls it for every command except listing presets. All traffic goes through
 * send(), which writes one command, and pump(), which reads replies into the lens model and counts
 * focus and iris reports until a condition holds or a deadline passes. awaitReport, focus, preset
 * and watch wait for the device to act by watching those counters, reportedFocus and the model's
 * current values.
 */
#include "directlink.h"

#include "link/wire.h"
#include "platform/platform.h"
#include "platform/portaccess.h"
#include "presets/preset.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QSettings>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {
using protocol::detailsMs;
using protocol::handshakeTimeoutMs;
using protocol::keepAliveMs;
using protocol::openingPauseMs;
// How long a free-text command collects reply lines before they are printed.
constexpr int freeCommandWindowMs = 500;
// How long an axis stays quiet after its last report before a jog or an
// iris extreme counts as done.
constexpr int settleMs = 300;

// The exit status comes from control::exitStatus for the failure kind, and such an outcome never
// carries output.
Outcome failure(control::Failure kind, const QString &message)
{
    return {control::exitStatus(kind), message, QByteArray()};
}

// One compact JSON object per line, the form that status and watch print.
QByteArray jsonLine(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}
} // namespace

DirectLink::DirectLink(const QString &port)
    : portName(port)
{
}

void DirectLink::send(const QString &command)
{
    // Cleared before every command, so reportedFocus only ever holds a focus report that arrived
    // after the latest command.
    reportedFocus.reset();
    link::writeCommand(&serial, command);
}

// Reads before it checks, so the condition is tested at least once even with ms 0, and again after
// every chunk. It returns true as soon as until holds. It returns false when the deadline passes
// or the port reports a resource error. Without a condition it simply waits out ms and returns
// false.
bool DirectLink::pump(int ms, const std::function<bool()> &until)
{
    QDeadlineTimer deadline(ms);
    for (;;) {
        const QByteArray chunk = reader.take(serial);
        if (!chunk.isEmpty()) {
            // Line by line: each reply keeps its own value.
            const LensModel::Changes changes = lens.applyLines(chunk, &collected);
            // The optional focus value is kept only when the chunk held a focus report. The
            // counters only ever grow, so callers detect new reports by comparing before and
            // after.
            if (changes.focus)
                reportedFocus = changes.focus;
            focusReports += changes.focusReports;
            irisReports += changes.apertureReports;
            firmwareRefused |= changes.firmwareRefused;
        }
        if (until && until())
            return true;
        const qint64 left = deadline.remainingTime();
        if (left <= 0 || serial.error() == QSerialPort::ResourceError)
            return false;
        // A timeout here just leads back to the deadline check, which then ends the loop.
        serial.waitForReadyRead(int(left));
    }
}

control::Status DirectLink::status() const
{
    control::Status s;
    s.port = portName;
    // Connected means the port is open and the device answered as the right product. With no lens,
    // the method returns before any lens field is filled. A negative zoom or a non-positive
    // aperture means none has been reported yet, so they are left out.
    s.connected = serial.isOpen() && lens.productCorrect;
    s.product = lens.productName;
    s.firmware = lens.fwVersion;
    s.name = lens.deviceName;
    if (lens.lensMissing)
        return s;
    s.lens = lens.lensText;
    if (lens.currentZoom >= 0)
        s.zoom = lens.currentZoom;
    if (lens.focusKnown())
        s.focus = lens.currentFocus;
    if (lens.currentAperture > 0.0f)
        s.aperture = double(lens.currentAperture);
    if (lens.focusKnown() || lens.zoomMinMm > 0)
        s.autofocus = lens.autoFocusOn;
    s.stabiliser = lens.stabiliserActive;
    return s;
}

// Why the port would not open, in words a user can act on: the same facts
// the panel's box gives, on one line.
QString DirectLink::openFailure() const
{
    // The checks run in order: a missing port first, then missing permission, then another program
    // holding it. Only when none applies does QSerialPort's own error text explain the failure. A
    // port owned by the root group gets the administrator advice instead of a group hint.
    const platform::PortAccess access = platform::probePort(portName);
    QString why = QStringLiteral("cannot open %1: ").arg(portName);
    if (!access.exists)
        return why + QStringLiteral("there is no such serial port; check that the device or its USB serial "
                                    "adapter is plugged in");
    if (!access.permitted) {
        why += QStringLiteral("permission denied; ");
        if (!access.group.isEmpty() && access.group != QLatin1String("root"))
            return why + QStringLiteral("add your user to the group \"%1\" that owns it "
                                        "(sudo usermod -aG %1 $USER), then log out and in again").arg(access.group);
        return why + QStringLiteral("ask the administrator for read and write access to it");
    }
    if (!access.holder.isEmpty())
        return why + QStringLiteral("it is in use by another program (%1)").arg(access.holder);
    return why + serial.errorString();
}

Outcome DirectLink::connectToDevice()
{
    serial.setPortName(portName);
    serial.setBaudRate(QSerialPort::Baud115200);
    serial.setDataBits(QSerialPort::Data8);
    serial.setParity(QSerialPort::NoParity);
    serial.setStopBits(QSerialPort::OneStop);
    serial.setFlowControl(QSerialPort::NoFlowControl);
    // Caps how many unread bytes QSerialPort keeps buffered between reads.
    serial.setReadBufferSize(protocol::maxPartialLine);
    if (!serial.open(QIODevice::ReadWrite))
        return {4, openFailure(), QByteArray()};
    serial.setDataTerminalReady(true);
    serial.setRequestToSend(true);
    // A lone carriage return first ends any half-received command at the device. The opening pause
    // then lets its reply pass before the version query.
    send(QStringLiteral("\r"));
    pump(openingPauseMs);
    send(protocol::ver());
    // The handshake ends on either answer: the right product or firmware that is refused. Silence
    // until handshakeTimeoutMs is a timeout.
    if (!pump(handshakeTimeoutMs, [this] { return lens.productCorrect || firmwareRefused; }))
        return failure(control::Failure::Timeout, QStringLiteral("no VX-40 answered on %1").arg(portName));
    if (firmwareRefused)
        return failure(control::Failure::Refused,
                       QStringLiteral("the VX-40 on %1 has firmware %2: please update the firmware")
                           .arg(portName, lens.fwVersion));
    // What the panel learns in its first second: the name, the ranges and
    // the positions (the keep-alive's "ping" brings the last two).
    send(protocol::getName());
    send(protocol::ping());
    // The result of this wait is ignored. If the details do not all arrive within detailsMs, the
    // request still runs with whatever the model has learned.
    pump(detailsMs, [this] {
        return !lens.deviceName.isEmpty() && (lens.lensMissing || (lens.zoomMinMm > 0 && lens.focusKnown()));
    });
    return {};
}

Outcome DirectLink::run(const control::Request &r)
{
    if (r.command == control::Command::Presets) {
        const auto store = platform::openPresetStore();
        return {0, QString(), QJsonDocument(control::presetList(*store)).toJson(QJsonDocument::Compact) + '\n'};
    }
    Outcome outcome = connectToDevice();
    if (outcome.status != 0)
        return outcome;

    // focusDrive marks the commands that move or record the focus, and it is passed to checkLens.
    // Status, watch and free text skip the lens check, so they work with no lens fitted.
    const bool focusDrive = r.command == control::Command::Focus || r.command == control::Command::Save
        || r.command == control::Command::Preset || (r.command == control::Command::Jog && r.axis == control::Axis::Focus);
    const bool needsLens = r.command != control::Command::Status && r.command != control::Command::Watch
        && r.command != control::Command::Free;
    if (needsLens) {
        const QString why = lens.checkLens(focusDrive);
        if (!why.isEmpty())
            return failure(control::Failure::Refused, why);
    }
    switch (r.command) {
    case control::Command::Status:
        outcome.output = jsonLine(control::statusObject(status()));
        break;
    case control::Command::Watch:
        return watch();
    case control::Command::Focus:
        return focus(r);
    case control::Command::Aperture: {
        int index = -1;
        const QString why = lens.checkAperture(r.fNumber, &index);
        if (!why.isEmpty())
            return failure(control::Failure::Refused, why);
        // The index from checkAperture picks the table entry, so the device is sent the table's
        // f-number.
        send(protocol::setAperture(double(lens.apertureTable.at(index))));
        break;
    }
    case control::Command::Open:
        send(protocol::openAperture());
        break;
    case control::Command::Close: {
        float largest = 0.0f;
        const QString why = lens.checkCloseAperture(&largest);
        if (!why.isEmpty())
            return failure(control::Failure::Refused, why);
        send(protocol::setAperture(double(largest)));
        break;
    }
    case control::Command::Jog: {
        const QString why = lens.checkJog(r.axis, r.steps);
        if (!why.isEmpty())
            return failure(control::Failure::Refused, why);
        send(r.axis == control::Axis::Focus ? protocol::moveFocus(r.steps) : protocol::moveAperture(r.steps));
        break;
    }
    case control::Command::Stabiliser: {
        const QString why = lens.checkStabiliser(r.on, r.seconds);
        if (!why.isEmpty())
            return failure(control::Failure::Refused, why);
        send(protocol::enableIs(r.on ? r.seconds : 0));
        break;
    }
    case control::Command::Preset:
        return preset(r);
    case control::Command::Save: {
        // A negative zoom or aperture, or an unknown focus, means that position has not been
        // reported yet. sync() writes the preset out before the process ends.
        if (lens.currentZoom < 0 || !lens.focusKnown() || lens.currentAperture < 0.0f)
            return failure(control::Failure::Refused, QStringLiteral("no lens position to save yet"));
        const auto store = platform::openPresetStore();
        store->setValue(r.name, presets::format(lens.currentZoom, lens.currentFocus, lens.currentAperture));
        store->sync();
        break;
    }
    case control::Command::Free:
        // Cleared first, so the output holds only the lines that arrive within the window; pump
        // appends reply lines to collected. The output ends in a newline only when at least one
        // line came back.
        collected.clear();
        send(protocol::freeCommand(r.text));
        pump(freeCommandWindowMs);
        outcome.output = collected.join(QLatin1Char('\n')).toUtf8() + (collected.isEmpty() ? "" : "\n");
        break;
    default:
        break;
    }
    // Only commands that control::canWait allows can wait. Every other command gets a fixed 100 ms
    // pump.
    if (r.wait && control::canWait(r.command))
        return awaitReport(r);
    // Long enough for a command without a carriage return to count as
    // complete at the device, and for the bytes to leave.
    pump(100);
    return outcome;
}

Outcome DirectLink::awaitReport(const control::Request &r)
{
    // A negative timeout means no limit, which becomes INT_MAX ms, about 24.8 days.
    const int limitMs = r.timeoutMs < 0 ? std::numeric_limits<int>::max() : r.timeoutMs;
    const QDeadlineTimer deadline(limitMs);
    // The message names the focus only for a focus jog; every other case here is about the
    // aperture.
    const auto late = [&] {
        return failure(control::Failure::Timeout, QStringLiteral("the device did not report its %1 in time")
                                                      .arg(r.command == control::Command::Jog && r.axis == control::Axis::Focus
                                                               ? QStringLiteral("focus")
                                                               : QStringLiteral("aperture")));
    };
    if (r.command == control::Command::Aperture) {
        const auto there = [&] {
            // Finished once the reported f-number equals the requested one within 1e-3, so a
            // request of 8 is met by a report of 8.0.
            return lens.currentAperture > 0.0f && std::fabs(double(lens.currentAperture) - r.fNumber) < 1e-3;
        };
        return pump(limitMs, there) ? Outcome() : late();
    }
    // Open, close and jog have no target to compare, so success means the axis first reports at
    // least once, then stays quiet for settleMs. For example, with reports at 0, 40 and 80 ms,
    // each pump ends early on the new report, and about 380 ms after the start 300 ms pass with
    // none, so the wait succeeds.
    const bool focusAxis = r.command == control::Command::Jog && r.axis == control::Axis::Focus;
    const auto reports = [&] { return focusAxis ? focusReports : irisReports; };
    const int before = reports();
    if (!pump(limitMs, [&] { return reports() != before; }))
        return late();
    for (;;) {
        const int seen = reports();
        if (deadline.hasExpired())
            return late();
        // Each quiet period is cut to the time left, so the overall limit holds even while the
        // axis keeps reporting.
        pump(int(qMin<qint64>(settleMs, deadline.remainingTime())), [&] { return reports() != seen; });
        if (reports() == seen)
            return {};
    }
}

Outcome DirectLink::focus(const control::Request &r)
{
    const QString why = lens.checkFocus(r.position);
    if (!why.isEmpty())
        return failure(control::Failure::Refused, why);
    send(protocol::setFocus(r.position));
    // Without waiting, the 100 ms pump just gives the bytes time to leave before the port closes.
    if (!r.wait) {
        pump(100);
        return {};
    }
    if (!pump(r.timeoutMs < 0 ? std::numeric_limits<int>::max() : r.timeoutMs,
              [&] { return focusReported(r.position); }))
        return failure(control::Failure::Timeout,
                       QStringLiteral("the device did not report focus %1 in time").arg(r.position));
    return {};
}

Outcome DirectLink::preset(const control::Request &r)
{
    const auto store = platform::openPresetStore();
    const QString text = store->value(r.name, presets::absentValue()).toString();
    // The absent value is passed as the default, which tells a missing key apart from a stored
    // preset.
    if (text == presets::absentValue())
        return failure(control::Failure::Refused, QStringLiteral("there is no preset \"%1\"").arg(r.name));
    const auto p = presets::parse(text);
    if (!p)
        return failure(control::Failure::Refused,
                       QStringLiteral("This preset is damaged: it does not hold a zoom, a focus and an aperture."));
    // A zoom outside the connected lens's range means the preset was saved with another lens.
    if (p->zoom < lens.zoomMinMm || p->zoom > lens.zoomMaxMm)
        return failure(control::Failure::Refused, QStringLiteral("This presets is for the different lens!"));
    send(protocol::setFocus2(p->focus));
    // When the focus is already at the target, the short-circuit skips the wait entirely.
    // Otherwise the wait uses the request's timeout even without --wait.
    const bool reached = lens.currentFocus == p->focus
        || pump(r.timeoutMs < 0 ? std::numeric_limits<int>::max() : r.timeoutMs,
                [&] { return focusReported(p->focus); });
    // A focus that did not arrive is stopped, yet the aperture is still sent before the timeout is
    // returned.
    if (!reached)
        send(protocol::stopFocus());
    send(protocol::setAperture(double(p->aperture)));
    pump(100);
    if (!reached)
        return failure(control::Failure::Timeout, QStringLiteral("the focus did not reach %1 in time").arg(p->focus));
    // The aperture wait gets its own full timeout, so a preset can take up to twice the limit.
    if (r.wait && !pump(r.timeoutMs < 0 ? std::numeric_limits<int>::max() : r.timeoutMs,
                        [&] { return lens.currentAperture > 0.0f && std::fabs(lens.currentAperture - p->aperture) < 1e-3f; }))
        return failure(control::Failure::Timeout, QStringLiteral("the device did not report its aperture in time"));
    return {};
}

Outcome DirectLink::watch()
{
    // Prints the state once, then pings every keepAliveMs and prints a line only when the status
    // object has changed. It returns only when the port is lost.
    QJsonObject last = control::statusObject(status());
    std::fputs(jsonLine(last).constData(), stdout);
    std::fflush(stdout);
    for (;;) {
        // Cleared every round, because nothing reads collected here and it would otherwise keep
        // growing.
        collected.clear();
        send(protocol::ping());
        pump(keepAliveMs);
        if (!serial.isOpen() || serial.error() == QSerialPort::ResourceError)
            return failure(control::Failure::Timeout, QStringLiteral("the device on %1 went away").arg(portName));
        const QJsonObject now = control::statusObject(status());
        if (now != last) {
            last = now;
            std::fputs(jsonLine(now).constData(), stdout);
            std::fflush(stdout);
        }
    }
}
