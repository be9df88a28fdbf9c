/*
 * Checks the provider preset table and its static helpers. These cover the table's size and field
 * rules, lookup by id, guessing a preset from an address, typo suggestions for mail domains, the
 * edit distance, which providers file their own Sent copy, value equality with hashing, and the
 * account palette. Each data-driven test pairs a _data slot that adds named rows with a slot that
 * fetches one row per run. The slots read only static functions and share no state.
 */
#include "Analysis/Providers.h"

#include <QSet>
#include <QTest>

using namespace Velk;

class ProvidersTest : public QObject {
    Q_OBJECT
private slots:
    // Every row must have a unique id, IMAP port 993, SMTP port 465 or 587, and lowercase domains.
    // Every row is supported except the one with id outlook.
    void tableShape()
    {
        const auto &all = ProviderPreset::all();
        QCOMPARE(all.size(), 27);
        QSet<QString> ids;
        QSet<QString> domains;
        qsizetype domainCount = 0;
        for (const ProviderPreset &preset : all) {
            QVERIFY2(!ids.contains(preset.id), qPrintable(preset.id));
            ids.insert(preset.id);
            QCOMPARE(preset.imapPort, 993);
            QVERIFY(preset.smtpPort == 465 || preset.smtpPort == 587);
            QCOMPARE(preset.supported, preset.id != u"outlook");
            for (const QString &domain : preset.domains) {
                QCOMPARE(domain, domain.toLower());
                domains.insert(domain);
                ++domainCount;
            }
        }
        // 70 domains counted and 70 distinct means no domain appears in two rows, so a domain
        // points to one preset at most.
        QCOMPARE(domainCount, 70);
        QCOMPARE(domains.size(), 70);
        // The catch-all imap row is last and carries no hosts. Lookups that find nothing fall back
        // to it.
        QCOMPARE(all.last().id, u"imap"_qs);
        QVERIFY(all.last().imapHost.isEmpty() && all.last().smtpHost.isEmpty());

        // The rows that share servers and pages with others.
        const ProviderPreset &yahoo = ProviderPreset::preset(u"yahoo"_qs);
        const ProviderPreset &aol = ProviderPreset::preset(u"aol"_qs);
        // These two rows reuse the yahoo row's IMAP host, SMTP host and app-password page instead
        // of having their own.
        for (const QString &id : {u"cox"_qs, u"frontier"_qs}) {
            const ProviderPreset &p = ProviderPreset::preset(id);
            QCOMPARE(p.imapHost, yahoo.imapHost);
            QCOMPARE(p.smtpHost, yahoo.smtpHost);
            QCOMPARE(p.appPasswordURL, yahoo.appPasswordURL);
        }
        const ProviderPreset &verizon = ProviderPreset::preset(u"verizon"_qs);
        QCOMPARE(verizon.imapHost, aol.imapHost);
        // The verizon row shares the aol row's IMAP host and page, but not its SMTP host.
        QVERIFY(verizon.smtpHost != aol.smtpHost);
        QCOMPARE(verizon.appPasswordURL, aol.appPasswordURL);
        for (const QString &id : {u"spectrum"_qs, u"optimum"_qs})
            QCOMPARE(ProviderPreset::preset(id).imapHost, ProviderPreset::preset(id).smtpHost);
        const ProviderPreset &mailcom = ProviderPreset::preset(u"mailcom"_qs);
        // The name equals the first domain, and the help text is built around that name twice.
        QCOMPARE(mailcom.name, mailcom.domains.first());
        QCOMPARE(mailcom.passwordHelp, u"Turn on POP3 and IMAP access in "_qs + mailcom.name +
                                           u" settings first, then use your "_qs + mailcom.name + u" password."_qs);
        const ProviderPreset &webde = ProviderPreset::preset(u"webde"_qs);
        // Here the name is the first domain in capitals.
        QCOMPARE(webde.name, webde.domains.first().toUpper());

        QCOMPARE(ProviderPreset::wellKnownDomains().size(), 11);
        QCOMPARE(ProviderPreset::realNeighbours().size(), 9);
        // Of the listed real neighbours, exactly three lie one edit from gmail.com. These are
        // domains a one-edit rule alone would rewrite.
        int oneFromGmail = 0;
        for (const QString &neighbour : ProviderPreset::realNeighbours())
            oneFromGmail += ProviderPreset::editDistance(neighbour, u"gmail.com"_qs) == 1;
        QCOMPARE(oneFromGmail, 3);
    }

