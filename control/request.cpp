/*
 * Turns control requests, written either as one JSON object per line or as command-line words,
 * into Request values, and writes requests and replies back as JSON lines. Both parsers look the
 * command up in one table, which also lists the keys each command accepts, and both end in the
 * same check of preset names and command text. takeLine cuts request lines from a client's buffer
 * under the length limit. The refusal helpers turn out-of-range jogs, f-numbers, focus positions
 * and stabiliser times into messages, which are empty when the value is accepted.
 */
#include "control/request.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

#include <cmath>
#include <limits>

namespace control {

namespace {

// One row per command: its enum value, the word a request uses for it, and the keys a JSON request
// may carry with it. parseRequest refuses any other key.
struct CommandInfo {
    Command command;
    const char *name;
    QSet<QString> keys;   // besides "command" and "id"
};

// Built once on first use and returned by reference, so findCommand can hand out pointers into it.
const QVector<CommandInfo> &commands()
{
    static const QVector<CommandInfo> table{
        {Command::Status, "status", {}},
        {Command::Watch, "watch", {}},
        {Command::Focus, "focus", {"position", "wait", "timeout"}},
        {Command::Aperture, "aperture", {"f", "wait", "timeout"}},
        {Command::Open, "open", {"wait", "timeout"}},
        {Command::Close, "close", {"wait", "timeout"}},
        {Command::Jog, "jog", {"axis", "steps", "wait", "timeout"}},
        {Command::Stabiliser, "stabiliser", {"on", "seconds"}},
        {Command::Presets, "presets", {}},
        {Command::Preset, "preset", {"name", "wait", "timeout"}},
        {Command::Save, "save", {"name"}},
        {Command::Free, "command", {"text"}},
    };
    return table;
}

const CommandInfo *findCommand(const QString &name)
{
    for (const CommandInfo &info : commands()) {
        if (name == QLatin1String(info.name))
            return &info;
    }
    return nullptr;
}

constexpr double maxTimeoutSeconds = 24 * 3600;

Parsed failed(const QString &error)
{
    Parsed parsed;
    parsed.error = error;
    return parsed;
}

// Accepts only a finite whole number within int's range: 3.0 gives 3, while 3.5, 1e10 and NaN give
// nothing. JSON numbers arrive as doubles, hence the check.
std::optional<int> integer(double value)
{
    if (!std::isfinite(value) || std::floor(value) != value || value < double(std::numeric_limits<int>::min())
        || value > double(std::numeric_limits<int>::max()))
        return std::nullopt;
    return int(value);
}

// Zero, negative, non-finite and over-a-day values give nothing. Otherwise the result rounds up to
// whole milliseconds: 0.0001 s becomes 1 ms through qMax, and 1.5 s gives 1500. The 1e-6 keeps a
// product that binary rounding puts a hair above a whole number from being pushed to the next
// millisecond, so toJson's timeoutMs / 1000.0 parses back to the same value.
std::optional<int> timeoutMs(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > maxTimeoutSeconds)
        return std::nullopt;
    // Whole milliseconds, read back unchanged from the seconds they are sent as.
    return qMax(1, int(std::ceil(seconds * 1000.0 - 1e-6)));
}

QString timeoutError()
{
    return QStringLiteral("the time-out must be a number of seconds above 0, at most %1 (a day)").arg(maxTimeoutSeconds);
}

// What every way of writing a request must satisfy, whoever built it. Values
// that are well formed but out of range (a jog too long, an f-number the lens
// lacks) are the panel's to refuse, not malformed requests.
QString check(const Request &r)
{
    switch (r.command) {
    case Command::Preset:
    case Command::Save:
        if (r.name.isEmpty())
            return QStringLiteral("the preset needs a name");
        // The store reads "/" as a folder: such a name would come back as
        // another one ("a//b" as "a/b", "/" as nothing).
        if (r.name.startsWith(QLatin1Char('/')) || r.name.endsWith(QLatin1Char('/'))
            || r.name.contains(QLatin1String("//")))
            return QStringLiteral("the preset name \"%1\" cannot be stored as it is: no \"/\" at its start or "
                                  "end, and no two together").arg(r.name.left(40));
        break;
    case Command::Free:
        if (r.text.isEmpty())
            return QStringLiteral("the command text is empty");
        // The device reads printable ASCII: anything else would go out as
        // some other byte than the one asked for.
        for (const QChar c : r.text) {
            // Bytes below space, and DEL, are refused first, so a tab or a newline gets the
            // control-character message rather than the code-point one.
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                return QStringLiteral("the command text holds a control character");
            // The code point is padded to at least four hex digits, so é is named U+00E9. Each
            // UTF-16 unit is checked on its own, so a character beyond U+FFFF is named by its
            // first surrogate.
            if (c.unicode() > 0x7e)
                return QStringLiteral("the command text holds U+%1; the device takes printable ASCII only")
                    .arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')));
        }
        break;
    default:
        break;
    }
    return QString();
}

// Whether some object in text gives a key twice, at any depth. Looked at
// in the text before it is parsed: QJsonObject keeps one of two equal keys,
// and Qt 5's parser leaks what it drops when the value is a container.
bool repeatsAKey(const QByteArray &text)
{
    // One entry per open bracket: whether it opens an object, whether the next string read there
    // is a key, and the keys seen so far in that object.
    struct Level {
        bool object = false;
        bool expectKey = false;
        QSet<QString> keys;
    };
    QVector<Level> levels;
    // A scan, not a parse: it tracks only strings and brackets, and leaves every syntax error to
    // the real parser, which runs afterwards.
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '"') {
            int end = i + 1;
            while (end < text.size() && text.at(end) != '"')
                end += text.at(end) == '\\' ? 2 : 1;
            if (end >= text.size())
                return false;   // unterminated: the parser says what is wrong
            if (!levels.isEmpty() && levels.last().object && levels.last().expectKey) {
                // The key as the parser reads it, escapes and all: alone in
                // an array it cannot repeat anything.
                const QJsonDocument key = QJsonDocument::fromJson('[' + text.mid(i, end - i + 1) + ']');
                const QString name = key.array().at(0).toString();
                if (levels.last().keys.contains(name))
                    return true;
                levels.last().keys.insert(name);
                levels.last().expectKey = false;
            }
            i = end;
        } else if (c == '{' || c == '[') {
            // An object expects a key first; an array never does. For {"a":1,"a":2}, the first "a"
            // is recorded, the comma sets expectKey again, and the second "a" is found in the set.
            levels.append(Level{c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !levels.isEmpty()) {
            // Any closer drops the innermost level, whatever its kind. Unbalanced or mismatched
            // brackets are left for the parser to report.
            levels.removeLast();
        } else if (c == ',' && !levels.isEmpty() && levels.last().object) {
            // Only a comma inside an object makes the next string a key. Strings that are values
            // leave expectKey false and are skipped whole.
            levels.last().expectKey = true;
        }
    }
    return false;
}

// The common ending of both parsers: a Request that fails check comes back with only the error
// set.
Parsed checked(const Request &r)
{
    const QString error = check(r);
    if (!error.isEmpty())
        return failed(error);
    Parsed parsed;
    parsed.request = r;
    return parsed;
}

} // namespace

