// The operator's preset store. Apart from the window's platform calls so
// that programs without a display (vx40ctl) read and write the same presets.
#include "platform/platform.h"

#include <QSettings>

namespace platform {

std::unique_ptr<QSettings> openPresetStore()
{
#ifdef Q_OS_WIN
    return std::make_unique<QSettings>(QStringLiteral("HKEY_CURRENT_USER\\Software\\ZEKA\\VX-40\\Profiles"),
                                       QSettings::NativeFormat);
#else
    // The operator's own file only: with Qt's fallbacks on, the maker-wide
    // file (ZEKA.conf) and the system-wide ones under /etc/xdg would show up
    // as presets that Delete cannot remove.
    auto store = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QStringLiteral("ZEKA"), QStringLiteral("VX-40"));
    store->setFallbacksEnabled(false);
    return store;
#endif
}

} // namespace platform
