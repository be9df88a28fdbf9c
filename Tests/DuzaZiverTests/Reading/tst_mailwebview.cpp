// The conversation page in a real web view, offscreen: what the page may
// ask of the host, what navigates, what renders again.

#include "ReaderTestSupport.h"

#include "Reading/MailWebView.h"

#include <QApplication>
#include <QJsonDocument>
#include <QOpenGLContext>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>

#include <algorithm>
#include <memory>

using namespace DuzaZiver;
using ReaderTest::evaluate;
using ReaderTest::render;
using ReaderTest::accounts;
using Velk::AttachmentInfo;
using Velk::MessageRecord;

namespace {

const QString tinyPng = QStringLiteral(
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");

// Builds a plain-text message in thread "t1" unless another is given, with its body marked as
// arrived and text holding one https URL; the ".text a" click row expects that URL to come back as
// a link event.
MessageRecord message(qint64 id, const QString &thread = QStringLiteral("t1"))
{
    MessageRecord m(QStringLiteral("acc"), 1, id);
    // Events and the page's "ready" list name messages by this id, so tests post it as mid and
    // cids (7 and 8 below).
    m.id = id;
    m.threadId = thread;
    m.fromName = QStringLiteral("Ada");
    m.fromAddress = QStringLiteral("ada@example.com");
    m.date = 1'700'000'000;
    // A state of 1 with text stands for a body that has arrived; renders() sets 0 and clears the
    // text for a body still missing, and setting it back to 1 makes the page render again.
    m.bodyState = 1;
    m.bodyText = QStringLiteral("Plain text with a link https://text.example/path to follow.");
    m.snippet = QStringLiteral("snippet");
    return m;
}

MessageRecord htmlMessage(qint64 id)
{
    // Starts from the plain message, so fromName, date and bodyText stay; the HTML body below is
    // what the frame shows.
    MessageRecord m = message(id);
    // One link per scheme the click rows need (mailto, javascript, relative) plus a cid image
    // whose URL comes only from the inline image loader.
    m.bodyHTML = QStringLiteral(
        "<p style=\"margin:0\"><a id=\"mail\" href=\"mailto:bob@example.com\">Write to Bob</a></p>"
        "<p><a id=\"js\" href=\"javascript:parent.pwned=1\">Script link</a></p>"
        "<p><a id=\"rel\" href=\"other.html\">Relative link</a></p>"
        "<img id=\"logo\" src=\"cid:logo@x\" width=\"20\" height=\"20\">");
    // Section "2" named report.pdf is the one attachment of message 7, so posts naming section "3"
    // or a path do not match it and are dropped.
    m.attachments = MessageRecord::encodeAttachments(
        {AttachmentInfo{QStringLiteral("2"), QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), 1200, {}}});
    return m;
}

// Flattens an event to one string so tests can compare plain lists, e.g. messageId 7, section "2"
// and name report.pdf give "attachment 7 2 report.pdf".
QString describe(const MailWebView::Event &event)
{
    switch (event.kind) {
    case MailWebView::Event::Kind::link:
        return QStringLiteral("link ") + event.url.toString();
    case MailWebView::Event::Kind::attachment:
        return QStringLiteral("attachment %1 %2 %3").arg(event.messageId).arg(event.section, event.name);
    case MailWebView::Event::Kind::loadImages:
        return QStringLiteral("images");
    }
    // Reached only if kind holds none of the three listed values; the empty string then goes into
    // events.
    return QString();
}

// The centre of an element, in view coordinates; inside a frame when
// `frameIndex` is given.
QPoint centreOf(QWebEngineView &view, const QString &selector, int frameIndex = -1)
{
    // The selector is pasted between single quotes, so it must contain none. For a frame, the
    // iframe's own rectangle is added, because the inner rectangle is measured from the frame's
    // viewport.
    const QString code =
        frameIndex < 0
            ? QStringLiteral("(function(){const r=document.querySelector('%1').getBoundingClientRect();"
                             "return [r.left+r.width/2, r.top+r.height/2];})()")
                  .arg(selector)
            : QStringLiteral("(function(){const f=document.querySelectorAll('iframe')[%2];const o=f.getBoundingClientRect();"
                             "const r=f.contentDocument.querySelector('%1').getBoundingClientRect();"
                             "return [o.left+r.left+r.width/2, o.top+r.top+r.height/2];})()")
                  .arg(selector)
                  .arg(frameIndex);
    const QVariantList xy = evaluate(view, code).toList();
    // Anything but a two-item list, such as the result of a script that threw on a missing
    // element, gives a null QPoint, which clicksOnLinks checks before clicking. Coordinates are
    // truncated to whole pixels.
    return xy.size() == 2 ? QPoint(int(xy.at(0).toDouble()), int(xy.at(1).toDouble())) : QPoint();
}

} // namespace

