/*
 * Shows a search panel over the whole parent, with a dimmed backdrop, a text field, a list grouped
 * into titled sections and a row of key hints. Each edit goes to recompute(), which rebuilds the
 * sections from three command tables (or from the recent commands when the field is empty). For
 * two or more characters it also starts a background mail search, tagged with a shared generation
 * number. takeHits() later merges those results as a Mail section just before the Search section.
 * fillList() turns the sections into list rows, whose positions index the flat entry list that the
 * row delegate and run() both read. The panel and its shadow are painted from one cached
 * nine-slice pixmap.
 */
#include "MainWindow/CommandPalette.h"

#include "Assistant/Assistant.h"
#include "Kit/Look.h"
#include "Model/Format.h"
#include "Model/MenuKeys.h"
#include "Model/Preferences.h"
#include "Model/Symbols.h"
#include "Kit/DrawnViews.h"

#include "Records/Background.h"
#include "Records/OwnPool.h"
#include "Store/Store.h"

#include <QApplication>
#include <QFrame>
#include <QFuture>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPixmapCache>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>

namespace DuzaZiver {

namespace {

constexpr int panelWidth = 600;
constexpr int panelTop = 84;
constexpr int listMaxHeight = 400;
// A title row carries true under titleRole; an entry row carries its index into the flat list
// under positionRole.
constexpr int titleRole = Qt::UserRole;
constexpr int positionRole = Qt::UserRole + 1;

// The shadow's reach around the panel: 30 points of rings, 12 down.
constexpr QMargins shadowReach(30, 18, 30, 42);
// The chrome is drawn for a small panel and stretched: every curve of the
// panel and its shadow lies inside these slices.
constexpr QSize chromePanel(100, 100);
// Each slice has to hold the shadow's reach plus the 14-point corner radius: 30 + 14 = 44 fits in
// 46 at the sides, and 42 + 14 = 56 fits in 58 at the bottom.
constexpr QMargins chromeSlices(46, 46, 46, 58);

// Searches run here, two at a time: a slow one does not hold up the next.
QThreadPool &searchPool()
{
    static Velk::OwnPool pool(2);
    return pool;
}

// `pixmap` stretched over `target` by its nine slices, corners kept.
void drawSliced(QPainter &p, const QRect &target, const QPixmap &pixmap, const QMargins &slices)
{
    // Source rectangles are in the pixmap's device pixels, so logical slice edges are multiplied
    // by the ratio. The 160 by 160 chrome at ratio 2 is 320 pixels across.
    const qreal ratio = pixmap.devicePixelRatio();
    const QSizeF size = QSizeF(pixmap.size()) / ratio;
    const qreal xs[] = {0, qreal(slices.left()), size.width() - slices.right(), size.width()};
    const qreal ys[] = {0, qreal(slices.top()), size.height() - slices.bottom(), size.height()};
    const qreal xt[] = {qreal(target.left()), qreal(target.left() + slices.left()),
                        qreal(target.right() + 1 - slices.right()), qreal(target.right() + 1)};
    const qreal yt[] = {qreal(target.top()), qreal(target.top() + slices.top()),
                        qreal(target.bottom() + 1 - slices.bottom()), qreal(target.bottom() + 1)};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const QRectF to(QPointF(xt[column], yt[row]), QPointF(xt[column + 1], yt[row + 1]));
            const QRectF from(QPointF(xs[column] * ratio, ys[row] * ratio),
                              QPointF(xs[column + 1] * ratio, ys[row + 1] * ratio));
            // A target smaller than the two end slices gives the middle cells no room, and they
            // are skipped.
            if (to.isValid() && !to.isEmpty())
                p.drawPixmap(to, pixmap, from);
        }
    }
}

// Filters one key combination out of a line edit, so that the window's shortcut for it still fires
// while the field has focus.
class MenuKeyPassage final : public QObject {
public:
    MenuKeyPassage(QKeyCombination key, QObject *parent) : QObject(parent), m_key(key) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Left unaccepted, the override goes on to the window's shortcuts.
        if (event->type() == QEvent::ShortcutOverride &&
            static_cast<QKeyEvent *>(event)->keyCombination() == m_key) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QKeyCombination m_key;
};

bool isBlankOrTab(QChar c)
{
    // Only spaces and tabs count as blanks here; other whitespace is kept.
    return c == u' ' || c == u'\t';
}

