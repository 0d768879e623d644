#include "control/controlserver.h"

#include "app/devur_uz232.h"
#include "app/processexit.h"
#include "control/endpoint.h"
#include "control/status.h"
#include "link/protocol.h"

#include <QEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProgressDialog>

#include <algorithm>
#include <cmath>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {
QJsonObject statusNow(const Devur_UZ232 *window)
{
    return control::statusObject(window->status());
}

// Something other than a socket stands at path (a file, a folder): it is
// not a stale endpoint and is not to be removed.
bool somethingElseAt(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISSOCK(info.st_mode);
#else
    Q_UNUSED(path);
    return false;
#endif
}
} // namespace

ControlServer::ControlServer(Devur_UZ232 *w, QObject *parent)
    : QObject(parent)
    , window(w)
{
    server.setSocketOptions(QLocalServer::UserAccessOption);
    server.onConnection = [this](int descriptor) { accept(descriptor); };
    connect(window, &Devur_UZ232::stateChanged, this, &ControlServer::follow);
    connect(window, &Devur_UZ232::replyReceived, this, &ControlServer::collect);
    // The window ends the process from its close handler (and after a refused
    // firmware), with no unwinding: the socket is taken away just before, so
    // no stale one stays behind.
    window->installEventFilter(this);
    exitCleanup = app::addExitCleanup([this] { shutDown(); });
    pending.timer.setSingleShot(true);
    connect(&pending.timer, &QTimer::timeout, this, [this] {
        QString what;
        switch (pending.until) {
        case Until::Lines:
            finishPending(control::okReply(pending.request.id,
                                           {{QStringLiteral("lines"), QJsonArray::fromStringList(pending.lines)}}));
            return;
        case Until::Focus:
            what = QStringLiteral("focus %1").arg(pending.focus);
            break;
        case Until::Aperture:
            what = QStringLiteral("f/%1").arg(pending.fNumber);
            break;
        case Until::Settled:
            what = pending.axis == control::Axis::Focus ? QStringLiteral("its focus") : QStringLiteral("its aperture");
            break;
        }
        finishPending(control::errorReply(pending.request.id, control::Failure::Timeout,
                                          QStringLiteral("the device did not report %1 in time").arg(what)));
    });
    pending.settle.setSingleShot(true);
    connect(&pending.settle, &QTimer::timeout, this, [this] {
        if (pending.active && pending.until == Until::Settled)
            finishPending(control::okReply(pending.request.id));
    });
    idleCheck.setInterval(500);
    connect(&idleCheck, &QTimer::timeout, this, &ControlServer::dropIdle);
    follow();
}

ControlServer::~ControlServer()
{
    app::removeExitCleanup(exitCleanup);
    const QList<Channel *> channels = clients.keys();
    for (Channel *channel : channels) {
        channel->disconnect(this);
        delete channel;
    }
    clients.clear();
    shutDown();
}

void ControlServer::shutDown()
{
    // Closing removes the socket file: no stale endpoint for the next panel.
    server.close();
}

bool ControlServer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window && event->type() == QEvent::Close)
        shutDown();
    return QObject::eventFilter(watched, event);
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
    QList<Channel *> watchers;
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        if (it->watching)
            watchers << it.key();
    }
    if (!watchers.isEmpty()) {
        const QJsonObject status = statusNow(window);
        const QByteArray event = QJsonDocument(QJsonObject{{QStringLiteral("event"), QStringLiteral("status")},
                                                           {QStringLiteral("status"), status}})
                                     .toJson(QJsonDocument::Compact)
            + '\n';
        // Sending may drop a client that reads nothing: the table is looked
        // up afresh for each.
        for (Channel *channel : watchers) {
            auto it = clients.find(channel);
            if (it == clients.end() || it->lastStatus == status)
                continue;
            it->lastStatus = status;
            send(channel, event);
        }
    }

    if (pending.active && pending.until != Until::Lines) {
        if (!window->isConnected())
            finishPending(control::errorReply(pending.request.id, control::Failure::Refused,
                                              QStringLiteral("the link to the device was lost")));
        else if ((pending.until == Until::Focus && window->currentFocus == pending.focus)
                 || (pending.until == Until::Aperture
                     && std::fabs(double(window->currentAperture) - pending.fNumber) < 1e-3))
            finishPending(control::okReply(pending.request.id));
    }
}

// Serves port's endpoint; when it cannot, says why on standard error, the
// one place a script's author looks when vx40ctl finds no endpoint.
void ControlServer::listenFor(const QString &port)
{
    serve(port);
    if (!error.isEmpty())
        qWarning("vx40-panel: no control endpoint for %s: %s", qPrintable(port), qPrintable(error));
}

void ControlServer::serve(const QString &port)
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
    error = control::endpointPathProblem(path);
    if (!error.isEmpty()) {
        emit endpointChanged(QString());
        return;
    }
    if (somethingElseAt(path)) {
        error = QStringLiteral("%1 is in the way (not a socket)").arg(path);
        emit endpointChanged(QString());
        return;
    }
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

