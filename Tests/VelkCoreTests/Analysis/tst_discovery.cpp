/*
 * Tests MailDiscovery in three areas: parsing raw DNS MX answers, looking up a domain's mail hosts
 * through a resolver within a time limit, and mapping those hosts to a provider preset. mxPacket
 * builds answer packets by hand. DnsServer serves them over UDP on the loopback address, so
 * SystemMxResolver sends a real query and reads a real reply. FakeResolver returns fixed records
 * and can hold each query until release(), which lets the time-limit tests end while a lookup is
 * still running. The preset rows pin which MX host patterns choose which provider and which IMAP
 * host.
 */
#include "Analysis/MailDiscovery.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include <condition_variable>
#include <mutex>

using namespace Velk;

namespace {

// A DNS answer packet: header, one question, then the given MX answers,
// each naming its host through a compression pointer to a shared suffix.
QByteArray mxPacket(const QList<QPair<int, QByteArray>> &answers, int rcode = 0)
{
    QByteArray p;
    // Appends a 16-bit value high byte first, as the DNS wire format requires: 15 becomes 0x00
    // 0x0F.
    auto u16 = [&p](int v) { p.append(char(v >> 8)).append(char(v & 0xFF)); };
    // The id is fixed here; DnsServer swaps in the id of each query it answers.
    u16(0x1234);
    // Response flags, with the response code ORed into the low bits.
    u16(0x8180 | rcode);
    // The header counts: one question, answers.size() answers, and no authority or additional
    // records.
    u16(1);
    u16(answers.size());
    u16(0);
    u16(0);
    // The offset is 12, just past the header. Every compression pointer below refers back to it.
    const int questionName = p.size();
    // The name is written as length-prefixed labels plus a closing zero: 1+7+1+3+1 = 13 bytes. The
    // length is given because the literal holds a NUL.
    p.append("\x07" "example" "\x03" "com" "\x00", 13);
    // Question type 15 (MX) and class 1 (IN).
    u16(15);
    u16(1);
    for (const auto &[preference, label] : answers) {
        // The rdata is the preference followed by one label and a pointer to the question name, so
        // "mx1" reads as mx1.example.com.
        QByteArray rdata;
        rdata.append(char(preference >> 8)).append(char(preference & 0xFF));
        rdata.append(char(label.size())).append(label);
        // 0xC0 marks a compression pointer. The offset fits in the second byte only because the
        // question name starts at 12.
        rdata.append(char(0xC0)).append(char(questionName));
        // Each answer's owner name is also a pointer to the question name.
        p.append(char(0xC0)).append(char(questionName));
        u16(15);
        u16(1);
        // The four-byte TTL field.
        p.append(QByteArray("\x00\x00\x0e\x10", 4));
        // rdlength is 2 + 1 + label size + 2, so "mx1" gives 8.
        u16(rdata.size());
        p.append(rdata);
    }
    return p;
}

// A name server on 127.0.0.1 that answers every MX query with `answers`
// (or with the given response code and no answers), or stays silent.
class DnsServer : public QObject {
public:
    // Binding to port 0 lets the system pick a free port, which the tests read through port().
    DnsServer(QList<QPair<int, QByteArray>> answers, int rcode = 0, bool silent = false)
        : m_answers(std::move(answers)), m_rcode(rcode), m_silent(silent)
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        // Replies are sent from readyRead, so they go out only while this thread runs its event
        // loop.
        connect(&m_socket, &QUdpSocket::readyRead, this, &DnsServer::answer);
    }
    quint16 port() const { return m_socket.localPort(); }
    // Counts every datagram received, including those a silent server ignores.
    int queries = 0;

private:
    void answer()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram query = m_socket.receiveDatagram();
            ++queries;
            if (m_silent)
                continue;
            const QByteArray in = query.data();
            // Skips the 12-byte header and walks the query's labels by their length bytes, until
            // end rests on the closing zero byte.
            int end = 12;
            while (end < in.size() && in.at(end) != 0)
                end += 1 + quint8(in.at(end));
            // The question is the name, its zero byte, type and class: for example.com, end is 24,
            // so 17 bytes are taken from offset 12.
            const QByteArray question = in.mid(12, end + 5 - 12);
            QByteArray reply = mxPacket(m_answers, m_rcode);
            // Same id and question as the query; answers point at its name.
            reply.replace(0, 2, in.left(2));
            // Replaces the template's 17-byte question with the query's own, so the answers'
            // pointers to offset 12 name whatever domain was asked.
            reply.replace(12, 13 + 4, question);
            m_socket.writeDatagram(reply, query.senderAddress(), query.senderPort());
        }
    }

    QUdpSocket m_socket;
    QList<QPair<int, QByteArray>> m_answers;
    int m_rcode;
    bool m_silent;
};