QString middleQuoted(const QString &query)
{
    return QStringLiteral("“") + query + QStringLiteral("”");
}

// Draws the rows; the highlight is the palette's index, never the view's
// selection or hover.
class RowDelegate final : public QStyledItemDelegate {
public:
    RowDelegate(const CommandPalette &palette, QColor accent, QObject *parent)
        : QStyledItemDelegate(parent), m_palette(palette), m_accent(std::move(accent))
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // These heights must match those fillList adds up: 26 for a title, 46 for mail and 33 for
        // a command. A position outside the flat list gets the command height.
        if (index.data(titleRole).toBool())
            return {panelWidth - 12, 26};
        const int position = index.data(positionRole).toInt();
        const QList<CommandPalette::Entry> &flat = m_palette.flatList();
        const bool mail = position < flat.size() && flat[position].kind == CommandPalette::Entry::Kind::mail;
        return {panelWidth - 12, mail ? 46 : 33};
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QPalette &pal = option.palette;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // The row is painted inside 6 points of side padding, with its last point left as a gap to
        // the next row.
        const QRectF box = QRectF(option.rect).adjusted(6, 0, -6, -1); // padding 6, spacing 1
        if (index.data(titleRole).toBool()) {
            QFont font = Look::font(10, QFont::DemiBold);
            font.setCapitalization(QFont::AllUppercase);
            font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
            p->setFont(font);
            p->setPen(Look::secondary(pal));
            p->drawText(box.adjusted(10, 9, -10, -3), Qt::AlignLeft | Qt::AlignBottom, index.data().toString());
            p->restore();
            return;
        }
        const int position = index.data(positionRole).toInt();
        const QList<CommandPalette::Entry> &flat = m_palette.flatList();
        if (position >= flat.size()) {
            p->restore();
            return;
        }
        const CommandPalette::Entry &entry = flat[position];
        // The highlight comes from the palette's index, so moving it repaints only through
        // setIndex.
        const bool selected = position == m_palette.index();
        // Stale mail hits, left from an earlier text, are drawn faded.
        if (entry.stale)
            p->setOpacity(0.4);
        if (selected) {
            QPainterPath shape;
            shape.addRoundedRect(box, 8, 8);
            p->fillPath(shape, m_accent);
        }
        const QColor ink = selected ? QColor(Qt::white) : Look::primary(pal);
        const QColor quiet = selected ? Look::withAlpha(Qt::white, 0.8) : Look::secondary(pal);
        QRectF inner = box.adjusted(10, 7, -10, -7);
        if (entry.kind == CommandPalette::Entry::Kind::command) {
            const PaletteCommand &command = entry.command;
            Symbols::paint(*p, QRectF(inner.left() + 4, inner.center().y() - 7, 14, 14), command.icon,
                           selected ? QColor(Qt::white) : m_accent);
            // The text starts after the 22-point icon column and an 11-point gap.
            inner.setLeft(inner.left() + 22 + 11);
            if (!command.shortcut.isEmpty()) {
                QFont keyFont = Look::font(11, QFont::DemiBold);
                // The key cap is the shortcut's width plus 6 on each side. The title then ends 11
                // before the cap.
                const qreal w = QFontMetricsF(keyFont).horizontalAdvance(command.shortcut) + 12;
                const QRectF cap(inner.right() - w, inner.center().y() - 9, w, 18);
                QPainterPath capShape;
                capShape.addRoundedRect(cap, 5, 5);
                p->fillPath(capShape, selected ? Look::withAlpha(Qt::white, 0.22) : Look::primaryAt(pal, 0.07));
                p->setFont(keyFont);
                p->setPen(ink);
                p->drawText(cap, Qt::AlignCenter, command.shortcut);
                inner.setRight(cap.left() - 11);
            }
            const QFont titleFont = Look::font(13.5);
            p->setFont(titleFont);
            p->setPen(ink);
            p->drawText(inner, Qt::AlignLeft | Qt::AlignVCenter,
                        QFontMetricsF(titleFont).elidedText(command.title, Qt::ElideRight, inner.width()));
        } else {
            const Velk::MessageRecord &m = entry.mail.message;
            AvatarView::paint(*p, QRectF(inner.left(), inner.center().y() - 11, 22, 22), m.fromName, m.fromAddress);
            inner.setLeft(inner.left() + 22 + 11);
            const QFont small = Look::font(11);
            // Dates are formatted against the palette's saved now, so every row agrees even if the
            // clock moves on while painting.
            const QString date = Format::listDate(Velk::dateFromSeconds(m.date), m_palette.now());
            p->setFont(small);
            p->setPen(quiet);
            const qreal dateWidth = QFontMetricsF(small).horizontalAdvance(date);
            p->drawText(inner, Qt::AlignRight | Qt::AlignVCenter, date);
            inner.setRight(inner.right() - dateWidth - 11);
            const QFont subjectFont = Look::font(13);
            p->setFont(subjectFont);
            p->setPen(ink);
            const QString subject = m.subject.isEmpty() ? QStringLiteral("(No subject)") : m.subject;
            // The subject fills the upper half of the row and the sender and snippet the lower
            // half, each cut with an ellipsis to fit.
            const QRectF top(inner.left(), inner.top(), inner.width(), inner.height() / 2);
            p->drawText(top, Qt::AlignLeft | Qt::AlignVCenter,
                        QFontMetricsF(subjectFont).elidedText(subject, Qt::ElideRight, top.width()));
            const QString sender = m.fromName.isEmpty() ? m.fromAddress : m.fromName;
            p->setFont(small);
            p->setPen(quiet);
            const QRectF second(inner.left(), top.bottom(), inner.width(), inner.height() / 2);
            p->drawText(second, Qt::AlignLeft | Qt::AlignVCenter,
                        QFontMetricsF(small).elidedText(sender + QStringLiteral("  ") + m.snippet, Qt::ElideRight,
                                                        second.width()));
        }
        p->restore();
    }

