// The reader toolbar and the notice in the main window over the demo
// mailbox, with the real offline engine on a manual clock.

#include "WindowRig.h"

#include "Contrast.h"

#include "MainWindow/FailedSendsSheet.h"
#include "MainWindow/ReaderToolbar.h"
#include "MainWindow/SidebarView.h"
#include "MainWindow/ThreadListView.h"
#include "Kit/ToastView.h"

#include "Model/Theme.h"
#include "Model/ThreadListModel.h"

#include "Engine/MailNotifications.h"
#include "Store/Store.h"

#include <QAbstractButton>
#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QScopeGuard>
#include <QToolButton>

#include <algorithm>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;

namespace {

const QStringList selectionButtons{u"archive"_qs, u"trash"_qs, u"snooze"_qs, u"move"_qs, u"flag"_qs, u"read"_qs};
const QStringList conversationButtons{u"reply"_qs, u"replyAll"_qs, u"forward"_qs};

void select(AppModel &model, const QList<Velk::ThreadSummary> &threads)
{
    ThreadIdSet ids;
    for (const Velk::ThreadSummary &thread : threads)
        ids.insert(thread.id());
    model.setSelection(ids);
    model.selectionChanged();
}

// The lightness of a symbol's most opaque pixel: its ink.
int inkLightness(const QIcon &icon)
{
    const QImage image = icon.pixmap(QSize(16, 16)).toImage();
    QColor ink(Qt::transparent);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > ink.alpha())
                ink = image.pixelColor(x, y);
    return ink.lightness();
}

void applyLook(Preferences &preferences, const QString &word)
{
    preferences.setValue(u"themeAppearance"_qs, word);
    AppearanceMode::apply(preferences, nullptr);
}

// The menu's texts as they show when it opens.
QStringList opened(QMenu *menu)
{
    emit menu->aboutToShow();
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << (action->isSeparator() ? u"—"_qs : action->text());
    return texts;
}

// What a delivery that failed for good leaves: the item marked failed with
// its reason, and the engine's notice of a change.
void failDelivery(WindowRig &rig, const QStringList &subjects)
{
    for (const QString &subject : subjects) {
        Velk::OutboxItem item;
        item.accountId = u"demo-work"_qs;
        item.toList = Velk::MessageRecord::encodeAddresses({{u"Ann Lee"_qs, u"ann@example.com"_qs}});
        item.subject = subject;
        item.sendAt = rig.clock().now() + 3600;
        const qint64 id = *rig.store().enqueue(item).id;
        rig.store().setOutbox(id, u"failed"_qs, u"The mail server refused the message: 550 No such user here"_qs);
    }
    Velk::MailNotifications::shared().postMailChanged();
    rig.reloadAfterNotices();
}

// The label as it shows in its window, background and all.
QImage shown(const QWidget *widget)
{
    return widget->window()->grab(QRect(widget->mapTo(widget->window(), QPoint()), widget->size())).toImage();
}

} // namespace

