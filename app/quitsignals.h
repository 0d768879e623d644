// SIGTERM, SIGINT and SIGHUP end the panel as closing its window does (the
// port closed, the control endpoint taken away), through the event loop
// rather than from inside the signal handler.
#pragma once

class QWidget;

namespace app {

// From now on those signals close window. Call once.
void closeOnSignals(QWidget *window);

} // namespace app
