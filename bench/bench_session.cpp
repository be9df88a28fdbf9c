// The mail session over a local Dovecot: the first sync of a 10,000-message
// inbox into a store file (headers with their full-text rows), and the body
// prefetch of 300 messages, pipelined against one command at a time.

#include "DovecotServer.h"
#include "Sessions/MailSession.h"
#include "Net/ImapClient.h"
#include "SessionFixtures.h"
#include "Store/Store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace Velk;
using Velk::Test::DovecotServer;

namespace {

constexpr int messageCount = 10'000;
constexpr int prefetchCount = 300;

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
    QString breakdown; // measured first: it also warms the server's cache
    {
        // Where the time goes: the fetches alone, and the store writes alone.
        Net::ImapOptions options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = dovecot.plainPort();
        options.security = Net::TransportSecurity::plain;
        Net::ImapClient client(options);
        client.connect();
        client.login("alice", "secret");
        client.select("INBOX");
        auto fetchAll = [&](bool selectEach) {
            QList<Net::ImapMessage> all;
            for (int upper = messageCount; upper >= 1; upper -= 150) {
                if (selectEach)
                    client.select("INBOX");
                all += client.fetch(QByteArray::number(std::max(1, upper - 149)) + ':' + QByteArray::number(upper),
                                    Net::ImapFetchItems::listing());
            }
            return all;
        };
        timer.restart();
        const QList<Net::ImapMessage> all = fetchAll(false);
        const double fetchSeconds = seconds(timer);
        timer.restart();
        fetchAll(true);
        const double reselectSeconds = seconds(timer);
        client.logout();
        timer.restart();
        QList<MessageRecord> records;
        for (const Net::ImapMessage &m : all)
            records.append(MailSession::record(m, account.id, *inbox.id, *m.uid));
        const double mapSeconds = seconds(timer);
        auto spare = std::make_shared<Store>(dir.filePath("spare.sqlite"));
        spare->save(account);
        const Folder other = spare->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        for (MessageRecord &r : records)
            r.folderId = *other.id;
        timer.restart();
        for (qsizetype i = 0; i < records.size(); i += 150)
            spare->insertHeaders(records.mid(i, 150), FolderRole::inbox);
        const double insertSeconds = seconds(timer);
        breakdown = QString::asprintf("  the parts alone on the warmed server: fetching %.2f s (%.2f s with the SELECT before each batch), building records "
                    "%.2f s, storing %.2f s\n",
                    fetchSeconds, reselectSeconds, mapSeconds, insertSeconds);
    }

    timer.restart();
    const SyncOutcome outcome = Test::await(session.sync(*inbox.id, messageCount, false, {}));
    const double syncSeconds = seconds(timer);
    std::printf("first sync of %d headers (with full-text rows): %.2f s, %.0f messages/s (target: under 3 s)\n",
                int(outcome.newMessages.size()), syncSeconds, outcome.newMessages.size() / syncSeconds);
    std::printf("%s", qPrintable(breakdown));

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
