#include "Reading/MailWebView.h"

#include "Records/Background.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMenu>
#include <QMutex>
#include <QMutexLocker>
#include <QOpenGLContext>
#include <QPointer>
#include <QUuid>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineFullScreenRequest>

// Qt's own, exported for the web engine, which sets the context in the same way.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
QT_END_NAMESPACE

namespace DuzaZiver {

using Velk::Account;
using Velk::MessageRecord;

namespace {

constexpr char pageHost[] = "thread";

QString lowerScheme(const QUrl &url)
{
    return url.scheme().toLower();
}

bool isLinkScheme(const QString &scheme)
{
    return scheme == u"http" || scheme == u"https" || scheme == u"mailto";
}

// An origin as the engine gives it ("velk-reader://thread/") against a
// page address.
bool sameOrigin(const QUrl &origin, const QUrl &page)
{
    return origin.scheme() == page.scheme() && origin.host() == page.host() && origin.port() == page.port() &&
           (origin.path().isEmpty() || origin.path() == u"/");
}

} // namespace

// What the page on screen is: read by the scheme handler and the request
// interceptor, which Qt may call off the main thread.
struct PageState {
    mutable QMutex mutex;
    QUrl url;
    QByteArray document;
    bool allowImages = false;

    void set(const QUrl &pageUrl, QByteArray html, bool images)
    {
        QMutexLocker lock(&mutex);
        url = pageUrl;
        document = std::move(html);
        allowImages = images;
    }
    QUrl current() const
    {
        QMutexLocker lock(&mutex);
        return url;
    }
};

namespace {

// Serves the current page and nothing else: an old or guessed address of
// our scheme gets no document.
class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    PageSchemeHandler(std::shared_ptr<PageState> state, QObject *parent)
        : QWebEngineUrlSchemeHandler(parent), m_state(std::move(state)) {}

    void requestStarted(QWebEngineUrlRequestJob *job) override
    {
        QByteArray document;
        {
            QMutexLocker lock(&m_state->mutex);
            if (job->requestMethod() != "GET" || job->requestUrl() != m_state->url) {
                lock.unlock();
                job->fail(QWebEngineUrlRequestJob::UrlNotFound);
                return;
            }
            document = m_state->document;
        }
        auto *buffer = new QBuffer(job);
        buffer->setData(document);
        buffer->open(QIODevice::ReadOnly);
        job->reply(QByteArrayLiteral("text/html"), buffer);
    }

private:
    std::shared_ptr<PageState> m_state;
};

// Nothing loads but the page itself, data: addresses and, while the user
// allows them, web images. cid: arrives here as an image and is blocked:
// the host hands inline images over as data: addresses.
class PageRequestInterceptor final : public QWebEngineUrlRequestInterceptor {
public:
    PageRequestInterceptor(std::shared_ptr<PageState> state, QObject *parent)
        : QWebEngineUrlRequestInterceptor(parent), m_state(std::move(state)) {}

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QUrl url = info.requestUrl();
        const QString scheme = lowerScheme(url);
        bool allowImages = false;
        QUrl page;
        {
            QMutexLocker lock(&m_state->mutex);
            allowImages = m_state->allowImages;
            page = m_state->url;
        }
        if (url == page || scheme == u"data")
            return;
        // Only images, and only those of the page's own documents: an image
        // asked for by a document of another origin (data:, a nested one)
        // is not the message's.
        if (allowImages && (scheme == u"http" || scheme == u"https") &&
            info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeImage &&
            sameOrigin(info.initiator(), page))
            return;
        info.block(true);
    }

private:
    std::shared_ptr<PageState> m_state;
};

} // namespace

class MailWebPage final : public QWebEnginePage {
public:
    MailWebPage(QWebEngineProfile *profile, MailWebView *view, std::shared_ptr<PageState> state)
        : QWebEnginePage(profile, view), m_view(view), m_state(std::move(state)) {}

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool) override
    {
        const QString scheme = lowerScheme(url);
        if (url.isEmpty() || scheme == u"about" || scheme == u"data" || url == m_state->current())
            return true;
        if (type == NavigationTypeLinkClicked && isLinkScheme(scheme))
            m_view->linkNavigation(url);
        return false;
    }

    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int, const QString &) override {}

