// The lens as the device describes it, and the rules a gesture is checked by.
// One value type, no widget, no port, no event loop: the window, vx40ctl's
// direct mode and the INDI driver each feed it the device's replies and ask
// it whether a gesture may go out. Only how they read, write and wait differs.
#pragma once

#include "control/request.h"
#include "link/protocol.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

class LensModel
{
public:
    // --- What the replies build (the window reads these by name) ----------
    bool productCorrect = false;          // a VX-40 answered the version query
    QString productName;                  // "ZEKA VX-40"
    QString versionText = QStringLiteral("n/a");   // with the boot-loader version, once known
    QString versionReported;              // as the device sent it, without its "d"s
    QString fwVersion;
    QString blVersion;                    // empty until the device has reported it
    QString hwVersion;
    QString serialNumber;
    QVector<float> apertureTable;         // filled by the version reply
    int zoomMinMm = 0;                    // above 0: a lens has been described
    int zoomMaxMm = 0;
    float widestAperture = 0.0f;          // 0: the reported range was not accepted
    float narrowestAperture = 0.0f;       // 0: likewise
    int irisLowIndex = 0;                 // the lens's f-numbers in apertureTable
    int irisHighIndex = 0;
    std::optional<protocol::Range<int>> focusRange;
    bool autoFocusOn = false;             // the lens's switch is at AF
    int currentZoom = -1;
    int currentFocus = -1;
    float currentAperture = -1.0f;
    std::optional<bool> stabiliserPresent;
    std::optional<bool> stabiliserActive;
    bool stabiliserBlocked = false;       // firmware with broken stabiliser control
    QString deviceName;
    QString lensText;
    bool lensMissing = false;             // the device said "nolensfound"
    // The firmware was refused: final, nothing the device still sends counts.
    bool firmwareRefused = false;

    // What one reply changed, for the face to show or to finish a wait on.
    struct Changes {
        bool version = false;             // a version reply was taken
        bool firmwareRefused = false;     // ... from firmware too old to drive
        bool noLens = false;
        bool lensData = false;            // any range, position or lens line
        bool ranges = false;              // zoom, focus or aperture range
        std::optional<int> focus;         // a focus position was reported
        std::optional<float> aperture;    // an f-number was reported
        int focusReports = 0;             // how many lines reported each
        int apertureReports = 0;
        bool autoFocus = false;
        bool stabiliser = false;
        bool identity = false;            // name, HW, BL or SN
        bool keepAliveAnswer = false;     // the range report a "ping" asks for

        Changes &operator+=(const Changes &other);
        bool any() const;
    };

    // --- Feeding it -------------------------------------------------------
    // Everything one chunk says, each fact in the window's order. A chunk
    // with "nolensfound" says nothing more about the lens.
    Changes apply(const protocol::ReplyFacts &facts);
    // Complete lines (terminators included), each taken as its own reply,
    // so that two name=value lines of one read keep their own values. The
    // lines' texts, without terminators, go to lines when given.
    Changes applyLines(const QByteArray &chunk, QStringList *lines = nullptr);
    // The steps of apply, for a face that interleaves them with its own.
    // The version reply: takeVersion, then firmwareGate.
    Changes applyVersion(const protocol::VersionReply &version);
    // What a version reply says: a VX-40, its product and version text, the
    // aperture table, whether its stabiliser control works.
    void takeVersion(const protocol::VersionReply &version);
    // The firmware gate on the version taken: true when it is refused, which
    // is final (everything the device says afterwards is ignored).
    bool firmwareGate();
    void applyNoLens();
    // The aperture range; false when the range was not accepted (an
    // f-number of 60 or more), which leaves no usable range.
    bool applyApertureRange(const protocol::Range<float> &range);
    void applyZoomRange(const protocol::Range<int> &range);
    void applyFocusRange(const protocol::Range<int> &range);
    // BL=: "255" from an erased boot-loader means version 1. The version
    // text then shows it.
    void applyBootLoader(const QString &reported);

    // A new port or a new device: everything learnt is forgotten.
    void reset() { *this = LensModel(); }

    // --- Questions --------------------------------------------------------
    bool lensDescribed() const { return !lensMissing && zoomMinMm > 0; }
    bool focusKnown() const { return currentFocus >= 0; }
    // The lens label of the status bar, empty before a lens is described.
    QString lensLabel() const;

    // --- Rules: each returns why a gesture is refused, or an empty text ----
    // Any lens gesture: a lens must be attached and described; a focus
    // drive also needs the lens's switch at AF.
    QString checkLens(bool focusDrive) const;
    // A focus position within the lens's range.
    QString checkFocus(int position) const;
    // A focus move by steps from the last reported position: the target
    // must stay within the range (target is set when it does).
    QString checkFocusBy(qint64 steps, int *target = nullptr) const;
    // An f-number that is an entry of the table within the lens's range
    // (index is set to that entry).
    QString checkAperture(double fNumber, int *index = nullptr) const;
    // The table's entry within the lens's range nearest fNumber (the lower
    // one when fNumber lies half way between two).
    QString nearestAperture(double fNumber, float *entry) const;
    // The lens's largest f-number, where the "Close" button sends it.
    QString checkCloseAperture(float *fNumber = nullptr) const;
    // Jog steps that a focus or iris button sends.
    QString checkJog(control::Axis axis, int steps) const;
    // The stabiliser on (for 1 to 3600 s) or off, on a lens and firmware
    // that have it.
    QString checkStabiliser(bool on, int seconds) const;
};