private:
    const CommandPalette &m_palette;
    QColor m_accent;
};

// A key name on a rounded cap. Painted, not styled: a style sheet per
// label made opening the palette slower.
class KeyCap final : public QLabel {
public:
    KeyCap(const QString &key, QWidget *parent) : QLabel(key, parent)
    {
        setTextFormat(Qt::PlainText);
        setFont(Look::font(10, QFont::DemiBold));
        setContentsMargins(5, 1, 5, 1);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            // The painter is closed before QLabel paints the text on top of the fill.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), 4, 4);
            p.fillPath(shape, Look::primaryAt(palette(), 0.08));
        }
        QLabel::paintEvent(event);
    }
};

// A key cap and its label.
QLabel *addHint(QHBoxLayout *row, const QString &key, const QString &label, QWidget *parent)
{
    // The text label is returned, so the caller can change it later, as with Run and Open.
    auto *cap = new KeyCap(key, parent);
    auto *text = new QLabel(label, parent);
    text->setTextFormat(Qt::PlainText);
    text->setFont(Look::font(11));
    QPalette quiet = text->palette();
    quiet.setColor(QPalette::WindowText, Look::secondary(parent->palette()));
    text->setPalette(quiet);
    auto *pair = new QHBoxLayout;
    pair->setSpacing(5);
    pair->addWidget(cap);
    pair->addWidget(text);
    row->addLayout(pair);
    return text;
}

} // namespace

void letMenuKeyThrough(QWidget *field, QKeyCombination key)
{
    // The filter is parented to the field, so it goes when the field does.
    field->installEventFilter(new MenuKeyPassage(key, field));
}