// The commands that move the lens. toJson writes wait and time-out only for these, and
// requestFromArguments refuses --wait and --timeout on any other.
bool canWait(Command command)
{
    switch (command) {
    case Command::Focus:
    case Command::Aperture:
    case Command::Open:
    case Command::Close:
    case Command::Jog:
    case Command::Preset:
        return true;
    default:
        return false;
    }
}

QString commandName(Command command)
{
    for (const CommandInfo &info : commands()) {
        if (info.command == command)
            return QLatin1String(info.name);
    }
    return QString();
}

Parsed parseRequest(const QByteArray &line)
{
    if (line.size() > maxLineBytes)
        return failed(QStringLiteral("request longer than %1 bytes").arg(maxLineBytes));
    if (repeatsAKey(line))
        return failed(QStringLiteral("a key is given twice"));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError)
        return failed(QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        return failed(QStringLiteral("a request is a JSON object"));
    const QJsonObject object = document.object();
    const QJsonValue word = object.value(QLatin1String("command"));
    if (!word.isString())
        return failed(QStringLiteral("the request has no \"command\""));
    const CommandInfo *info = findCommand(word.toString());
    if (!info)
        return failed(QStringLiteral("unknown command \"%1\"").arg(word.toString().left(40)));
    // Keys outside the command's row are refused by name, so a misspelt "positon" on focus is an
    // error rather than being ignored. "id" is allowed with every command.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it.key() != QLatin1String("command") && it.key() != QLatin1String("id") && !info->keys.contains(it.key()))
            return failed(QStringLiteral("\"%1\" takes no \"%2\"").arg(QLatin1String(info->name), it.key().left(40)));
    }

    Request r;
    r.command = info->command;
    // The id is kept as whatever JSON value was sent, or undefined when absent; line() adds it to
    // a reply only when it is defined.
    r.id = object.value(QLatin1String("id"));
    const auto need = [&](const char *key) { return object.value(QLatin1String(key)); };
    const auto has = [&](const char *key) { return object.contains(QLatin1String(key)); };
    if (has("timeout")) {
        // A time-out that is not a JSON number, such as the string "5", gets the same refusal as
        // one out of range.
        const auto ms = need("timeout").isDouble() ? timeoutMs(need("timeout").toDouble()) : std::nullopt;
        if (!ms)
            return failed(timeoutError());
        r.timeoutMs = *ms;
    }
    if (has("wait") && !need("wait").isBool())
        return failed(QStringLiteral("\"wait\" is true or false"));
    // An absent "wait" reads as false. Only commands that can wait list "wait" and "timeout" among
    // their keys, so the key check above already keeps these options off the other commands.
    r.wait = need("wait").toBool();
    switch (r.command) {
    case Command::Focus: {
        const auto position = need("position").isDouble() ? integer(need("position").toDouble()) : std::nullopt;
        if (!position)
            return failed(QStringLiteral("\"focus\" needs a whole-number \"position\""));
        r.position = *position;
        break;
    }
    case Command::Aperture:
        // Any number is taken here; whether the lens has that f-number is for apertureRefusal to
        // judge.
        if (!need("f").isDouble())
            return failed(QStringLiteral("\"aperture\" needs an f-number \"f\""));
        r.fNumber = need("f").toDouble();
        break;
    case Command::Jog: {
        // A missing or non-string axis reads as an empty string, which fails both comparisons and
        // gets the same message.
        const QString axis = need("axis").toString();
        if (axis != QLatin1String("focus") && axis != QLatin1String("iris"))
            return failed(QStringLiteral("\"jog\" needs an \"axis\": \"focus\" or \"iris\""));
        r.axis = axis == QLatin1String("focus") ? Axis::Focus : Axis::Iris;
        const auto steps = need("steps").isDouble() ? integer(need("steps").toDouble()) : std::nullopt;
        if (!steps)
            return failed(QStringLiteral("\"jog\" needs a whole number of \"steps\""));
        r.steps = *steps;
        break;
    }
    case Command::Stabiliser: {
        if (!need("on").isBool())
            return failed(QStringLiteral("\"stabiliser\" needs \"on\": true or false"));
        r.on = need("on").toBool();
        if (has("seconds")) {
            const auto seconds = need("seconds").isDouble() ? integer(need("seconds").toDouble()) : std::nullopt;
            // "seconds" alongside "on": false is refused even when it is a valid number. Its range
            // is judged by stabiliserRefusal, not here.
            if (!seconds || !r.on)
                return failed(QStringLiteral("\"seconds\" is a whole number, given only with \"on\": true"));
            r.seconds = *seconds;
        }
        break;
    }
    case Command::Preset:
    case Command::Save:
        if (!need("name").isString())
            return failed(QStringLiteral("\"%1\" needs a \"name\"").arg(QLatin1String(info->name)));
        r.name = need("name").toString();
        break;
    case Command::Free:
        if (!need("text").isString())
            return failed(QStringLiteral("\"command\" needs a \"text\""));
        r.text = need("text").toString();
        break;
    default:
        break;
    }
    return checked(r);
}

