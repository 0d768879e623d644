#include "control/channel.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace control {

namespace {
// How often a client that has shut its sending side is looked at: the end
// of its input no longer tells when it goes.
constexpr int hangUpCheckMs = 200;

// The peer has closed its end entirely (not just its sending side).
bool hungUp(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}
} // namespace

Channel::Channel(int descriptor, QObject *parent)
    : QObject(parent)
    , fd(descriptor)
    , reader(descriptor, QSocketNotifier::Read)
    , writer(descriptor, QSocketNotifier::Write)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    writer.setEnabled(false);
    connect(&reader, &QSocketNotifier::activated, this, &Channel::readable);
    connect(&writer, &QSocketNotifier::activated, this, &Channel::writable);
    hangUpCheck.setInterval(hangUpCheckMs);
    connect(&hangUpCheck, &QTimer::timeout, this, &Channel::checkHangUp);
}

Channel::~Channel()
{
    reader.setEnabled(false);
    writer.setEnabled(false);
    if (fd >= 0)
        ::close(fd);
}

QByteArray Channel::takeInput()
{
    QByteArray taken;
    taken.swap(input);
    if (isOpen() && !ended)
        reader.setEnabled(true);
    return taken;
}

void Channel::readable()
{
    char chunk[4096];
    while (isOpen() && input.size() < inputLimit) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            input.append(chunk, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The end of the client's input: the whole connection, or only its
        // sending side.
        reader.setEnabled(false);
        if (n < 0 || hungUp(fd)) {
            // Gone: what it asked for last is withdrawn with it.
            input.clear();
            abort();
            return;
        }
        ended = true;
        hangUpCheck.start();
        if (!input.isEmpty())
            emit readyRead();
        if (isOpen())
            emit inputEnd();
        return;
    }
    if (input.size() >= inputLimit)
        reader.setEnabled(false);
    if (!input.isEmpty())
        emit readyRead();
}

void Channel::write(const QByteArray &bytes)
{
    if (!isOpen() || closing)
        return;
    output += bytes;
    flush();
}

void Channel::flush()
{
    while (isOpen() && !output.isEmpty()) {
        const ssize_t n = ::send(fd, output.constData(), size_t(output.size()), MSG_NOSIGNAL);
        if (n > 0) {
            output.remove(0, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writer.setEnabled(true);
            return;
        }
        abort();   // the client is gone
        return;
    }
    if (!isOpen())
        return;
    writer.setEnabled(false);
    if (closing)
        abort();
}

void Channel::writable()
{
    flush();
}

void Channel::checkHangUp()
{
    if (isOpen() && hungUp(fd))
        abort();
}

void Channel::closeWhenWritten()
{
    if (!isOpen())
        return;
    closing = true;
    reader.setEnabled(false);
    flush();
}

void Channel::abort()
{
    if (!isOpen())
        return;
    reader.setEnabled(false);
    writer.setEnabled(false);
    hangUpCheck.stop();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
    output.clear();
    emit left();
}

} // namespace control