    void presetById()
    {
        QCOMPARE(ProviderPreset::preset(u"gmail"_qs).name, u"Gmail"_qs);
        // Lookup by id is case-sensitive. A capitalised id misses and gives the imap fallback,
        // just as an unknown id does.
        QCOMPARE(ProviderPreset::preset(u"Gmail"_qs).id, u"imap"_qs);
        QCOMPARE(ProviderPreset::preset(u"nothing"_qs).id, u"imap"_qs);
    }

    void guess_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("imapHost");
        QTest::addColumn<QString>("smtpHost");
        QTest::newRow("mixed case") << "Ann.Lee@GMAIL.COM" << "gmail" << "imap.gmail.com" << "smtp.gmail.com";
        QTest::newRow("two at signs") << "a@b@cox.net" << "cox" << "imap.mail.yahoo.com" << "smtp.mail.yahoo.com";
        QTest::newRow("ends with an at sign") << "example.org@" << "imap" << "imap.example.org" << "smtp.example.org";
        QTest::newRow("no at sign") << "example.org" << "imap" << "imap.example.org" << "smtp.example.org";
        QTest::newRow("empty") << "" << "imap" << "" << "";
        QTest::newRow("only at signs") << "@@" << "imap" << "" << "";
        QTest::newRow("unknown domain") << "me@Example.ORG" << "imap" << "imap.example.org" << "smtp.example.org";
    }
    void guess()
    {
        QFETCH(QString, address);
        QFETCH(QString, id);
        QFETCH(QString, imapHost);
        QFETCH(QString, smtpHost);
        const ProviderPreset preset = ProviderPreset::guess(address);
        QCOMPARE(preset.id, id);
        QCOMPARE(preset.imapHost, imapHost);
        QCOMPARE(preset.smtpHost, smtpHost);
        // The fallback keeps SMTP port 465, the generic name, no domains and no app-password page,
        // and stays supported.
        if (id == u"imap") {
            QCOMPARE(preset.smtpPort, 465);
            QCOMPARE(preset.name, u"Other (IMAP)"_qs);
            QVERIFY(preset.domains.isEmpty() && !preset.appPasswordURL && preset.supported);
        }
    }

    void typoSuggestion_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("suggestion");
        // A suggestion comes only for a domain one edit from a well-known one, compared without
        // case. Two edits, five characters or fewer, a well-known domain itself, or a listed real
        // neighbour all give nothing.
        QTest::newRow("swapped letters") << "gmial.com" << "gmail.com";
        QTest::newRow("dropped letter") << "gmal.com" << "gmail.com";
        QTest::newRow("doubled letter") << "yahooo.com" << "yahoo.com";
        QTest::newRow("replaced letter, capitals") << "HOTMAIL.CON" << "hotmail.com";
        QTest::newRow("two edits") << "gmai.con" << "";
        QTest::newRow("five characters or fewer") << "ao.co" << "";
        QTest::newRow("well-known domain") << "gmail.com" << "";
        QTest::newRow("real neighbour") << "ymail.com" << "";
        QTest::newRow("another real neighbour") << "email.com" << "";
        QTest::newRow("missing last letter") << "gmail.co" << "gmail.com";
    }
    void typoSuggestion()
    {
        QFETCH(QString, domain);
        QFETCH(QString, suggestion);
        // value_or maps "no suggestion" to an empty string, so one column covers both outcomes.
        QCOMPARE(ProviderPreset::typoSuggestion(domain).value_or(QString()), suggestion);
    }

    void listedDomainsGetNothing()
    {
        // Every real neighbour gets nothing, whatever its distances.
        for (const QString &neighbour : ProviderPreset::realNeighbours())
            QVERIFY2(!ProviderPreset::typoSuggestion(neighbour), qPrintable(neighbour));
        // Well-known domains are at distance 0 from themselves and must still get no suggestion.
        for (const QString &known : ProviderPreset::wellKnownDomains())
            QVERIFY2(!ProviderPreset::typoSuggestion(known), qPrintable(known));
    }

    void editDistance_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("distance");
        // An adjacent swap counts as one edit. In the row with lengths 8 and 5, the result stays
        // at 3, where a full count would need 8 edits. Four letters that all differ count 4.
        QTest::newRow("equal") << "abc" << "abc" << 0;
        QTest::newRow("swap") << "abcd" << "abdc" << 1;
        QTest::newRow("empty") << "" << "ab" << 2;
        QTest::newRow("lengths differ by 3") << "a" << "abcd" << 3;
        QTest::newRow("capped even when larger") << "abcdefgh" << "zyxwv" << 3;
        QTest::newRow("within length, larger distance") << "abcd" << "wxyz" << 4;
        // Composed é and e with a combining acute compare equal. A letter with its combining mark
        // counts as one character, so replacing it with a is one edit.
        QTest::newRow("canonical equivalence") << "caf\u00E9" << "cafe\u0301" << 0;
        QTest::newRow("clusters count once") << "e\u0301" << "a" << 1;
    }
    void editDistance()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, distance);
        QCOMPARE(ProviderPreset::editDistance(a, b), distance);
    }

    void serverFilesSentCopy_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("files");
        // True when the provider id names one that files its own Sent copy, or when the SMTP host
        // matches such a provider's host without regard to case. The id itself is matched exactly,
        // so a capitalised id with an unrelated host gives false.
        QTest::newRow("gmail word") << "gmail" << "" << true;
        QTest::newRow("outlook word") << "outlook" << "" << true;
        QTest::newRow("cox with its own host") << "cox" << ProviderPreset::preset(u"cox"_qs).smtpHost << true;
        QTest::newRow("host in capitals") << "imap" << ProviderPreset::preset(u"att"_qs).smtpHost.toUpper() << true;
        QTest::newRow("word in capitals") << "Gmail" << "smtp.example.org" << false;
        QTest::newRow("fastmail") << "fastmail" << ProviderPreset::preset(u"fastmail"_qs).smtpHost << false;
    }
    void serverFilesSentCopy()
    {
        QFETCH(QString, provider);
        QFETCH(QString, host);
        QFETCH(bool, files);
        QCOMPARE(ProviderPreset::serverFilesSentCopy(provider, host), files);
    }

    void equalityAndHash()
    {
        const ProviderPreset a = ProviderPreset::preset(u"gmail"_qs);
        ProviderPreset b = a;
        // Equality covers every field, including the optional app-password URL and the order of
        // the domains. Equal values must hash alike.
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        b.appPasswordURL.reset();
        QVERIFY(a != b);
        ProviderPreset c = a;
        c.domains = {a.domains.last(), a.domains.first()};
        QVERIFY(a != c);
    }

    void palette()
    {
        QCOMPARE(AccountPalette::colors().size(), 8);
        // color() wraps the index over the eight colours: 8 gives the first colour again and 9 the
        // second.
        QCOMPARE(AccountPalette::color(0), u"#3478F6"_qs);
        QCOMPARE(AccountPalette::color(7), u"#6E6E73"_qs);
        QCOMPARE(AccountPalette::color(8), u"#3478F6"_qs);
        QCOMPARE(AccountPalette::color(9), u"#30B158"_qs);
    }
};

QTEST_GUILESS_MAIN(ProvidersTest)
#include "tst_providers.moc"