// The inverse of parseRequest for the fields each command has. Time-out and wait are written only
// for commands that can wait, the time-out only when not negative, wait only when true, and
// seconds only when the stabiliser is turned on. A 1500 ms time-out goes out as 1.5 and parses
// back to 1500.
QJsonObject toJson(const Request &r)
{
    QJsonObject o{{QStringLiteral("command"), commandName(r.command)}};
    if (!r.id.isUndefined())
        o.insert(QStringLiteral("id"), r.id);
    if (r.timeoutMs >= 0 && canWait(r.command))
        o.insert(QStringLiteral("timeout"), r.timeoutMs / 1000.0);
    if (r.wait && canWait(r.command))
        o.insert(QStringLiteral("wait"), true);
    switch (r.command) {
    case Command::Focus:
        o.insert(QStringLiteral("position"), r.position);
        break;
    case Command::Aperture:
        o.insert(QStringLiteral("f"), r.fNumber);
        break;
    case Command::Jog:
        o.insert(QStringLiteral("axis"), r.axis == Axis::Focus ? QStringLiteral("focus") : QStringLiteral("iris"));
        o.insert(QStringLiteral("steps"), r.steps);
        break;
    case Command::Stabiliser:
        o.insert(QStringLiteral("on"), r.on);
        if (r.on)
            o.insert(QStringLiteral("seconds"), r.seconds);
        break;
    case Command::Preset:
    case Command::Save:
        o.insert(QStringLiteral("name"), r.name);
        break;
    case Command::Free:
        o.insert(QStringLiteral("text"), r.text);
        break;
    default:
        break;
    }
    return o;
}

