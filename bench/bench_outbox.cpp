// Delivery throughput and memory: 100 due outbox items delivered through
// the engine to a local SMTP server (aiosmtpd over STARTTLS, each on its own
// connection), and one message with a 10 MB attachment (time and peak
// memory of the process). The IMAP side is scripted and answers at once, so
// only the outbox, the message building and the SMTP submission are timed.

#include "Engine/Engine.h"
#include "FakeSession.h"
#include "SmtpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

using namespace Velk;
using namespace Velk::Testing;
using Velk::Test::SmtpServer;

namespace {

long peakKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs the event loop (no sleeping between looks, unlike QTest::qWaitFor)
// until the outbox holds nothing pending or sending.
bool drained(EngineRig &rig, int ms)
{
    QEventLoop loop;
    QElapsedTimer elapsed;
    elapsed.start();
    bool empty = false;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        rig.clock->advance(0);
        empty = rig.store->outbox(QStringLiteral("pending")).isEmpty() &&
                rig.store->outbox(QStringLiteral("sending")).isEmpty();
        if (empty || elapsed.elapsed() > ms)
            loop.quit();
    });
    poll.start();
    loop.exec();
    return empty;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    SmtpServer server(SmtpServer::Security::startTls);
    if (!server.start()) {
        std::fprintf(stderr, "SMTP server: %s\n", qPrintable(server.error()));
        return 1;
    }
    EngineRig rig;
    rig.store = std::make_shared<Store>(dir.filePath(QStringLiteral("bench.sqlite")));
    Account account = rig.storeAccount(QStringLiteral("A"));
    account.smtpHost = server.host();
    account.smtpPort = server.port();
    account.username = SmtpServer::userName();
    rig.store->save(account);
    rig.passwords.insert(account.id, SmtpServer::password());
    rig.makeEngine();
    EngineNetwork network;
    network.extraCaCertificates = server.caCertificates();
    network.loopbackSecurity = Net::TransportSecurity::startTls;
    rig.engine->setNetwork(network);

    Draft draft;
    draft.accountId = account.id;
    draft.to = {MailAddress{QStringLiteral("Ann"), QStringLiteral("ann@example.org")}};
    draft.body = QStringLiteral("A short message of a few lines.\nSecond line.\n");

    const int count = 100;
    for (int i = 0; i < count; ++i) {
        draft.subject = QStringLiteral("Message %1").arg(i);
        rig.engine->send(draft, rig.clock->nowDate());
    }
    QElapsedTimer timer;
    timer.start();
    if (!drained(rig, 120'000) || server.received().size() != count) {
        std::fprintf(stderr, "not every item went out\n");
        return 1;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    std::printf("deliver %d due items: %.2f s, %.0f messages/s\n", count, seconds, count / seconds);

    const QString path = dir.filePath(QStringLiteral("big.bin"));
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < 10; ++i) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
            file.write(chunk);
        }
    }
    const long before = peakKiB();
    draft.subject = QStringLiteral("Big");
    draft.attachmentPaths = {path};
    rig.engine->send(draft, rig.clock->nowDate());
    timer.restart();
    if (!drained(rig, 120'000) || server.received().size() != count + 1) {
        std::fprintf(stderr, "the large message did not go out\n");
        return 1;
    }
    std::printf("10 MB attachment: %.2f s, message %.1f MB, peak memory %.0f MB (%.0f MB before)\n",
                timer.nsecsElapsed() / 1e9, server.received().last().data.size() / 1e6, peakKiB() / 1024.0,
                before / 1024.0);
    return 0;
}
