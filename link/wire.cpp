#include "link/wire.h"

#include "link/wirelog.h"

#include <QEventLoop>
#include <QSerialPort>
#include <QTimer>

Q_LOGGING_CATEGORY(lcWire, "vx40.wire", QtWarningMsg)

namespace link {

namespace {
bool waitsSkipped = false;
}

void setWaitsSkipped(bool skipped)
{
    waitsSkipped = skipped;
}

void writeCommand(QIODevice *port, const QString &text)
{
    // The trace shows the bytes as they go out, not the text they came from.
    const QByteArray bytes = text.toLatin1();
    qCDebug(lcWire) << "->" << bytes;
    if (!port || !port->isOpen())
        return;
    port->write(bytes);
    if (auto *serial = qobject_cast<QSerialPort *>(port))
        serial->flush();
}

void waitEvents(int ms)
{
    if (ms <= 0 || waitsSkipped)
        return;
    // A nested event loop ended by a timer. Qt's timers run on the monotonic
    // clock, so the wait lasts its length at any time of day.
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace link