// Reads vx40ctl-style words. The first word names the command, --wait and --timeout (as a separate
// word or with "=") are taken from anywhere after it, and the remaining words, in order, are the
// command's own arguments.
Parsed requestFromArguments(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return failed(QStringLiteral("no command given (try --help)"));
    const CommandInfo *info = findCommand(arguments.constFirst());
    if (!info)
        return failed(QStringLiteral("unknown command \"%1\" (try --help)").arg(arguments.constFirst()));
    Request r;
    r.command = info->command;

    // --wait and --timeout may follow the command's own arguments.
    QStringList words;
    bool waitGiven = false;
    bool timeoutGiven = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        if (a == QLatin1String("--wait")) {
            waitGiven = true;
        } else if (a == QLatin1String("--timeout") || a.startsWith(QLatin1String("--timeout="))) {
            QString value;
            if (a.contains(QLatin1Char('=')))
                value = a.section(QLatin1Char('='), 1);
            else if (i + 1 < arguments.size())
                value = arguments.at(++i);
            bool ok = false;
            const auto ms = timeoutMs(value.toDouble(&ok));
            if (!ok || !ms)
                return failed(timeoutError());
            r.timeoutMs = *ms;
            timeoutGiven = true;
        } else {
            words << a;
        }
    }
    if ((waitGiven || timeoutGiven) && !canWait(r.command))
        return failed(QStringLiteral("--wait and --timeout go with focus, aperture, open, close, jog and preset"));
    r.wait = waitGiven;

    const auto count = [&](int low, int high) { return words.size() >= low && words.size() <= high; };
    const QString usage = QStringLiteral("usage: vx40ctl %1").arg(QLatin1String(info->name));
    bool ok = true;
    switch (r.command) {
    case Command::Focus:
        if (!count(1, 1))
            return failed(usage + QStringLiteral(" POSITION [--wait] [--timeout SECONDS]"));
        // toInt fails on trailing text or on a value beyond int's range, so "12x" is refused.
        r.position = words.at(0).toInt(&ok);
        if (!ok)
            return failed(QStringLiteral("the focus position must be a whole number"));
        break;
    case Command::Aperture:
        if (!count(1, 1))
            return failed(usage + QStringLiteral(" F-NUMBER"));
        // The finite check refuses an infinite or NaN value that a word may parse to; a JSON
        // number can never be one.
        r.fNumber = words.at(0).toDouble(&ok);
        if (!ok || !std::isfinite(r.fNumber))
            return failed(QStringLiteral("the f-number must be a number, such as 5.6"));
        break;
    case Command::Jog:
        if (!count(2, 2) || (words.at(0) != QLatin1String("focus") && words.at(0) != QLatin1String("iris")))
            return failed(usage + QStringLiteral(" focus|iris STEPS"));
        r.axis = words.at(0) == QLatin1String("focus") ? Axis::Focus : Axis::Iris;
        r.steps = words.at(1).toInt(&ok);
        if (!ok)
            return failed(QStringLiteral("the steps must be a whole number"));
        break;
    case Command::Stabiliser:
        // "off" takes nothing after it. "on" takes an optional whole number, so "on 30" sets
        // seconds to 30, and "on" alone leaves seconds as the Request default.
        if (count(1, 1) && words.at(0) == QLatin1String("off")) {
            r.on = false;
        } else if (count(1, 2) && words.at(0) == QLatin1String("on")) {
            r.on = true;
            if (words.size() == 2) {
                r.seconds = words.at(1).toInt(&ok);
                if (!ok)
                    return failed(QStringLiteral("the stabiliser time-out is a whole number of seconds"));
            }
        } else {
            return failed(usage + QStringLiteral(" on [SECONDS] | off"));
        }
        break;
    case Command::Preset:
    case Command::Save:
        if (!count(1, 1))
            return failed(usage + QStringLiteral(" NAME"));
        r.name = words.at(0);
        break;
    case Command::Free:
        if (words.isEmpty())
            return failed(usage + QStringLiteral(" TEXT"));
        // The remaining words are joined with single spaces, so "command X 1" gives the text "X
        // 1".
        r.text = words.join(QLatin1Char(' '));
        break;
    default:
        if (!words.isEmpty())
            return failed(QStringLiteral("%1 takes no arguments").arg(QLatin1String(info->name)));
        break;
    }
    return checked(r);
}

