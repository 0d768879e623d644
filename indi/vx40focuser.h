// indi_vx40_focus: the VX-40 on the network, as an INDI focuser with lens
// properties. libindi runs the event loop, the sockets and the XML; this
// class is a list of properties and their handlers. What a reply means and
// whether a request may go out is the lens model's business.
#pragma once

#include "link/lensmodel.h"
#include "link/linebuffer.h"
#include "platform/portaccess.h"

#include <libindi/connectionplugins/connectionserial.h>
#include <libindi/indifocuser.h>

#include <QDeadlineTimer>
#include <QString>

#include <memory>
#include <optional>

class Vx40Focuser;

// The serial connection plugin with the port's lock file: the panel,
// vx40ctl and this driver never hold one port at once, and whoever comes
// second is told who holds it.
class LockedSerial : public Connection::Serial
{
public:
    explicit LockedSerial(INDI::DefaultDevice *device);
    bool Disconnect() override;

protected:
    using Connection::Serial::Connect;
    bool Connect(const char *port, uint32_t baud) override;
    bool processHandshake() override;

private:
    std::unique_ptr<platform::PortLock> lock;
};

class Vx40Focuser : public INDI::Focuser
{
public:
    Vx40Focuser();

    const char *getDefaultName() override;
    void ISGetProperties(const char *dev) override;
    bool initProperties() override;
    bool updateProperties() override;
    bool ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) override;
    bool ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) override;
    bool Disconnect() override;
    void TimerHit() override;

protected:
    bool saveConfigItems(FILE *fp) override;
    IPState MoveAbsFocuser(uint32_t targetTicks) override;
    IPState MoveRelFocuser(FocusDirection dir, uint32_t ticks) override;
    bool AbortFocuser() override;

private:
    // A request on its way to the device, Busy until the device reports it.
    struct Pending {
        bool active = false;
        QDeadlineTimer deadline;
    };

    bool handshake();
    // Reads and applies replies for up to ms, or until done() holds.
    template <typename Done> bool exchange(int ms, Done done);
    void readPort();
    static void onReadable(int fd, void *self);
    void react(const LensModel::Changes &changes);
    bool send(const QString &command);
    // The port went away or the device fell silent: one message, Alert,
    // and the driver disconnected.
    void lose(const QString &why);

    IPState startMove(int target);
    void endMove(IPState state, const char *message);
    void startAperture(double fNumber);
    void startStabiliser(bool on);
    void refuse(INumberVectorProperty &property, const QString &why);
    void refuse(ISwitchVectorProperty &property, const QString &why);

    void publishRanges();
    void publishLens();

    LockedSerial *port = nullptr;
    protocol::LineReader reader;
    LensModel lens;
    int readCallback = -1;
    int keepAliveTimer = -1;
    int missedPings = 0;
    bool losing = false;
    bool optionsLoaded = false;

    std::optional<int> moveTarget;
    QDeadlineTimer moveStall;          // runs out when the focus stops short
    int lastReported = -1;
    std::optional<float> apertureWanted;
    Pending aperture;
    std::optional<bool> stabiliserWanted;
    Pending stabiliser;

    INumber ApertureN[1];
    INumberVectorProperty ApertureNP;
    ISwitch StabiliserS[2];
    ISwitchVectorProperty StabiliserSP;
    INumber StabiliserTimeoutN[1];
    INumberVectorProperty StabiliserTimeoutNP;
    IText InfoT[4] {};
    ITextVectorProperty InfoTP;
    IText FocusModeT[1] {};
    ITextVectorProperty FocusModeTP;
    ISwitch FocusInitS[1];
    ISwitchVectorProperty FocusInitSP;
};
