// The VX-40 text protocol as pure functions: command texts, the aperture
// table, reply recognition and the version-text rules. Nothing here touches
// a port or a widget, so every rule can be checked on plain strings.
#pragma once

#include <QString>
#include <QVector>

#include <optional>
#include <utility>

namespace protocol {

// --- Timing of a connection -----------------------------------------------

// The device settles for this long after the port opens and a bare "\r".
constexpr int openingPauseMs = 500;
// The version reply must come within this time of "ver\r".
constexpr int handshakeTimeoutMs = 6000;
// After the version reply the device describes the lens within this time.
constexpr int detailsMs = 1500;
// One "ping\r" this often keeps the device reporting.
constexpr int keepAliveMs = 800;

// --- Commands -------------------------------------------------------------

// F-numbers on the wire and on screen: shortest decimal, at most six
// significant digits ("5.6", "22").
QString fNumber(double f);

QString ver();
QString getName();
QString setName(const QString &name);
QString getSn();
QString getHw();
QString blVer();
QString getDist();                 // sent without a carriage return
QString setSn(const QString &typed);
QString setHw(const QString &typed);
QString reboot();
QString ping();
QString isAf();
QString moveFocus(int steps);
QString setFocus(int position);
QString setFocus2(int position);
QString stopFocus();
QString moveAperture(int steps);
QString setAperture(double fNumber);
QString setApertureText(const QString &fNumberText);
QString openAperture();
QString refRange();
QString enableIs(int seconds);     // sent without a carriage return; 0 switches off
QString freeCommand(const QString &typed);

// --- The aperture table ---------------------------------------------------

// The device's 40 f-numbers in single precision; an iris slider position is
// an index into this table.
QVector<float> apertureTable();
// Index of the last entry equal to f, or -1.
int apertureIndex(const QVector<float> &table, float f);
// The entry at index i, if there is one.
std::optional<float> apertureAt(const QVector<float> &table, int i);

// --- Reply recognition ----------------------------------------------------

struct VersionReply {
    QString product;   // text before the "=" of the version line
    QString text;      // text after it
};

struct Positions {
    int zoom = 0;
    int focus = 0;
    float aperture = 0.0f;
};

template <typename T>
struct Range {
    T low{};
    T high{};
};

// Everything one reply chunk says, each item present only when its pattern
// matched. Where a reply occurs twice in a chunk, the first occurrence wins.
struct ReplyFacts {
    std::optional<VersionReply> version;
    bool noLens = false;
    std::optional<Positions> current;
    std::optional<QString> lens;
    std::optional<Range<float>> apertureRange;
    std::optional<Range<QString>> zoomRangeText;   // as received, for the labels
    std::optional<Range<int>> zoomRange;
    std::optional<Range<int>> focusRange;
    std::optional<bool> autoFocus;
    std::optional<bool> stabiliserPresent;
    std::optional<bool> stabiliserActive;
    std::optional<QString> name;
    std::optional<int> zoom;
    std::optional<int> focus;
    std::optional<float> iris;
    std::optional<QString> hardware;
    std::optional<QString> bootLoader;
    std::optional<QString> serialNumber;
};

ReplyFacts recognise(const QString &chunk);

// --- Version text ---------------------------------------------------------

struct VersionNumbers {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// Major, minor and patch from "(\d).(\d).(\d+)", if the text has them.
std::optional<VersionNumbers> versionNumbers(const QString &versionText);
// True for firmware too old for this panel (below 1.4 / 0.5 / 2.0).
bool firmwareRefused(const std::optional<VersionNumbers> &numbers);
// The boot-loader version inserted after the version components that end
// in a blank: "1.7.12 " becomes "1.7.12 (BL2) ". An empty (unknown)
// boot-loader version leaves the text as it is.
QString withBootLoader(const QString &versionText, const QString &bootLoader);
// The firmware version: three single digits joined by dots, or the whole text.
QString firmwareVersion(const QString &versionText);
// The firmware version as the hardware dialog shows it ("1.7.12"), if any.
std::optional<QString> dialogFirmwareVersion(const QString &versionText);
// Stabiliser control is broken on this firmware.
bool stabiliserDisabledBy(const QString &versionText);
// "255" is what an erased boot-loader reports: it means version 1.
QString bootLoaderVersion(const QString &reported);

// --- Labels ---------------------------------------------------------------

// "Lens: <b>18-55mm f/3.5</b> " or, for a prime, "Lens: <b>50mm f/1.8</b> ".
QString lensLabel(int zoomMin, int zoomMax, float widestAperture);

} // namespace protocol
