#include "app/commandline.h"
#include "app/startup.h"
#include "platform/platform.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("vx40-panel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VX40_VERSION));
    platform::prepareWindowSystem();

    // The command line is read before anything needs a display: a wrong
    // option, --help and --version end here, on a terminal without one.
    app::CommandLine commandLine;
    {
        const QCoreApplication plain(argc, argv);
        commandLine = app::parseCommandLine(plain);
    }

    Q_INIT_RESOURCE(resources);
    std::unique_ptr<platform::DisplayGuard> guard(new platform::DisplayGuard);
    QApplication application(argc, argv);
    guard.reset();
    platform::useLayoutFont();
    return app::runPanel(application, commandLine);
}
