// Where a panel's control endpoint lives: one local socket per serial port,
// in the user's runtime folder, reachable by that user alone.
#pragma once

#include <QString>
#include <QStringList>

namespace control {

// $XDG_RUNTIME_DIR, or when it is unset a folder of this user's own (mode
// 0700) in the temporary folder; either must belong to this user and be
// closed to others. Empty, with the reason in *error, when no folder can be
// had that only this user can enter.
QString endpointFolder(QString *error = nullptr);

// The longest path a Unix socket's address holds (its terminating zero not
// counted), and why path is not usable as one (empty when it is).
constexpr int maxEndpointPathBytes = 107;
QString endpointPathProblem(const QString &path);

// The port as the system names it: "ttyUSB0" is "/dev/ttyUSB0", and a link
// (/dev/serial/by-id/...) is followed to the device it points to.
QString canonicalPort(const QString &port);

// The endpoint of the panel holding port, in folder.
QString endpointPath(const QString &folder, const QString &port);

// The endpoints present in folder, whatever port they are for.
QStringList endpointsIn(const QString &folder);

} // namespace control
