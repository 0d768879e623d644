#include "sim/ptyport.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Writes queued beyond this (no one reading, a stuck reader) push out the oldest.
constexpr int maxQueuedWrites = 1000;
// How often a paced writer looks whether the reader has taken the last write.
constexpr int drainPollMs = 2;
// After EIO from the master, how long to wait before reading again.
constexpr int readRetryMs = 50;
// Bytes taken from the master in one go, so a flood cannot starve the loop.
constexpr qint64 maxReadPerWake = 64 * 1024;

void closeDescriptor(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

PtyPort::PtyPort(QObject *parent)
    : QObject(parent)
    , m_pumpTimer(this)
{
    m_pumpTimer.setSingleShot(true);
    connect(&m_pumpTimer, &QTimer::timeout, this, &PtyPort::pump);
}

PtyPort::~PtyPort()
{
    unplug();
}

bool PtyPort::fail(const QString &what)
{
    m_error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
    unplug();
    return false;
}

bool PtyPort::open()
{
    if (isOpen())
        return true;
    m_error.clear();

    m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0)
        return fail(QStringLiteral("posix_openpt"));
    if (::grantpt(m_master) != 0)
        return fail(QStringLiteral("grantpt"));
    if (::unlockpt(m_master) != 0)
        return fail(QStringLiteral("unlockpt"));
    const char *name = ::ptsname(m_master);
    if (!name)
        return fail(QStringLiteral("ptsname"));
    m_slavePath = QString::fromLocal8Bit(name);

    m_slave = ::open(name, O_RDWR | O_NOCTTY);
    if (m_slave < 0)
        return fail(QStringLiteral("open %1").arg(m_slavePath));
    termios settings{};
    if (::tcgetattr(m_slave, &settings) != 0)
        return fail(QStringLiteral("tcgetattr"));
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    if (::tcsetattr(m_slave, TCSANOW, &settings) != 0)
        return fail(QStringLiteral("tcsetattr"));

    for (const int fd : {m_master, m_slave})
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    if (::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK) != 0)
        return fail(QStringLiteral("fcntl"));

    // With the deprecation fence of the build, activated() is no longer
    // overloaded (the int form is gone, as in Qt 6).
    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &PtyPort::readMaster);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] {
        m_writeNotifier->setEnabled(false);
        pump();
    });
    m_sinceWrite.invalidate();
    return true;
}

void PtyPort::unplug()
{
    // Notifiers go before their descriptors close.
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    closeDescriptor(m_master);
    closeDescriptor(m_slave);
    m_pumpTimer.stop();
    m_queue.clear();
    m_current.clear();
}

void PtyPort::readMaster()
{
    QByteArray received;
    char buffer[4096];
    while (m_master >= 0 && received.size() < maxReadPerWake) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // EIO (or end of file): the slave side is gone for the moment. The
        // notifier would report this again at once, forever; look later.
        m_readNotifier->setEnabled(false);
        QTimer::singleShot(readRetryMs, this, [this] {
            if (m_readNotifier)
                m_readNotifier->setEnabled(true);
        });
        break;
    }
    if (!received.isEmpty())
        emit bytesReceived(received);
}

void PtyPort::write(const QByteArray &bytes)
{
    if (!isOpen() || bytes.isEmpty())
        return;
    m_queue.append(bytes);
    while (m_queue.size() > maxQueuedWrites)
        m_queue.removeFirst();
    pump();
}

int PtyPort::unreadBytes() const
{
    int count = 0;
    if (m_slave < 0 || ::ioctl(m_slave, FIONREAD, &count) != 0)
        return 0;
    return count;
}

void PtyPort::schedule(int ms)
{
    if (!m_pumpTimer.isActive() || m_pumpTimer.remainingTime() > ms)
        m_pumpTimer.start(qMax(0, ms));
}

void PtyPort::writeSome(int limit)
{
    while (limit > 0 && !m_current.isEmpty()) {
        const ssize_t n = ::write(m_master, m_current.constData(), size_t(qMin(limit, int(m_current.size()))));
        if (n > 0) {
            m_current.remove(0, int(n));
            limit -= int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writeNotifier->setEnabled(true); // the reader is behind: go on when there is room
            return;
        }
        m_current.clear(); // a broken line loses what it could not carry
        return;
    }
}

void PtyPort::pump()
{
    if (!isOpen() || m_writeNotifier->isEnabled())
        return;

    if (m_trickleMs > 0) {
        if (m_current.isEmpty() && m_queue.isEmpty())
            return;
        if (m_sinceWrite.isValid() && m_sinceWrite.elapsed() < m_trickleMs) {
            schedule(int(m_trickleMs - m_sinceWrite.elapsed()));
            return;
        }
        if (m_current.isEmpty())
            m_current = m_queue.takeFirst();
        writeSome(1);
        m_sinceWrite.restart();
        if (pendingWrites() > 0)
            schedule(m_trickleMs);
        return;
    }

    for (;;) {
        if (m_current.isEmpty()) {
            if (m_queue.isEmpty())
                return;
            if (m_packetGapMs >= 0 && m_sinceWrite.isValid()) {
                const qint64 since = m_sinceWrite.elapsed();
                if (unreadBytes() > 0) {
                    if (m_staleMs >= 0 && since >= m_staleMs) {
                        ::tcflush(m_slave, TCIFLUSH);
                        m_queue.clear();
                        return;
                    }
                    schedule(drainPollMs);
                    return;
                }
                if (since < m_packetGapMs) {
                    schedule(int(m_packetGapMs - since));
                    return;
                }
            }
            m_current = m_queue.takeFirst();
        }
        writeSome(int(m_current.size()));
        m_sinceWrite.restart();
        if (!m_current.isEmpty())
            return; // the write notifier brings us back
    }
}