// The widget that had focus before opening is kept, and focus returns to it when the model hides
// the palette.
CommandPalette::CommandPalette(AppModel &model, std::function<void()> openSettings, QWidget *parent)
    : QWidget(parent), m_model(&model), m_openSettings(std::move(openSettings)),
      m_focusBefore(QApplication::focusWidget())
{
    setObjectName(QStringLiteral("commandPalette"));
    setAttribute(Qt::WA_NoSystemBackground);
    const QColor accent = Look::accent(model.preferences());

    m_panel = new QWidget(this);
    m_panel->setObjectName(QStringLiteral("palettePanel"));
    auto *column = new QVBoxLayout(m_panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *searchLine = new QHBoxLayout;
    searchLine->setContentsMargins(16, 14, 16, 14);
    searchLine->setSpacing(10);
    auto *glass = new QLabel(m_panel);
    glass->setPixmap(Symbols::icon(QStringLiteral("magnifyingglass"), Look::secondary(palette())).pixmap(16, 16));
    m_field = new QLineEdit(m_panel);
    m_field->setObjectName(QStringLiteral("paletteField"));
    m_field->setFrame(false);
    m_field->setFont(Look::font(17));
    m_field->setPlaceholderText(QStringLiteral("Search commands, mailboxes, folders and mail"));
    m_field->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette clear = m_field->palette();
    // A transparent base shows the panel through the field; the list gets the same palette below.
    clear.setColor(QPalette::Base, Qt::transparent); // the panel shows through
    m_field->setPalette(clear);
    searchLine->addWidget(glass);
    searchLine->addWidget(m_field, 1);
    column->addLayout(searchLine);

    const auto divider = [this] {
        auto *line = new QFrame(m_panel);
        line->setFixedHeight(1);
        line->setAutoFillBackground(true);
        QPalette pal = line->palette();
        pal.setColor(QPalette::Window, Look::primaryAt(palette(), 0.12));
        line->setPalette(pal);
        return line;
    };
    column->addWidget(divider());

    m_list = new QListWidget(m_panel);
    m_list->setObjectName(QStringLiteral("paletteList"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    // The list never takes focus, so every key stays in the field and the arrows reach
    // eventFilter.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setUniformItemSizes(false);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setPalette(clear);
    m_list->setItemDelegate(new RowDelegate(*this, accent, m_list));
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        // Title rows cannot be run.
        if (item->data(titleRole).toBool())
            return;
        setIndex(item->data(positionRole).toInt());
        run();
    });
    column->addWidget(m_list);
    m_empty = new QLabel(QStringLiteral("Nothing matches"), m_panel);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setFont(Look::font(13));
    m_empty->setContentsMargins(0, 22, 0, 22);
    QPalette quiet = m_empty->palette();
    quiet.setColor(QPalette::WindowText, Look::secondary(palette()));
    m_empty->setPalette(quiet);
    column->addWidget(m_empty);
    column->addWidget(divider());

    auto *hints = new QHBoxLayout;
    hints->setContentsMargins(14, 8, 14, 8);
    hints->setSpacing(14);
    m_hintLabels << addHint(hints, QStringLiteral("↑↓"), QStringLiteral("Move"), m_panel);
    m_runHint = addHint(hints, QStringLiteral("↩"), QStringLiteral("Run"), m_panel);
    m_hintLabels << m_runHint;
    hints->addStretch(1);
    m_hintLabels << addHint(hints, QStringLiteral("esc"), QStringLiteral("Close"), m_panel);
    column->addLayout(hints);

    m_field->installEventFilter(this);
    letMenuKeyThrough(m_field, MenuKeys::palette);
    connect(m_field, &QLineEdit::textChanged, this, [this] {
        // An edit moves the highlight back to the first entry and forgets arrow moves, which
        // takeHits relies on.
        m_index = 0;
        m_moved = false;
        recompute();
    });
    connect(m_field, &QLineEdit::returnPressed, this, &CommandPalette::run);
    connect(&m_search, &QFutureWatcher<Hits>::finished, this, &CommandPalette::takeHits);
    for (auto signal : {&AppModel::selectionAssigned, &AppModel::threadsChanged, &AppModel::conversationChanged,
                        &AppModel::accountsChanged, &AppModel::foldersChanged, &AppModel::scopeChanged})
        connect(&model, signal, this, [this] {
            // The mail may have changed too: search again.
            m_hitsQuery.clear();
            m_searchQuery.clear();
            recompute();
        });
    // AI switched off or on while open: the "Ask AI" entry follows.
    connect(&Assistant::shared(), &Assistant::changed, this, &CommandPalette::recompute);
    connect(&model, &AppModel::showPaletteChanged, this, [this] {
        if (m_model && !m_model->showPalette() && m_focusBefore)
            m_focusBefore->setFocus(Qt::OtherFocusReason);
    });

    // The backdrop dims in over 120 ms after the panel shows. Dimmed at
    // once, the first frame would paint the whole window beneath it again;
    // until the backdrop starts to dim, the palette covers only its panel.
    m_dimming = new QVariantAnimation(this);
    m_dimming->setStartValue(0.0);
    m_dimming->setEndValue(1.0);
    m_dimming->setDuration(120);
    m_dimming->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_dimming, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_dim = value.toReal();
        // Nothing is unmasked or repainted until the dim is above 0.
        if (m_dim == 0)
            return;
        // From here on the whole widget paints, dim included, instead of the chrome area only.
        if (!mask().isEmpty())
            clearMask();
        update();
    });

    // Placed first, so that the panel is laid out once, at its width.
    if (parent)
        setGeometry(parent->rect());
    recompute();
}

