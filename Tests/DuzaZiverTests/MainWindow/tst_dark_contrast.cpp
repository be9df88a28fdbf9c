// Contrast on the dark look, read from the pixels the widgets draw: text
// needs 4.5:1 against what is behind it, controls and their states 3:1.
// The main window and the settings are made in the light look and the look
// then switched, as a user does it from the settings.

#include "WindowRig.h"

#include "Contrast.h"

#include "Analysis/Providers.h"
#include "Assistant/AISettings.h"
#include "Assistant/Assistant.h"
#include "Compose/ComposeView.h"
#include "Kit/ConfirmSheet.h"
#include "MainWindow/ThreadListView.h"
#include "Model/Theme.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolButton>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using Velk::Test::dominant;

namespace {

// The widget as it shows in its window, background and all.
QImage shown(QWidget *widget, QRect area = {})
{
    // The grab is taken from the top-level window rather than the widget, so whatever the parent
    // paints behind a translucent or rounded widget is in the picture. A null area, the default,
    // means the widget's whole rect, mapped into the window's coordinates.
    QWidget *top = widget->window();
    if (area.isNull())
        area = widget->rect();
    return top->grab(QRect(widget->mapTo(top, area.topLeft()), area.size())).toImage();
}

// The drawn colour that stands out most from the background: the core of a
// glyph or a line.
QColor strongest(const QImage &image, const QColor &background)
{
    // Starting from the background itself gives a 1:1 floor, so an image holding only the
    // background colour returns it and the row then fails; with equal ratios the first pixel
    // scanned is kept.
    QColor best = background;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (Velk::Test::contrastRatio(c, background) > Velk::Test::contrastRatio(best, background))
                best = c;
        }
    return best;
}

// What a row measures: contrast is taken between these two colours and nothing else.
struct Pair {
    QColor foreground;
    QColor background;
};

} // namespace