// The pageEvent signal is turned into strings in events. fetched and images back the inline image
// loader, which init() installs again for every test.
class MailWebViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MailWebView> view;
    // Read in initTestCase before the view exists, so sharedContextComesWithTheFirstView can tell
    // that the view, not the application, made the context.
    bool sharedContextBeforeTheView = false;
    // Message ids the loader was asked for, in call order, repeats kept, so "each once" can be
    // checked.
    QList<qint64> fetched;
    // Per message id, the cid-to-URL map the loader answers with; ids without an entry get an
    // empty map.
    QHash<qint64, QHash<QString, QString>> images;
    QStringList events;

    // Posts as the page script would, then a marker, and waits for the
    // marker: the bridge keeps order, so everything before it has arrived.
    void post(const QString &json)
    {
        // The wait needs more events than before and the marker as the newest, so a marker from an
        // earlier post cannot satisfy it.
        const int before = events.size();
        // The tested message and then the marker go through the same handler the page script uses;
        // with the bridge's order kept, the marker's arrival means the first was already handled
        // or dropped.
        evaluate(*view, QStringLiteral("window.webkit.messageHandlers.velk.postMessage(%1);"
                                       "window.webkit.messageHandlers.velk.postMessage({type:'link',url:'https://marker.example/'});")
                            .arg(json));
        // On timeout the QTRY macro returns from post() with the failure recorded, so the
        // removeLast below is skipped.
        QTRY_VERIFY_WITH_TIMEOUT(events.size() > before && events.last() == "link https://marker.example/", 30000);
        // Only the marker is removed, leaving in events just what the tested message produced.
        events.removeLast();
    }