void CommandPalette::prepare(AppModel &model, QWidget *parent)
{
    // A throwaway palette is built and rendered into an image once. Among other things, this
    // leaves its chrome pixmap in QPixmapCache for a later palette with the same colours and
    // ratio.
    CommandPalette scratch(model, {}, parent);
    QImage image(scratch.size() * scratch.devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scratch.devicePixelRatio());
    image.fill(Qt::transparent);
    scratch.render(&image);
}

CommandPalette::~CommandPalette()
{
    // The generation is shared with any queued search job, which compares it before it runs.
    ++*m_generation; // a search still queued need not run
}

QString CommandPalette::normalised(const QString &query)
{
    qsizetype start = 0;
    qsizetype end = query.size();
    while (start < end && isBlankOrTab(query[start]))
        ++start;
    while (end > start && isBlankOrTab(query[end - 1]))
        --end;
    return query.mid(start, end - start).toLower();
}

QList<CommandPalette::Section> CommandPalette::sections(const QString &query) const
{
    if (!m_model)
        return {};
    AppModel &model = *m_model;
    const QDateTime now = model.now();
    const QList<PaletteCommand> selection = PaletteCommands::selectionCommands(model, now);
    const QList<PaletteCommand> go = PaletteCommands::goCommands(model);
    const QList<PaletteCommand> app = PaletteCommands::appCommands(model, m_openSettings);
    const auto entries = [](const QList<PaletteCommand> &commands, qsizetype count) {
        QList<Entry> list;
        for (const PaletteCommand &command : commands.mid(0, count))
            list.append(Entry{Entry::Kind::command, command, {}});
        return list;
    };
    // The three tables in order, walked in place: with a folder a command,
    // copying them into one cost hundreds of copies at every open and key.
    const std::initializer_list<const QList<PaletteCommand> *> tables{&selection, &go, &app};
    const QString words = normalised(query);
    QList<Section> sections;
    if (words.isEmpty()) {
        QList<PaletteCommand> recent;
        // Stored ids are looked up in each table in turn and the first match is used. Ids found in
        // no table are skipped, and the lookup stops at three.
        for (const QString &id : model.preferences().paletteRecent()) {
            for (const QList<PaletteCommand> *table : tables) {
                const auto found =
                    std::find_if(table->begin(), table->end(), [&](const PaletteCommand &c) { return c.id == id; });
                if (found != table->end()) {
                    recent.append(*found);
                    break;
                }
            }
            if (recent.size() == 3)
                break;
        }
        if (!recent.isEmpty())
            sections.append({QStringLiteral("recent"), QStringLiteral("Recent"), entries(recent, 3)});
        if (!selection.isEmpty()) {
            // One conversation or none gives "This Conversation"; three give "3 Conversations".
            const qsizetype count = model.selection().size();
            sections.append({QStringLiteral("selection"),
                             count <= 1 ? QStringLiteral("This Conversation")
                                        : QString::number(count) + QStringLiteral(" Conversations"),
                             entries(selection, 7)});
        }
        sections.append({QStringLiteral("go"), QStringLiteral("Go To"), entries(go, 5)});
        sections.append({QStringLiteral("app"), QStringLiteral("DuzaZiver"), entries(app, 7)});
        return sections;
    }

    const QStringList parts = words.split(u' ', Qt::SkipEmptyParts);
    QList<PaletteCommand> matches;
    for (const QList<PaletteCommand> *table : tables) {
        for (const PaletteCommand &command : *table) {
            const QString title = command.title.toLower();
            // Every word must be a substring of the lower-cased title, in any order: "fol mo"
            // matches "Move to Folder".
            if (std::all_of(parts.begin(), parts.end(), [&](const QString &w) { return title.contains(w); }))
                matches.append(command);
        }
    }
    if (!matches.isEmpty())
        sections.append({QStringLiteral("commands"), QStringLiteral("Commands"), entries(matches, 7)});
    // A single character lists commands only, with no mail and no search entries.
    if (words.size() < 2)
        return sections;

    // Until the hits for this text come, those of the text before stay,
    // faded and never run: the list does not shrink and grow again at
    // every key.
    if (!m_hits.isEmpty())
        sections.append(mailSection(m_hitsText != query));
    // Both actions capture the model by QPointer and the text by value, so they run correctly
    // after the palette has gone.
    const QPointer<AppModel> live(m_model);
    Section search{QStringLiteral("search"), QStringLiteral("Search"), {}};
    const PaletteCommand searchAll{QStringLiteral("search-all"), QStringLiteral("Search all mail for ") + middleQuoted(query),
                                   QStringLiteral("magnifyingglass"), QString(), [live, query] {
                                       if (live) {
                                           live->setSearchText(query);
                                           live->reload();
                                       }
                                   }};
    search.entries.append(Entry{Entry::Kind::command, searchAll, {}});
    if (Assistant::isAvailable()) {
        const PaletteCommand ask{QStringLiteral("ask-query"), QStringLiteral("Ask AI ") + middleQuoted(query),
                                 QStringLiteral("sparkles"), QString(), [live, query] {
                                     if (live) {
                                         live->setAskSeed(query);
                                         live->setShowAsk(true);
                                     }
                                 }};
        search.entries.append(Entry{Entry::Kind::command, ask, {}});
    }
    sections.append(search);
    return sections;
}

