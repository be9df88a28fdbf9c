/*
 * Tests Detection's tracker helpers: stripping tracking images from HTML, spotting remote images,
 * and dropping tracking parameters from links, along with a run of those calls from many threads.
 * Each table-driven check pairs a _data slot that adds rows with a slot that fetches them with
 * QFETCH and compares them with what Detection returns. QtTest runs private slots in the order
 * they are declared, so concurrentFirstCalls is the first call into Detection in this process. The
 * link test also checks that cleaning an already cleaned link gives the same link back.
 */
#include "Analysis/Detection.h"

#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace Velk;

class DetectionTrackersTest : public QObject {
    Q_OBJECT
private slots:
    // First in the file: the patterns and tables are built by whichever call comes first.
    void concurrentFirstCalls()
    {
        // One string feeds every helper: it holds a single image from a tracker host, an &nbsp;
        // entity and a six-digit code, so each round expects one removal and the code found in the
        // plain text.
        const QString html = u"<p>Your code&nbsp;<img src=\"https://x.list-manage.com/track/open\"> 482913</p>"_qs;
        const QUrl link(u"https://example.com/a?utm_source=x&id=1"_qs);
        std::vector<std::thread> threads;
        // Mismatches are counted in the worker threads instead of being checked there, and the
        // total is compared once after every thread has joined.
        std::atomic<int> wrong = 0;
        for (int i = 0; i < 8; ++i) {
            // The lambda captures html, link and wrong by reference, which holds only because
            // every thread is joined before this function returns.
            threads.emplace_back([&] {
                for (int round = 0; round < 50; ++round) {
                    const auto stripped = Detection::strippingTrackers(html);
                    const QString text = Detection::plainText(stripped.html);
                    // The first argument is an empty QString, so the code can only come from the
                    // stripped and flattened text.
                    if (stripped.removed != 1 || Detection::signInCode(QString(), text) != u"482913" ||
                        Detection::cleanedLink(link) != QUrl(u"https://example.com/a?id=1"_qs) ||
                        !Detection::hasRemoteImages(html))
                        ++wrong;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(wrong.load(), 0);
    }

    void fragmentsAreLowerCase()
    {
        // Pins the number of fragments, so adding or removing a fragment means changing this
        // count.
        QCOMPARE(Detection::trackerFragments().size(), 37);
        // Every fragment must already be lower case; the capitalised tracker host row shows that
        // matching ignores the case of the HTML.
        for (const QString &fragment : Detection::trackerFragments())
            QVERIFY2(fragment == fragment.toLower(), qPrintable(fragment));
    }

    void strippingTrackers_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<int>("removed");
        QTest::newRow("empty") << "" << "" << 0;
        QTest::newRow("no images") << "<p>hi</p>" << "<p>hi</p>" << 0;
        // A matched image becomes a bare "<img>" with all its attributes dropped. One side of 1 is
        // enough, even when the other side is 100.
        QTest::newRow("width 1, height 100") << "a<img src=x.png width=1 height=100>b" << "a<img>b" << 1;
        // A width of 10 is not a pixel size, so the tag is left byte for byte.
        QTest::newRow("width 10 stays") << "<img src=\"x.png\" width=\"10\">" << "<img src=\"x.png\" width=\"10\">" << 0;
        QTest::newRow("quoted zero") << "<img width='0'><IMG HEIGHT=\"0\">" << "<img><img>" << 2;
        // Sizes given in a style attribute count as well as width and height attributes.
        QTest::newRow("1px in a style") << "<img style=\"width: 1px; height:1px\" src=\"a.png\">" << "<img>" << 1;
        // The expected result pins that a border-width of 0 in a style also removes the image.
        QTest::newRow("border width of zero") << "<img style=\"border-width:0\" src=\"a.png\">" << "<img>" << 1;
        QTest::newRow("tracker host in capitals")
            << "x<img src=\"HTTPS://ABC.LIST-MANAGE.COM/TRACK/open.php?u=1\">y" << "x<img>y" << 1;
        // A tracker path or host counts only on a source with a scheme: a relative or
        // protocol-relative source stays, whatever it names.
        QTest::newRow("tracker path on a relative source")
            << "<img src=\"/track/open?id=1\">" << "<img src=\"/track/open?id=1\">" << 0;
        QTest::newRow("protocol-relative source")
            << "<img src=\"//sendgrid.net/wf/open\">" << "<img src=\"//sendgrid.net/wf/open\">" << 0;
        QTest::newRow("ordinary remote image") << "<img src=\"https://example.com/logo.png\" width=\"120\">"
                                               << "<img src=\"https://example.com/logo.png\" width=\"120\">" << 0;
        QTest::newRow("not an img tag") << "<imgx width=0>" << "<imgx width=0>" << 0;
        // Only the first image has a 1-pixel width, so only it is replaced, and the count is 1.
        QTest::newRow("mixed") << "<p><img src=cid:a width=1><img src=cid:b>" << "<p><img><img src=cid:b>" << 1;
        // What stood around a tracker never joins into an image or an address.
        QTest::newRow("pieces around a tracker") << "<<img width=0>img src=\"http://x.list-manage.com/track/o\">"
                                                 << "<<img>img src=\"http://x.list-manage.com/track/o\">" << 1;
        // The tracker here sits inside another tag's attribute value; only that inner img is
        // replaced, and the poster text on each side stays as it was.
        QTest::newRow("an address cut by a tracker") << "<video poster=\"<img height=1>http://mailstat.us/p\">"
                                                     << "<video poster=\"<img>http://mailstat.us/p\">" << 1;
        // Without a closing ">" there is no tag, so nothing is replaced and nothing is counted.
        QTest::newRow("unclosed img") << "<img width=0 " << "<img width=0 " << 0;
    }
    void strippingTrackers()
    {
        QFETCH(QString, html);
        QFETCH(QString, kept);
        QFETCH(int, removed);
        const auto result = Detection::strippingTrackers(html);
        QCOMPARE(result.html, kept);
        QCOMPARE(result.removed, removed);
    }

    void hostileImagesStayLinear()
    {
        // Many img starts and no ">" at all: nothing matches, and quickly.
        const QString open = QString(u"<img "_qs).repeated(200000);
        QCOMPARE(Detection::strippingTrackers(open).removed, 0);
        QVERIFY(!Detection::hasRemoteImages(open));
        // A single ">" at the end gives every earlier start something to reach, yet nothing in the
        // run is a size or a tracker source, so the count stays 0.
        const QString closedOnce = open + u">"_qs;
        QCOMPARE(Detection::strippingTrackers(closedOnce).removed, 0);
    }

    void hasRemoteImages_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("remote");
        QTest::newRow("empty") << "" << false;
        // cid: and data: sources are carried inside the message, so they are not remote.
        QTest::newRow("cid") << "<img src=\"cid:logo\">" << false;
        QTest::newRow("data") << "<img src=\"data:image/png;base64,AA\">" << false;
        QTest::newRow("https") << "<img alt=x src='https://example.com/a.png'>" << true;
        QTest::newRow("capitals") << "<IMG SRC=HTTP://EXAMPLE.COM/A.PNG>" << true;
        // An unquoted url(...) inside a style counts as a remote image, in capitals too.
        QTest::newRow("css url") << "<td style=\"background:URL(http://example.com/bg.png)\">" << true;
        QTest::newRow("quoted css url") << "<td style=\"background:url('http://example.com/bg.png')\">" << false;
    }
    void hasRemoteImages()
    {
        QFETCH(QString, html);
        QFETCH(bool, remote);
        QCOMPARE(Detection::hasRemoteImages(html), remote);
    }

    void cleanedLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("cleaned");
        // When only tracking parameters were present, the "?" goes with them.
        QTest::newRow("only tracking") << "https://example.com/a?utm_source=x&utm_medium=y"
                                       << "https://example.com/a";
        QTest::newRow("between two others") << "https://example.com/a?id=1&fbclid=abc&page=2"
                                            << "https://example.com/a?id=1&page=2";
        QTest::newRow("fragment follows the path") << "https://example.com/a?gclid=1#top" << "https://example.com/a#top";
        QTest::newRow("fragment follows the query") << "https://example.com/a?x=1&mc_eid=2#top"
                                                    << "https://example.com/a?x=1#top";
        QTest::newRow("names in capitals") << "https://example.com/?UTM_SOURCE=a&Mkt_Tok=b&k=v"
                                           << "https://example.com/?k=v";
        // A utm_ name is removed only when letters alone follow the prefix: an extra underscore or
        // a digit keeps it.
        QTest::newRow("utm_ name with an underscore stays") << "https://example.com/?utm_source_x=1"
                                                           << "https://example.com/?utm_source_x=1";
        QTest::newRow("utm_ name with a digit stays") << "https://example.com/?utm_1=1" << "https://example.com/?utm_1=1";
        // A name with no "=" is not treated as a tracking parameter.
        QTest::newRow("name without =") << "https://example.com/?fbclid&x=1" << "https://example.com/?fbclid&x=1";
        QTest::newRow("nothing to clean") << "https://example.com/path?q=a%20b" << "https://example.com/path?q=a%20b";
        // An "&" before the "?" is part of the path and stays; the emptied query loses its "?".
        QTest::newRow("an & of the path stays") << "https://example.com/p&?utm_source=x" << "https://example.com/p&";
        QTest::newRow("an & of the path before a fragment stays") << "https://example.com/p&#top"
                                                                 << "https://example.com/p&#top";
        QTest::newRow("separators of the fragment stay") << "https://example.com/a?utm_source=x#s?&b&"
                                                         << "https://example.com/a#s?&b&";
        // After removal, every trailing "&" and "?" goes: "k=v&&?&gclid=1" ends as "k=v".
        QTest::newRow("every separator at the end goes") << "https://example.com/a?k=v&&?&gclid=1"
                                                         << "https://example.com/a?k=v";
        QTest::newRow("all the named ones")
            << "https://e.com/?mc_cid=1&_hsenc=2&_hsmi=3&vero_id=4&oly_enc_id=5&oly_anon_id=6&keep=1"
            << "https://e.com/?keep=1";
    }
    void cleanedLink()
    {
        QFETCH(QString, link);
        QFETCH(QString, cleaned);
        const QUrl once = Detection::cleanedLink(QUrl(link));
        // FullyEncoded keeps percent escapes such as %20 as they are, so the comparison is exact
        // text.
        QCOMPARE(once.toString(QUrl::FullyEncoded), cleaned);
        // Cleaning must be idempotent: a second pass changes nothing.
        QCOMPARE(Detection::cleanedLink(once), once);
    }
};

QTEST_GUILESS_MAIN(DetectionTrackersTest)
#include "tst_detection_trackers.moc"
