#include "MainWindow/CommandPalette.h"

#include "Assistant/Assistant.h"
#include "MainWindow/Look.h"
#include "MainWindow/Symbols.h"
#include "Model/Format.h"
#include "Model/MenuKeys.h"
#include "Model/Preferences.h"
#include "Shell/DrawnViews.h"

#include "Store/Store.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace DuzaZiver {

namespace {

constexpr int panelWidth = 600;
constexpr int panelTop = 84;
constexpr int listMaxHeight = 400;
constexpr int titleRole = Qt::UserRole;
constexpr int positionRole = Qt::UserRole + 1;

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
        const bool selected = position == m_palette.index();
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
            inner.setLeft(inner.left() + 22 + 11);
            if (!command.shortcut.isEmpty()) {
                QFont keyFont = Look::font(11, QFont::DemiBold);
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

// A key cap and its label.
QLabel *addHint(QHBoxLayout *row, const QString &key, const QString &label, QWidget *parent)
{
    auto *cap = new QLabel(key, parent);
    cap->setTextFormat(Qt::PlainText);
    cap->setFont(Look::font(10, QFont::DemiBold));
    cap->setContentsMargins(5, 1, 5, 1);
    const QColor fill = Look::primaryAt(parent->palette(), 0.08);
    cap->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1,%2,%3,%4); border-radius: 4px; }")
                           .arg(fill.red()).arg(fill.green()).arg(fill.blue()).arg(fill.alpha()));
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
    field->installEventFilter(new MenuKeyPassage(key, field));
}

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
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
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
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setUniformItemSizes(false);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; }"));
    m_list->setItemDelegate(new RowDelegate(*this, accent, m_list));
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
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
        m_index = 0;
        recompute();
    });
    connect(m_field, &QLineEdit::returnPressed, this, &CommandPalette::run);
    for (auto signal : {&AppModel::selectionAssigned, &AppModel::threadsChanged, &AppModel::conversationChanged,
                        &AppModel::accountsChanged, &AppModel::foldersChanged, &AppModel::scopeChanged})
        connect(&model, signal, this, &CommandPalette::recompute);
    // AI switched off or on while open: the "Ask AI" entry follows.
    connect(&Assistant::shared(), &Assistant::changed, this, &CommandPalette::recompute);
    connect(&model, &AppModel::showPaletteChanged, this, [this] {
        if (m_model && !m_model->showPalette() && m_focusBefore)
            m_focusBefore->setFocus(Qt::OtherFocusReason);
    });

    recompute();
    if (parent)
        setGeometry(parent->rect());
    m_field->setFocus(Qt::PopupFocusReason);
}

CommandPalette::~CommandPalette() = default;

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
    const QString words = normalised(query);
    QList<Section> sections;
    if (words.isEmpty()) {
        const QList<PaletteCommand> all = selection + go + app;
        QList<PaletteCommand> recent;
        for (const QString &id : model.preferences().paletteRecent()) {
            const auto found = std::find_if(all.begin(), all.end(), [&](const PaletteCommand &c) { return c.id == id; });
            if (found != all.end())
                recent.append(*found);
            if (recent.size() == 3)
                break;
        }
        if (!recent.isEmpty())
            sections.append({QStringLiteral("recent"), QStringLiteral("Recent"), entries(recent, 3)});
        if (!selection.isEmpty()) {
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
    for (const PaletteCommand &command : selection + go + app) {
        const QString title = command.title.toLower();
        if (std::all_of(parts.begin(), parts.end(), [&](const QString &w) { return title.contains(w); }))
            matches.append(command);
    }
    if (!matches.isEmpty())
        sections.append({QStringLiteral("commands"), QStringLiteral("Commands"), entries(matches, 7)});
    if (words.size() < 2)
        return sections;

    QList<Velk::ThreadSummary> hits;
    try {
        hits = model.store().search(query, 6);
    } catch (...) {
        hits.clear(); // a failing search is no hits
    }
    if (!hits.isEmpty()) {
        Section mail{QStringLiteral("mail"), QStringLiteral("Mail"), {}};
        for (const Velk::ThreadSummary &hit : hits)
            mail.entries.append(Entry{Entry::Kind::mail, {}, hit});
        sections.append(mail);
    }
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

QStringList CommandPalette::hintLabels() const
{
    QStringList labels;
    for (const QLabel *label : m_hintLabels)
        labels << label->text();
    return labels;
}

void CommandPalette::recompute()
{
    m_sections = sections(m_field->text());
    m_flat.clear();
    for (const Section &section : m_sections)
        m_flat += section.entries;
    m_now = m_model ? m_model->now() : QDateTime();
    fillList();
    setIndex(m_index);
}

void CommandPalette::fillList()
{
    m_list->clear();
    m_rowOfPosition.clear();
    int position = 0;
    int height = 12; // the list's padding
    for (const Section &section : m_sections) {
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
    m_list->setFixedHeight(std::min(height, listMaxHeight));
    placePanel();
}

void CommandPalette::setIndex(int index)
{
    m_index = index;
    const Entry *entry = index >= 0 && index < m_count ? &m_flat[index] : nullptr;
    m_runHint->setText(entry && entry->kind == Entry::Kind::mail ? QStringLiteral("Open") : QStringLiteral("Run"));
    if (index >= 0 && index < m_rowOfPosition.size())
        m_list->scrollToItem(m_list->item(m_rowOfPosition[index]), QAbstractItemView::EnsureVisible);
    m_list->viewport()->update();
}

void CommandPalette::run()
{
    if (!m_model || m_index < 0 || m_index >= m_flat.size())
        return;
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
        case Qt::Key_Down: setIndex(std::min(m_index + 1, std::max(m_count - 1, 0))); return true;
        case Qt::Key_Up: setIndex(std::max(m_index - 1, 0)); return true;
        case Qt::Key_Escape: close(); return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CommandPalette::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, int(0.18 * 255)));
    const QRectF panel = QRectF(m_panel->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A soft shadow 12 down: rings fading out over 30 points.
    for (int i = 10; i >= 1; --i) {
        const qreal spread = i * 3.0;
        QPainterPath ring;
        ring.addRoundedRect(panel.translated(0, 12).adjusted(-spread, -spread, spread, spread), 14 + spread, 14 + spread);
        p.fillPath(ring, QColor(0, 0, 0, int(0.3 * 255 / 10 * (1.0 - i / 11.0))));
    }
    QPainterPath shape;
    shape.addRoundedRect(panel, 14, 14);
    // No blur behind widgets: the window colour at 95 %.
    p.fillPath(shape, Look::withAlpha(palette().color(QPalette::Window), 0.95));
    p.setPen(QPen(Look::primaryAt(palette(), 0.12), 1));
    p.drawPath(shape);
}

void CommandPalette::mousePressEvent(QMouseEvent *event)
{
    if (!m_panel->geometry().contains(event->position().toPoint()))
        close();
}

void CommandPalette::resizeEvent(QResizeEvent *)
{
    placePanel();
}

void CommandPalette::placePanel()
{
    const int width = std::min(panelWidth, std::max(0, this->width() - 24));
    m_panel->setFixedWidth(width);
    m_panel->adjustSize();
    m_panel->move((this->width() - width) / 2, panelTop);
    // The panel's shadow lies outside it: a smaller panel leaves it behind.
    update();
}

} // namespace DuzaZiver