// Cuts the first newline-ended line from buffer, dropping the newline and any CR just before it.
// Without a newline the buffer counts as incomplete until it holds more than maxLineBytes + 1
// bytes.
TakenLine takeLine(QByteArray &buffer)
{
    TakenLine taken;
    const int end = buffer.indexOf('\n');
    if (end < 0) {
        taken.state = buffer.size() > maxLineBytes + 1 ? LineState::TooLong : LineState::Incomplete;
        return taken;
    }
    // end is the line's length, including any CR. If maxLineBytes were 10, an 11-byte line would
    // pass only when its last byte is a CR (leaving 10 bytes), and 12 bytes would be too long even
    // with a CR. A too-long line leaves the buffer untouched.
    if (end > maxLineBytes + 1 || (end == maxLineBytes + 1 && buffer.at(end - 1) != '\r')) {
        taken.state = LineState::TooLong;
        return taken;
    }
    taken.state = LineState::Complete;
    taken.line = buffer.left(end);
    if (taken.line.endsWith('\r'))
        taken.line.chop(1);
    buffer.remove(0, end + 1);
    return taken;
}

QString failureName(Failure failure)
{
    switch (failure) {
    case Failure::BadRequest: return QStringLiteral("bad-request");
    case Failure::Refused: return QStringLiteral("refused");
    case Failure::Timeout: return QStringLiteral("timeout");
    case Failure::Cancelled: return QStringLiteral("cancelled");
    case Failure::Busy: return QStringLiteral("busy");
    }
    return QString();
}

std::optional<Failure> failureFromName(const QString &name)
{
    for (Failure f : {Failure::BadRequest, Failure::Refused, Failure::Timeout, Failure::Cancelled, Failure::Busy}) {
        if (failureName(f) == name)
            return f;
    }
    return std::nullopt;
}

// Timeout and Cancelled share status 3; a value not listed falls back to 1, the bad-request
// status.
int exitStatus(Failure failure)
{
    switch (failure) {
    case Failure::BadRequest: return 1;
    case Failure::Refused: return 2;
    case Failure::Timeout:
    case Failure::Cancelled: return 3;
    case Failure::Busy: return 5;
    }
    return 1;
}

namespace {
// The object is a parameter copy, so the id is added without touching the caller's object. An
// undefined id is left out, and the line ends in a newline, as requests do.
QByteArray line(QJsonObject object, const QJsonValue &id)
{
    if (!id.isUndefined())
        object.insert(QStringLiteral("id"), id);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}
} // namespace

QByteArray okReply(const QJsonValue &id, QJsonObject fields)
{
    fields.insert(QStringLiteral("ok"), true);
    return line(fields, id);
}

QByteArray errorReply(const QJsonValue &id, Failure failure, const QString &message)
{
    return line({{QStringLiteral("ok"), false},
                 {QStringLiteral("error"), failureName(failure)},
                 {QStringLiteral("message"), message}},
                id);
}

