// Every command sent and every chunk received, for integrators:
// QT_LOGGING_RULES="vx40.wire.debug=true" prints them on standard error.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcWire)