private slots:
    // One view for every test, as the reader pane keeps one; each test
    // starts from an empty page.
    void initTestCase()
    {
        // Sampled before make_unique below, as sharedContextComesWithTheFirstView needs the state
        // from before any view.
        const QOpenGLContext *shared = QOpenGLContext::globalShareContext();
        sharedContextBeforeTheView = shared && shared->isValid();
        view = std::make_unique<MailWebView>();
        // wideMessagesFit depends on this width: at 900 the 1100px message must shrink, and at
        // 1400 it fits.
        view->resize(900, 700);
        view->show();
        // Every event from every test lands in events; init() clears it.
        connect(view.get(), &MailWebView::pageEvent, this, [this](const MailWebView::Event &e) { events += describe(e); });
    }

    // The view goes before QApplication is destroyed at the end of main.
    void cleanupTestCase() { view.reset(); }

    // The engine's shared OpenGL context is not made with the application
    // (a long stretch of the start) but by the first view, before its engine
    // starts: without it the pages would not draw through OpenGL.
    void sharedContextComesWithTheFirstView()
    {
        // A probe context tells whether the display has OpenGL at all; without it the test is
        // skipped instead of failing on a context that could never exist.
        QOpenGLContext probe;
        if (!probe.create())
            QSKIP("no OpenGL on this display");
        QVERIFY(!sharedContextBeforeTheView);
        QVERIFY(QOpenGLContext::globalShareContext()->isValid());
    }

    void init()
    {
        // Starts each test from an empty page. The last pair is the accent word and a flag;
        // renders() shows the flag picks another shade of the same accent.
        render(*view, {}, {}, false, {QStringLiteral("none"), false}); // nothing when already empty
        fetched.clear();
        images.clear();
        events.clear();
        // Installed again each test so it captures this test's fetched and images; it records
        // every id asked for and answers from images, an empty map for unknown ids.
        view->setInlineImageLoader([this](qint64 id) -> QCoro::Task<QHash<QString, QString>> {
            fetched += id;
            co_return images.value(id);
        });
    }

    // Each row posts one message; an empty event means the host must drop it. Links pass for https
    // and mailto, with the scheme lower-cased, while javascript, file and the page's own
    // velk-reader scheme do not, and an attachment must name a rendered message by a whole number
    // and a section that message has.
    void pageMessagesAreChecked_data()
    {
        QTest::addColumn<QString>("posted");
        QTest::addColumn<QString>("event");
        QTest::newRow("not an object") << "42" << "";
        QTest::newRow("a text") << "'images'" << "";
        QTest::newRow("no type") << "{}" << "";
        QTest::newRow("type not text") << "{type: 5}" << "";
        QTest::newRow("unknown type") << "{type: 'open'}" << "";
        QTest::newRow("images") << "{type: 'images'}" << "images";
        QTest::newRow("link https") << "{type: 'link', url: 'https://a.example/x?utm_source=y'}"
                                    << "link https://a.example/x?utm_source=y";
        QTest::newRow("link mailto, capitals") << "{type: 'link', url: 'MAILTO:bob@example.com'}"
                                               << "link mailto:bob@example.com";
        QTest::newRow("link javascript") << "{type: 'link', url: 'javascript:alert(1)'}" << "";
        QTest::newRow("link file") << "{type: 'link', url: 'file:///etc/passwd'}" << "";
        QTest::newRow("link our scheme") << "{type: 'link', url: 'velk-reader://thread/x'}" << "";
        QTest::newRow("link not text") << "{type: 'link', url: 5}" << "";
        // A space in the host and a bad percent escape make this URL fail to parse, so it is
        // dropped instead of being passed on.
        QTest::newRow("link unparsable") << "{type: 'link', url: 'http://exa mple.com/%zz'}" << "";
        QTest::newRow("attachment") << "{type: 'attachment', mid: 7, section: '2', name: 'report.pdf'}"
                                    << "attachment 7 2 report.pdf";
        // A missing or non-text name falls back to "attachment"; the id and section still pass.
        QTest::newRow("attachment without name") << "{type: 'attachment', mid: 7, section: '2'}"
                                                 << "attachment 7 2 attachment";
        QTest::newRow("attachment name not text") << "{type: 'attachment', mid: 7, section: '2', name: 3}"
                                                  << "attachment 7 2 attachment";
        // mid must be a whole JSON number: "7" as text and 7.5 are both dropped.
        QTest::newRow("mid as text") << "{type: 'attachment', mid: '7', section: '2'}" << "";
        QTest::newRow("mid fraction") << "{type: 'attachment', mid: 7.5, section: '2'}" << "";
        QTest::newRow("section not text") << "{type: 'attachment', mid: 7, section: 2}" << "";
        // Only 7 and 8 are rendered, so 99 is foreign; message 7 has section "2" only, so "3" and
        // a path are too.
        QTest::newRow("foreign message") << "{type: 'attachment', mid: 99, section: '2'}" << "";
        QTest::newRow("foreign section") << "{type: 'attachment', mid: 7, section: '3'}" << "";
        QTest::newRow("section as a path") << "{type: 'attachment', mid: 7, section: '../../.bashrc'}" << "";
    }

    void pageMessagesAreChecked()
    {
        QFETCH(QString, posted);
        QFETCH(QString, event);
        // Rendered before every row so the mid and section checks have messages 7 and 8 to match.
        QVERIFY(render(*view, {htmlMessage(7), message(8)}, accounts()));
        post(posted);
        QCOMPARE(events, event.isEmpty() ? QStringList() : QStringList{event});
    }

    // Only ids of rendered messages are fetched, each once.
    void readyTakesRenderedIdsOnly()
    {
        QVERIFY(render(*view, {htmlMessage(7), message(8)}, accounts()));
        // Only 7 is fetched after the page's own ready; 8 is never asked for here.
        QTRY_COMPARE_WITH_TIMEOUT(fetched, QList<qint64>{7}, 30000); // the page's own "ready"
        fetched.clear();
        // 99 is not rendered, '8' is text, 8.5 is not whole and the second 7 is a repeat, so 7 and
        // 8 remain, in order of first appearance.
        post("{type: 'ready', cids: [7, 99, '8', 8.5, 7, 8]}");
        QCOMPARE(fetched, (QList<qint64>{7, 8}));
        fetched.clear();
        // An empty list, and cids that is not a list, fetch nothing.
        post("{type: 'ready', cids: []}");
        post("{type: 'ready', cids: 7}");
        QVERIFY(fetched.isEmpty());
    }

    void inlineImagesReachTheirFrame()
    {
        // An extra entry keyed "constructor", a name every JavaScript object inherits, goes along
        // with the logo; the logo must still get its URL.
        images[7] = {{QStringLiteral("logo@x"), tinyPng}, {QStringLiteral("constructor"), tinyPng}};
        QVERIFY(render(*view, {htmlMessage(7), message(8)}, accounts()));
        // The loader answers after the page's ready, so the src is polled until it holds the URL.
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(*view, "document.querySelector('iframe').contentDocument.getElementById('logo').src")
                         .toString(),
                     tinyPng, 30000);
    }

    // A script's location change arrives as a link click: without a press
    // on the view it is cancelled and nothing is asked of the host.
    void scriptNavigationIsCancelled()
    {
        QVERIFY(render(*view, {htmlMessage(7), message(8)}, accounts()));
        const QUrl page = view->pageUrl();
        // The trailing "; 1" gives the script a plain value to return. Both the top document and
        // the first frame are told to leave.
        evaluate(*view, "location.href = 'https://away.example/'; 1");
        evaluate(*view, "document.querySelectorAll('iframe')[0].contentWindow.location = 'https://frame.example/'; 1");
        // There is no event to wait for, so a fixed pause gives a navigation time to happen if it
        // were going to.
        QTest::qWait(300);
        QCOMPARE(view->page()->url(), page);
        // Two cards and the frame's mail link still present show the page was neither reloaded nor
        // replaced.
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.msg').length").toInt(), 2);
        QCOMPARE(evaluate(*view, "document.querySelector('iframe').contentDocument.getElementById('mail') !== null")
                     .toBool(),
                 true);
        QVERIFY(events.isEmpty());
    }

    // frame -1 targets the top document and 0 the first iframe. The javascript and relative links
    // must produce no event at all.
    void clicksOnLinks_data()
    {
        QTest::addColumn<QString>("selector");
        QTest::addColumn<int>("frame");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("mailto in a frame") << "#mail" << 0 << QStringList{"link mailto:bob@example.com"};
        QTest::newRow("script link in a frame") << "#js" << 0 << QStringList{};
        QTest::newRow("relative link in a frame") << "#rel" << 0 << QStringList{};
        QTest::newRow("link in plain text") << ".text a" << -1 << QStringList{"link https://text.example/path"};
    }

    void clicksOnLinks()
    {
        QFETCH(QString, selector);
        QFETCH(int, frame);
        QFETCH(QStringList, expected);
        QVERIFY(render(*view, {htmlMessage(7), message(8)}, accounts()));
        const QUrl page = view->pageUrl();
        const QPoint point = centreOf(*view, selector, frame);
        QVERIFY(!point.isNull());
        // Mouse clicks go to the view's focus proxy, the widget that takes input for the web view,
        // so they follow the same path as a user's press.
        QWidget *target = view->focusProxy();
        QVERIFY(target);
        QTest::mouseClick(target, Qt::LeftButton, {}, point);
        // Waits for the expected event, then pauses so a duplicate or late event would show up in
        // the exact compare.
        if (!expected.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(events, expected, 30000);
        QTest::qWait(300);
        QCOMPARE(events, expected);
        QCOMPARE(view->page()->url(), page);
        // pwned is what the javascript: link would set on the parent; still undefined means that
        // link never ran.
        QVERIFY(evaluate(*view, "window.pwned === undefined").toBool());
    }

    // Elements named after the document's own properties stand in for
    // them: the frame still takes the mail's height, its links still go
    // through the page, once, and its inline images still arrive.
    void aMailThatReplacesItsDocumentsParts()
    {
        MessageRecord mail = htmlMessage(7);
        // Forms and images with a name become properties of the document, so documentElement,
        // body, images, addEventListener, URL and adoptNode name these elements inside the frame;
        // the input named closest shadows the form's own closest, and the link #go sits in that
        // form.
        mail.bodyHTML = QStringLiteral(
            "<img name=\"documentElement\"><form name=\"body\"></form><form name=\"images\"></form>"
            "<form name=\"addEventListener\"></form><form name=\"URL\"></form><img name=\"adoptNode\">"
            "<form><input name=\"closest\"><a id=\"go\" href=\"https://go.example/\">Go</a></form>"
            "<div style=\"height:600px\">Tall</div>"
            "<img id=\"logo\" src=\"cid:logo@x\" width=\"20\" height=\"20\">");
        images[7] = {{QStringLiteral("logo@x"), tinyPng}};
        QVERIFY(render(*view, {mail}, accounts()));
        // The frame must still take the mail's full height, above the 600px div.
        QVERIFY(evaluate(*view, "document.querySelector('iframe').getBoundingClientRect().height").toDouble() > 600);
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(*view, "document.querySelector('iframe').contentDocument.getElementById('logo').src")
                         .toString(),
                     tinyPng, 30000);
        const QUrl page = view->pageUrl();
        QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, centreOf(*view, "#go", 0));
        QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{"link https://go.example/"}, 30000);
        QTest::qWait(300);
        // Exactly one event after the pause: the link is reported once, not twice.
        QCOMPARE(events, QStringList{"link https://go.example/"});
        QCOMPARE(view->page()->url(), page);
    }

    void renders()
    {
        // The third message stands for one whose body has not arrived: state 0 and no text.
        QList<MessageRecord> three{message(1), message(2), message(3)};
        three[2].bodyState = 0;
        three[2].bodyText.clear();
        QSignalSpy loads(view->page(), &QWebEnginePage::loadStarted);
        QVERIFY(render(*view, three, accounts()));
        // Of three cards, the first two are collapsed and the last open, as the per-card list
        // further down shows.
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.msg.collapsed').length").toInt(), 2);
        // Loads counted from here are compared against 3 further down.
        const qsizetype first = loads.count();

        // Read state, snippets and flags do not show in the page.
        three[0].isRead = true;
        three[1].snippet = QStringLiteral("changed");
        // false means nothing the page shows changed, so there is no new load; read state and
        // snippet alone give this.
        QVERIFY(!view->setConversation(three, accounts(), false, {}));

        // The body arrives: a new render by the collapse rule.
        three[2].bodyState = 1;
        three[2].bodyText = QStringLiteral("Now here");
        QVERIFY(render(*view, three, accounts()));
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.msg.collapsed').length").toInt(), 2);

        // A card the user opened stays open through the next render, and
        // one that arrives opens; the rest keep their state.
        evaluate(*view, "document.querySelector('.msg .head').click()");
        // The click on the first head opened that card, leaving one collapsed.
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.msg.collapsed').length").toInt(), 1);
        // Same messages, accent blue: the card the user opened and the open last card stay open,
        // the middle one stays collapsed.
        QVERIFY(render(*view, three, accounts(), false, {QStringLiteral("blue"), false}));
        QCOMPARE(evaluate(*view, "[...document.querySelectorAll('.msg')].map(c => c.classList.contains('collapsed'))")
                     .toList(),
                 QVariantList({false, true, false}));
        // Blue with the flag false gives #1C62D6; the render below with the flag true gives
        // #2F7BF6.
        QCOMPARE(evaluate(*view, "getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()")
                     .toString(),
                 QStringLiteral("#1C62D6"));

        QVERIFY(render(*view, three, accounts(), false, {QStringLiteral("blue"), true}));
        QCOMPARE(evaluate(*view, "getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()")
                     .toString(),
                 QStringLiteral("#2F7BF6"));
        // Three loads since the first render: the body arriving, the blue render and the flag
        // change; the unchanged setConversation added none.
        QCOMPARE(loads.count() - first, 3);
        QList<MessageRecord> four = three;
        four.append(message(7));
        // Message 7 joins the thread and opens, while the three before keep open, collapsed, open.
        QVERIFY(render(*view, four, accounts(), false, {QStringLiteral("blue"), true}));
        QCOMPARE(evaluate(*view, "[...document.querySelectorAll('.msg')].map(c => c.classList.contains('collapsed'))")
                     .toList(),
                 QVariantList({false, true, false, false}));

        // Another conversation starts by the collapse rule.
        QVERIFY(render(*view, {message(4, "t2"), message(5, "t2"), message(6, "t2")}, accounts()));
        // The new thread t2 takes nothing from t1's cards: two of its three start collapsed.
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.msg.collapsed').length").toInt(), 2);
    }

    // A click reported from a page that a render replaced before hearing of
    // it comes back on the page on screen, with the clicks made there; a
    // report that does not hold changes nothing.
    void aClickOnAReplacedPageIsKept()
    {
        // Three plain messages, 11 to 13, whose cards start closed, closed, open.
        QVERIFY(render(*view, {message(11), message(12), message(13)}, accounts()));
        const auto cards = [&] {
            return evaluate(*view, "[...document.querySelectorAll('.msg')].map(c => "
                                   "c.classList.contains('collapsed') ? 'closed' : 'open')")
                .toStringList();
        };
        QCOMPARE(cards(), QStringList({"closed", "closed", "open"}));
        // Kept to tell when the kept report has caused a new render.
        const QUrl first = view->pageUrl();
        evaluate(*view, "document.querySelector('.msg .head').click(); 0");
        // Rejected: open is the number 0, not a boolean.
        post("{type: 'toggle', mid: 13, open: 0, page: 'velk-reader://thread/gone'}");
        // Rejected: mid is text. The next post is rejected for having no page at all.
        post("{type: 'toggle', mid: '13', open: false, page: 'velk-reader://thread/gone'}");
        post("{type: 'toggle', mid: 13, open: false}");
        // This report holds and comes from a page no longer on screen: opening 12 is carried over
        // to the current page and causes a new render together with the click on 11.
        post("{type: 'toggle', mid: 12, open: true, page: 'velk-reader://thread/gone'}");
        // The new render shows as a new pageUrl that the web page has reached and finished
        // loading.
        QTRY_VERIFY_WITH_TIMEOUT(view->pageUrl() != first && view->page()->url() == view->pageUrl() &&
                                     evaluate(*view, "document.readyState").toString() == u"complete",
                                 30000);
        // 11 is open from the click on screen, 12 from the kept report and 13 was open already;
        // had the rejected reports counted, 13 would be closed.
        QCOMPARE(cards(), QStringList({"open", "open", "open"}));
    }

    // The page's own controls: the tracker line, the quoted text and the
    // card open and close on a click.
    void pageControls()
    {
        MessageRecord quoting = message(31);
        // An "On ... wrote:" line followed by ">" lines, which the page folds into a quote behind
        // a ".more" control.
        quoting.bodyText = QStringLiteral("Sounds good, see you there.\n\nOn Monday, Bob wrote:\n"
                                          "> Shall we meet at the station at nine?\n> I can bring the maps.");
        MessageRecord tracked = message(32);
        // Two remote images 1 by 1 pixel are counted as trackers; the banner only tells of them
        // and offers no button.
        tracked.bodyHTML = QStringLiteral("<p>Our news</p><img src=\"https://t.example/pixel.gif\" width=\"1\" height=\"1\">"
                                          "<img src=\"https://t.example/a/open.gif\" width=\"1\" height=\"1\">");
        QVERIFY(render(*view, {quoting, tracked}, accounts()));
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.msg')[1].querySelector('.banner span').textContent")
                     .toString(),
                 QStringLiteral("2 trackers blocked."));
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.msg')[1].querySelectorAll('.banner button').length").toInt(), 0);
        // The quoting message has no remote images, so it gets no banner.
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.msg')[0].querySelectorAll('.banner').length").toInt(), 0);

        const auto quoteOpen = [&] { return evaluate(*view, "document.querySelector('.quote').classList.contains('open')").toBool(); };
        QVERIFY(!quoteOpen());
        // The folded quote still holds its text; only its open class is tested for shown or
        // hidden.
        QVERIFY(!evaluate(*view, "document.querySelector('.quote').textContent").toString().isEmpty());
        // Each click on ".more" turns the quote's open class over.
        QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, centreOf(*view, ".more"));
        QTRY_VERIFY_WITH_TIMEOUT(quoteOpen(), 30000);
        QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, centreOf(*view, ".more"));
        QTRY_VERIFY_WITH_TIMEOUT(!quoteOpen(), 30000);

        const auto collapsed = [&] {
            return evaluate(*view, "document.querySelectorAll('.msg')[0].classList.contains('collapsed')").toBool();
        };
        QVERIFY(!collapsed());
        // The first card starts open as the last card is the second; each click on its head flips
        // collapsed.
        QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, centreOf(*view, ".msg .head"));
        QTRY_VERIFY_WITH_TIMEOUT(collapsed(), 30000);
        QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, centreOf(*view, ".msg .head"));
        QTRY_VERIFY_WITH_TIMEOUT(!collapsed(), 30000);
        // Quote, card and tracker line all work inside the page with no message to the host.
        QVERIFY(events.isEmpty()); // none of these asks anything of the host
    }

    // The page opens on the last card once the tall messages have their
    // heights.
    void opensOnTheLastCard()
    {
        QList<MessageRecord> three;
        for (qint64 id : {51, 52, 53}) {
            MessageRecord tall = message(id, QStringLiteral("tall"));
            // Each body is a 1200px div, taller than the 700px view, so scrolling to the last card
            // is visible in its top.
            tall.bodyHTML = QStringLiteral("<div style=\"height:1200px\">Message %1</div>").arg(id);
            three << tall;
        }
        QVERIFY(render(*view, three, accounts()));
        // Waits for the last frame to take its 1200px height before checking the scroll.
        QTRY_VERIFY_WITH_TIMEOUT(evaluate(*view, "[...document.querySelectorAll('iframe')].pop().offsetHeight > 1000").toBool(), 30000);
        // The last card's top within 2px of the viewport's top means the page scrolled to it.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(evaluate(*view, "document.querySelectorAll('.msg')[2].getBoundingClientRect().top").toDouble()) < 2, 30000);
    }

    // New mail in the conversation on screen: a reader up the page stays
    // where they were, with the cards as they had them; one at the end goes
    // on to the new message.
    void newMailKeepsTheReadersPlace()
    {
        const auto tall = [](qint64 id) {
            MessageRecord m = message(id, QStringLiteral("growing"));
            m.bodyHTML = QStringLiteral("<div style=\"height:1200px\">Message %1</div>").arg(id);
            return m;
        };
        // Current scroll offset of the page, in CSS pixels.
        const auto top = [&] { return evaluate(*view, "document.scrollingElement.scrollTop").toDouble(); };
        // How many cards show their tall message.
        const auto open = [&] {
            // Collapsed cards keep their frames short, so frames over 1000px count the open ones.
            return evaluate(*view, "[...document.querySelectorAll('iframe')].filter(e => e.offsetHeight > 1000).length")
                .toInt();
        };
        const auto lastCardOnTop = [&] {
            return std::abs(evaluate(*view, "[...document.querySelectorAll('.msg')].pop().getBoundingClientRect().top")
                                .toDouble()) < 2;
        };
        QList<MessageRecord> thread{tall(61), tall(62), tall(63)};
        QVERIFY(render(*view, thread, accounts()));
        // Of three, only the last card is open.
        QTRY_COMPARE_WITH_TIMEOUT(open(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(lastCardOnTop(), 30000);

        // 40px down puts the reader up the page, off the last card.
        evaluate(*view, "window.scrollTo(0, 40)");
        QTRY_COMPARE_WITH_TIMEOUT(top(), 40.0, 30000);
        thread << tall(64);
        QVERIFY(render(*view, thread, accounts()));
        // Two open: the last card the reader had open and the new one.
        QTRY_COMPARE_WITH_TIMEOUT(open(), 2, 30000); // the one the reader had open, and the new one
        // The place back, and kept past the page's own move to the last card.
        QTRY_VERIFY2_WITH_TIMEOUT(std::abs(top() - 40) <= 2, "the reader's place back", 30000);
        // The page's own move to the last card may come late, so a second passes and the place is
        // checked again.
        QTest::qWait(1000);
        QVERIFY2(std::abs(top() - 40) <= 2, qPrintable(QString::number(top())));
        QVERIFY(!lastCardOnTop());

        // Scrolling to scrollHeight lands at the end; the wait accepts being within 1px of the
        // bottom.
        evaluate(*view, "window.scrollTo(0, document.scrollingElement.scrollHeight)");
        QTRY_VERIFY_WITH_TIMEOUT(evaluate(*view, "(s => s.scrollTop + innerHeight >= s.scrollHeight - 1)(document.scrollingElement)").toBool(), 30000);
        thread << tall(65);
        QVERIFY(render(*view, thread, accounts()));
        // Three open: the two before and the new 65.
        QTRY_COMPARE_WITH_TIMEOUT(open(), 3, 30000);
        // A reader at the end is taken on to the new last card.
        QTRY_VERIFY_WITH_TIMEOUT(lastCardOnTop(), 30000);
    }

    // A message wider than its card is zoomed to fit, never below half;
    // a resized view fits it again.
    void wideMessagesFit()
    {
        MessageRecord huge = message(41);
        huge.bodyHTML = QStringLiteral("<div style=\"width:4000px\">A very wide newsletter</div>");
        MessageRecord wide = message(42);
        wide.bodyHTML = QStringLiteral("<div style=\"width:1100px\">A wide table</div>");
        // Reads each frame body's zoom, or 1 when the style is unset.
        const auto zoom = [&](int frame) {
            return evaluate(*view, QStringLiteral("Number(document.querySelectorAll('iframe')[%1].contentDocument.body.style.zoom"
                                                  " || 1)").arg(frame)).toDouble();
        };
        QVERIFY(render(*view, {huge, wide}, accounts()));
        // 4000px would need far below half at a 900px card, so it stops at the 0.5 floor.
        QTRY_COMPARE_WITH_TIMEOUT(zoom(0), 0.5, 30000);
        // 1100px needs a zoom between the floor and 1 at this width.
        QTRY_VERIFY_WITH_TIMEOUT(zoom(1) > 0.5 && zoom(1) < 1, 30000);
        const double narrow = zoom(1);
        view->resize(1400, 700);
        // At 1400 wide the 1100px message fits unzoomed, while 4000px still needs the floor.
        QTRY_COMPARE_WITH_TIMEOUT(zoom(1), 1.0, 30000);
        QCOMPARE(zoom(0), 0.5);
        view->resize(900, 700);
        // Back at 900 the zoom returns exactly to its earlier value.
        QTRY_COMPARE_WITH_TIMEOUT(zoom(1), narrow, 30000);
    }

    void loadImagesButton()
    {
        MessageRecord remote = message(9);
        remote.bodyHTML = QStringLiteral("<p>News</p><img src=\"https://img.example/a.png\">");
        QVERIFY(render(*view, {remote}, accounts()));
        // Remote images are hidden by default, and the banner offers a button for them.
        QCOMPARE(evaluate(*view, "document.querySelector('.banner span').textContent").toString(),
                 QStringLiteral("Remote images are hidden."));
        // The button asks the host, as the single "images" event.
        QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, centreOf(*view, ".banner button"));
        QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{"images"}, 30000);
        // The fourth argument lets remote images load, so the render has no banner.
        QVERIFY(render(*view, {remote}, accounts(), true));
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.banner').length").toInt(), 0);
    }

    void attachmentChip()
    {
        QVERIFY(render(*view, {htmlMessage(7)}, accounts()));
        // Clicking the chip reports the message id, section and name of the attachment.
        QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, centreOf(*view, ".att"));
        QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{"attachment 7 2 report.pdf"}, 30000);
    }

    // Over the 2 MB that setHtml takes.
    void largeConversation()
    {
        MessageRecord big = message(10);
        QString html;
        // Each row is 67 characters, so 46,952 rows reach 3 * 1024 * 1024, well over the limit in
        // the test's own comment.
        while (html.size() < 3 * 1024 * 1024)
            html += QStringLiteral("<tr><td>Row of a large newsletter</td><td>with two cells</td></tr>\n");
        big.bodyHTML = QStringLiteral("<table>") + html + QStringLiteral("</table>");
        QVERIFY(render(*view, {big}, accounts()));
        // More than 40000 rows in the frame shows the whole body arrived, not a cut-off part.
        QVERIFY(evaluate(*view, "document.querySelector('iframe').contentDocument.querySelectorAll('tr').length").toInt() >
                40000);
    }

    // Mail's own scripts never run, whatever they try, and markup in any
    // field stays text: the page script still runs to its "ready".
    void scriptCorpus_data()
    {
        QTest::addColumn<QString>("html");
        // Every payload tries to set pwned on the parent and top and to reach both host bridges
        // from inside the mail.
        const QString reach = QStringLiteral(
            "parent.pwned=1;top.pwned=1;parent.webkit.messageHandlers.velk.postMessage({type:'images'});"
            "parent.qt.webChannelTransport.send('{}');");
        QTest::newRow("script element") << QString("<script>" + reach + "</script>");
        QTest::newRow("onerror") << QString("<img src=\"x:y\" onerror=\"" + reach + "\">");
        QTest::newRow("svg onload") << QString("<svg onload=\"" + reach + "\"><rect width=\"5\" height=\"5\"/></svg>");
        // A srcdoc frame inside the mail carries a script and an onerror handler of its own.
        QTest::newRow("nested srcdoc")
            << QString("<iframe srcdoc=\"<script>" + reach + "</script><img src=x onerror=&quot;" + reach + "&quot;>\"></iframe>");
        // A stray script end tag and a comment opener try to close the page's script context and
        // open a new one.
        QTest::newRow("end tag and comment") << QStringLiteral("</script><!--<script>--><script>parent.pwned=1</script>");
    }

    void scriptCorpus()
    {
        QFETCH(QString, html);
        // Markup, a script end tag, a comment opener, both quote kinds and an entity; it must come
        // out character for character as text.
        const QString hostile = QStringLiteral("<b>x</b></script><!--<script>\"'&amp;");
        MessageRecord mail = htmlMessage(7);
        // The hostile text also goes inside a cid reference.
        mail.bodyHTML = html + QStringLiteral("<img src=\"cid:") + hostile + QStringLiteral("\">");
        mail.fromName = hostile;
        mail.snippet = hostile;
        mail.attachments = MessageRecord::encodeAttachments(
            {AttachmentInfo{QStringLiteral("2"), hostile, QStringLiteral("application/pdf"), 10, {}}});
        MessageRecord plain = message(8);
        plain.bodyText = hostile;
        QVERIFY(render(*view, {mail, plain}, accounts()));
        // The page still reached its ready and asked for 7's images.
        QTRY_COMPARE_WITH_TIMEOUT(fetched, QList<qint64>{7}, 30000); // the page's "ready"
        // Sender name, attachment name and plain body each show the hostile text unchanged.
        QCOMPARE(evaluate(*view, "document.querySelector('.name').textContent").toString(), hostile);
        QCOMPARE(evaluate(*view, "document.querySelector('.att .nm').textContent").toString(), hostile);
        QCOMPARE(evaluate(*view, "document.querySelectorAll('.text')[0].textContent").toString(), hostile);
        // The page's own script is the only one in the top document.
        QCOMPARE(evaluate(*view, "document.scripts.length").toInt(), 1);
        // A pause lets delayed handlers such as onerror run before the checks.
        QTest::qWait(200);
        QVERIFY(evaluate(*view, "window.pwned === undefined").toBool());
        // No bridge message from the mail reached the host.
        QCOMPARE(events, QStringList());
    }

    void emptyConversation()
    {
        // An empty render still loads a page, with an empty thread container.
        QVERIFY(render(*view, {}, accounts()));
        QCOMPARE(evaluate(*view, "document.getElementById('thread').children.length").toInt(), 0);
        // Setting the same empty conversation again changes nothing, so it returns false.
        QVERIFY(!view->setConversation({}, accounts(), false, {}));
    }

    // A translucent page puts the view above every widget over it (the
    // palette, the notice): the page stays opaque in the window's colour,
    // also after a change of look.
    void drawnBelowWhatOverlapsIt()
    {
        // True if any child widget of the view has WA_AlwaysStackOnTop set.
        const auto stacksOnTop = [this] {
            const QList<QWidget *> children = view->findChildren<QWidget *>();
            return std::any_of(children.cbegin(), children.cend(),
                               [](const QWidget *child) { return child->testAttribute(Qt::WA_AlwaysStackOnTop); });
        };
        QVERIFY(!stacksOnTop());
        // The page's background is the window colour of the view's palette.
        QCOMPARE(view->page()->backgroundColor(), view->palette().color(QPalette::Window));
        const QPalette before = view->palette();
        QPalette dark = before;
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        view->setPalette(dark);
        // A new palette passes its window colour to the page at once.
        QCOMPARE(view->page()->backgroundColor(), QColor(30, 30, 30));
        QVERIFY(!stacksOnTop());
        // Restores the palette so the view is left as it was before the test.
        view->setPalette(before);
    }
};

int main(int argc, char **argv)
{
    // Called before QApplication is constructed, as engine setup of this kind needs;
    // tst_quickreply does the same.
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    MailWebViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mailwebview.moc"
