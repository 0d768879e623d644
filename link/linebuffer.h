// Turns what a port has received into complete reply lines.
#pragma once

#include <QByteArray>

class QIODevice;

namespace protocol {

// A line longer than this without its line feed is line noise, not a reply.
constexpr qint64 maxPartialLine = 64 * 1024;

// Every complete line the device holds, terminators included, in one chunk.
// A partial line stays in the device until its line feed arrives, unless it
// has grown past maxPartialLine, in which case it is thrown away.
QByteArray readCompleteLines(QIODevice &device, qint64 partialLimit = maxPartialLine);

} // namespace protocol