void ControlServer::accept(int descriptor)
{
    auto *channel = new Channel(descriptor, this);
    connect(channel, &Channel::left, this, [this, channel] { leave(channel); });
    if (clients.size() >= maxClients) {
        connect(channel, &Channel::left, channel, &QObject::deleteLater);
        channel->write(control::errorReply(QJsonValue(QJsonValue::Undefined), control::Failure::Busy,
                                           QStringLiteral("too many clients")));
        channel->closeWhenWritten();
        return;
    }
    Client &client = clients[channel];
    client.lastInput.start();
    connect(channel, &Channel::readyRead, this, [this, channel] { readFrom(channel); });
    connect(channel, &Channel::inputEnd, this, [this, channel] {
        // A last request without its line feed still counts.
        auto it = clients.find(channel);
        if (it != clients.end() && !it->closing && !it->input.isEmpty()) {
            const QByteArray line = it->input;
            it->input.clear();
            handleLine(channel, line);
        }
        closeIfDone(channel);
    });
    idleCheck.start();
}

void ControlServer::readFrom(Channel *channel)
{
    auto it = clients.find(channel);
    if (it == clients.end() || it->closing)
        return;
    it->input += channel->takeInput();
    it->lastInput.restart();
    for (;;) {
        const control::TakenLine taken = control::takeLine(it->input);
        if (taken.state == control::LineState::Incomplete)
            return;
        if (taken.state == control::LineState::TooLong) {
            refuseAndClose(channel, control::Failure::BadRequest,
                           QStringLiteral("request longer than %1 bytes").arg(control::maxLineBytes));
            return;
        }
        handleLine(channel, taken.line);
        it = clients.find(channel);
        if (it == clients.end() || it->closing)
            return;
    }
}

void ControlServer::refuseAndClose(Channel *channel, control::Failure failure, const QString &message)
{
    auto it = clients.find(channel);
    if (it == clients.end() || it->closing)
        return;
    it->closing = true;
    it->input.clear();
    send(channel, control::errorReply(QJsonValue(QJsonValue::Undefined), failure, message));
    channel->closeWhenWritten();   // once the reply is out
}

// A client stuck in the middle of a line holds a place no one else can use.
void ControlServer::dropIdle()
{
    QList<Channel *> idle;
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        if (!it->closing && !it->input.isEmpty() && it->lastInput.hasExpired(midLineLimitMs))
            idle << it.key();
    }
    for (Channel *channel : idle)
        refuseAndClose(channel, control::Failure::BadRequest,
                       QStringLiteral("the request line was not finished within %1 s").arg(midLineLimitMs / 1000));
    if (clients.isEmpty())
        idleCheck.stop();
}

// The client is gone: its queued requests go with it, the wait it started
// ends (a preset's as the operator's Cancel ends it), and nothing more is
// sent to it.
void ControlServer::leave(Channel *channel)
{
    clients.remove(channel);
    channel->deleteLater();
    queue.erase(std::remove_if(queue.begin(), queue.end(), [channel](const Job &job) { return job.channel == channel; }),
                queue.end());
    if (pending.active && pending.channel == channel)
        finishPending(QByteArray());
    if (runningFor == channel) {
        // The preset's progress window is the operator's Cancel.
        const QList<QProgressDialog *> dialogs = window->findChildren<QProgressDialog *>();
        for (QProgressDialog *dialog : dialogs) {
            if (dialog->isVisible() && dialog->labelText().startsWith(QLatin1String("Setting lens positions")))
                dialog->cancel();
        }
    }
}

bool ControlServer::hasWork(const Channel *channel) const
{
    return runningFor == channel || (pending.active && pending.channel == channel)
        || std::any_of(queue.cbegin(), queue.cend(), [channel](const Job &job) { return job.channel == channel; });
}

// A client that has sent all it will send is closed once it has every reply.
void ControlServer::closeIfDone(Channel *channel)
{
    const auto it = clients.constFind(channel);
    if (it == clients.cend() || it->closing || it->watching || !channel->inputEnded() || hasWork(channel))
        return;
    channel->closeWhenWritten();
}

void ControlServer::handleLine(Channel *channel, const QByteArray &line)
{
    const control::Parsed parsed = control::parseRequest(line);
    if (!parsed.request) {
        refuseAndClose(channel, control::Failure::BadRequest, parsed.error);
        return;
    }
    const control::Request &request = *parsed.request;
    switch (request.command) {
    case control::Command::Status:
        send(channel, control::okReply(request.id, {{QStringLiteral("status"), statusNow(window)}}));
        return;
    case control::Command::Presets:
        send(channel, control::okReply(request.id, {{QStringLiteral("presets"), window->presetList()}}));
        return;
    case control::Command::Watch: {
        Client &client = clients[channel];
        client.watching = true;
        client.lastStatus = statusNow(window);
        send(channel, control::okReply(request.id, {{QStringLiteral("status"), client.lastStatus}}));
        return;
    }
    default:
        break;
    }
    enqueue(channel, request);
}