private:
    MailWebView *m_view;
    std::shared_ptr<PageState> m_state;
};

// The object "velk" of the web channel: the page's one way in.
class PageBridge final : public QObject {
    Q_OBJECT
public:
    explicit PageBridge(MailWebView *view) : QObject(view), m_view(view) {}
    Q_INVOKABLE void postMessage(const QJsonValue &message) { m_view->receive(message); }

private:
    MailWebView *m_view;
};

void MailWebView::prepareEngine()
{
    // For every page of the process, before the engine starts: no reading
    // ahead of the parser (it fetches what markup only seems to hold) and
    // no resolving of names ahead.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += " --blink-settings=dnsPrefetchingEnabled=false,doHtmlPreloadScanning=false";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());

    QWebEngineUrlScheme scheme(schemeName());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Not secure: http images then load as http instead of being upgraded;
    // never local or exempt from the content policy.
    scheme.setFlags({});
    QWebEngineUrlScheme::registerScheme(scheme);

    // The engine draws through one OpenGL context that every window of the
    // process shares; left to itself it makes it in QApplication's
    // constructor, which costs the start a tenth of a second and more on a
    // software renderer. It finds one set and leaves it alone: the first
    // web view makes it.
    if (!qt_gl_global_share_context()) {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        qt_gl_set_global_share_context(new QOpenGLContext);
        qAddPostRoutine([] {
            QOpenGLContext *shared = qt_gl_global_share_context();
            qt_gl_set_global_share_context(nullptr);
            delete shared;
        });
    }
}

namespace {

// Before the engine starts or a window draws through OpenGL: they take the
// shared context as it is then.
void makeSharedContext()
{
    static bool made = false;
    QOpenGLContext *shared = qt_gl_global_share_context();
    if (made || !shared || shared->isValid())
        return;
    made = true;
    shared->setScreen(QGuiApplication::primaryScreen());
    shared->setFormat(QSurfaceFormat::defaultFormat());
    shared->create();
}

} // namespace

QByteArray MailWebView::schemeName()
{
    return QByteArrayLiteral("velk-reader");
}

namespace {

QString bridgeScript()
{
    QString source;
    for (const char *path : {":/qtwebchannel/qwebchannel.js", ":/reading/bridge.js"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly))
            source += QString::fromUtf8(file.readAll()) + QLatin1Char('\n');
    }
    return source;
}

void lockDown(QWebEngineSettings *settings)
{
    using S = QWebEngineSettings;
    settings->setAttribute(S::JavascriptEnabled, true); // the page script; the policy and sandbox stop mail's
    for (const S::WebAttribute off :
         {S::JavascriptCanOpenWindows, S::JavascriptCanAccessClipboard, S::JavascriptCanPaste, S::LocalStorageEnabled,
          S::PluginsEnabled, S::HyperlinkAuditingEnabled, S::DnsPrefetchEnabled, S::AutoLoadIconsForPage,
          S::ErrorPageEnabled, S::NavigateOnDropEnabled, S::LocalContentCanAccessRemoteUrls,
          S::LocalContentCanAccessFileUrls, S::XSSAuditingEnabled, S::WebGLEnabled, S::Accelerated2dCanvasEnabled,
          S::AllowRunningInsecureContent, S::AllowGeolocationOnInsecureOrigins, S::ScreenCaptureEnabled,
          S::PdfViewerEnabled, S::FullScreenSupportEnabled, S::FocusOnNavigationEnabled,
          S::AllowWindowActivationFromJavaScript, S::SpatialNavigationEnabled})
        settings->setAttribute(off, false);
    settings->setAttribute(S::WebRTCPublicInterfacesOnly, true);
    settings->setAttribute(S::PlaybackRequiresUserGesture, true);
    settings->setUnknownUrlSchemePolicy(S::DisallowUnknownUrlSchemes);
}

} // namespace

