#pragma once

class QApplication;

namespace app {
struct CommandLine;

// The splash, the start-up pause, the main window and the event loop.
int runPanel(QApplication &application, const CommandLine &commandLine);

// How long the splash stays up before the main window is built.
constexpr int splashMs = 618;
} // namespace app
