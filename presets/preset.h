// A preset: the lens positions stored under a name, as "zoom,focus,aperture".
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace presets {

// Asked for when a name is not in the store: means "no preset".
inline QString absentValue() { return QStringLiteral("0,0,0"); }

struct Preset {
    int zoom = 0;
    int focus = 0;
    float aperture = 0.0f;
};

// "50,1200,5.6": the aperture in its shortest form.
QString format(int zoom, int focus, float aperture);

// The stored text read back; nothing when it has fewer than three fields or
// a field that is not a number (a value edited by hand).
std::optional<Preset> parse(const QString &value);

// The chooser's summary "50mm 1200 f/5.6", made of the fields that are
// there: a missing field shows as empty.
QString summary(const QString &value);

} // namespace presets