class WindowChromeTest : public QObject {
    Q_OBJECT
private slots:
    void enabledGroups_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<bool>("selectionGroup");
        QTest::addColumn<bool>("conversationGroup");
        QTest::newRow("nothing") << 0 << false << false;
        QTest::newRow("one") << 1 << true << true;
        QTest::newRow("two") << 2 << true << false;
    }
    void enabledGroups()
    {
        QFETCH(int, selected);
        QFETCH(bool, selectionGroup);
        QFETCH(bool, conversationGroup);
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        select(*rig.model, rig.model->threads().mid(0, selected));
        ReaderToolbar *tools = window.readerTools();
        QVERIFY(tools);
        for (const QString &name : selectionButtons)
            QCOMPARE(tools->button(name)->isEnabled(), selectionGroup);
        for (const QString &name : conversationButtons)
            QCOMPARE(tools->button(name)->isEnabled(), conversationGroup);
        // The help texts keep their letters whatever the preset.
        QCOMPARE(tools->button(u"archive"_qs)->toolTip(), u"Done: archive  (E)"_qs);
        QCOMPARE(tools->button(u"snooze"_qs)->popupMode(), QToolButton::InstantPopup);
    }

    // A disabled symbol is faint in either look: the style's own greying
    // hardly shows on the light symbols of the dark look.
    void disabledSymbolsAreFaint()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        const auto strongest = [](const QToolButton *button, QIcon::Mode mode) {
            const QImage image = button->icon().pixmap(QSize(16, 16), mode).toImage();
            int alpha = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    alpha = std::max(alpha, qAlpha(image.pixel(x, y)));
            return alpha;
        };
        for (const QString &name : selectionButtons + conversationButtons) {
            const QToolButton *button = window.readerTools()->button(name);
            QVERIFY2(strongest(button, QIcon::Disabled) * 2 < strongest(button, QIcon::Normal), qPrintable(name));
        }
    }

    // The look flipped while the window is open: the symbols are drawn anew
    // in the new text colour, as for a new accent.
    void lookFlipTintsSymbolsAnew()
    {
        WindowRig rig;
        applyLook(rig.preferences, u"light"_qs);
        MainWindow &window = rig.makeWindow();
        const auto inks = [&window] {
            return QList<int>{inkLightness(window.newMessageButton()->icon()),
                              inkLightness(window.readerTools()->button(u"reply"_qs)->icon())};
        };
        for (const int ink : inks())
            QVERIFY(ink < 100);
        applyLook(rig.preferences, u"dark"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(std::ranges::all_of(inks(), [](int ink) { return ink > 160; }), 30000);
        applyLook(rig.preferences, u"light"_qs);
        QTRY_VERIFY_WITH_TIMEOUT(std::ranges::all_of(inks(), [](int ink) { return ink < 100; }), 30000);
    }

    // One flagged and one not: the filled flag; Flag then flags both.
    void mixedFlags()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        AppModel &model = *rig.model;
        QList<Velk::ThreadSummary> flagged, plain;
        for (const Velk::ThreadSummary &thread : model.threads())
            (thread.message.isFlagged ? flagged : plain).append(thread);
        QVERIFY(!flagged.isEmpty() && !plain.isEmpty());
        select(model, {flagged.first(), plain.first()});
        ReaderToolbar *tools = window.readerTools();
        QCOMPARE(tools->flagSymbol(), u"flag.fill"_qs);
        tools->button(u"flag"_qs)->click();
        rig.reloadAfterNotices();
        for (const Velk::ThreadSummary &thread : model.selectedThreads())
            QVERIFY(thread.message.isFlagged);

        // Only read mail selected: the badge; Read marks it unread.
        QList<Velk::ThreadSummary> read;
        for (const Velk::ThreadSummary &thread : model.threads())
            if (thread.unread == 0)
                read.append(thread);
        QVERIFY(read.size() >= 2);
        select(model, read.mid(0, 2));
        QCOMPARE(tools->readSymbol(), u"envelope.badge"_qs);
        tools->button(u"read"_qs)->click();
        rig.reloadAfterNotices();
        QCOMPARE(tools->readSymbol(), u"envelope.open"_qs);
    }

    // Built in the morning, opened after six: no "This evening", whose
    // date would lie in the past and wake the mail at once.
    void snoozeChoicesOfTheMomentItOpens()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        select(*rig.model, rig.model->threads().mid(0, 1));
        QCOMPARE(rig.model->now().time().hour(), 8); // a Friday
        QMenu *menu = window.readerTools()->snoozeMenu();
        QVERIFY(opened(menu).first().startsWith(u"This evening, "_qs));
        rig.clock().advance(10.5 * 3600);
        rig.reloadAfterNotices();
        QStringList texts = opened(menu);
        QCOMPARE(texts.size(), 2);
        QVERIFY(texts[0].startsWith(u"Tomorrow morning, "_qs));
        QVERIFY(texts[1].startsWith(u"Next week, "_qs));
    }

    // In Snoozed: a divider and "Return to Inbox Now", which wakes the
    // selected threads through the engine and shows no notice.
    void returnToInboxNow()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        AppModel &model = *rig.model;
        const QList<Velk::ThreadSummary> two = model.threads().mid(0, 2);
        select(model, two);
        model.snoozeSelection(model.now().addDays(2));
        rig.reloadAfterNotices();
        QMenu *menu = window.readerTools()->snoozeMenu();
        QVERIFY(!opened(menu).contains(u"Return to Inbox Now"_qs));

        model.select(Velk::MailboxScope::snoozed());
        rig.reloadAfterNotices();
        QCOMPARE(model.threads().size(), 2);
        select(model, model.threads());
        const std::optional<Toast> before = model.toast();
        QStringList texts = opened(menu);
        QCOMPARE(texts.mid(texts.size() - 2), (QStringList{u"—"_qs, u"Return to Inbox Now"_qs}));
        menu->actions().last()->trigger();
        rig.reloadAfterNotices();
        QVERIFY(model.threads().isEmpty());
        QCOMPARE(model.toast(), before);
    }

    // Folder names go into the menu as stored, "&" included.
    void moveMenu()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        select(*rig.model, rig.model->threads().mid(0, 1));
        const QList<Velk::Folder> targets = rig.model->moveTargets();
        QVERIFY(!targets.isEmpty());
        QStringList names;
        for (const Velk::Folder &folder : targets)
            names << QString(folder.name).replace(u'&', u"&&"_qs);
        QCOMPARE(opened(window.readerTools()->moveMenu()), names);
    }

    void noticeWithoutUndo()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        rig.model->show(Toast(u"<b>Only</b> mail in the inbox can be archived."_qs, Toast::Action::none(), 3));
        auto *view = qobject_cast<ToastView *>(window.toastView());
        QVERIFY(view);
        QVERIFY(!view->ring() && !view->undoButton());
        QCOMPARE(view->label()->textFormat(), Qt::PlainText);
        // It moves in from the bottom edge to rest with the capsule 22
        // points above the content's bottom; the view itself stays put, so
        // nothing beneath it is moved over, and reaches down to the edge.
        const QRect content = window.content()->rect();
        const QRect place = view->geometry();
        QCOMPARE(place.bottom(), content.bottom());
        QCOMPARE(view->capsule().translated(place.topLeft()).bottom(), content.bottom() - 22);
        QVERIFY(view->drop() > 0);
        QVERIFY(view->label()->isHidden()); // drawn as one picture while it moves
        QTRY_VERIFY_WITH_TIMEOUT(!view->label()->isHidden(), 30000);
        QCOMPARE(view->drop(), 0);
        QCOMPARE(view->geometry(), place);

        // When it ends it moves back down to the edge, then goes.
        QPointer<ToastView> leaving = view;
        rig.model->perform(Toast::Action::none()); // clears it
        QVERIFY(!window.toastView());
        QVERIFY(leaving && leaving->isLeaving());
        QTRY_VERIFY_WITH_TIMEOUT(!leaving || leaving->drop() > 0, 30000);
        QVERIFY(!leaving || leaving->geometry() == place);
        QTRY_VERIFY_WITH_TIMEOUT(!leaving, 30000);
    }

    // The ring empties linearly over the notice's duration; a new notice is
    // a new view whose ring starts full; Undo answers with a plain notice.
    void undoableNotice()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        AppModel &model = *rig.model;
        select(model, model.threads().mid(0, 1));
        model.archiveSelection();
        QPointer<ToastView> first = qobject_cast<ToastView *>(window.toastView());
        QVERIFY(first && first->ring() && first->undoButton());
        const int duration = first->countdown().duration();
        QCOMPARE(duration, int(model.toast()->duration * 1000));
        first->countdown().setCurrentTime(duration / 2);
        QCOMPARE(first->progress(), 0.5);

        const QUuid firstId = model.toast()->id;
        rig.reloadAfterNotices();
        select(model, model.threads().mid(0, 1));
        model.archiveSelection();
        QVERIFY(model.toast() && model.toast()->id != firstId);
        auto *second = qobject_cast<ToastView *>(window.toastView());
        QVERIFY(second && !first);
        QCOMPARE(second->progress(), 1.0);

        second->undoButton()->click();
        auto *undone = qobject_cast<ToastView *>(window.toastView());
        QVERIFY(undone);
        QVERIFY(undone->label()->text().startsWith(u"Undone: "_qs));
        QVERIFY(!undone->ring() && !undone->undoButton());
    }

    // A message that fails while the window is open is told where the user
    // is: a notice naming it, whose Show opens the failed messages. The undo
    // key leaves that notice alone.
    void failureNotice_data()
    {
        QTest::addColumn<QStringList>("subjects");
        QTest::addColumn<QString>("text");
        QTest::newRow("one") << QStringList{u"Quarterly figures"_qs} << u"“Quarterly figures” could not be sent"_qs;
        QTest::newRow("no subject") << QStringList{u"  "_qs} << u"A message without a subject could not be sent"_qs;
        QTest::newRow("long subject")
            << QStringList{u"Minutes of the planning meeting, with the budget for the spring"_qs}
            << u"“Minutes of the planning meeting, with th…” could not be sent"_qs;
        QTest::newRow("two at once") << QStringList{u"One"_qs, u"Two"_qs} << u"2 messages could not be sent"_qs;
    }

    void failureNotice()
    {
        QFETCH(QStringList, subjects);
        QFETCH(QString, text);
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        QVERIFY(!rig.model->toast());
        failDelivery(rig, subjects);
        auto *view = qobject_cast<ToastView *>(window.toastView());
        QVERIFY(view);
        QCOMPARE(view->label()->text(), text);
        QVERIFY(!view->ring() && !view->undoButton());
        QVERIFY(view->actionButton());
        QCOMPARE(view->actionButton()->text(), u"Show"_qs);

        const std::optional<Toast> notice = rig.model->toast();
        rig.model->undo();
        QVERIFY(!window.sidebar()->failedSendsSheet());
        QCOMPARE(rig.model->toast(), notice);
        QCOMPARE(window.toastView(), view);

        QTRY_VERIFY(!view->label()->isHidden()); // at rest
        view->actionButton()->click();
        QVERIFY(!rig.model->toast());
        auto *sheet = qobject_cast<FailedSendsSheet *>(window.sidebar()->failedSendsSheet());
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->isVisible());
        QCOMPARE(sheet->rows().size(), subjects.size());
    }

    // Messages that had failed before the window opened are under Failed
    // already; no notice tells of them again, nor of a later change to
    // the list that adds nothing.
    void noNoticeForOldFailures()
    {
        WindowRig rig;
        failDelivery(rig, {u"Sent last week"_qs});
        MainWindow &window = rig.makeWindow();
        QCOMPARE(rig.model->failedSends().size(), 1);
        QVERIFY(!rig.model->toast());
        rig.model->discardFailedSend(*rig.model->failedSends().constFirst().id);
        rig.reloadAfterNotices();
        QVERIFY(rig.model->failedSends().isEmpty());
        QVERIFY(!window.toastView());
    }

    // The reason a message failed, and what to do next, read at 4.5:1 on
    // the sheet in either look, also when the look changes while it is
    // open. Measured over the text's own pixels.
    void failedReasonReads_data()
    {
        QTest::addColumn<QString>("look");
        QTest::newRow("light") << u"light"_qs;
        QTest::newRow("dark") << u"dark"_qs;
    }

    void failedReasonReads()
    {
        QFETCH(QString, look);
        WindowRig rig;
        applyLook(rig.preferences, u"light"_qs);
        const auto restore = qScopeGuard([&] { applyLook(rig.preferences, u"light"_qs); });
        MainWindow &window = rig.makeWindow();
        failDelivery(rig, {u"Quarterly figures"_qs});
        window.sidebar()->showFailedSends();
        auto *sheet = qobject_cast<FailedSendsSheet *>(window.sidebar()->failedSendsSheet());
        QVERIFY(sheet);
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        applyLook(rig.preferences, look);
        QCoreApplication::processEvents();
        QCOMPARE(sheet->palette().color(QPalette::Window).lightness() < 128, look == u"dark");
        QWidget *row = sheet->rows().value(0);
        QVERIFY(row);
        auto *reason = row->findChild<QLabel *>(u"reason"_qs);
        auto *next = row->findChild<QLabel *>(u"nextStep"_qs);
        QVERIFY(reason && next);
        QCOMPARE(reason->text(), u"The mail server refused the message: 550 No such user here"_qs);
        QCOMPARE(next->text(), u"When this is put right, press Open and send it again."_qs);
        for (const QLabel *label : {reason, next}) {
            const Velk::Test::TextColours colours = Velk::Test::textColours(shown(label));
            QVERIFY2(colours.background == sheet->palette().color(QPalette::Window), qPrintable(label->objectName()));
            QVERIFY2(colours.ratio() >= 4.5, qPrintable(u"%1: %2 on %3, %4:1"_qs.arg(
                                                  label->objectName(), colours.text.name(), colours.background.name())
                                                  .arg(colours.ratio(), 0, 'f', 2)));
        }
    }

    // At rest only the capsule takes clicks: a click in the band under it
    // reaches the list (the one-list layout puts the list there, and a
    // click there opens the conversation in its place).
    void clickUnderRestingNotice()
    {
        WindowRig rig;
        rig.preferences.setValue(u"windowLayout"_qs, u"focus"_qs);
        MainWindow &window = rig.makeWindow();
        rig.model->show(Toast(u"Moved to Archive"_qs, Toast::Action::none(), 30));
        auto *view = qobject_cast<ToastView *>(window.toastView());
        QVERIFY(view);
        QTRY_VERIFY(!view->label()->isHidden()); // at rest
        QWidget *rowsView = window.threadList()->list()->viewport();
        const QRect capsule = view->capsule().translated(view->pos());
        // The capsule itself still takes its clicks.
        const QWidget *hit = window.childAt(window.content()->mapTo(&window, capsule.center()));
        QVERIFY(hit == view || view->isAncestorOf(hit));
        for (const int below : {4, ToastView::edgeGap / 2, ToastView::edgeGap - 4}) {
            const QPoint at(capsule.center().x(), capsule.bottom() + below);
            const QPoint inRows = rowsView->mapFrom(window.content(), at);
            const QModelIndex row = window.threadList()->list()->indexAt(inRows);
            QVERIFY2(row.isValid(), "a row lies under the notice");
            const QString threadId = row.data(ThreadListModel::ThreadIdRole).toString();
            rig.model->setSelection({});
            rig.model->selectionChanged();
            QTest::mouseClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                              window.content()->mapTo(&window, at));
            QTRY_VERIFY(rig.model->focusReading());
            QCOMPARE(rig.model->selection(), ThreadIdSet{threadId});
            rig.model->setFocusReading(false);
            QTRY_VERIFY(rowsView->isVisible());
        }
    }
};

int main(int argc, char **argv)
{
    qputenv("TZ", "UTC");
    useEnglish();
    QApplication app(argc, argv);
    WindowChromeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_chrome.moc"