// Gestures go one at a time, as one operator makes them, and never from
// inside a client's own signal. A request that cannot wait its turn is
// refused now, never carried out after its caller gave up on it.
void ControlServer::enqueue(Channel *channel, const control::Request &request)
{
    const auto own = std::count_if(queue.cbegin(), queue.cend(), [channel](const Job &job) { return job.channel == channel; });
    if (queue.size() >= maxQueued || own >= maxQueuedPerClient) {
        send(channel, control::errorReply(request.id, control::Failure::Busy,
                                          QStringLiteral("the panel has %1 requests waiting already; try again later")
                                              .arg(queue.size() >= maxQueued ? queue.size() : int(own))));
        return;
    }
    queue.append(Job{channel, request,
                     request.timeoutMs >= 0 ? QDeadlineTimer(request.timeoutMs) : QDeadlineTimer(QDeadlineTimer::Forever)});
    queuePeak = std::max(queuePeak, int(queue.size()));
    QTimer::singleShot(0, this, &ControlServer::runNext);
}

void ControlServer::runNext()
{
    if (running || pending.active || queue.isEmpty())
        return;
    running = true;
    const Job job = queue.takeFirst();
    runningFor = job.channel;
    if (job.channel)
        run(job);
    const QPointer<Channel> served = runningFor;
    runningFor.clear();
    running = false;
    if (served)
        closeIfDone(served);
    if (!queue.isEmpty())
        QTimer::singleShot(0, this, &ControlServer::runNext);
}

void ControlServer::run(const Job &job)
{
    control::Request r = job.request;
    if (r.timeoutMs >= 0) {
        // Its time ran out while it waited its turn: withdrawn, never run.
        if (job.deadline.hasExpired()) {
            send(job.channel, control::errorReply(r.id, control::Failure::Timeout,
                                                  QStringLiteral("the time-out ran out while the request waited "
                                                                 "behind others; it was not carried out")));
            return;
        }
        r.timeoutMs = int(job.deadline.remainingTime());
    }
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
        pending.channel = job.channel;
        pending.request = r;
        pending.until = Until::Lines;
        pending.lines.clear();
        pending.active = true;
        result = window->freeCommand(r.text, Origin::Remote);
        if (!result.isDone() || !job.channel) {
            pending.active = false;
            pending.channel.clear();
            break;
        }
        pending.timer.start(freeCommandWindowMs);
        return;
    default:
        return;
    }
    // The client may have left during the gesture's own short waits: a wait
    // for it has no one to end it.
    if (!r.wait || !result.isDone() || !job.channel) {
        send(job.channel, reply(r, result));
        return;
    }
    startWait(Job{job.channel, r, job.deadline});
}

// The gesture has gone out; the reply waits until the device reports what
// it was asked to do.
void ControlServer::startWait(const Job &job)
{
    const control::Request &r = job.request;
    pending.channel = job.channel;
    pending.request = r;
    pending.lines.clear();
    switch (r.command) {
    case control::Command::Focus:
        pending.until = Until::Focus;
        pending.focus = r.position;
        break;
    case control::Command::Aperture:
        pending.until = Until::Aperture;
        pending.fNumber = r.fNumber;
        break;
    case control::Command::Preset: {
        // The focus is there (the preset waited for it): its aperture is next.
        pending.until = Until::Settled;
        pending.axis = control::Axis::Iris;
        const QJsonArray presets = window->presetList();
        for (const QJsonValue &p : presets) {
            if (p.toObject().value(QLatin1String("name")).toString() == r.name) {
                pending.until = Until::Aperture;
                pending.fNumber = p.toObject().value(QLatin1String("aperture")).toDouble();
            }
        }
        break;
    }
    default:
        // A jog or an iris extreme: the axis reports and falls quiet.
        pending.until = Until::Settled;
        pending.axis = r.command == control::Command::Jog ? r.axis : control::Axis::Iris;
        break;
    }
    pending.active = true;
    // A preset's time-out has served its focus wait; it serves the
    // aperture's as well.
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
    if (!pending.active)
        return;
    if (pending.until == Until::Settled) {
        const protocol::ReplyFacts facts = protocol::recognise(QString::fromUtf8(chunk));
        const bool reported = facts.current
            || (pending.axis == control::Axis::Focus ? bool(facts.focus) : bool(facts.iris));
        if (reported)
            pending.settle.start(settleMs);
        return;
    }
    if (pending.until != Until::Lines)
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
    pending.settle.stop();
    pending.active = false;
    const QPointer<Channel> channel = pending.channel;
    pending.channel.clear();
    if (!replyBytes.isEmpty() && channel) {
        send(channel, replyBytes);
        closeIfDone(channel);
    }
    QTimer::singleShot(0, this, &ControlServer::runNext);
}

void ControlServer::send(Channel *channel, const QByteArray &bytes)
{
    if (!channel || !channel->isOpen())
        return;
    if (channel->bytesToWrite() > maxUnreadReplyBytes) {
        channel->abort();   // reads nothing of what it asked for
        return;
    }
    channel->write(bytes);
}