class FakeResolver : public MxResolver {
public:
    // With block set, every query waits until release() is called.
    explicit FakeResolver(QList<MxRecord> records, bool block = false) : m_records(std::move(records)), m_block(block) {}
    QList<MxRecord> query(const QString &, std::chrono::milliseconds) override
    {
        std::unique_lock lock(m_mutex);
        // The predicate form copes with spurious wakeups. The domain and limit arguments are
        // ignored.
        m_released.wait(lock, [this] { return !m_block; });
        return m_records;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        // The flag is changed under the mutex before notifying, so a query that is about to wait
        // cannot miss the release.
        m_block = false;
        m_released.notify_all();
    }

private:
    QList<MxRecord> m_records;
    bool m_block;
    std::mutex m_mutex;
    std::condition_variable m_released;
};

} // namespace

class DiscoveryTest : public QObject {
    Q_OBJECT
private slots:
    void parsesAnswersInOrder()
    {
        // Three answers whose labels are in mixed case.
        const QByteArray packet = mxPacket({{20, "MX3"}, {10, "mx1"}, {10, "Mx2"}});
        const QList<MxRecord> records = MailDiscovery::parseMxAnswer(packet);
        // Parsing keeps packet order and lower-cases the names.
        QCOMPARE(records, (QList<MxRecord>{{20, u"mx3.example.com"_qs}, {10, u"mx1.example.com"_qs},
                                           {10, u"mx2.example.com"_qs}}));
        // Hosts are sorted by ascending preference, and equal preferences keep their packet order:
        // mx1 before mx2.
        QCOMPARE(MailDiscovery::orderedHosts(records),
                 (QStringList{u"mx1.example.com"_qs, u"mx2.example.com"_qs, u"mx3.example.com"_qs}));
    }

    void malformedAnswers()
    {
        const QByteArray packet = mxPacket({{10, "mx1"}});
        // Cut anywhere: never more than the whole answer, never a crash.
        for (int size = 0; size < packet.size(); ++size)
            QVERIFY(MailDiscovery::parseMxAnswer(packet.left(size)).size() <= 1);
        // A pointer that points at itself: a name that never ends gives no host
        // (its first label alone would name another one).
        QByteArray loop = packet;
        // The last two bytes are the rdata's pointer to the question name.
        const int pointer = loop.size() - 2;
        // Pointing the offset byte at the pointer's own position makes the name follow itself
        // forever.
        loop[pointer + 1] = char(pointer);
        QVERIFY(MailDiscovery::parseMxAnswer(loop).isEmpty());
        // No MX records: an empty list.
        QVERIFY(MailDiscovery::parseMxAnswer(mxPacket({}, 3)).isEmpty());
        // Empty input gives an empty list.
        QVERIFY(MailDiscovery::parseMxAnswer(QByteArray()).isEmpty());
    }

