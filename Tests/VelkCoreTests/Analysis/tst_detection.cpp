/*
 * Data-driven checks of the mail classification helpers in Detection: the fixed word and domain
 * tables, the thread key, the bulk-sender test and the category chosen for a message. Each *_data
 * slot fills a table of named rows. Its partner slot fetches one row at a time and compares the
 * call's result with the expected column, so a new case is one more newRow line.
 */
#include "Analysis/Detection.h"

#include <QTest>

using namespace Velk;

class DetectionTest : public QObject {
    Q_OBJECT
private slots:
    // Pinning the table sizes makes any added or removed entry fail here. The loop also requires
    // each social domain to be stored lower-case and without a leading dot, the form the category
    // rows below rely on.
    void tables()
    {
        QCOMPARE(Detection::bulkLocalParts().size(), 21);
        QCOMPARE(Detection::socialDomains().size(), 26);
        QCOMPARE(Detection::updateWords().size(), 42);
        QCOMPARE(Detection::promotionPhrases().size(), 25);
        QCOMPARE(Detection::promotionalLocalParts().size(), 12);
        for (const QString &domain : Detection::socialDomains())
            QVERIFY2(domain == domain.toLower() && !domain.startsWith(u'.'), qPrintable(domain));
    }

    // The key is the account, a colon and the first id found. The search order is: the first
    // non-empty reference, then In-Reply-To, then Message-ID, each with its end brackets and
    // blanks removed. With no id at all, the key falls back to u:, then the folder, then the uid.
    void threadKey_data()
    {
        QTest::addColumn<QString>("messageId");
        QTest::addColumn<QString>("inReplyTo");
        QTest::addColumn<QStringList>("references");
        QTest::addColumn<QString>("key");
        QTest::newRow("first non-empty reference") << "<m@x>" << "<r@x>" << QStringList{"", "<root@x>", "<b@x>"} << "acc:root@x";
        QTest::newRow("in-reply-to before message id") << "<m@x>" << "<r@x>" << QStringList{} << "acc:r@x";
        QTest::newRow("message id alone") << "<m@x>" << "" << QStringList{} << "acc:m@x";
        QTest::newRow("no ids: folder then uid") << "" << "" << QStringList{} << "acc:u:7:42";
        // "< > <" is non-empty before stripping, so it is chosen ahead of Message-ID. Once
        // brackets and blanks are removed nothing is left, and the key is just "acc:".
        QTest::newRow("only brackets and blanks") << "" << "< > <" << QStringList{} << "acc:";
        // Only blanks and brackets at the ends are removed. The leading tab shields the "<" behind
        // it, so only the closing ">" goes.
        QTest::newRow("tabs are not trimmed") << "\t<m@x>" << "" << QStringList{} << "acc:\t<m@x";
    }
    void threadKey()
    {
        QFETCH(QString, messageId);
        QFETCH(QString, inReplyTo);
        QFETCH(QStringList, references);
        QFETCH(QString, key);
        // The last two arguments, 42 and 7, appear in the fallback key in the opposite order, as
        // u:7:42.
        QCOMPARE(Detection::threadKey(QStringLiteral("acc"), messageId, inReplyTo, references, 42, 7), key);
    }

