// libFuzzer target: arbitrary bytes from a control client, through the line
// framing and the request parser, and arbitrary words through vx40ctl's
// argument parser. Whatever is accepted must survive being written back and
// read again unchanged, and whatever the panel's checks let through must be
// within what the buttons and the lens allow.
#include "control/request.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
// A lens's focus range as the panel reads it from the device.
constexpr int lensFocusLow = 0;
constexpr int lensFocusHigh = 1000;

void withinLimits(const control::Request &r)
{
    // Worked in 64 bits: no overflow can hide a value out of range.
    const long long steps = r.steps;
    const long long size = steps < 0 ? -steps : steps;
    if (r.command == control::Command::Jog && control::jogAllowed(r.axis, r.steps)) {
        const long long most = r.axis == control::Axis::Iris ? 2 : 100;
        if (size < 1 || size > most || (r.axis == control::Axis::Focus && size > 50 && size % 2 != 0))
            std::abort();
    }
    if (r.command == control::Command::Jog && control::jogAllowed(r.axis, r.steps) != control::jogRefusal(r.axis, r.steps).isEmpty())
        std::abort();
    if (r.command == control::Command::Focus && control::focusRefusal(r.position, lensFocusLow, lensFocusHigh).isEmpty()
        && (r.position < lensFocusLow || r.position > lensFocusHigh))
        std::abort();
    if (r.command == control::Command::Free) {
        for (const QChar c : r.text) {
            if (c.unicode() < 0x20 || c.unicode() > 0x7e)
                std::abort();
        }
    }
}

void roundTrip(const control::Request &request)
{
    withinLimits(request);
    const QByteArray line = QJsonDocument(control::toJson(request)).toJson(QJsonDocument::Compact);
    const control::Parsed again = control::parseRequest(line);
    if (!again.request || control::toJson(*again.request) != control::toJson(request))
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QByteArray buffer(reinterpret_cast<const char *>(data), int(size));
    for (;;) {
        const control::TakenLine taken = control::takeLine(buffer);
        if (taken.state != control::LineState::Complete)
            break;
        if (taken.line.size() > control::maxLineBytes)
            std::abort();
        const control::Parsed parsed = control::parseRequest(taken.line);
        if (parsed.request)
            roundTrip(*parsed.request);
        else if (parsed.error.isEmpty())
            std::abort();
    }
    const control::Parsed fromWords =
        control::requestFromArguments(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)).split(QLatin1Char(' ')));
    if (fromWords.request)
        roundTrip(*fromWords.request);
    return 0;
}
