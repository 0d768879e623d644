#include "control/controlserver.h"

#include "app/devur_uz232.h"
#include "control/endpoint.h"
#include "control/status.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

#include <algorithm>

namespace {
QJsonObject statusNow(const Devur_UZ232 *window)
{
    return control::statusObject(window->status());
}
} // namespace

ControlServer::ControlServer(Devur_UZ232 *w, QObject *parent)
    : QObject(parent)
    , window(w)
{
    server.setSocketOptions(QLocalServer::UserAccessOption);
    server.setMaxPendingConnections(maxClients);
    connect(&server, &QLocalServer::newConnection, this, &ControlServer::accept);
    connect(window, &Devur_UZ232::stateChanged, this, &ControlServer::follow);
    connect(window, &Devur_UZ232::replyReceived, this, &ControlServer::collect);
    pending.timer.setSingleShot(true);
    connect(&pending.timer, &QTimer::timeout, this, [this] {
        if (pending.request.command == control::Command::Free)
            finishPending(control::okReply(pending.request.id,
                                           {{QStringLiteral("lines"), QJsonArray::fromStringList(pending.lines)}}));
        else
            finishPending(control::errorReply(pending.request.id, control::Failure::Timeout,
                                              QStringLiteral("the device did not report focus %1 in time")
                                                  .arg(pending.request.position)));
    });
    follow();
}

ControlServer::~ControlServer()
{
    // The sockets belong to the server, which outlives the client table.
    const QList<QLocalSocket *> sockets = server.findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
    // Closing removes the socket file: no stale endpoint for the next panel.
    server.close();
}

QString ControlServer::endpoint() const
{
    return server.isListening() ? server.fullServerName() : QString();
}

// The window changed: serve the port it now holds, tell watchers what the
// read-outs say, and see whether a focus wait is over.
void ControlServer::follow()
{
    if (window->portName != servedPort)
        listenFor(window->portName);

    // Called for every reply chunk: the status is built only for someone.
    const bool watched = std::any_of(clients.cbegin(), clients.cend(), [](const Client &c) { return c.watching; });
    const QJsonObject status = watched ? statusNow(window) : QJsonObject();
    for (auto it = clients.begin(); watched && it != clients.end(); ++it) {
        if (!it->watching || it->lastStatus == status)
            continue;
        it->lastStatus = status;
        send(it.key(), QJsonDocument(QJsonObject{{QStringLiteral("event"), QStringLiteral("status")},
                                                 {QStringLiteral("status"), status}})
                               .toJson(QJsonDocument::Compact)
                           + '\n');
    }

    if (pending.active && pending.request.command == control::Command::Focus) {
        if (!window->isConnected())
            finishPending(control::errorReply(pending.request.id, control::Failure::Refused,
                                              QStringLiteral("the link to the device was lost")));
        else if (window->currentFocus == pending.request.position)
            finishPending(control::okReply(pending.request.id));
    }
}

void ControlServer::listenFor(const QString &port)
{
    servedPort = port;
    server.close();
    error.clear();
    if (port.isEmpty()) {
        emit endpointChanged(QString());
        return;
    }
    const QString folder = control::endpointFolder(&error);
    if (folder.isEmpty()) {
        emit endpointChanged(QString());
        return;
    }
    const QString path = control::endpointPath(folder, port);
    if (QFileInfo::exists(path)) {
        // A panel that answers there holds the port already; a socket that
        // nobody answers was left by a panel that was killed.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(300)) {
            error = QStringLiteral("another panel serves %1 already").arg(path);
            emit endpointChanged(QString());
            return;
        }
        QLocalServer::removeServer(path);
    }
    if (!server.listen(path))
        error = server.errorString();
    emit endpointChanged(endpoint());
}

void ControlServer::accept()
{
    while (QLocalSocket *socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A client that leaves ends the wait for its reply; what it asked the
        // lens to do goes on.
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            if (pending.active && pending.socket == socket)
                finishPending(QByteArray());
        });
        connect(socket, &QObject::destroyed, this, [this, socket] { clients.remove(socket); });
        if (clients.size() >= maxClients) {
            socket->write(control::errorReply(QJsonValue(QJsonValue::Undefined), control::Failure::Refused,
                                              QStringLiteral("too many clients")));
            socket->disconnectFromServer();
            continue;
        }
        // A client that writes without end is held back by the socket.
        socket->setReadBufferSize(2 * control::maxLineBytes);
        clients.insert(socket, Client());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    }
}

void ControlServer::readFrom(QLocalSocket *socket)
{
    auto it = clients.find(socket);
    if (it == clients.end())
        return;
    while (!it->closing && socket->bytesAvailable() > 0) {
        it->input += socket->read(2 * control::maxLineBytes);
        for (;;) {
            const control::TakenLine taken = control::takeLine(it->input);
            if (taken.state == control::LineState::Incomplete)
                break;
            if (taken.state == control::LineState::TooLong) {
                refuseAndClose(socket, QStringLiteral("request longer than %1 bytes").arg(control::maxLineBytes));
                return;
            }
            handleLine(socket, taken.line);
            it = clients.find(socket);
            if (it == clients.end() || it->closing)
                return;
        }
    }
}