MailWebView::MailWebView(QWidget *parent)
    : QWebEngineView(parent), m_state(std::make_shared<PageState>())
{
    makeSharedContext();
    qRegisterMetaType<MailWebView::Event>();
    // No storage name: off the record, nothing outlives the view.
    m_profile = new QWebEngineProfile(this);
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    m_profile->setSpellCheckEnabled(false);
    m_profile->cookieStore()->setCookieFilter([](const QWebEngineCookieStore::FilterRequest &) { return false; });
    m_profile->setUrlRequestInterceptor(new PageRequestInterceptor(m_state, m_profile));
    m_profile->installUrlSchemeHandler(schemeName(), new PageSchemeHandler(m_state, m_profile));
    lockDown(m_profile->settings());
    connect(m_profile, &QWebEngineProfile::downloadRequested, this,
            [](QWebEngineDownloadRequest *download) { download->cancel(); });

    m_page = new MailWebPage(m_profile, this, m_state);
    lockDown(m_page->settings());
    // Opaque, in the window's colour: with a translucent page Qt draws the
    // view above every widget that overlaps it, the palette and the notice.
    m_page->setBackgroundColor(palette().color(QPalette::Window));
    connect(m_page, &QWebEnginePage::featurePermissionRequested, m_page,
            [page = m_page](const QUrl &origin, QWebEnginePage::Feature feature) {
                page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(m_page, &QWebEnginePage::fullScreenRequested, m_page,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(m_page, &QWebEnginePage::registerProtocolHandlerRequested, m_page,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(m_page, &QWebEnginePage::fileSystemAccessRequested, m_page,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });

    m_bridge = new PageBridge(this);
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QStringLiteral("velk"), m_bridge);
    m_page->setWebChannel(m_channel, QWebEngineScript::MainWorld);

    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("velk-bridge"));
    bridge.setSourceCode(bridgeScript());
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(false);
    m_page->scripts().insert(bridge);

    setPage(m_page);
    setAcceptDrops(false);
    // The page scrolls to the newest card as it renders; a reader who was
    // not at the end gets the place back once the frames have their height.
    connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (!ok || m_page->url() != pageUrl())
            return;
        m_pageSettled = true;
        if (!m_restoreTop)
            return;
        m_page->runJavaScript(QStringLiteral("window.scrollTo(0, %1)").arg(*m_restoreTop), QWebEngineScript::MainWorld);
        m_restoreTop.reset();
    });

    // The renderer starts now, not with the first conversation, and runs
    // the page script over a card of each kind once, unseen.
    ThreadHTML::Item plain;
    plain.text = QStringLiteral("…");
    ThreadHTML::Item html;
    html.html = QStringLiteral("<p>…</p>");
    serve(freshPageUrl(), ThreadHTML::document({plain, html}, false, ThreadHTML::Look()).toUtf8(), false);
}

MailWebView::~MailWebView()
{
    // A page must go before its profile.
    delete m_page;
    m_page = nullptr;
}

QString MailWebView::signature(const QList<MessageRecord> &messages, bool allowImages, const ThreadHTML::Look &look,
                               const QHash<qint64, QString> &failures, const QSet<qint64> &fetching)
{
    QStringList pieces;
    pieces.reserve(messages.size());
    for (const MessageRecord &message : messages) {
        pieces += QStringLiteral("%1:%2:%3:%4")
                      .arg(message.id.value_or(0))
                      .arg(message.bodyState)
                      .arg(message.bodyHTML.size())
                      .arg(message.bodyText.size());
        if (const auto failure = failures.constFind(message.id.value_or(0)); failure != failures.cend())
            pieces.last() += u'!' + QString::number(qHash(*failure));
        if (fetching.contains(message.id.value_or(0)))
            pieces.last() += u'~';
    }
    return pieces.join(QLatin1Char(',')) + QLatin1Char('|') +
           (allowImages ? QLatin1String("true") : QLatin1String("false")) + QLatin1Char('|') + look.accent +
           QLatin1Char('|') + (look.dark ? QLatin1String("dark") : QLatin1String("light"));
}

