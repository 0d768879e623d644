// The control endpoint's requests and replies: one JSON object per line each
// way. Everything here is pure (no socket, no window), so the panel, vx40ctl
// and the fuzzer share one definition of what a request is and what it may ask.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

namespace control {

// A request line longer than this (its line feed not counted) is refused.
constexpr int maxLineBytes = 4096;

enum class Command {
    Status, Watch, Focus, Aperture, Open, Close, Jog, Stabiliser, Presets, Preset, Save, Free
};
enum class Axis { Focus, Iris };

struct Request {
    Command command = Command::Status;
    QJsonValue id{QJsonValue::Undefined};   // echoed in the reply, if given
    int position = 0;           // focus: the target position
    bool wait = false;          // reply once the device reports the move (see canWait)
    int timeoutMs = -1;         // the wait, and a preset's focus wait: -1 for no limit
    double fNumber = 0.0;       // aperture
    Axis axis = Axis::Focus;    // jog
    int steps = 0;              // jog
    bool on = false;            // stabiliser
    int seconds = 60;           // stabiliser time-out
    QString name;               // preset, save
    QString text;               // free-form command
};

// A request, or why the line is not one.
struct Parsed {
    std::optional<Request> request;
    QString error;
};

// One line (without its line feed) read as a request.
Parsed parseRequest(const QByteArray &line);
// The request as it goes on the line (compact JSON, no line feed).
QJsonObject toJson(const Request &request);
// vx40ctl's arguments after the options (e.g. "jog", "focus", "-20").
Parsed requestFromArguments(const QStringList &arguments);
// The command's word in requests and on vx40ctl's command line.
QString commandName(Command command);
// Whether the command moves the lens and so takes "wait" (and "timeout"):
// focus, aperture, open, close, jog, preset.
bool canWait(Command command);

// --- Framing ----------------------------------------------------------------

enum class LineState { Complete, Incomplete, TooLong };
struct TakenLine {
    LineState state = LineState::Incomplete;
    QByteArray line;    // without the line feed (and a carriage return before it)
};
// Takes the first complete line off buffer. A buffer holding more than
// maxLineBytes without a line feed is TooLong (and left as it is).
TakenLine takeLine(QByteArray &buffer);

// --- Replies ----------------------------------------------------------------

enum class Failure {
    BadRequest,    // not a request this endpoint serves; the connection closes
    Refused,       // the panel would not do it (the reason says why)
    Timeout,       // the device did not answer, or a wait ran out
    Cancelled,     // the operator pressed Cancel
    Busy,          // too many requests (or clients) waiting: nothing was done, try again
};
QString failureName(Failure failure);
std::optional<Failure> failureFromName(const QString &name);
// vx40ctl's exit status for a failure: 1 usage, 2 refused, 3 no answer or
// time-out, 5 busy.
int exitStatus(Failure failure);

// {"ok":true, ...fields, "id":...} with a line feed.
QByteArray okReply(const QJsonValue &id, QJsonObject fields = QJsonObject());
// {"ok":false,"error":"refused","message":..., "id":...} with a line feed.
QByteArray errorReply(const QJsonValue &id, Failure failure, const QString &message);

// --- Checks against the attached lens ---------------------------------------

// Focus and iris jogs within what the buttons send: focus +-s or +-2s with
// the step s from 1 to 50, iris +-1 or +-2. Any int is safe to ask about.
constexpr int maxFocusJog = 100;
constexpr int maxIrisJog = 2;
bool jogAllowed(Axis axis, int steps);
QString jogRefusal(Axis axis, int steps);
// Why the f-number cannot be set on a lens whose iris spans the table's
// entries lowIndex..highIndex; empty when it can (index then holds its entry).
QString apertureRefusal(const QVector<float> &table, double fNumber, int lowIndex, int highIndex,
                        int *index = nullptr);
// Why the stabiliser cannot be switched on for that many seconds (1 to 3600).
constexpr int minStabiliserSeconds = 1;
constexpr int maxStabiliserSeconds = 3600;
QString stabiliserRefusal(bool on, int seconds);
// Why a focus position is outside the lens's range; empty when it is not.
QString focusRefusal(int position, int low, int high);

} // namespace control
