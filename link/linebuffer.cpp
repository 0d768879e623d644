#include "link/linebuffer.h"

#include <QIODevice>

namespace protocol {

QByteArray readCompleteLines(QIODevice &device, qint64 partialLimit)
{
    QByteArray chunk;
    while (device.canReadLine())
        chunk += device.readLine();
    if (device.bytesAvailable() > partialLimit)
        device.readAll();
    return chunk;
}

} // namespace protocol
