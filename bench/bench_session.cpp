// The mail session over a local Dovecot: the first sync of a 100,000-message
// inbox into a store file (headers with their full-text rows) through sync
// and backfill rounds until nothing is older, beside the bare header pull
// on the same server, with the bytes the server sent for each; then the
// body prefetch of 300 messages, pipelined against one command at a time.

#include "DovecotServer.h"
#include "Sessions/MailSession.h"
#include "Net/ImapClient.h"
#include "SessionFixtures.h"
#include "Store/Store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QTemporaryDir>

#include <cstdio>

using namespace Velk;
using Velk::Test::DovecotServer;

namespace {

constexpr int messageCount = 100'000;
constexpr int prefetchCount = 300;
// The engine's rounds: the inbox's first-sync window, then blocks of 500.
constexpr int inboxWindow = 600;
constexpr int backfillBlock = 500;

QByteArray message(int n)
{
    QString text = QStringLiteral("From: Sender %1 <sender%2@example.com>\r\nTo: Alice <alice@example.com>\r\n"
                                  "Subject: Status report number %1\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\n"
                                  "Message-ID: <m%1@example.com>\r\n")
                       .arg(n)
                       .arg(n % 97);
    if (n % 4 == 0)
        text += QStringLiteral("List-Unsubscribe: <mailto:leave@example.com>\r\nList-ID: <news.example.com>\r\n");
    if (n % 5 == 0)
        text += QStringLiteral("In-Reply-To: <m%1@example.com>\r\nReferences: <m%1@example.com>\r\n").arg(n - 1);
    text += QStringLiteral("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    for (int line = 0; line < 12; ++line)
        text += QStringLiteral("Line %1 of the report about project %2, with the figures for the week.\r\n").arg(line).arg(n);
    return text.toUtf8();
}

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// What the server sent over the connections that ended since `from` (a
// position in its log): Dovecot logs "out=<bytes>" when a connection ends.
qint64 bytesSentSince(const DovecotServer &dovecot, qsizetype from, int connections)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const QString log = dovecot.logText().mid(from);
        qint64 total = 0;
        int ended = 0;
        static const QRegularExpression out(QStringLiteral(" out=(\\d+)"));
        for (auto it = out.globalMatch(log); it.hasNext(); ++ended)
            total += it.next().captured(1).toLongLong();
        if (ended >= connections || waited.elapsed() > 5000)
            return total;
        QThread::msleep(20);
    }
}