CommandPalette::Section CommandPalette::mailSection(bool stale) const
{
    Section mail{QStringLiteral("mail"), QStringLiteral("Mail"), {}};
    for (const Velk::ThreadSummary &hit : m_hits)
        mail.entries.append(Entry{Entry::Kind::mail, {}, hit, stale});
    return mail;
}

QStringList CommandPalette::hintLabels() const
{
    QStringList labels;
    for (const QLabel *label : m_hintLabels)
        labels << label->text();
    return labels;
}

bool CommandPalette::searchSettled() const
{
    // True when no search is waiting for its result.
    return m_searchQuery.isEmpty();
}

void CommandPalette::recompute()
{
    const QString query = m_field->text();
    // Under two characters after trimming, the generation is bumped, so any queued search finds
    // itself outdated and skips its work.
    if (normalised(query).size() < 2) {
        // One character never searches; a search under way is dropped.
        ++*m_generation;
        m_hits.clear();
        m_hitsQuery.clear();
        m_hitsText.clear();
        m_searchQuery.clear();
    } else if (query != m_hitsQuery && query != m_searchQuery) {
        searchMail();
    }
    m_sections = sections(query);
    m_flat.clear();
    for (const Section &section : m_sections)
        m_flat += section.entries;
    m_now = m_model ? m_model->now() : QDateTime();
    fillList();
    // Clamped to the last entry; with no entries, max(−1, 0) gives 0.
    setIndex(std::min(m_index, std::max(m_count - 1, 0)));
}

void CommandPalette::searchMail()
{
    if (!m_model)
        return;
    const QString query = m_field->text();
    m_searchQuery = query;
    // A job whose generation is no longer the latest, because of a newer search, a short text or
    // the palette closing, returns no hits without touching the store.
    const int generation = ++*m_generation;
    // The run holds the store, never the palette or the model. The watcher
    // leaves the search before.
    m_search.setFuture(Velk::inBackground(searchPool(), [store = m_model->sharedStore(), query, generation,
                                                         latest = m_generation] {
        Hits hits;
        if (generation == latest->load()) {
            try {
                // Searches are capped at six hits.
                hits = store->search(query, 6);
            } catch (...) {
                hits.clear(); // a failing search is no hits
            }
        }
        return hits;
    }));
}

void CommandPalette::takeHits()
{
    const QFuture<Hits> done = m_search.future();
    // A cleared pending query means the search was dropped while it ran, so its result is ignored.
    if (m_searchQuery.isEmpty() || done.resultCount() == 0)
        return;
    // A highlight the arrows moved stays on its entry; after an edit it is
    // on the first.
    QString sectionId;
    qsizetype offset = 0;
    // After arrow moves, the highlight's section id and offset are noted, so it can be found again
    // once the sections are rebuilt.
    if (m_moved) {
        qsizetype start = 0;
        for (const Section &section : std::as_const(m_sections)) {
            if (m_index < start + section.entries.size()) {
                sectionId = section.id;
                offset = m_index - start;
                break;
            }
            start += section.entries.size();
        }
    }
    m_hits = done.result();
    m_hitsQuery = m_searchQuery;
    // The hits count as fresh only while the field still holds this text; a later edit shows them
    // as stale.
    m_hitsText = m_searchQuery;
    m_searchQuery.clear();
    // Only the mail changed: the commands stay as computed for this text.
    m_sections.removeIf([](const Section &section) { return section.id == QLatin1String("mail"); });
    if (!m_hits.isEmpty()) {
        const auto search = std::find_if(m_sections.begin(), m_sections.end(), [](const Section &section) {
            return section.id == QLatin1String("search");
        });
        // If there is no Search section, the iterator is end() and the Mail section is appended.
        m_sections.insert(search - m_sections.begin(), mailSection(m_hitsText != m_field->text()));
    }
    m_flat.clear();
    int index = 0;
    for (const Section &section : std::as_const(m_sections)) {
        if (!sectionId.isEmpty() && section.id == sectionId)
            index = int(m_flat.size() + std::min(offset, section.entries.size() - 1));
        m_flat += section.entries;
    }
    fillList();
    setIndex(index);
    emit mailHitsShown();
}