    void systemResolverAgainstALocalServer()
    {
        DnsServer server({{20, "MX3"}, {10, "mx1"}, {10, "MX2"}});
        // The second argument is the time limit, and the resolver sends its query to the local
        // server's port.
        auto future = MailDiscovery::mxHosts(u"example.com"_qs, 4.0,
                                             std::make_shared<SystemMxResolver>(u"127.0.0.1"_qs, server.port()));
        // QTRY_VERIFY_WITH_TIMEOUT runs the event loop while it waits, which DnsServer needs in
        // order to reply.
        QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000);
        QCOMPARE(future.result(), (QStringList{u"mx1.example.com"_qs, u"mx2.example.com"_qs, u"mx3.example.com"_qs}));
        // A single query shows that no retry was sent once the answer came.
        QCOMPARE(server.queries, 1);
    }

    void systemResolverWithoutRecords()
    {
        // Response code 3, which DNS defines as a name error, with no answers.
        DnsServer server({}, 3);
        auto future = MailDiscovery::mxHosts(u"example.com"_qs, 4.0,
                                             std::make_shared<SystemMxResolver>(u"127.0.0.1"_qs, server.port()));
        QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000);
        QVERIFY(future.result().isEmpty());
    }

    void systemResolverTimeLimit()
    {
        // A silent server never replies, so only the limit of 0.1 can end the lookup.
        DnsServer server({{10, "mx1"}}, 0, true);
        QElapsedTimer timer;
        timer.start();
        auto future = MailDiscovery::mxHosts(u"example.com"_qs, 0.1,
                                             std::make_shared<SystemMxResolver>(u"127.0.0.1"_qs, server.port()));
        QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000);
        QVERIFY(future.result().isEmpty());
        // Ending well under 900 ms shows the short limit, not some longer resolver timeout,
        // bounded the wait.
        QVERIFY(timer.elapsed() < 900);
    }

    void lookupWithAResolver()
    {
        auto resolver = std::make_shared<FakeResolver>(
            QList<MxRecord>{{20, u"B.example"_qs}, {10, u"a.example"_qs}, {10, u"c.example"_qs}});
        auto future = MailDiscovery::mxHosts(u"example.com"_qs, 4.0, resolver);
        // A plain wait is enough here, because FakeResolver needs no event loop.
        future.waitForFinished();
        // "B.example" comes back lower-cased, and the two preference-10 hosts keep their given
        // order.
        QCOMPARE(future.result(), (QStringList{u"a.example"_qs, u"c.example"_qs, u"b.example"_qs}));
    }

    void timeLimit()
    {
        // Ends while the resolver is still held: the limit, not the answer.
        auto resolver = std::make_shared<FakeResolver>(QList<MxRecord>{{10, u"late.example"_qs}}, true);
        // The record exists, but the held resolver cannot answer within 0.05, so the result is
        // empty.
        auto future = MailDiscovery::mxHosts(u"example.com"_qs, 0.05, resolver);
        future.waitForFinished();
        QVERIFY(future.result().isEmpty());
        // Unblocks the query still waiting in the background so it can return. The shared_ptr
        // keeps the resolver alive for it.
        resolver->release();

        // The resolver no longer blocks, so an immediate, empty result comes from the zero limit
        // alone; a negative limit behaves the same way.
        auto none = MailDiscovery::mxHosts(u"example.com"_qs, 0, resolver);
        QVERIFY(none.isFinished());
        QVERIFY(none.result().isEmpty());
        QVERIFY(MailDiscovery::mxHosts(u"example.com"_qs, -1, resolver).result().isEmpty());
    }

    void preset_data()
    {
        QTest::addColumn<QStringList>("hosts");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("id"); // empty: no preset
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("imapHost");
        // An unknown host falls back to the generic IMAP preset, which uses the MX host as its
        // server.
        QTest::newRow("unknown host") << QStringList{u"mx.example.net"_qs} << "example.org" << "imap"
                                      << "Other (IMAP)" << "mx.example.net";
        // The Google host is second in the list and still chosen; it is answered with gmail's
        // servers under the name Google Workspace.
        QTest::newRow("google second")
            << QStringList{u"mx.example.net"_qs, u"aspmx.l.google.com"_qs} << "" << "gmail" << "Google Workspace"
            << ProviderPreset::preset(u"gmail"_qs).imapHost;
        // The Zoho region comes from the host's ending, so mx.zoho.eu gives imappro.zoho.eu.
        QTest::newRow("zoho region") << QStringList{u"mx.zoho.eu"_qs} << "" << "zoho" << "Zoho Mail"
                                     << "imappro.zoho.eu";
        // The Google host comes first, yet Zoho wins, so the order of the rules, not the order of
        // the hosts, decides.
        QTest::newRow("zoho before a later rule")
            << QStringList{u"aspmx.l.google.com"_qs, u"mx.zoho.com"_qs} << "" << "zoho" << "Zoho Mail"
            << "imappro.zoho.com";
        // A host ending in "zoho" with no region after it gets the .com servers.
        QTest::newRow("zoho by ending") << QStringList{u"mail.zoho"_qs} << "" << "zoho" << "Zoho Mail"
                                       << "imappro.zoho.com";
        // The text after the marker comes from the DNS answer: only Zoho's own
        // regions make servers of it; anything else leaves the manual form.
        QTest::newRow("zoho marker on a foreign host") << QStringList{u"mx.zoho.attacker.example"_qs} << "example.org"
                                                       << "" << "" << "";
        // The first host that carries the marker decides: its foreign ending gives no preset, even
        // though mx.zoho.com follows.
        QTest::newRow("zoho region followed by a foreign domain")
            << QStringList{u"mx.zoho.com.attacker.example"_qs, u"mx.zoho.com"_qs} << "" << "" << "" << "";
        QTest::newRow("microsoft") << QStringList{u"example-org.mail.protection.outlook.com"_qs} << "" << "outlook"
                                   << "Microsoft 365" << ProviderPreset::preset(u"outlook"_qs).imapHost;
        QTest::newRow("icloud") << QStringList{u"mx01.mail.icloud.com"_qs} << "" << "icloud" << "iCloud"
                                << ProviderPreset::preset(u"icloud"_qs).imapHost;
        QTest::newRow("fastmail") << QStringList{u"in1-smtp.messagingengine.com"_qs} << "" << "fastmail"
                                  << "Fastmail" << ProviderPreset::preset(u"fastmail"_qs).imapHost;
        QTest::newRow("yahoo") << QStringList{u"mta5.am0.yahoodns.net"_qs} << "" << "yahoo" << "Yahoo"
                               << ProviderPreset::preset(u"yahoo"_qs).imapHost;
        // IONOS picks its region from the host's ending: .de and .co.uk map to their own servers,
        // and anything else maps to .com.
        QTest::newRow("ionos germany") << QStringList{u"mx00.ionos.de"_qs} << "" << "ionos" << "IONOS"
                                       << "imap.ionos.de";
        QTest::newRow("ionos britain") << QStringList{u"mx00.1and1.co.uk"_qs} << "" << "ionos" << "IONOS"
                                       << "imap.ionos.co.uk";
        QTest::newRow("ionos elsewhere") << QStringList{u"mx01.1and1.com"_qs} << "" << "ionos" << "IONOS"
                                         << "imap.ionos.com";
        QTest::newRow("dreamhost") << QStringList{u"mx1.dreamhost.com"_qs} << "" << "dreamhost" << "DreamHost"
                                   << "imap.dreamhost.com";
        QTest::newRow("second gmx family gives the first row") << QStringList{u"mx00.gmx.net"_qs} << "" << "gmx"
                                                              << "GMX" << ProviderPreset::preset(u"gmx"_qs).imapHost;
        // For a spam-filter host, a known domain gives mail.<domain>, keeping the domain's
        // capitals. Without a domain, the MX host is used.
        QTest::newRow("spam filter with a domain") << QStringList{u"mx.antispamcloud.com"_qs} << "Example.org"
                                                   << "imap" << "Other (IMAP)" << "mail.Example.org";
        QTest::newRow("spam filter without a domain") << QStringList{u"mx.antispamcloud.com"_qs} << QString()
                                                      << "imap" << "Other (IMAP)" << "mx.antispamcloud.com";
    }
    void preset()
    {
        QFETCH(QStringList, hosts);
        QFETCH(QString, domain);
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, imapHost);
        const auto preset =
            MailDiscovery::preset(hosts, domain.isNull() ? std::nullopt : std::optional<QString>(domain));
        // Rows with no id expect no preset. The failure message shows the IMAP host of any preset
        // that came back.
        if (id.isEmpty()) {
            QVERIFY2(!preset, qPrintable(preset ? preset->imapHost : QString()));
            return;
        }
        QVERIFY(preset);
        QCOMPARE(preset->id, id);
        QCOMPARE(preset->name, name);
        QCOMPARE(preset->imapHost, imapHost);
        QCOMPARE(preset->imapPort, 993);
        // Every preset in this table is supported except Microsoft 365.
        QCOMPARE(preset->supported, name != u"Microsoft 365");
        // The generic IMAP preset uses the same host for SMTP.
        if (id == u"imap")
            QCOMPARE(preset->smtpHost, imapHost);
        // These three are reached through a customer's own domain, so their presets carry no
        // domain list.
        if (name == u"Google Workspace" || name == u"Microsoft 365" || name == u"Zoho Mail")
            QVERIFY(preset->domains.isEmpty());
    }

    void presetDetails()
    {
        // An empty host list gives no preset, even with a domain.
        QVERIFY(!MailDiscovery::preset({}, u"example.org"_qs));
        const auto zoho = MailDiscovery::preset({u"mx.zoho.com.au"_qs}, std::nullopt);
        // Zoho's SMTP host and its app-password page follow the region too, and SMTP uses port
        // 465.
        QCOMPARE(zoho->smtpHost, u"smtppro.zoho.com.au"_qs);
        QCOMPARE(zoho->smtpPort, 465);
        QVERIFY(zoho->appPasswordURL->endsWith(u"zoho.com.au/home#security/app_password"_qs));
        const auto microsoft = MailDiscovery::preset({u"x.mail.protection.outlook.com"_qs}, std::nullopt);
        // Microsoft 365 sends on port 587 and has no app-password page.
        QCOMPARE(microsoft->smtpPort, 587);
        QVERIFY(!microsoft->appPasswordURL);
        const auto google = MailDiscovery::preset({u"aspmx.l.google.com"_qs}, std::nullopt);
        const ProviderPreset &gmail = ProviderPreset::preset(u"gmail"_qs);
        // Google Workspace shares gmail's app-password page and SMTP host.
        QCOMPARE(google->appPasswordURL, gmail.appPasswordURL);
        QCOMPARE(google->smtpHost, gmail.smtpHost);
        // Rows answered unchanged keep their domains.
        QCOMPARE(*MailDiscovery::preset({u"mx01.mail.icloud.com"_qs}, std::nullopt), ProviderPreset::preset(u"icloud"_qs));
    }
};

QTEST_GUILESS_MAIN(DiscoveryTest)
#include "tst_discovery.moc"
