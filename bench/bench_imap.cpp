// Fetching the message list of 20,000 messages from a local Dovecot: the
// client (parse and decode everything) against a bare socket that pulls the
// same response bytes and parses nothing, which is the limit.

#include "DovecotServer.h"
#include "Net/ImapClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <cstdio>

using namespace Velk::Net;
using Velk::Test::DovecotServer;

namespace {

constexpr int messageCount = 20'000;
// The bare pull sends this item list as written, and the client asks for the same items through
// the flags set below, so both runs receive the same response bytes.
const QByteArray items = "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";

QByteArray message(int n)
{
    // Two of every three messages (n not divisible by 3) are short replies with a MIME
    // encoded-word subject and an In-Reply-To. Each third one (n = 3, 6, 9, …) is a nested
    // multipart with an inline image, which gives BODYSTRUCTURE a deep tree to parse.
    if (n % 3)
        return QStringLiteral("From: Sender %1 <sender%1@example.com>\r\nTo: Alice <alice@example.com>, bob@example.com\r\n"
                              "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= number %1\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\n"
                              "Message-ID: <m%1@example.com>\r\nIn-Reply-To: <p%1@example.com>\r\n\r\nHello %1.\r\n")
            .arg(n)
            .toUtf8();
    return QStringLiteral("From: Shop <news@shop.example>\r\nTo: alice@example.com\r\nSubject: Offer %1\r\n"
                          "Date: Tue, 8 Dec 2026 09:30:00 +0000\r\nMessage-ID: <o%1@shop.example>\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
                          "Content-Type: multipart/alternative; boundary=\"i\"\r\n\r\n--i\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n--i\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--i--\r\n--o\r\n"
                          "Content-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo%1@shop>\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--o--\r\n")
        .arg(n)
        .toUtf8();
}

ImapOptions options(const DovecotServer &d)
{
    ImapOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = d.plainPort();
    o.security = TransportSecurity::plain;
    o.readTimeoutMs = 120'000;
    return o;
}

// Reads until `end` shows up, or returns false after 120 s with no data. `tail` keeps only the
// last 1024 bytes, so a marker split across two reads is still found without scanning the whole
// response. `bytes` and `keep` add up and collect every chunk when they are given.
bool waitFor(QTcpSocket &s, QByteArray &tail, const QByteArray &end, qint64 *bytes, QByteArray *keep = nullptr)
{
    for (;;) {
        if (!s.waitForReadyRead(120'000))
            return false;
        const QByteArray chunk = s.readAll();
        if (bytes)
            *bytes += chunk.size();
        if (keep)
            *keep += chunk;
        // Taking the chunk's last 1024 bytes first keeps the concatenation small even when a read
        // returns megabytes.
        tail = (tail + chunk.right(1024)).right(1024);
        if (tail.contains(end))
            return true;
    }
}

// Seconds to pull the FETCH response through a socket, and its size.
double barePull(const DovecotServer &d, qint64 *bytes, QByteArray *keep = nullptr)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), d.plainPort());
    if (!s.waitForConnected(10'000))
        return -1;
    QByteArray tail;
    // The greeting ends at its first CRLF. The tagged OKs are matched after a newline, so a tag is
    // found only at the start of a line.
    waitFor(s, tail, "\r\n", nullptr);
    s.write("a LOGIN alice secret\r\n");
    waitFor(s, tail, "\na OK", nullptr);
    s.write("b SELECT INBOX\r\n");
    waitFor(s, tail, "\nb OK", nullptr);
    // Cleared so the FETCH marker is searched for only in bytes of the FETCH response.
    tail.clear();
    QElapsedTimer t;
    // The clock starts just before the FETCH is written and stops at its tagged OK. Connecting,
    // login, select and logout are outside the figure.
    t.start();
    s.write("c FETCH 1:" + QByteArray::number(messageCount) + ' ' + items + "\r\n");
    *bytes = 0;
    if (!waitFor(s, tail, "\nc OK", bytes, keep))
        return -1;
    const double seconds = t.nsecsElapsed() / 1e9;
    s.write("d LOGOUT\r\n");
    s.waitForBytesWritten(1000);
    return seconds;
}

// Only the fetch call is timed, as in the bare pull. `count` lets main check that every message
// was decoded.
double clientFetch(const DovecotServer &d, int *count)
{
    ImapClient client(options(d));
    client.connect();
    client.login(QStringLiteral("alice"), QStringLiteral("secret"));
    client.select(QStringLiteral("INBOX"));
    ImapFetchItems list;
    // The same five items as the raw FETCH sent by the bare pull.
    list.envelope = list.flags = list.internalDate = list.size = list.bodyStructure = true;
    QElapsedTimer t;
    t.start();
    const QList<ImapMessage> got = client.fetch("1:" + QByteArray::number(messageCount), list);
    const double seconds = t.nsecsElapsed() / 1e9;
    *count = int(got.size());
    client.logout();
    return seconds;
}

// Seconds to parse and decode captured response bytes, with no network.
double parseOnly(const QByteArray &stream, int *count)
{
    QElapsedTimer t;
    t.start();
    ImapResponseParser parser;
    QList<ImapMessage> out;
    // Feeds 64 KiB slices, as network reads would, and drains every complete response after each
    // feed. For a 10,000,000-byte capture that is 153 feeds, the last one of 38,528 bytes.
    for (qsizetype i = 0; i < stream.size(); i += 64 * 1024) {
        parser.feed(QByteArrayView(stream).sliced(i, std::min<qsizetype>(64 * 1024, stream.size() - i)));
        ImapResponse r;
        while (parser.next(r) == ImapResponseParser::Result::done) {
            // The tagged OK and any untagged responses other than FETCH are skipped; only a
            // FETCH's first data item is decoded.
            if (r.name != "FETCH" || r.data.empty())
                continue;
            ImapMessage m;
            if (ImapDecode::fetchItems(r.data[0], m))
                out.append(std::move(m));
        }
    }
    *count = int(out.size());
    return t.nsecsElapsed() / 1e9;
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
    for (int i = 1; i <= messageCount; ++i)
        messages << message(i);
    if (!dovecot.deliver(QStringLiteral("alice"), messages, &error)) {
        std::fprintf(stderr, "deliver: %s\n", qPrintable(error));
        return 1;
    }
    // A first fetch makes Dovecot index and cache the items for both runs.
    int count = 0;
    clientFetch(dovecot, &count);
    // A short count means messages were lost in delivery or fetching, so the timings would not
    // compare like with like.
    if (count != messageCount) {
        std::fprintf(stderr, "fetched %d of %d messages\n", count, messageCount);
        return 1;
    }
    // Bare pull and client alternate within each round so both meet the server in a similar state.
    // The fastest of five runs is kept for each.
    double bare = 1e9, parsed = 1e9;
    qint64 bytes = 0;
    for (int round = 0; round < 5; ++round) {
        bare = std::min(bare, barePull(dovecot, &bytes));
        parsed = std::min(parsed, clientFetch(dovecot, &count));
    }
    std::printf("imap list fetch of %d messages (%.1f MB of responses), best of 5:\n", messageCount, bytes / 1e6);
    std::printf("  bare socket pull: %8.3f s  %9.0f messages/s\n", bare, messageCount / bare);
    std::printf("  client (parsed):  %8.3f s  %9.0f messages/s\n", parsed, messageCount / parsed);
    // The client may take at most half again the time it takes to merely pull the bytes.
    std::printf("  ratio client/bare: %.2fx (target at most 1.5x %s)\n", parsed / bare,
                parsed / bare <= 1.5 ? "\u2713" : "\u2717");
    // The parser's own cost, apart from the server's pace.
    QByteArray captured;
    // A separate pull captures the raw bytes for parsing offline. `bytes` is overwritten with the
    // size of this pull.
    barePull(dovecot, &bytes, &captured);
    double parseSeconds = 1e9;
    for (int round = 0; round < 5; ++round)
        parseSeconds = std::min(parseSeconds, parseOnly(captured, &count));
    // `count` here comes from the last parseOnly run; the MB/s figure divides the captured size by
    // the best parse time.
    std::printf("  parse and decode only (no network): %.3f s, %.0f messages/s, %.0f MB/s (%d messages)\n", parseSeconds,
                count / parseSeconds, captured.size() / 1e6 / parseSeconds, count);
    return 0;
}
