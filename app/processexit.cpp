#include "app/processexit.h"

#include <QMap>

#include <cstdio>
#include <cstdlib>

namespace app {

namespace {
ExitHandler &handler()
{
    static ExitHandler h;
    return h;
}

QMap<int, std::function<void()>> &cleanups()
{
    static QMap<int, std::function<void()>> c;
    return c;
}
} // namespace

int addExitCleanup(std::function<void()> cleanup)
{
    static int next = 0;
    cleanups().insert(++next, std::move(cleanup));
    return next;
}

void removeExitCleanup(int id)
{
    cleanups().remove(id);
}

void exitProcess(int status)
{
    const QList<std::function<void()>> work = cleanups().values();
    for (const auto &cleanup : work)
        cleanup();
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
