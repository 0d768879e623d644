// The few operations that differ between Windows and the other desktops.
#pragma once

#include <QUrl>

#include <memory>

class QSettings;
class QWidget;

namespace platform {

// Keeps the window above other windows, or releases it, without moving,
// resizing or activating it.
void keepAbove(QWidget *window, bool on);

// Blocks the calling thread; nothing is processed meanwhile.
void blockingPause(int ms);

// The operator's preset store: the Profiles registry key on Windows, a
// per-user settings file (ZEKA/VX-40) elsewhere, with the presets as flat
// top-level values.
std::unique_ptr<QSettings> openPresetStore();

// The help file beside the executable.
QUrl helpFileUrl();

} // namespace platform
