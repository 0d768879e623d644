/*
 * Wraps a PtyPort: every byte the program writes is appended to m_received and emitted again.
 * attachDevice() also wires a Vx40Device between the port's input and output so that the simulated
 * lens answers. detachDevice() deletes that device, which drops its connections, and resets the
 * trickle delay.
 */
#include "ptydevice.h"

#include "sim/ptyport.h"

PtyDevice::PtyDevice(QObject *parent)
    : QObject(parent)
    , m_port(new PtyPort(this))
{
    // This connection is made before any device is attached, so m_received records the program's
    // writes whether or not a simulated device answers.
    connect(m_port, &PtyPort::bytesReceived, this, [this](const QByteArray &bytes) {
        m_received += bytes;
        emit bytesReceived(bytes);
    });
    // The port is opened in the constructor; a failure shows up only through isOpen() and
    // errorString().
    m_port->open();
}

PtyDevice::~PtyDevice() = default;

bool PtyDevice::isOpen() const
{
    return m_port->isOpen();
}

QString PtyDevice::portName() const
{
    return m_port->slavePath();
}

QString PtyDevice::errorString() const
{
    return m_port->errorString();
}

void PtyDevice::send(const QByteArray &bytes)
{
    m_port->write(bytes);
}

Vx40Device *PtyDevice::attachDevice(const DeviceOptions &opts)
{
    // An earlier device is deleted first, so two simulated devices never answer the same write.
    detachDevice();
    m_device = new Vx40Device(opts, this);
    m_port->setTrickleDelay(opts.trickleMs);
    connect(m_port, &PtyPort::bytesReceived, m_device, &Vx40Device::receive);
    connect(m_device, &Vx40Device::transmit, m_port, &PtyPort::write);
    return m_device;
}

void PtyDevice::detachDevice()
{
    delete m_device;
    m_device = nullptr;
    // The delay is reset so that bytes sent by hand after a detach are not slowed by the old
    // device's setting.
    m_port->setTrickleDelay(0);
}

void PtyDevice::unplug()
{
    m_port->unplug();
}
