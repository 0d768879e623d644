// The two ends of the line: commands out, waits in between.
#pragma once

#include <QString>

class QIODevice;

namespace link {

// One command: its Latin-1 bytes in one write, then a flush. A closed port
// loses it silently, as a dead line would.
void writeCommand(QIODevice *port, const QString &text);

// Waits ms milliseconds while the event loop keeps serving replies, timers
// and the operator. Sleeps between events; 0 returns at once.
void waitEvents(int ms);

// Makes every wait return at once, for driving the reply handling as fast
// as the processor allows (the fuzzer, the throughput benchmark).
void setWaitsSkipped(bool skipped);

} // namespace link