namespace {

// What the reader has made of the page on screen: the cards it shows, which
// of them are open, and where it is scrolled. Null before the page has run.
const char readPageScript[] = R"((function () {
  if (typeof MESSAGES === 'undefined') return null;
  const cards = document.querySelectorAll('#thread > .msg');
  const shown = [], open = [];
  for (let i = 0; i < cards.length && i < MESSAGES.length; i++) {
    shown.push(MESSAGES[i].id);
    if (!cards[i].classList.contains('collapsed')) open.push(MESSAGES[i].id);
  }
  const s = document.scrollingElement;
  return { shown: shown, open: open, top: s.scrollTop, page: location.href,
           end: s.scrollTop + window.innerHeight >= s.scrollHeight - 8 };
})())";

std::optional<MailWebView::Reading> readingOf(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = value.toMap();
    MailWebView::Reading reading;
    for (const QVariant &id : map.value(QStringLiteral("shown")).toList())
        reading.shown.insert(id.toLongLong());
    for (const QVariant &id : map.value(QStringLiteral("open")).toList())
        reading.open.insert(id.toLongLong());
    reading.top = map.value(QStringLiteral("top")).toDouble();
    reading.atEnd = map.value(QStringLiteral("end")).toBool();
    reading.page = QUrl(map.value(QStringLiteral("page")).toString());
    return reading;
}

} // namespace

bool MailWebView::setConversation(const QList<MessageRecord> &messages, const QList<Account> &accounts,
                                  bool allowImages, const ThreadHTML::Look &look, const QHash<qint64, QString> &failures,
                                  const QSet<qint64> &fetching)
{
    const QString next = signature(messages, allowImages, look, failures, fetching);
    if (next == m_signature)
        return false;
    const std::optional<QString> threadId =
        messages.isEmpty() ? std::nullopt : std::optional<QString>(messages.first().threadId);
    const bool sameConversation = m_threadId == threadId;
    m_signature = next;
    m_threadId = threadId;
    m_inputs = {messages, accounts, allowImages, look, failures, fetching};
    if (!sameConversation) {
        m_restoreTop.reset();
        render(std::nullopt, ++m_generation);
        return true;
    }
    renderKeepingReading();
    return true;
}

void MailWebView::renderKeepingReading()
{
    const quint64 generation = ++m_generation;
    m_restoreTop.reset();
    // New mail in the conversation on screen must not close what the user
    // opened or move what the user reads: the page is asked first.
    m_page->runJavaScript(QString::fromLatin1(readPageScript), QWebEngineScript::MainWorld,
                          [view = QPointer<MailWebView>(this), generation](const QVariant &value) {
                              if (view && view->m_generation == generation)
                                  view->render(view->keptReading(value), generation);
                          });
}

std::optional<MailWebView::Reading> MailWebView::keptReading(const QVariant &value) const
{
    const std::optional<Reading> page = readingOf(value);
    if (!m_reading)
        return page && m_pageSettled ? page : std::nullopt;
    Reading kept = *m_reading;
    // The page of the last render knows of clicks whose report is still on
    // its way; a card reported since, or toggled on a page that render
    // replaced, is as the reports have it.
    if (page && page->page == m_reading->page) {
        for (const qint64 id : std::as_const(m_reading->shown)) {
            if (m_toggled.contains(id) || !page->shown.contains(id))
                continue;
            if (page->open.contains(id))
                kept.open.insert(id);
            else
                kept.open.remove(id);
        }
    }
    // A page still loading, or not yet scrolled back, has not been read:
    // the place it was rendered with holds.
    if (page && m_pageSettled) {
        kept.top = page->top;
        kept.atEnd = page->atEnd;
    }
    return kept;
}

void MailWebView::cardToggled(qint64 messageId, bool open, const QUrl &page)
{
    if (!m_reading || !m_reading->shown.contains(messageId))
        return;
    m_toggled.insert(messageId);
    if (m_reading->open.contains(messageId) == open)
        return;
    if (open)
        m_reading->open.insert(messageId);
    else
        m_reading->open.remove(messageId);
    // A click on a page that a render replaced before hearing of it: the
    // page on screen shows the card otherwise, and the click must not be lost.
    if (page != m_reading->page)
        renderKeepingReading();
}