    void isBulk_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("listUnsubscribe");
        QTest::addColumn<QString>("listId");
        QTest::addColumn<QString>("precedence");
        QTest::addColumn<QString>("autoSubmitted");
        QTest::addColumn<bool>("bulk");
        QTest::newRow("list-unsubscribe") << "ann@x.org" << "<mailto:u@x>" << "" << "" << "" << true;
        QTest::newRow("list-id") << "ann@x.org" << "" << "<l.x>" << "" << "" << true;
        QTest::newRow("precedence BULK") << "ann@x.org" << "" << "" << "BULK" << "" << true;
        QTest::newRow("precedence List") << "ann@x.org" << "" << "" << "List" << "" << true;
        QTest::newRow("precedence junk") << "ann@x.org" << "" << "" << "junk" << "" << true;
        // Precedence is not trimmed, so the trailing blank makes "bulk " fail the exact
        // comparison.
        QTest::newRow("precedence with blank") << "ann@x.org" << "" << "" << "bulk " << "" << false;
        QTest::newRow("precedence first-class") << "ann@x.org" << "" << "" << "first-class" << "" << false;
        QTest::newRow("auto-submitted No") << "ann@x.org" << "" << "" << "" << "No" << false;
        QTest::newRow("auto-submitted generated") << "ann@x.org" << "" << "" << "" << "auto-generated" << true;
        QTest::newRow("no-reply local part") << "no-reply@x.org" << "" << "" << "" << "" << true;
        QTest::newRow("upper-case local part") << "NoReply@x.org" << "" << "" << "" << "" << true;
        QTest::newRow("word plus tag") << "alerts+bank@x.org" << "" << "" << "" << "" << true;
        QTest::newRow("word dot more") << "notifications.eu@x.org" << "" << "" << "" << "" << true;
        // A bulk word must end the local part or be followed by "+" or ".". A longer local part
        // that merely starts with the word does not match.
        QTest::newRow("longer word") << "alertsdesk@x.org" << "" << "" << "" << "" << false;
        QTest::newRow("ordinary person") << "ann@x.org" << "" << "" << "" << "" << false;
        // Even with an extra "@" in front of the address, the local part is still read as a bulk
        // word.
        QTest::newRow("leading @") << "@noreply@x.org" << "" << "" << "" << "" << true;
    }
    void isBulk()
    {
        QFETCH(QString, from);
        QFETCH(QString, listUnsubscribe);
        QFETCH(QString, listId);
        QFETCH(QString, precedence);
        QFETCH(QString, autoSubmitted);
        QFETCH(bool, bulk);
        QCOMPARE(Detection::isBulk(from, listUnsubscribe, listId, precedence, autoSubmitted), bulk);
    }

    // The category is chosen in this order. Non-bulk mail is primary whatever its sender. A sender
    // domain in the social table, or a subdomain of one, gives social. A sign-in code or an update
    // word in the subject gives updates. A promotion phrase, a List-Unsubscribe value or a
    // promotional local part gives promotions. Anything left over is updates.
    void category_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<QString>("listUnsubscribe");
        QTest::addColumn<QString>("otpCode");
        QTest::addColumn<QString>("category");
        QTest::newRow("not bulk, social domain") << "a@facebookmail.com" << "Sale" << false << "" << "" << "primary";
        // The social check runs before the update words, so a receipt subject does not turn this
        // into updates.
        QTest::newRow("social subdomain beats receipt") << "a@mail.linkedin.com" << "Your receipt" << true << "" << "" << "social";
        QTest::newRow("social upper-case address") << "A@Instagram.COM" << "" << true << "" << "" << "social";
        // A domain matches only when it equals a table entry or ends in "." plus one. A longer
        // name that ends in the same letters does not count.
        QTest::newRow("lookalike domain") << "a@notfacebook.com" << "" << true << "" << "" << "updates";
        QTest::newRow("sign-in code") << "a@shop.example" << "50% off" << true << "<u>" << "123456" << "updates";
        // Update words are found inside longer words, so a word within "Reordered" is enough.
        QTest::newRow("update word inside a word") << "a@shop.example" << "Reordered" << true << "" << "" << "updates";
        QTest::newRow("update beats promotion") << "a@shop.example" << "Order confirmed: 20% off next time" << true << "<u>" << "" << "updates";
        QTest::newRow("promotion phrase") << "a@shop.example" << "Black Friday starts" << true << "" << "" << "promotions";
        QTest::newRow("save with blank") << "a@shop.example" << "Save big" << true << "" << "" << "promotions";
        // With no blank after "Save", no promotion phrase matches. Since nothing else here is
        // promotional, the row falls through to updates.
        QTest::newRow("save without blank") << "a@shop.example" << "Saved items" << true << "" << "" << "updates";
        QTest::newRow("list-unsubscribe alone") << "a@shop.example" << "Hi there" << true << "<u>" << "" << "promotions";
        QTest::newRow("news local part") << "news@shop.example" << "" << true << "" << "" << "promotions";
        QTest::newRow("promo local dash") << "shop-eu@brand.example" << "" << true << "" << "" << "promotions";
        // Unlike the bulk words in isBulk, a promotional local part may be followed by "-" but not
        // by "+".
        QTest::newRow("promo local plus") << "shop+eu@brand.example" << "" << true << "" << "" << "updates";
        QTest::newRow("other local part") << "team@shop.example" << "" << true << "" << "" << "updates";
        // With no "@" there is no domain to look up, so even a social domain name gives updates.
        QTest::newRow("no @ at all") << "facebook.com" << "" << true << "" << "" << "updates";
        // A subject written with a decomposed combining accent still finds its promotion phrase.
        QTest::newRow("decomposed accent matches") << "a@shop.example" << QString::fromUtf8("Cafe\xCC\x81 flash") << true << "" << "" << "promotions";
    }
    void category()
    {
        QFETCH(QString, from);
        QFETCH(QString, subject);
        QFETCH(bool, bulk);
        QFETCH(QString, listUnsubscribe);
        QFETCH(QString, otpCode);
        QFETCH(QString, category);
        QCOMPARE(Detection::category(from, subject, bulk, listUnsubscribe, otpCode), category);
    }
};

QTEST_GUILESS_MAIN(DetectionTest)
#include "tst_detection.moc"