void CommandPalette::fillList()
{
    m_list->clear();
    m_rowOfPosition.clear();
    int position = 0;
    int height = 12; // the list's padding
    for (const Section &section : m_sections) {
        // Titles sit between entries, so list rows and flat positions differ. Sections of 2 and 3
        // entries give rows 1, 2, 4, 5 and 6 for positions 0 to 4, and m_rowOfPosition records
        // that mapping.
        auto *title = new QListWidgetItem(section.title, m_list);
        title->setData(titleRole, true);
        title->setFlags(Qt::NoItemFlags);
        height += 26;
        for (const Entry &entry : section.entries) {
            auto *row = new QListWidgetItem(m_list);
            row->setData(titleRole, false);
            row->setData(positionRole, position++);
            m_rowOfPosition.append(m_list->count() - 1);
            height += entry.kind == Entry::Kind::mail ? 46 : 33;
        }
    }
    m_count = position;
    m_list->setVisible(m_count > 0);
    m_empty->setVisible(m_count == 0);
    // The list's height is the sum of its row heights plus 12 of padding, capped at 400, after
    // which it scrolls.
    m_list->setFixedHeight(std::min(height, listMaxHeight));
    placePanel();
}

void CommandPalette::setIndex(int index)
{
    const int before = m_index;
    m_index = index;
    // The index is not clamped here; any index outside the list shows Run in the hints.
    const Entry *entry = index >= 0 && index < m_count ? &m_flat[index] : nullptr;
    m_runHint->setText(entry && entry->kind == Entry::Kind::mail ? QStringLiteral("Open") : QStringLiteral("Run"));
    if (index >= 0 && index < m_rowOfPosition.size())
        m_list->scrollToItem(m_list->item(m_rowOfPosition[index]), QAbstractItemView::EnsureVisible);
    // Only the two rows change; all beneath the translucent palette would
    // be drawn again for a whole list.
    for (const int position : {before, index}) {
        if (position >= 0 && position < m_rowOfPosition.size())
            m_list->viewport()->update(m_list->visualItemRect(m_list->item(m_rowOfPosition[position])));
    }
}

void CommandPalette::run()
{
    // Stale or out-of-range entries do nothing.
    if (!m_model || m_index < 0 || m_index >= m_flat.size() || m_flat[m_index].stale)
        return;
    // The entry, the text and the model are copied before close(), so nothing after it reads the
    // palette's members.
    const Entry entry = m_flat[m_index];
    const QString query = m_field->text();
    const QPointer<AppModel> model = m_model;
    close();
    if (!model)
        return;
    if (entry.kind == Entry::Kind::mail) {
        // Searching now, not after the pause: the pending step would clear
        // the selection and the hit would open and vanish.
        model->setSearchText(query);
        model->searchNow();
        model->setSelection({entry.mail.message.threadId});
        model->selectionChanged();
        return;
    }
    const QString id = entry.command.id;
    // The two query-bound entries are kept out of the recent list; every other command is noted.
    if (id != QStringLiteral("search-all") && id != QStringLiteral("ask-query"))
        model->preferences().notePaletteCommand(id);
    if (entry.command.action)
        entry.command.action();
}

void CommandPalette::close()
{
    if (m_model)
        m_model->setShowPalette(false);
}

