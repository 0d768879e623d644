#include "app/commandline.h"
#include "app/startup.h"

#include <QApplication>

#include <cstring>

namespace {
// --help and --version print and leave: they need no display, so they are
// answered before any window system is touched.
bool asksForInformationOnly(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        for (const char *option : {"--help", "-h", "-?", "--help-all", "--version", "-v"}) {
            if (std::strcmp(argv[i], option) == 0)
                return true;
        }
    }
    return false;
}

void nameApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("vx40-panel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VX40_VERSION));
}
} // namespace

int main(int argc, char *argv[])
{
    if (asksForInformationOnly(argc, argv)) {
        QCoreApplication application(argc, argv);
        nameApplication();
        app::parseCommandLine(application);
        return 0;
    }
    Q_INIT_RESOURCE(resources);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
    QApplication application(argc, argv);
    nameApplication();
    const app::CommandLine commandLine = app::parseCommandLine(application);
    return app::runPanel(application, commandLine);
}