// Empty when turning off, whatever seconds holds. When turning on, seconds must lie within the
// stabiliser's bounds, both included.
QString stabiliserRefusal(bool on, int seconds)
{
    if (on && (seconds < minStabiliserSeconds || seconds > maxStabiliserSeconds))
        return QStringLiteral("the stabiliser time-out is %1 to %2 seconds, not %3")
            .arg(minStabiliserSeconds).arg(maxStabiliserSeconds).arg(seconds);
    return QString();
}

// Zero steps is refused. A focus jog up to half of maxFocusJog may be odd; beyond that it must be
// even. If maxFocusJog were 100, as jogRefusal's message puts it, 37 and 52 would pass while 51
// would fail.
bool jogAllowed(Axis axis, int steps)
{
    // Both bounds before any arithmetic: the magnitude of INT_MIN is no int.
    const int most = axis == Axis::Iris ? maxIrisJog : maxFocusJog;
    if (steps < -most || steps > most || steps == 0)
        return false;
    const int size = steps < 0 ? -steps : steps;
    return axis == Axis::Iris || size <= maxFocusJog / 2 || size % 2 == 0;
}

QString jogRefusal(Axis axis, int steps)
{
    if (jogAllowed(axis, steps))
        return QString();
    return axis == Axis::Iris
        ? QStringLiteral("no jog button sends %1 steps: the iris jogs 1 or 2 steps either way").arg(steps)
        : QStringLiteral("no jog button sends %1 steps: the focus jogs 1 to 50 steps either way, "
                         "or an even number up to 100").arg(steps);
}

// Looks for fNumber in the device's table within 1e-4, keeping the last match, and requires that
// entry to lie between lowIndex and highIndex. On success the entry's index goes to *index and the
// result is empty.
QString apertureRefusal(const QVector<float> &table, double fNumber, int lowIndex, int highIndex, int *index)
{
    int found = -1;
    for (int i = 0; i < table.size(); ++i) {
        if (std::fabs(double(table.at(i)) - fNumber) < 1e-4)
            found = i;
    }
    const auto f = [](double v) { return QString::number(v, 'g', 6); };
    // The range counts as known only when both indices lie inside the table and are in order.
    const bool rangeKnown = lowIndex >= 0 && highIndex < table.size() && lowIndex <= highIndex;
    if (found < 0) {
        QString why = QStringLiteral("f/%1 is not an f-number of the device's aperture table").arg(f(fNumber));
        // With the range unknown, or a value that is not finite, no nearest entry can be named, so
        // the first sentence stands alone.
        if (!rangeKnown || !std::isfinite(fNumber))
            return why;
        // What the lens takes, and the entry nearest to what was asked.
        QStringList numbers;
        int nearest = lowIndex;
        // Lists each f-number the lens takes and keeps the closest; on a tie the lower index
        // stays, since only a strictly smaller distance replaces it. Asking f/5 with 4 and 5.6 in
        // range names f/5.6.
        for (int i = lowIndex; i <= highIndex; ++i) {
            numbers << f(double(table.at(i)));
            if (std::fabs(double(table.at(i)) - fNumber) < std::fabs(double(table.at(nearest)) - fNumber))
                nearest = i;
        }
        return why + QStringLiteral("; the nearest is f/%1 (this lens takes %2)")
                         .arg(f(double(table.at(nearest))), numbers.join(QStringLiteral(", ")));
    }
    if (!rangeKnown)
        return QStringLiteral("the lens's aperture range is not known");
    if (found < lowIndex || found > highIndex)
        return QStringLiteral("f/%1 is outside the lens's range f/%2 to f/%3")
            .arg(f(fNumber), f(double(table.at(lowIndex))), f(double(table.at(highIndex))));
    if (index)
        *index = found;
    return QString();
}

// Both bounds are included: with low 0 and high 1000, 1000 is taken and 1001 is refused.
QString focusRefusal(int position, int low, int high)
{
    if (position < low || position > high)
        return QStringLiteral("focus %1 is outside the lens's range %2 to %3").arg(position).arg(low).arg(high);
    return QString();
}

} // namespace control
