/*
 * The recipient field and its suggestion list. Each text change runs refresh(), which looks up
 * contacts for the entry after the last comma and hands them to setSuggestions() and placeList().
 * The list is a focusless child of the top window, so keys stay with the field. handleKey() moves
 * the highlight or accepts a row, and the list's own mouse handler accepts a clicked row. While
 * the list shows, an application-wide event filter hides it on any press outside it. accept()
 * rewrites the text through accepted() and clears the list.
 */
#include "Compose/AddressField.h"

#include "Kit/Look.h"
#include "Model/AppModel.h"
#include "Kit/DrawnViews.h"

#include "Analysis/Detection.h"
#include "Store/Store.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

using namespace Velk;

namespace DuzaZiver {

namespace {

// The list is always this many pixels wide. listPadding is the gap above the first row and below
// the last.
constexpr int listWidth = 300;
constexpr int listPadding = 4;

// Only space and tab count, so newlines and other whitespace stay in a trimmed entry.
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// E.g. " \tann " becomes "ann", and an all-blank string becomes empty.
QString trimmedBlanks(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

// The rows under the field: a child of the window laid over it, so it never
// takes the keyboard from the field (a popup window would grab it).
class SuggestionList final : public QWidget {
public:
    explicit SuggestionList(AddressField &field) : m_field(field)
    {
        // With no focus policy, a click on a row leaves the keyboard focus in the field.
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_StyledBackground, false);
        setObjectName(QStringLiteral("suggestions"));
        hide();
    }

    int rowHeight() const
    {
        // 5 px above, a 12.5-point name line, an 11-point address line, 5 px below. paintEvent
        // insets each row by the same 5 px.
        return 5 + QFontMetrics(Look::font(12.5)).height() + QFontMetrics(Look::font(11)).height() + 5;
    }

    QSize sizeHint() const override
    {
        // E.g. three suggestions with a 40 px row give 8 + 120 = 128 px.
        return {listWidth, 2 * listPadding + rowHeight() * int(m_field.suggestions().size())};
    }

    // Rows span the full width; row 0 starts listPadding below the top.
    QRect rowRect(int row) const { return {0, listPadding + row * rowHeight(), width(), rowHeight()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette &pal = palette();
        painter.setPen(Look::primaryAt(pal, 0.15));
        painter.setBrush(pal.color(QPalette::Base));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        const QList<MailAddress> &rows = m_field.suggestions();
        const Preferences &preferences = m_field.model().preferences();
        for (int i = 0; i < rows.size(); ++i) {
            const QRect box = rowRect(i);
            // The highlighted index is the field's, moved by its arrow keys.
            if (i == m_field.highlighted()) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(Look::withAlpha(Look::accent(preferences), 0.16));
                painter.drawRect(box);
            }
            const QRect content = box.adjusted(10, 5, -10, -5);
            // A 22 px avatar, centred vertically on the row's content.
            const QRectF avatar(content.left(), content.center().y() - 11 + 0.5, 22, 22);
            AvatarView::paint(painter, avatar, rows[i].name, rows[i].address);
            const int textLeft = content.left() + 22 + 8;
            const QRect text(textLeft, content.top(), content.right() - textLeft, content.height());
            const QString first = rows[i].name.isEmpty() ? rows[i].address : rows[i].name;
            const QFont nameFont = Look::font(12.5);
            painter.setFont(nameFont);
            painter.setPen(Look::primary(pal));
            const int nameHeight = QFontMetrics(nameFont).height();
            // A row without a name shows the address once, centred in the whole text box.
            // Otherwise the name takes the top line and the address the rest.
            if (rows[i].name.isEmpty()) {
                painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                                 QFontMetrics(nameFont).elidedText(first, Qt::ElideRight, text.width()));
                continue;
            }
            painter.drawText(QRect(text.left(), text.top(), text.width(), nameHeight), Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(nameFont).elidedText(first, Qt::ElideRight, text.width()));
            const QFont addressFont = Look::font(11);
            painter.setFont(addressFont);
            painter.setPen(Look::secondary(pal));
            painter.drawText(QRect(text.left(), text.top() + nameHeight, text.width(), text.height() - nameHeight),
                             Qt::AlignLeft | Qt::AlignTop,
                             QFontMetrics(addressFont).elidedText(rows[i].address, Qt::ElideRight, text.width()));
        }
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        // A copy, because accept() clears the field's list while the chosen row is still in use.
        const QList<MailAddress> rows = m_field.suggestions();
        for (int i = 0; i < rows.size(); ++i) {
            if (rowRect(i).contains(event->position().toPoint())) {
                m_field.accept(rows[i]);
                return;
            }
        }
    }

private:
    AddressField &m_field;
};

// The list starts without a parent and is hidden. placeList() gives it a parent, so the destructor
// has to delete it itself.
AddressField::AddressField(AppModel &model, const QString &placeholder, QWidget *parent)
    : QLineEdit(parent), m_model(model), m_list(new SuggestionList(*this))
{
    setPlaceholderText(placeholder);
    setFont(Look::font(13));
    setFrame(false);
    // setText() in accept() also runs refresh(). The new text ends in ", ", so its last entry is
    // empty and the list stays closed.
    connect(this, &QLineEdit::textChanged, this, &AddressField::refresh);
}

AddressField::~AddressField()
{
    // The filter may still be installed if the field goes away while its list shows.
    qApp->removeEventFilter(this);
    delete m_list;
}

QWidget *AddressField::suggestionList() const
{
    return m_list;
}

QString AddressField::currentToken(const QString &text)
{
    return trimmedBlanks(text.split(QLatin1Char(',')).constLast());
}

QString AddressField::accepted(const QString &text, const MailAddress &address)
{
    // A quoted name with a comma comes back the same: its halves are joined
    // with ", " again.
    QStringList pieces = text.split(QLatin1Char(','));
    // Every entry is trimmed, not only the last, so "a@x ,  bo" comes back as "a@x, " plus the
    // chosen address and ", ".
    for (QString &piece : pieces)
        piece = trimmedBlanks(piece);
    // split() always returns at least one piece, even for empty text, so last() exists.
    pieces.last() = AppModel::seedAddress(address);
    return pieces.join(QStringLiteral(", ")) + QStringLiteral(", ");
}

void AddressField::refresh()
{
    const QString token = currentToken(text());
    // Fewer than 2 characters, as Detection::characterCount counts them, offer nothing.
    if (Detection::characterCount(token) < 2) {
        m_suggestions.clear();
        hideList();
        return;
    }
    // An entry holding '>' gets no suggestions.
    if (token.contains(QLatin1Char('>'))) {
        m_suggestions.clear();
        hideList();
        return;
    }
    QList<MailAddress> found;
    try {
        // At most 6 contacts matching the entry.
        found = m_model.store().contacts(token, 6);
    } catch (...) {
        // A failed look-up offers nothing; typing goes on.
    }
    setSuggestions(std::move(found));
}

void AddressField::accept(const MailAddress &address)
{
    // The address may be an entry of the list emptied here.
    const QString written = accepted(text(), address);
    m_suggestions.clear();
    setText(written);
    hideList();
}

void AddressField::setSuggestions(QList<MailAddress> suggestions)
{
    m_suggestions = std::move(suggestions);
    // Each new list starts with its first row highlighted.
    m_highlighted = 0;
    placeList();
}

void AddressField::placeList()
{
    // Shown only while there is something to offer and the field has the focus. Otherwise
    // hideList() also removes the filter.
    if (m_suggestions.isEmpty() || !hasFocus()) {
        hideList();
        return;
    }
    QWidget *top = window();
    // The top window is looked up again at each placing and the list moved into it if needed.
    if (m_list->parentWidget() != top)
        m_list->setParent(top);
    // Watches clicks anywhere while the list shows.
    if (!m_list->isVisible())
        qApp->installEventFilter(this);
    // Sized from the row count, then placed at the field's bottom-left corner in window
    // coordinates and raised over the other children.
    m_list->resize(m_list->sizeHint());
    m_list->move(mapTo(top, QPoint(0, height())));
    m_list->raise();
    m_list->show();
    m_list->update();
}

bool AddressField::handleKey(QKeyEvent *event)
{
    // Any modifier other than Shift or keypad, e.g. Ctrl+Down, leaves the key to the line edit.
    // Shift passes this check so the Tab and Return case can refuse it.
    if (m_suggestions.isEmpty() || event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier))
        return false;
    switch (event->key()) {
    case Qt::Key_Down:
        // Clamped at both ends: Down on the last row and Up on row 0 change nothing.
        m_highlighted = std::min(m_highlighted + 1, int(m_suggestions.size()) - 1);
        break;
    case Qt::Key_Up:
        m_highlighted = std::max(m_highlighted - 1, 0);
        break;
    case Qt::Key_Tab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Shift+Tab stays a backward focus move, and Shift+Return is left to the line edit.
        if (event->modifiers() & Qt::ShiftModifier)
            return false;
        accept(m_suggestions.at(m_highlighted));
        return true;
    default:
        return false;
    }
    // Only the arrow keys reach here; a repaint shows the new highlight.
    m_list->update();
    return true;
}

