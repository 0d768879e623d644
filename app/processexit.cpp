#include "app/processexit.h"

#include <cstdio>
#include <cstdlib>

namespace app {

namespace {
ExitHandler &handler()
{
    static ExitHandler h;
    return h;
}
} // namespace

void exitProcess(int status)
{
    if (handler()) {
        handler()(status);
        return;
    }
    // The window and the application are not unwound: nothing of theirs
    // needs saving, and tearing them down from inside an event handler is
    // where crashes come from.
    std::fflush(nullptr);
    std::_Exit(status);
}

void setExitHandler(ExitHandler h)
{
    handler() = std::move(h);
}

} // namespace app
