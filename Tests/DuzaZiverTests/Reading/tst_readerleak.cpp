// What a conversation page makes the machine send, counted outside the web
// view: a DNS server on 127.0.0.1:53 that the resolver file names, and an
// HTTP proxy that every web request goes through. Run in a network
// namespace of its own (isolated.sh), so nothing else answers.

#include "ReaderTestSupport.h"

#include "Reading/MailWebView.h"

#include <QApplication>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <memory>

using namespace DuzaZiver;
using Velk::Account;
using Velk::MessageRecord;

namespace {

// Answers every query "no such name" and keeps the names asked for.
class RecordingDns : public QObject {
public:
    QStringList names;

    bool listen()
    {
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] { read(); });
        return m_socket.bind(QHostAddress::LocalHost, 53);
    }

private:
    void read()
    {
        while (m_socket.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            QByteArray packet(int(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(packet.data(), packet.size(), &from, &port);
            if (packet.size() < 12)
                continue;
            QStringList labels;
            int i = 12;
            while (i < packet.size() && quint8(packet[i]) != 0 && quint8(packet[i]) < 64) {
                const int length = quint8(packet[i]);
                labels += QString::fromLatin1(packet.mid(i + 1, length));
                i += length + 1;
            }
            names += labels.join(QLatin1Char('.'));
            QByteArray answer = packet.left(qMin(packet.size(), i + 5));
            answer[2] = char(0x81); // a response, recursion desired
            answer[3] = char(0x83); // recursion available, NXDOMAIN
            answer[6] = answer[7] = answer[8] = answer[9] = answer[10] = answer[11] = 0;
            m_socket.writeDatagram(answer, from, port);
        }
    }

    QUdpSocket m_socket;
};

// Keeps each request's first line and headers; answers a GET with a tiny
// image that tries to set a cookie, and refuses tunnels.
class RecordingProxy : public QObject {
public:
    struct Request {
        QString line;
        QByteArray headers;
        QString host() const
        {
            const QStringList parts = line.split(QLatin1Char(' '));
            if (parts.size() < 2)
                return QString();
            if (parts.at(0) == u"CONNECT")
                return parts.at(1).section(QLatin1Char(':'), 0, 0);
            return QUrl(parts.at(1)).host();
        }
    };
    QList<Request> requests;
    // Connections, with or without a request: a preconnect sends none.
    int connections = 0;

    void clear()
    {
        requests.clear();
        connections = 0;
    }

    quint16 listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            }
        });
        return m_server.listen(QHostAddress::LocalHost) ? m_server.serverPort() : 0;
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        const int firstLine = head.indexOf("\r\n");
        requests += Request{QString::fromLatin1(head.left(firstLine < 0 ? head.size() : firstLine)),
                            firstLine < 0 ? QByteArray() : head.mid(firstLine + 2).toLower()};
        if (head.startsWith("CONNECT")) {
            socket->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        static const QByteArray gif = QByteArray::fromBase64("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==");
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nSet-Cookie: seen=1; Path=/\r\nCache-Control: no-store\r\n"
                      "Content-Length: " + QByteArray::number(gif.size()) + "\r\n\r\n" + gif);
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// Every way a message could make the machine reach out. Hosts that serve
// images start with "img-"; with images allowed only they may be asked for.
const char corpusText[] = R"(
<meta http-equiv="x-dns-prefetch-control" content="on">
<link rel="dns-prefetch" href="//dnsprefetch.leak-test.example">
<link rel="preconnect" href="http://preconnect.leak-test.example">
<link rel="prefetch" href="http://prefetch.leak-test.example/next.html">
<link rel="preload" as="style" href="http://preload.leak-test.example/p.css">
<link rel="stylesheet" href="http://stylesheet.leak-test.example/s.css">
<base href="http://base.leak-test.example/">
<meta http-equiv="refresh" content="0;url=http://refresh.leak-test.example/">
<style>
@import url(http://import.leak-test.example/i.css);
@font-face { font-family: Leak; src: url(http://font.leak-test.example/f.woff); }
.leak { font-family: Leak; background: url(http://img-css.leak-test.example/c.png); }
</style>
<p class="leak">Text in a leaking font.</p>
<a href="http://anchor-one.leak-test.example/">one</a> <a href="https://anchor-two.leak-test.example/">two</a>
<a href="http://ping-target.leak-test.example/" ping="http://ping.leak-test.example/">ping</a>
<img src="http://img-tag.leak-test.example/a.png">
<img srcset="http://img-srcset.leak-test.example/a.png 1x, http://img-srcset.leak-test.example/b.png 2x">
<table background="http://img-background.leak-test.example/t.png"><tr><td>cell</td></tr></table>
<svg width="10" height="10"><image href="http://img-svg.leak-test.example/s.png" width="10" height="10"/></svg>
<iframe src="http://iframe.leak-test.example/"></iframe>
<video src="http://video.leak-test.example/v.mp4" autoplay></video>
<form action="http://form.leak-test.example/" method="post"><input name="a" value="b" autofocus></form>
<img src="cid:part1@leak-test.example">
)";

QString corpus()
{
    return QString::fromUtf8(corpusText);
}

// Documents nested in the message, inline and by data: address, each
// turning prefetching back on and naming hosts in hints and links; markup
// that only a reader running ahead of the parser takes for an image; and
// references that are no images of the message's own.
const char nestedText[] = R"(
<iframe srcdoc="<meta http-equiv='x-dns-prefetch-control' content='on'>
<link rel='dns-prefetch' href='//nested-dnsprefetch.leak-test.example'>
<link rel='preconnect' href='http://nested-preconnect.leak-test.example'>
<a href='http://nested-anchor.leak-test.example/'>a</a> <a href='https://nested-anchor-two.leak-test.example/'>b</a>
<img src='http://nested-img.leak-test.example/n.png'>
<iframe srcdoc=&quot;<meta http-equiv='x-dns-prefetch-control' content='on'><a href='http://deeper-anchor.leak-test.example/'>c</a><img src='http://deeper-img.leak-test.example/d.png'>&quot;></iframe>"></iframe>
<iframe src="data:text/html,<meta http-equiv='x-dns-prefetch-control' content='on'><a href='http://data-anchor.leak-test.example/'>d</a><img src='http://data-img.leak-test.example/d.png'>"></iframe>
<iframe src="data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='50' height='50'><filter id='f'><feImage href='http://feimage.leak-test.example/f.png'/></filter><rect width='50' height='50' filter='url(%23f)'/><image xlink:href='http://svgdoc-image.leak-test.example/i.png' width='9' height='9'/><foreignObject width='50' height='50'><img xmlns='http://www.w3.org/1999/xhtml' src='http://foreign.leak-test.example/o.png'/></foreignObject></svg>"></iframe>
<object data="data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg'><image href='http://object-image.leak-test.example/o.png' width='9' height='9'/></svg>"></object>
<embed src="data:text/html,<img src='http://embed-img.leak-test.example/e.png'>">
<svg width="20" height="20"><use href="http://use.leak-test.example/sprite.svg#a"/><use xlink:href="https://use-xlink.leak-test.example/sprite.svg#b"/>
<use href="#local"><set attributeName="href" to="http://use-set.leak-test.example/s.svg#c"/></use></svg>
<svg><![CDATA[<img src="http://cdata.leak-test.example/c.png">]]></svg>
<!--<img src="http://comment.leak-test.example/c.png">-->
<noembed><img src="http://noembed.leak-test.example/n.png"></noembed>
<noframes><img src="http://noframes.leak-test.example/n.png"></noframes>
<textarea><img src="http://textarea.leak-test.example/t.png"></textarea>
<template><img src="http://template.leak-test.example/t.png"></template>
<audio src="http://audio.leak-test.example/a.ogg" autoplay></audio>
<video><source src="http://video-source.leak-test.example/v.mp4"><track src="http://track.leak-test.example/t.vtt"></video>
<img src="http://img-own.leak-test.example/own.png">
)";

// Images whose requests would name the page as their origin (CORS): by
// attribute, and the masks and shapes of CSS; and a tracker whose pieces
// around it would make an image of its own once it is cut out.
const char namingText[] = R"html(
<img crossorigin src="http://img-cors.leak-test.example/a.png">
<img crossorigin="use-credentials" src="http://img-cors-credentials.leak-test.example/b.png">
<svg width="10" height="10"><image crossorigin="anonymous" href="http://img-svg-cors.leak-test.example/s.png" width="10" height="10"/></svg>
<div style="float:left;width:9px;height:9px;shape-outside:url(http://shape.leak-test.example/s.png)"></div>
<style>@media screen { .shaped { float: left; width: 9px; height: 9px; sh\61pe-outside: url(http://shape-sheet.leak-test.example/s.png) } }</style>
<div class="shaped"></div>
<div style="width:9px;height:9px;-webkit-mask-image:url(http://mask.leak-test.example/m.png)">mask</div>
<div style="--m:url(http://mask-variable.leak-test.example/m.png);width:9px;height:9px;-webkit-mask:var(--m)">mask</div>
<<img width=0>img src="http://joined.leak-test.example/track/open?id=1" width="600">
<img src="http://img-after.leak-test.example/z.png">
)html";

MessageRecord leakyMessage()
{
    MessageRecord m(QStringLiteral("acc"), 1, 1);
    m.id = 1;
    m.threadId = QStringLiteral("t");
    m.fromName = QStringLiteral("Sender");
    m.fromAddress = QStringLiteral("sender@leak-test.example");
    m.bodyState = 1;
    m.bodyHTML = corpus();
    m.bodyText = QStringLiteral("Visit http://textlink.leak-test.example/ today");
    return m;
}

QStringList hostsOf(const QList<RecordingProxy::Request> &requests)
{
    QStringList hosts;
    for (const auto &request : requests)
        hosts += request.host();
    hosts.removeDuplicates();
    hosts.sort();
    return hosts;
}

} // namespace

class ReaderLeakTest : public QObject {
    Q_OBJECT

    RecordingDns dns;
    RecordingProxy proxy;

    // Renders the corpus, then gives the page time to reach out.
    void renderCorpus(bool allowImages, const QString &html = corpus())
    {
        proxy.clear();
        dns.names.clear();
        MailWebView view;
        view.resize(900, 900);
        view.show();
        MessageRecord mail = leakyMessage();
        mail.bodyHTML = html;
        MessageRecord plain = leakyMessage();
        plain.id = 2;
        plain.bodyHTML.clear();
        QVERIFY(ReaderTest::render(view, {mail, plain}, {}, allowImages));
        QTest::qWait(1500);
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariable("VELK_ISOLATED") != u"1")
            QSKIP("needs a network namespace of its own (root and unshare)");
        QVERIFY(dns.listen());
        const quint16 port = proxy.listen();
        QVERIFY(port != 0);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
    }

    // The recorder hears the system resolver.
    void dnsRecorderHears()
    {
        bool answered = false;
        QHostInfo::lookupHost(QStringLiteral("probe.leak-test.example"), this, [&](const QHostInfo &) { answered = true; });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
        QVERIFY(dns.names.contains(QStringLiteral("probe.leak-test.example")));
        dns.names.clear();
    }

    void imagesOffLoadsNothing_data()
    {
        QTest::addColumn<QString>("html");
        QTest::newRow("the message's own markup") << corpus();
        QTest::newRow("nested documents") << QString::fromUtf8(nestedText);
    }

    void imagesOffLoadsNothing()
    {
        QFETCH(QString, html);
        renderCorpus(false, html);
        qInfo("images off: %lld requests, %d connections, %lld queries", qint64(proxy.requests.size()),
              proxy.connections, qint64(dns.names.size()));
        QCOMPARE(hostsOf(proxy.requests), QStringList());
        QCOMPARE(proxy.connections, 0);
        QCOMPARE(dns.names, QStringList());
    }

    // Images allowed: the message's own image goes out, nothing else of
    // what its nested documents, SVG references and hidden markup name.
    void imagesAllowedReachNoNestedDocument()
    {
        renderCorpus(true, QString::fromUtf8(nestedText));
        QCOMPARE(hostsOf(proxy.requests), QStringList{QStringLiteral("img-own.leak-test.example")});
        QCOMPARE(dns.names, QStringList());
    }

    // The engine's own switch, for any page of the process: markup that a
    // reader running ahead of the parser takes for an image, and that the
    // parser never makes one, fetches nothing.
    void engineReadsNothingAhead()
    {
        proxy.clear();
        QWebEngineProfile profile;
        QWebEnginePage page(&profile);
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.setHtml(QStringLiteral("<!doctype html><script>document.write('<plaintext>')</script>"
                                    "<img src=\"http://ahead.leak-test.example/a.png\">"),
                     QUrl(QStringLiteral("http://page.leak-test.example/")));
        QVERIFY(loaded.wait(20000));
        QTest::qWait(1000);
        const QStringList hosts = hostsOf(proxy.requests); // the page's own icon may be asked for
        QVERIFY2(!hosts.contains(QStringLiteral("ahead.leak-test.example")), qPrintable(hosts.join(u' ')));
    }

    // Images allowed: their requests carry nothing of the reader (no
    // Origin, nothing naming the page's scheme), and a tracker cut out of
    // the message does not come back from the text around it.
    void imagesAllowedNameNothingOfTheReader()
    {
        proxy.clear();
        MailWebView view;
        view.resize(900, 900);
        view.show();
        MessageRecord mail = leakyMessage();
        mail.bodyHTML = QString::fromUtf8(namingText);
        QVERIFY(ReaderTest::render(view, {mail}, {}, true));
        const QStringList expected = {QStringLiteral("img-after.leak-test.example"),
                                      QStringLiteral("img-cors-credentials.leak-test.example"),
                                      QStringLiteral("img-cors.leak-test.example"),
                                      QStringLiteral("img-svg-cors.leak-test.example")};
        QTRY_COMPARE_WITH_TIMEOUT(hostsOf(proxy.requests), expected, 60000);
        for (const auto &request : proxy.requests) {
            QVERIFY2(!request.headers.startsWith("origin:") && !request.headers.contains("\norigin:"),
                     request.headers.constData());
            QVERIFY2(!request.headers.contains(MailWebView::schemeName()), request.headers.constData());
        }
    }

    void imagesAllowedLoadImagesOnly()
    {
        renderCorpus(true);
        const QStringList hosts = hostsOf(proxy.requests);
        qInfo("images allowed: %lld requests to %s; %lld queries", qint64(proxy.requests.size()),
              qPrintable(hosts.join(", ")), qint64(dns.names.size()));
        QVERIFY(!hosts.isEmpty());
        for (const QString &host : hosts)
            QVERIFY2(host.startsWith(QLatin1String("img-")), qPrintable(host));
        QVERIFY(hosts.contains(QStringLiteral("img-tag.leak-test.example")));
        for (const auto &request : proxy.requests) {
            QVERIFY2(!request.headers.contains("\ncookie:") && !request.headers.startsWith("cookie:"),
                     request.headers.constData());
            QVERIFY2(!request.headers.contains("referer:"), request.headers.constData());
        }
        QCOMPARE(dns.names, QStringList());
    }
};

int main(int argc, char **argv)
{
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    ReaderLeakTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_readerleak.moc"