void MailWebView::render(const std::optional<Reading> &reading, quint64 generation)
{
    const QList<MessageRecord> &messages = m_inputs.messages;
    const bool allowImages = m_inputs.allowImages;
    m_renderedSections.clear();
    qsizetype bodies = 0;
    for (const MessageRecord &message : messages) {
        bodies += message.bodyHTML.size() + message.bodyText.size();
        if (!message.id)
            continue;
        QStringList sections;
        if (message.bodyState == MessageRecord::bodyTooLarge)
            sections += QString(); // the whole message
        for (const Velk::AttachmentInfo &attachment : message.attachmentList())
            sections += attachment.section;
        m_renderedSections.insert(*message.id, sections);
    }
    if (reading && !reading->atEnd)
        m_restoreTop = reading->top;
    // A card the user saw keeps its state; one that just arrived opens.
    const QUrl url = freshPageUrl();
    Reading rendered{{}, {}, reading ? reading->top : 0, reading ? reading->atEnd : true, url};
    const qsizetype n = messages.size();
    for (qsizetype i = 0; i < n; ++i) {
        const qint64 id = messages.at(i).id.value_or(0);
        const bool collapsed = reading ? reading->shown.contains(id) && !reading->open.contains(id)
                                       : i != n - 1 && n > 2;
        rendered.shown.insert(id);
        if (!collapsed)
            rendered.open.insert(id);
    }
    m_reading = rendered;
    m_toggled.clear();
    auto build = [messages, accounts = m_inputs.accounts, allowImages, rendered, look = m_inputs.look,
                  failures = m_inputs.failures, fetching = m_inputs.fetching] {
        QList<ThreadHTML::Item> items = ThreadHTML::items(messages, accounts, false, failures, fetching);
        for (ThreadHTML::Item &item : items)
            item.collapsed = !rendered.open.contains(item.id);
        return ThreadHTML::document(items, allowImages, look).toUtf8();
    };
    if (bodies < largeConversation) {
        serve(url, build(), allowImages);
    } else {
        // Building a page of megabytes takes longer than a frame: off the
        // main thread, shown unless a newer render came first.
        Velk::backgroundPool()->start([build, url, allowImages, generation, view = QPointer<MailWebView>(this)] {
            QByteArray document = build();
            QMetaObject::invokeMethod(view, [view, url, document = std::move(document), allowImages, generation]() mutable {
                if (view && view->m_generation == generation)
                    view->serve(url, std::move(document), allowImages);
            });
        });
    }
}

QUrl MailWebView::freshPageUrl()
{
    return QUrl(QStringLiteral("%1://%2/%3").arg(QString::fromLatin1(schemeName()), QLatin1String(pageHost),
                                                 QUuid::createUuid().toString(QUuid::WithoutBraces)));
}

void MailWebView::serve(const QUrl &url, QByteArray document, bool allowImages)
{
    m_pageSettled = false;
    m_state->set(url, std::move(document), allowImages);
    m_page->load(url);
}

QUrl MailWebView::pageUrl() const
{
    return m_state->current();
}