bool AddressField::event(QEvent *event)
{
    // Tab becomes a focus move before keyPressEvent sees it.
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // When handleKey() refuses Tab, e.g. with no suggestions, it goes on as an ordinary focus
        // move.
        if (key->key() == Qt::Key_Tab && handleKey(key))
            return true;
    }
    return QLineEdit::event(event);
}

void AddressField::keyPressEvent(QKeyEvent *event)
{
    if (handleKey(event)) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void AddressField::hideList()
{
    // Removed only when the list was visible, which is exactly when placeList() installed it, so
    // installs and removals pair up.
    if (m_list->isVisible())
        qApp->removeEventFilter(this);
    m_list->hide();
}

void AddressField::focusOutEvent(QFocusEvent *event)
{
    // A click on the list keeps the focus here (the list takes none).
    m_suggestions.clear();
    // Cleared first so nothing is left to show if the list is placed again.
    hideList();
    QLineEdit::focusOutEvent(event);
}

bool AddressField::eventFilter(QObject *watched, QEvent *event)
{
    // Any mouse press on any widget of the application, while the list shows.
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() && m_list->isVisible()) {
        const auto *press = static_cast<QMouseEvent *>(event);
        // A press inside the list is left to its own mouse handler. A press anywhere else, the
        // field included, clears and hides the list.
        if (!m_list->rect().contains(m_list->mapFromGlobal(press->globalPosition().toPoint()))) {
            m_suggestions.clear();
            hideList();
        }
    }
    // The press is never consumed; it still reaches its target.
    return QLineEdit::eventFilter(watched, event);
}

} // namespace DuzaZiver