bool CommandPalette::eventFilter(QObject *watched, QEvent *event)
{
    // A line edit ignores these keys; the palette takes them.
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Down:
            m_moved = true;
            // Down stops at the last entry and Up at the first. Both mark the highlight as moved,
            // so takeHits keeps it in place.
            setIndex(std::min(m_index + 1, std::max(m_count - 1, 0)));
            return true;
        case Qt::Key_Up:
            m_moved = true;
            setIndex(std::max(m_index - 1, 0));
            return true;
        case Qt::Key_Escape: close(); return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CommandPalette::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    if (m_dim > 0)
        p.fillRect(event->rect(), QColor(0, 0, 0, int(0.18 * 255 * m_dim)));
    const QRect target = chromeRect();
    if (event->rect().intersects(target))
        drawSliced(p, target, chrome(), chromeSlices);
}

QRect CommandPalette::chromeRect() const
{
    return m_panel->geometry().marginsAdded(shadowReach);
}

const QPixmap &CommandPalette::chrome()
{
    // The cache key holds the fill, the border and the ratio, so a change of theme or screen draws
    // a new chrome.
    const QColor fill = Look::withAlpha(palette().color(QPalette::Window), 0.95);
    const QColor border = Look::primaryAt(palette(), 0.12);
    const qreal ratio = devicePixelRatioF();
    const QString key =
        QStringLiteral("paletteChrome:%1:%2:%3").arg(fill.rgba()).arg(border.rgba()).arg(ratio);
    if (QPixmapCache::find(key, &m_chrome))
        return m_chrome;
    // 100 + 30 + 30 = 160 across and 100 + 18 + 42 = 160 high.
    const QSize size = QRect(QPoint(), chromePanel).marginsAdded(shadowReach).size();
    m_chrome = QPixmap(size * ratio);
    m_chrome.setDevicePixelRatio(ratio);
    m_chrome.fill(Qt::transparent);
    QPainter p(&m_chrome);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF panel = QRectF(QPointF(shadowReach.left(), shadowReach.top()), QSizeF(chromePanel))
                             .adjusted(0.5, 0.5, -0.5, -0.5);
    // A soft shadow 12 down: rings fading out over 30 points.
    for (int i = 10; i >= 1; --i) {
        // Ten rings spread 30 down to 3, each with a corner radius of 14 plus its spread. Alpha is
        // int(7.65 × (1 − i/11)), from 0 for the outermost ring to 6 for the innermost, and the
        // overlaps build up toward the panel.
        const qreal spread = i * 3.0;
        QPainterPath ring;
        ring.addRoundedRect(panel.translated(0, 12).adjusted(-spread, -spread, spread, spread), 14 + spread, 14 + spread);
        p.fillPath(ring, QColor(0, 0, 0, int(0.3 * 255 / 10 * (1.0 - i / 11.0))));
    }
    QPainterPath shape;
    shape.addRoundedRect(panel, 14, 14);
    // No blur behind widgets: the window colour at 95 %.
    p.fillPath(shape, fill);
    p.setPen(QPen(border, 1));
    p.drawPath(shape);
    p.end();
    QPixmapCache::insert(key, m_chrome);
    return m_chrome;
}

void CommandPalette::mousePressEvent(QMouseEvent *event)
{
    // A press outside the panel closes the palette; presses the panel's own parts do not take also
    // reach here and are ignored.
    if (!m_panel->geometry().contains(event->position().toPoint()))
        close();
}

void CommandPalette::resizeEvent(QResizeEvent *)
{
    placePanel();
}

void CommandPalette::showEvent(QShowEvent *)
{
    // The dimming runs once; a later show does not restart it.
    if (m_dimming->state() == QAbstractAnimation::Stopped && m_dim == 0)
        m_dimming->start();
}

void CommandPalette::placePanel()
{
    // 600 wide, or the window's width less 24, never below 0: a 500-wide window gives a 476-wide
    // panel.
    const int width = std::min(panelWidth, std::max(0, this->width() - 24));
    m_panel->setFixedWidth(width);
    // The height follows the list's fixed height that fillList set.
    m_panel->adjustSize();
    m_panel->move((this->width() - width) / 2, panelTop);
    // The panel's shadow lies outside it: a smaller panel leaves it behind.
    const QRect now = chromeRect();
    // Until the dim starts, the widget is masked to the panel and its shadow.
    if (m_dim == 0)
        setMask(now);
    if (now != m_chromeShown) {
        // Both the old and the new chrome areas are repainted, so a shrinking panel clears the
        // shadow it leaves behind.
        update(QRegion(m_chromeShown) + QRegion(now));
        m_chromeShown = now;
    }
}

} // namespace DuzaZiver
