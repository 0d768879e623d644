/*
 * Converts lens positions to and from the stored "zoom,focus,aperture" text. format and parse are
 * inverses for values that format wrote. summary builds display text from whatever the fields are,
 * unchecked.
 */
#include "presets/preset.h"

#include "link/protocol.h"

#include <cmath>

namespace presets {

QString format(int zoom, int focus, float aperture)
{
    return QStringLiteral("%1,%2,%3").arg(zoom).arg(focus).arg(protocol::fNumber(aperture));
}

std::optional<Preset> parse(const QString &value)
{
    const QStringList fields = value.split(QLatin1Char(','));
    if (fields.size() < 3)
        return std::nullopt;
    bool zoomOk = false, focusOk = false, apertureOk = false;
    const Preset p{fields.at(0).toInt(&zoomOk), fields.at(1).toInt(&focusOk), fields.at(2).toFloat(&apertureOk)};
    // Fields after the third are ignored, as in "50,1200,5.6,x".
    if (!zoomOk || !focusOk || !apertureOk || !std::isfinite(p.aperture))
        return std::nullopt;
    return p;
}

QString summary(const QString &value)
{
    const QStringList fields = value.split(QLatin1Char(','));
    const auto field = [&](int i) { return i < fields.size() ? fields.at(i) : QString(); };
    return QStringLiteral("%1mm %2 f/%3").arg(field(0), field(1), field(2));
}

} // namespace presets
