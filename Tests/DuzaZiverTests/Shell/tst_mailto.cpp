// "mailto:" links as desktops and browsers hand them over.

#include "Shell/MailtoLink.h"

#include <QTest>

using DuzaZiver::MailtoLink;

// Lets the data table hold an optional link; an empty optional means the link is rejected.
Q_DECLARE_METATYPE(std::optional<MailtoLink>)

class MailtoTest : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<std::optional<MailtoLink>>("expected");
        // Builds an accepted link, with its fields in the order to, cc, subject, body.
        const auto fields = [](QString to, QString cc, QString subject, QString body) {
            return std::optional<MailtoLink>(MailtoLink{to, cc, subject, body});
        };
        QTest::newRow("plain address") << "mailto:ann@example.com" << fields("ann@example.com", "", "", "");
        QTest::newRow("scheme in capitals") << "MAILTO:ann@example.com" << fields("ann@example.com", "", "", "");
        QTest::newRow("capital M") << "Mailto:ann@example.com" << fields("ann@example.com", "", "", "");
        QTest::newRow("web link") << "https://example.com/?to=x" << std::optional<MailtoLink>();
        QTest::newRow("no scheme") << "ann@example.com" << std::optional<MailtoLink>();
        QTest::newRow("names in any case")
            << "mailto:ann@example.com?Subject=Hi%20there&BODY=Line%201%0D%0ALine%202"
            << fields("ann@example.com", "", "Hi there", "Line 1\r\nLine 2");
        // Addresses from "to" items are added after the one in the path, joined with ", ", in any
        // case of the item name.
        QTest::newRow("two to items after an address")
            << "mailto:ann@example.com?to=bob@example.com&TO=cy@example.com"
            << fields("ann@example.com, bob@example.com, cy@example.com", "", "", "");
        QTest::newRow("to item without an address")
            << "mailto:?to=bob@example.com" << fields("bob@example.com", "", "", "");
        // An empty "to" item adds nothing, so no ", " is left at the start.
        QTest::newRow("empty to item after none")
            << "mailto:?to=&to=bob@example.com" << fields("bob@example.com", "", "", "");
        // Subject and cc keep only their last value; unlike "to", cc values are not joined.
        QTest::newRow("later subject wins")
            << "mailto:a@b.c?subject=one&subject=two&cc=x@y.z&cc=w@y.z" << fields("a@b.c", "w@y.z", "two", "");
        QTest::newRow("bcc and unknown items ignored")
            << "mailto:a@b.c?bcc=secret@b.c&x-thing=1&in-reply-to=%3Cid%3E" << fields("a@b.c", "", "", "");
        QTest::newRow("item without a value") << "mailto:a@b.c?subject" << fields("a@b.c", "", "", "");
        // Unlike form encoding, "+" is never turned into a space.
        QTest::newRow("plus stays a plus") << "mailto:a+tag@b.c?subject=1+1" << fields("a+tag@b.c", "", "1+1", "");
        QTest::newRow("escaped delimiters in a value")
            << "mailto:a@b.c?subject=a%26b%3Dc%3F" << fields("a@b.c", "", "a&b=c?", "");
        // "%2540" becomes "%40" after one decoding and "@" after the second.
        QTest::newRow("address encoded twice") << "mailto:ann%2540example.com" << fields("ann@example.com", "", "", "");
        QTest::newRow("several addresses") << "mailto:a@b.c,d@e.f" << fields("a@b.c,d@e.f", "", "", "");
        QTest::newRow("UTF-8 name") << "mailto:%C3%A9lo%C3%AFse@example.com?subject=%E2%9C%93"
                                    << fields(u"éloïse@example.com"_qs, "", u"✓"_qs, "");
        // A stray "%" is not an escape: the second decoding fails, and the
        // address is dropped rather than garbled.
        QTest::newRow("stray percent in the address") << "mailto:100%zz@example.com?subject=s"
                                                      << fields("", "", "s", "");
        // "%25FF" decodes to "%FF", then to a single byte that is not valid UTF-8, so the address
        // is dropped and "to" is left empty.
        QTest::newRow("bytes that are not UTF-8") << "mailto:%25FF@example.com" << fields("", "", "", "");
    }

    void parse()
    {
        QFETCH(QString, link);
        QFETCH(std::optional<MailtoLink>, expected);
        // The text goes through QUrl first, so both QUrl's parsing and the parser's own decoding
        // are covered.
        QCOMPARE(DuzaZiver::parseMailto(QUrl(link)), expected);
    }

    // Where an escape is malformed or the bytes are not UTF-8, the strict decoder gives no value
    // rather than passing the text through.
    void strictDecoding_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("nothing encoded") << "abc" << std::optional<QString>(u"abc"_qs);
        QTest::newRow("escapes in either case") << "%41%6a%2F" << std::optional<QString>(u"Aj/"_qs);
        QTest::newRow("not hex") << "%zz" << std::optional<QString>();
        QTest::newRow("cut short") << "ab%4" << std::optional<QString>();
        QTest::newRow("percent at the end") << "ab%" << std::optional<QString>();
        // "%C3" starts a two-byte UTF-8 sequence but has no second byte.
        QTest::newRow("invalid UTF-8") << "%C3" << std::optional<QString>();
    }

    void strictDecoding()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(DuzaZiver::strictPercentDecoded(text), expected);
    }
};

QTEST_GUILESS_MAIN(MailtoTest)
#include "tst_mailto.moc"
