// Turns what a port has received into complete reply lines.
#pragma once

#include <QByteArray>

class QIODevice;

namespace protocol {

// A line longer than this without its line feed is line noise, not a reply.
// The port's read buffer is capped at the same size, so a device that
// writes faster than the replies are handled is held back by the port
// instead of growing the program's memory.
constexpr qint64 maxPartialLine = 64 * 1024;

// Collects a port's bytes into complete lines. Each take() empties the
// port's own buffer (a port with a capped buffer stops reading from the
// device while that buffer is full, and only starts again once it has been
// emptied), keeps an unfinished last line here for the next call, and
// throws that line away once it reaches the limit.
class LineReader
{
public:
    explicit LineReader(qint64 partialLimit = maxPartialLine) : limit(partialLimit) {}

    // Every complete line received so far and not yet taken, terminators
    // included, in one chunk; empty when there is none.
    QByteArray take(QIODevice &device);
    // The same for bytes read by other means (a bare file descriptor).
    QByteArray take(const QByteArray &received);
    // Forgets an unfinished line (the port was closed or reopened).
    void clear() { partial.clear(); }
    qint64 pendingBytes() const { return partial.size(); }

private:
    QByteArray partial;
    qint64 limit;
};

// The chunk without the reports that a later line of the same chunk
// supersedes: of several "Focus=", "Zoom=", "AF=" ... lines only the last
// one stays, in its place. Lines without "=" all stay. A device that
// reported faster than the program handled its reports is then shown at
// its latest position, not at the oldest one still waiting.
QByteArray dropSupersededReports(const QByteArray &chunk);

} // namespace protocol