// Each data row names an element; sample() measures it live in the dark look and contrast() checks
// the ratio against that row's minimum.
class DarkContrastTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowRig> m_rig;
    // The AI tab and the compose view are separate top-level windows, each grabbed on its own.
    std::unique_ptr<AISettings> m_aiTab;
    std::unique_ptr<ComposeView> m_compose;

    // Null when the filterSwitch bar is missing, when it has no button group, or when the checked
    // button is not a tool button; initTestCase polls this until the switch shows.
    QToolButton *chosenSegment() const
    {
        auto *bar = m_rig->window->threadList()->findChild<QWidget *>(QStringLiteral("filterSwitch"));
        auto *group = bar ? bar->findChild<QButtonGroup *>() : nullptr;
        return group ? qobject_cast<QToolButton *>(group->checkedButton()) : nullptr;
    }

    QCheckBox *emptyCheckBox() const
    {
        auto *box = m_aiTab->findChild<QCheckBox *>(QStringLiteral("aiEnabled"));
        // Null unless the aiEnabled box is both visible and unchecked; initTestCase verifies this
        // before any row is sampled.
        return box && box->isVisible() && !box->isChecked() ? box : nullptr;
    }

    // The indicator of an empty check box: its outline against the window
    // around it and against the box's own fill.
    Pair checkBoxOutline(bool onFill) const
    {
        // Relies on initTestCase having proved the empty box exists.
        QCheckBox *box = emptyCheckBox();
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        const QImage image = shown(box, indicator);
        // The leftmost pixel of the indicator's middle row lies on its outline, and the centre
        // pixel lies on its fill.
        const QColor outline = image.pixelColor(0, image.height() / 2);
        const QColor fill = image.pixelColor(image.width() / 2, image.height() / 2);
        // The most common colour over the whole box stands for the window around the indicator.
        const QColor window = dominant(shown(box));
        return {outline, onFill ? fill : window};
    }

    // The data tag selects the element, so these strings must match the rows in contrast_data
    // exactly; any other tag yields two default-constructed colours.
    Pair sample(const QString &element) const
    {
        if (element == u"AI note") {
            QLabel *note = m_aiTab->findChild<QLabel *>(QStringLiteral("providerNote"));
            const QImage image = shown(note);
            const QColor background = dominant(image);
            return {strongest(image, background), background};
        }
        if (element == u"check box on the window")
            return checkBoxOutline(false);
        if (element == u"check box on its fill")
            return checkBoxOutline(true);
        if (element == u"chosen segment") {
            QToolButton *segment = chosenSegment();
            // Inside its border, clear of the label; against the header beside the switch.
            const QColor fill = shown(segment).pixelColor(3, segment->height() / 2);
            QWidget *header = segment->parentWidget();
            // One pixel taken four pixels to the right of the header, on its top row, in the
            // coordinates of the header's parent.
            const QColor around = shown(header->parentWidget(),
                                        QRect(header->mapToParent(QPoint(header->width() + 4, 0)), QSize(1, 1)))
                                      .pixelColor(0, 0);
            return {fill, around};
        }
        if (element == u"chosen segment's text") {
            const QImage image = shown(chosenSegment());
            // The segment's fill covers most of its area, so the dominant colour serves as the
            // text's background.
            const QColor fill = dominant(image);
            return {strongest(image, fill), fill};
        }
        if (element == u"disabled Send") {
            const QImage image = shown(m_compose->sendButton());
            const QColor background = dominant(image);
            return {strongest(image, background), background};
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        // The keychain gets a memory store before the rig and the AI tab are made.
        Velk::Keychain::setStore(std::make_shared<Velk::MemorySecretStore>());
        m_rig = std::make_unique<WindowRig>();
        m_rig->preferences.setValue(QStringLiteral("themeAppearance"), QStringLiteral("light"));
        AppearanceMode::apply(m_rig->preferences, nullptr);
        Assistant::setUp(&m_rig->preferences);

        MainWindow &window = m_rig->makeWindow();
        // Flagged is chosen because its list header carries the All/Unread switch.
        m_rig->model->select(Velk::MailboxScope::flagged()); // a mailbox with the All/Unread switch
        m_rig->reloadAfterNotices();
        QTRY_VERIFY_WITH_TIMEOUT(chosenSegment() && chosenSegment()->isVisible(), 30000);
        m_rig->preferences.setValue(QString::fromLatin1(PreferenceKey::aiEnabled), false); // an empty box
        m_aiTab = std::make_unique<AISettings>(m_rig->preferences);
        m_aiTab->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_aiTab.get()));
        // Waits until the tab has answered whether a key exists, so the note it measures is the
        // one shown for that answer.
        QTRY_VERIFY_WITH_TIMEOUT(m_aiTab->hasKey().has_value(), 30000);

        m_rig->preferences.setValue(QStringLiteral("themeAppearance"), QStringLiteral("dark"));
        AppearanceMode::apply(m_rig->preferences, nullptr);
        // Lets the palette and style change reach the widgets that already exist before anything
        // is grabbed.
        QCoreApplication::processEvents();
        // The compose window takes its colours as it opens.
        m_compose = std::make_unique<ComposeView>(*m_rig->model, ComposeSeed{});
        m_compose->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_compose.get()));
        // Confirms the switch took effect: a window colour lightness below 128 is read as dark.
        QVERIFY(window.palette().color(QPalette::Window).lightness() < 128);

        QVERIFY(m_aiTab->findChild<QLabel *>(QStringLiteral("providerNote")));
        QVERIFY(!m_aiTab->findChild<QLabel *>(QStringLiteral("providerNote"))->text().isEmpty());
        QVERIFY2(emptyCheckBox(), "the AI tab shows an empty check box");
        QTRY_VERIFY2_WITH_TIMEOUT(chosenSegment() && chosenSegment()->isVisible(), "the list shows the All/Unread switch", 30000);
        // The disabled state is set by hand, so the Send row always measures a disabled button.
        m_compose->sendButton()->setEnabled(false);
    }

    void cleanupTestCase()
    {
        // The compose view and the AI tab were built from the rig's model and preferences, so they
        // are destroyed before the rig.
        m_compose.reset();
        m_aiTab.reset();
        m_rig.reset();
        // Hands the assistant nullptr in place of the preferences it was given in initTestCase,
        // which are gone with the rig.
        Assistant::setUp(nullptr);
    }

    // 4.5 is the minimum for text rows and 3.0 for the outlines and fills of controls.
    void contrast_data()
    {
        QTest::addColumn<double>("minimum");
        QTest::newRow("AI note") << 4.5;
        QTest::newRow("check box on the window") << 3.0;
        QTest::newRow("check box on its fill") << 3.0;
        QTest::newRow("chosen segment") << 3.0;
        QTest::newRow("chosen segment's text") << 4.5;
        QTest::newRow("disabled Send") << 4.5;
    }

    void contrast()
    {
        QFETCH(double, minimum);
        const Pair pair = sample(QString::fromLatin1(QTest::currentDataTag()));
        const double ratio = Velk::Test::contrastRatio(pair.foreground, pair.background);
        // On failure the message reads as the foreground name, "on", the background name, then the
        // ratio with two decimals followed by ":1".
        QVERIFY2(ratio >= minimum, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                                  .arg(pair.foreground.name(), pair.background.name())
                                                  .arg(ratio, 0, 'f', 2)));
    }
};

int main(int argc, char *argv[])
{
    useEnglish();
    QApplication app(argc, argv);
    DarkContrastTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dark_contrast.moc"
