// The keep-alive worker on its own thread: pacing, pausing, counting and
// stopping.
#include "link/pingworker.h"

#include <QtTest>

// Brings the worker's signals onto the test's thread, where spies can count
// them safely.
class Relay : public QObject
{
    Q_OBJECT
signals:
    void ping();
    void error(QString);
};

class tst_KeepAlive : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void pingsUntilPaused();
    void errorFromTheFourthMissedPing();
    void answersLowerTheCount();
    void stopCutsTheSleepShort();

private:
    std::unique_ptr<pingWorker> worker;
    std::unique_ptr<Relay> relay;
};

void tst_KeepAlive::init()
{
    worker = std::make_unique<pingWorker>(QStringLiteral("pty"), nullptr, nullptr);
    relay = std::make_unique<Relay>();
    connect(worker.get(), &pingWorker::sendPing, relay.get(), &Relay::ping);
    connect(worker.get(), &pingWorker::cantsendping, relay.get(), &Relay::error);
}

void tst_KeepAlive::cleanup()
{
    worker.reset();
    relay.reset();
}

void tst_KeepAlive::pingsUntilPaused()
{
    QSignalSpy pings(relay.get(), &Relay::ping);
    worker->start();
    QVERIFY(pings.wait(200));
    QVERIFY(pings.wait(1200));          // the next one, an interval later
    worker->pause();
    const int missed = worker->missedPings;
    QVERIFY(!pings.wait(2000));         // none while paused
    QCOMPARE(int(worker->missedPings), missed);
    worker->resume();
    QVERIFY(pings.wait(100));           // at once after resume
}

void tst_KeepAlive::errorFromTheFourthMissedPing()
{
    QSignalSpy pings(relay.get(), &Relay::ping);
    QSignalSpy errors(relay.get(), &Relay::error);
    worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(pings.count(), 3, 3000);
    QCOMPARE(errors.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(pings.count(), 4, 1500);
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("ERROR"));
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 2, 1500);   // and every cycle after
}

void tst_KeepAlive::answersLowerTheCount()
{
    QSignalSpy pings(relay.get(), &Relay::ping);
    QSignalSpy errors(relay.get(), &Relay::error);
    // A device that answers every ping: the count stays between 0 and 1.
    connect(relay.get(), &Relay::ping, this, [this] { --worker->missedPings; });
    worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(pings.count(), 5, 5000);
    QVERIFY(worker->missedPings <= 1);
    QCOMPARE(errors.count(), 0);
}

void tst_KeepAlive::stopCutsTheSleepShort()
{
    QSignalSpy pings(relay.get(), &Relay::ping);
    worker->start();
    QVERIFY(pings.wait(200));
    worker->stop();                     // in the middle of the 800 ms sleep
    QVERIFY(worker->wait(200));
}

QTEST_GUILESS_MAIN(tst_KeepAlive)
#include "tst_keepalive.moc"