void MailWebView::receive(const QJsonValue &message)
{
    if (!message.isObject())
        return;
    const QJsonObject body = message.toObject();
    const QJsonValue type = body.value(QLatin1String("type"));
    if (!type.isString())
        return;
    const QString kind = type.toString();
    if (kind == u"images") {
        emit pageEvent({Event::Kind::loadImages, {}, 0, {}, {}});
    } else if (kind == u"link") {
        const QJsonValue url = body.value(QLatin1String("url"));
        if (!url.isString())
            return;
        const QUrl link(url.toString(), QUrl::StrictMode);
        if (link.isValid() && isLinkScheme(lowerScheme(link)))
            emit pageEvent({Event::Kind::link, link, 0, {}, {}});
    } else if (kind == u"attachment") {
        const QJsonValue mid = body.value(QLatin1String("mid"));
        const QJsonValue section = body.value(QLatin1String("section"));
        if (!mid.isDouble() || !section.isString())
            return;
        const double number = mid.toDouble();
        if (number != double(qint64(number)))
            return;
        // Only a rendered message's stored section: no page text becomes a path.
        const auto sections = m_renderedSections.constFind(qint64(number));
        if (sections == m_renderedSections.cend() || !sections->contains(section.toString()))
            return;
        const QJsonValue name = body.value(QLatin1String("name"));
        emit pageEvent({Event::Kind::attachment, {}, qint64(number), section.toString(),
                        name.isString() ? name.toString() : QStringLiteral("attachment")});
    } else if (kind == u"toggle") {
        const QJsonValue mid = body.value(QLatin1String("mid"));
        const QJsonValue open = body.value(QLatin1String("open"));
        const QJsonValue page = body.value(QLatin1String("page"));
        if (!mid.isDouble() || mid.toDouble() != double(qint64(mid.toDouble())) || !open.isBool() || !page.isString())
            return;
        cardToggled(qint64(mid.toDouble()), open.toBool(), QUrl(page.toString()));
    } else if (kind == u"ready") {
        const QJsonValue cids = body.value(QLatin1String("cids"));
        if (!cids.isArray())
            return;
        QSet<qint64> started;
        for (const QJsonValue &id : cids.toArray()) {
            if (!id.isDouble() || id.toDouble() != double(qint64(id.toDouble())))
                continue;
            const qint64 messageId = qint64(id.toDouble());
            if (m_renderedSections.contains(messageId) && !started.contains(messageId)) {
                started.insert(messageId);
                loadInlineImages(messageId);
            }
        }
    }
}

namespace {

QCoro::Task<> fetchInlineImages(QPointer<MailWebView> view, MailWebView::InlineImageLoader loader, qint64 messageId)
{
    auto loaderCall = loader(messageId);
    const QHash<QString, QString> images = co_await loaderCall;
    if (images.isEmpty() || !view)
        co_return;
    QJsonObject map;
    for (auto it = images.cbegin(); it != images.cend(); ++it)
        map.insert(it.key(), it.value());
    const QString json = QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact));
    view->page()->runJavaScript(QStringLiteral("window.setCid(%1, %2)").arg(messageId).arg(json),
                                QWebEngineScript::MainWorld);
}

} // namespace

void MailWebView::loadInlineImages(qint64 messageId)
{
    if (m_inlineImages)
        fetchInlineImages(QPointer<MailWebView>(this), m_inlineImages, messageId);
}

void MailWebView::linkNavigation(const QUrl &url)
{
    if (pressedRecently())
        emit pageEvent({Event::Kind::link, url, 0, {}, {}});
}

bool MailWebView::pressedRecently() const
{
    return m_lastPress.isValid() && m_lastPress.elapsed() <= clickWindowMs;
}

bool MailWebView::event(QEvent *event)
{
    // Input reaches the render widget Qt adds as a child, not the view.
    if (event->type() == QEvent::ChildAdded) {
        if (QObject *child = static_cast<QChildEvent *>(event)->child(); child && child->isWidgetType())
            child->installEventFilter(this);
    }
    if (event->type() == QEvent::PaletteChange && m_page)
        m_page->setBackgroundColor(palette().color(QPalette::Window));
    return QWebEngineView::event(event);
}

bool MailWebView::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
    case QEvent::KeyPress:
        m_lastPress.start();
        break;
    default:
        break;
    }
    return QWebEngineView::eventFilter(watched, event);
}

void MailWebView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    const QWebEngineContextMenuRequest *request = lastContextMenuRequest();
    if (request && !request->selectedText().isEmpty())
        menu.addAction(tr("Copy"), this, [this] { m_page->triggerAction(QWebEnginePage::Copy); });
    if (request && request->linkUrl().isValid() && isLinkScheme(lowerScheme(request->linkUrl())))
        menu.addAction(tr("Copy Link Address"), this, [url = request->linkUrl()] {
            QApplication::clipboard()->setText(url.toString());
        });
    menu.addAction(tr("Select All"), this, [this] { m_page->triggerAction(QWebEnginePage::SelectAll); });
    menu.exec(event->globalPos());
}

} // namespace DuzaZiver

#include "MailWebView.moc"