void ControlServer::refuseAndClose(QLocalSocket *socket, const QString &message)
{
    auto it = clients.find(socket);
    if (it == clients.end())
        return;
    it->closing = true;
    it->input.clear();
    send(socket, control::errorReply(QJsonValue(QJsonValue::Undefined), control::Failure::BadRequest, message));
    socket->disconnectFromServer();   // once the reply is out
}

void ControlServer::handleLine(QLocalSocket *socket, const QByteArray &line)
{
    const control::Parsed parsed = control::parseRequest(line);
    if (!parsed.request) {
        refuseAndClose(socket, parsed.error);
        return;
    }
    const control::Request &request = *parsed.request;
    switch (request.command) {
    case control::Command::Status:
        send(socket, control::okReply(request.id, {{QStringLiteral("status"), statusNow(window)}}));
        return;
    case control::Command::Presets:
        send(socket, control::okReply(request.id, {{QStringLiteral("presets"), window->presetList()}}));
        return;
    case control::Command::Watch: {
        Client &client = clients[socket];
        client.watching = true;
        client.lastStatus = statusNow(window);
        send(socket, control::okReply(request.id, {{QStringLiteral("status"), client.lastStatus}}));
        return;
    }
    default:
        break;
    }
    // Gestures go one at a time, as one operator makes them, and never from
    // inside this socket's own signal.
    queue.append(Job{socket, request});
    QTimer::singleShot(0, this, &ControlServer::runNext);
}

void ControlServer::runNext()
{
    if (running || pending.active || queue.isEmpty())
        return;
    running = true;
    const Job job = queue.takeFirst();
    run(job);
    running = false;
    if (!queue.isEmpty())
        QTimer::singleShot(0, this, &ControlServer::runNext);
}

void ControlServer::run(const Job &job)
{
    const control::Request &r = job.request;
    GestureResult result;
    switch (r.command) {
    case control::Command::Focus:
        result = window->focusTo(r.position, Origin::Remote);
        break;
    case control::Command::Aperture:
        result = window->apertureTo(r.fNumber, Origin::Remote);
        break;
    case control::Command::Open:
    case control::Command::Close:
        result = window->irisExtreme(r.command == control::Command::Open, Origin::Remote);
        break;
    case control::Command::Jog:
        result = window->jog(r.axis, r.steps, Origin::Remote);
        break;
    case control::Command::Stabiliser:
        result = window->stabiliser(r.on, r.seconds, Origin::Remote);
        break;
    case control::Command::Preset:
        result = window->applyPreset(r.name, Origin::Remote, r.timeoutMs);
        break;
    case control::Command::Save:
        result = window->savePreset(r.name, Origin::Remote);
        break;
    case control::Command::Free:
        // The lines that come back are collected from before the command
        // goes out, for a short window after it.
        pending.socket = job.socket;
        pending.request = r;
        pending.lines.clear();
        pending.active = true;
        result = window->freeCommand(r.text, Origin::Remote);
        if (!result.isDone()) {
            pending.active = false;
            break;
        }
        pending.timer.start(freeCommandWindowMs);
        return;
    default:
        return;
    }
    const bool waits = r.command == control::Command::Focus && r.wait && result.isDone();
    if (!waits) {
        send(job.socket, reply(r, result));
        return;
    }
    pending.socket = job.socket;
    pending.request = r;
    pending.active = true;
    if (r.timeoutMs >= 0)
        pending.timer.start(r.timeoutMs);
    follow();   // the device may be there already
}

QByteArray ControlServer::reply(const control::Request &request, const GestureResult &result) const
{
    switch (result.outcome) {
    case GestureResult::Done:
        return control::okReply(request.id);
    case GestureResult::Refused:
        return control::errorReply(request.id, control::Failure::Refused, result.reason);
    case GestureResult::TimedOut:
        return control::errorReply(request.id, control::Failure::Timeout, result.reason);
    case GestureResult::Cancelled:
        return control::errorReply(request.id, control::Failure::Cancelled, result.reason);
    }
    return QByteArray();
}

void ControlServer::collect(const QByteArray &chunk)
{
    if (!pending.active || pending.request.command != control::Command::Free)
        return;
    const QList<QByteArray> lines = chunk.split('\n');
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty() && pending.lines.size() < 1000)
            pending.lines << QString::fromUtf8(line);
    }
}

void ControlServer::finishPending(const QByteArray &replyBytes)
{
    pending.timer.stop();
    pending.active = false;
    if (!replyBytes.isEmpty())
        send(pending.socket, replyBytes);
    pending.socket.clear();
    QTimer::singleShot(0, this, &ControlServer::runNext);
}

void ControlServer::send(QLocalSocket *socket, const QByteArray &bytes)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    if (socket->bytesToWrite() > maxUnreadReplyBytes) {
        socket->abort();   // reads nothing of what it asked for
        return;
    }
    socket->write(bytes);
}
