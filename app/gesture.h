// What an operator gesture came to. The window's slots and the control
// endpoint run the same gesture functions; the endpoint hands the outcome
// back to its client, where the operator sees the panel itself.
#pragma once

#include <QString>

// Who made the gesture: the operator at the window, or a client of the
// control endpoint. A remote gesture is checked as the window's disabled
// widgets check the operator's, and never raises a modal box.
enum class Origin { Operator, Remote };

struct GestureResult {
    enum Outcome { Done, Refused, TimedOut, Cancelled };
    Outcome outcome = Done;
    QString reason;

    static GestureResult done() { return {}; }
    static GestureResult refused(const QString &why) { return {Refused, why}; }
    bool isDone() const { return outcome == Done; }
};
