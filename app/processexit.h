// Ending the process from inside the window. The window ends the process
// itself (status 1 on close, 0 after a refused firmware); tests that build
// a window replace the ending with a recorder.
#pragma once

#include <functional>

namespace app {

using ExitHandler = std::function<void(int status)>;

// Ends the process at once with the given status (or calls the handler).
void exitProcess(int status);
// Replaces the ending; an empty handler restores the real one.
void setExitHandler(ExitHandler handler);

// Work done however the process ends through exitProcess (a socket file
// taken away); the id returned removes it again.
int addExitCleanup(std::function<void()> cleanup);
void removeExitCleanup(int id);

} // namespace app
