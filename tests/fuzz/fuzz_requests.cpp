// libFuzzer target: arbitrary bytes from a control client, through the line
// framing and the request parser, and arbitrary words through vx40ctl's
// argument parser. Whatever is accepted must survive being written back and
// read again unchanged.
#include "control/request.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
void roundTrip(const control::Request &request)
{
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
