/*
 * Gathers received bytes into whole lines and thins a chunk of repeated reports. LineReader keeps
 * an unfinished tail between take() calls, and dropSupersededReports works on the complete lines
 * it returns.
 */
#include "link/linebuffer.h"

#include <QByteArrayList>
#include <QIODevice>
#include <QSet>

namespace protocol {

QByteArray LineReader::take(QIODevice &device)
{
    return take(device.readAll());
}

QByteArray LineReader::take(const QByteArray &received)
{
    partial += received;
    QByteArray lines;
    // Everything up to the last line feed goes out: a kept "ab" plus a received "c\nde" returns
    // "abc\n" and keeps "de".
    const int lastEnd = partial.lastIndexOf('\n');
    if (lastEnd >= 0) {
        lines = partial.left(lastEnd + 1);
        partial.remove(0, lastEnd + 1);
    }
    // Checked after the split, so only an unfinished tail is dropped, never a complete line
    // however long.
    if (partial.size() >= limit)
        partial.clear();
    return lines;
}

namespace {
QByteArray reportKey(const QByteArray &line)
{
    const int eq = line.indexOf('=');
    return eq < 0 ? QByteArray() : line.left(eq).trimmed();
}
} // namespace

QByteArray dropSupersededReports(const QByteArray &chunk)
{
    // Split after each line feed, keeping the terminators.
    QByteArrayList lines;
    int from = 0;
    while (from < chunk.size()) {
        const int nl = chunk.indexOf('\n', from);
        const int end = nl < 0 ? chunk.size() : nl + 1;
        lines << chunk.mid(from, end - from);
        from = end;
    }
    if (lines.size() < 2)
        return chunk;

    QSet<QByteArray> seen;
    QByteArrayList kept;
    // Walking backwards, the first line met for each key is the latest one, and prepend restores
    // the order: "Focus=1\nZoom=5\nFocus=2\n" becomes "Zoom=5\nFocus=2\n".
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QByteArray key = reportKey(*it);
        if (!key.isEmpty()) {
            if (seen.contains(key))
                continue;
            seen.insert(key);
        }
        kept.prepend(*it);
    }
    return kept.join();
}

} // namespace protocol