double megabytes(qint64 bytes)
{
    return double(bytes) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    DovecotServer dovecot;
    QString error;
    if (!dovecot.start(&error)) {
        std::fprintf(stderr, "dovecot: %s\n", qPrintable(error));
        return 1;
    }
    QList<QByteArray> messages;
    for (int n = 1; n <= messageCount; ++n)
        messages.append(message(n));
    if (!dovecot.deliver("alice", messages, &error)) {
        std::fprintf(stderr, "deliver: %s\n", qPrintable(error));
        return 1;
    }
    {
        // Dovecot parses the new files and fills its cache once, before
        // anything is timed: a server's mail was delivered long before a
        // client's first sync, and this measures the client.
        Net::ImapOptions options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = dovecot.plainPort();
        options.security = Net::TransportSecurity::plain;
        Net::ImapClient warm(options);
        warm.connect();
        warm.login("alice", "secret");
        warm.select("INBOX");
        warm.fetch("1:*", Net::ImapFetchItems::listing());
        warm.logout();
    }

    QTemporaryDir dir;
    auto store = std::make_shared<Store>(dir.filePath("mail.sqlite"));
    Account account = Test::localAccount(dovecot.plainPort());
    store->save(account);
    const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
    MailSession session(account, store, [] { return std::optional<QString>(QStringLiteral("secret")); });
    Test::await(session.verify());

    QElapsedTimer timer;
    // The bare header pull: a plain client on one connection, one SELECT,
    // the same items in the engine's blocks from the newest down, each response
    // read off the socket and dropped unparsed. Twice, the faster kept: the
    // first pull of the new mailbox also warms the server's caches.
    qsizetype logAt = 0;
    double bareSeconds = 1e9;
    const int barePulled = messageCount;
    for (int pull = 0; pull < 2; ++pull) {
        logAt = dovecot.logText().size();
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), dovecot.plainPort());
        if (!socket.waitForConnected(10'000)) {
            std::fprintf(stderr, "no connection to the server\n");
            return 1;
        }
        QByteArray tail;
        // Reads until `end` has come, keeping only the last bytes.
        auto readUntil = [&](const QByteArray &end) {
            for (;;) {
                if (tail.contains(end))
                    return true;
                if (!socket.waitForReadyRead(30'000))
                    return false;
                tail = (tail + socket.readAll()).right(4096);
            }
        };
        readUntil("\r\n");
        socket.write("a LOGIN alice secret\r\n");
        readUntil("\na OK");
        tail.clear();
        timer.restart();
        socket.write("b SELECT INBOX\r\n");
        readUntil("\nb OK");
        const QByteArray items = Net::ImapFetchItems::listing().render();
        int tag = 0;
        for (int upper = messageCount; upper >= 1; upper -= backfillBlock) {
            tail.clear();
            const QByteArray name = 'c' + QByteArray::number(++tag);
            socket.write(name + " FETCH " + QByteArray::number(std::max(1, upper - backfillBlock + 1)) + ':' +
                         QByteArray::number(upper) + ' ' + items + "\r\n");
            if (!readUntil('\n' + name + " OK")) {
                std::fprintf(stderr, "the bare pull got no answer\n");
                return 1;
            }
        }
        bareSeconds = std::min(bareSeconds, seconds(timer));
        socket.write("z LOGOUT\r\n");
        socket.waitForBytesWritten(1000);
    }
    const qint64 bareBytes = bytesSentSince(dovecot, logAt, 1);
    // The same pull through the client, which parses every response: the
    // messages for the store's share below; and what each operation's own
    // SELECT of the large folder costs.
    QList<Net::ImapMessage> pulled;
    double parsedSeconds = 0;
    double selectSeconds = 0;
    {
        Net::ImapOptions options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = dovecot.plainPort();
        options.security = Net::TransportSecurity::plain;
        Net::ImapClient client(options);
        client.connect();
        client.login("alice", "secret");
        timer.restart();
        client.select("INBOX");
        for (int upper = messageCount; upper >= 1; upper -= backfillBlock)
            pulled += client.fetch(QByteArray::number(std::max(1, upper - backfillBlock + 1)) + ':' + QByteArray::number(upper),
                                   Net::ImapFetchItems::listing());
        parsedSeconds = seconds(timer);
        timer.restart();
        for (int n = 0; n < 10; ++n)
            client.select("INBOX");
        selectSeconds = seconds(timer) / 10;
        client.logout();
    }

    // The session as the engine drives it: the first sync of the inbox's
    // window, then backfill rounds until nothing is older.
    logAt = dovecot.logText().size();
    timer.restart();
    const SyncOutcome outcome = Test::await(session.sync(*inbox.id, inboxWindow, false, {}));
    int synced = int(outcome.newMessages.size());
    int rounds = 0;
    for (int added = 1; added > 0; ++rounds) {
        added = Test::await(session.backfill(*inbox.id, backfillBlock));
        synced += added;
    }
    const double syncSeconds = seconds(timer);
    Test::await(session.disconnect());
    const qint64 syncBytes = bytesSentSince(dovecot, logAt, 1);
    const double bareRate = barePulled / bareSeconds;
    const double syncRate = synced / syncSeconds;
    std::printf("first sync of %d headers (with full-text rows): sync and %d backfill rounds %.2f s, %.0f messages/s "
                "(target: at least 10000 %s)\n",
                synced, rounds, syncSeconds, syncRate, syncRate >= 10000 ? "\u2713" : "\u2717");
    std::printf("bare header pull of %d headers on the same server (read and dropped): %.2f s, %.0f messages/s; "
                "ratio %.2f (target: at least 0.5 %s)\n",
                barePulled, bareSeconds, bareRate, syncRate / bareRate, syncRate / bareRate >= 0.5 ? "\u2713" : "\u2717");
    std::printf("bytes the server sent: %.1f MB for the sync, %.1f MB for the bare pull\n", megabytes(syncBytes),
                megabytes(bareBytes));
    std::printf("  the same pull through the client, parsed: %.2f s, %.0f messages/s\n", parsedSeconds,
                pulled.size() / parsedSeconds);
    {
        // Where the session's time goes: the store's share alone, in the
        // same blocks, into a second file.
        auto spare = std::make_shared<Store>(dir.filePath("spare.sqlite"));
        spare->save(account);
        const Folder other = spare->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        // The records are built on the session's gate, beside the fetch,
        // and stored on a pool thread.
        timer.restart();
        QList<QList<MessageRecord>> blocks;
        for (qsizetype i = 0; i < pulled.size(); i += backfillBlock)
            blocks.append(MailSession::records(pulled.mid(i, backfillBlock), account.id, *other.id));
        const double buildSeconds = seconds(timer);
        timer.restart();
        for (QList<MessageRecord> &records : blocks)
            spare->insertHeaders(std::move(records), FolderRole::inbox);
        std::printf("  the parts alone: building the records %.2f s, storing them %.2f s; one SELECT of the folder "
                    "%.3f s (the sync selects it, the rounds keep that selection)\n",
                    buildSeconds, seconds(timer), selectSeconds);
    }
    pulled.clear();

    timer.restart();
    const int stored = Test::await(session.fetchBodies(*inbox.id, prefetchCount));
    const double prefetchSeconds = seconds(timer);
    std::printf("body prefetch of %d messages through the session: %.3f s\n", stored, prefetchSeconds);

    // The same part fetches on a bare client: all requests at once, then one at a time.
    Net::ImapOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = dovecot.plainPort();
    options.security = Net::TransportSecurity::plain;
    Net::ImapClient client(options);
    client.connect();
    client.login("alice", "secret");
    client.select("INBOX");
    QList<std::pair<quint32, QString>> requests;
    for (int uid = messageCount; uid > messageCount - prefetchCount; --uid)
        requests.append({quint32(uid), QStringLiteral("1")});
    // One pass untimed first: the server parses a message's structure on
    // its first part fetch and keeps it, so whichever way ran first was
    // timed cold (pipelined once looked ten times slower than one by one).
    client.uidFetchSections(requests);
    timer.restart();
    const auto pipelined = client.uidFetchSections(requests);
    const double pipelinedSeconds = seconds(timer);
    timer.restart();
    int single = 0;
    for (const auto &[uid, section] : requests)
        single += client.uidFetchSection(uid, section).has_value();
    const double singleSeconds = seconds(timer);
    client.logout();
    std::printf("%d parts pipelined: %.3f s; %d parts one command at a time: %.3f s (%.1fx)\n",
                int(pipelined.size()), pipelinedSeconds, single, singleSeconds, singleSeconds / pipelinedSeconds);
    Test::await(session.disconnect());
    return 0;
}
