/*
 * Shows the sidebar: a tree of fixed mailboxes, then each account with its folders beneath, and a
 * footer with tool buttons, a failed-sends entry and an overall sync status. rebuild fills a
 * QStandardItemModel whose selectable items store an index into m_scopes. Picking a row maps back
 * through that index to AppModel::select, and followScope maps the model's scope back to a row.
 * m_applying marks changes made by the view itself, so the selection and expansion handlers ignore
 * them. SidebarTree's m_userInput count keeps programmatic selection changes from being read as
 * user choices. SidebarRow paints every row and supplies the account tooltips, and a timer turns
 * the syncing spinner.
 */
#include "MainWindow/SidebarView.h"

#include "MainWindow/FailedSendsSheet.h"

#include "Kit/Look.h"
#include "Model/AppModel.h"
#include "Model/Format.h"
#include "Model/Preferences.h"
#include "Model/Symbols.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

using namespace Velk;

namespace DuzaZiver {

namespace {

// Increments the counter for its lifetime and decrements it on destruction. The count stays
// nonzero while any input handler that created one is still running, including nested ones.
struct Input {
    explicit Input(int &counter) : counter(counter) { ++counter; }
    ~Input() { --counter; }
    int &counter;
};

// The right end of a row: an account's indicator or a mailbox's count.
class SidebarRow final : public QStyledItemDelegate {
public:
    explicit SidebarRow(SidebarView &view) : QStyledItemDelegate(&view), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // Account rows are 40 px high to fit name and email lines; sections and all other rows are
        // 28 px.
        const auto kind = SidebarView::RowKind(index.data(SidebarView::KindRole).toInt());
        if (kind == SidebarView::RowKind::account)
            return QSize(option.rect.width(), 40);
        if (kind == SidebarView::RowKind::section)
            return QSize(option.rect.width(), 28);
        return QSize(option.rect.width(), 28);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        QPainter &p = *painter;
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        const QPalette &pal = option.palette;
        const QRectF r = option.rect;
        const auto kind = SidebarView::RowKind(index.data(SidebarView::KindRole).toInt());
        const AppModel &model = m_view.model();
        const QColor accent = Look::accent(model.preferences());
        // The selected fill is painted here, inset from the row edges. The tree's Highlight colour
        // is set transparent in the constructor, so only this rounded fill shows.
        if (option.state & QStyle::State_Selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(Look::withAlpha(accent, 0.18));
            p.drawRoundedRect(r.adjusted(2, 1, -4, -1), 6, 6);
        }
        const QString text = index.data(Qt::DisplayRole).toString();
        // A section header is text only: no symbol, no count, and aligned to the bottom of its
        // row, so the gap falls above it.
        if (kind == SidebarView::RowKind::section) {
            p.setFont(Look::font(11, QFont::DemiBold));
            p.setPen(Look::secondary(pal));
            p.drawText(r.adjusted(8, 0, -8, -2), Qt::AlignLeft | Qt::AlignBottom, text);
            p.restore();
            return;
        }
        // `right` is the right edge still free for the text. The indicator or badge drawn next
        // moves it left.
        qreal right = r.right() - 10;
        if (kind == SidebarView::RowKind::account) {
            const QString id = index.data(SidebarView::AccountRole).toString();
            // When the account is no longer found, its name and email paint as empty text.
            const std::optional<Account> account = model.account(id);
            const qreal cy = r.center().y();
            p.setPen(Qt::NoPen);
            p.setBrush(colorFromHex(account ? account->colorHex : QString()));
            p.drawEllipse(QPointF(r.left() + 9, cy), 4.5, 4.5);
            // paintIndicator returns the left edge of whatever it drew, and the text stops 4 px
            // before it.
            right = paintIndicator(p, r, id);
            const qreal x = r.left() + 18 + 8;
            const QRectF text(x, r.top(), std::max<qreal>(0, right - 4 - x), r.height());
            const QFont nameFont = Look::font(13);
            const QFont emailFont = Look::font(10.5);
            const qreal nameH = QFontMetricsF(nameFont).height();
            const qreal emailH = QFontMetricsF(emailFont).height();
            // The name and email lines are centred as a pair on the row's middle, top = cy -
            // (nameH + emailH) / 2. For example, heights 16 and 13 put the name's top 14.5 px
            // above the centre.
            const qreal top = cy - (nameH + emailH) / 2;
            p.setFont(nameFont);
            p.setPen(Look::primary(pal));
            p.drawText(QRectF(x, top, text.width(), nameH), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(nameFont).elidedText(account ? account->name : QString(), Qt::ElideRight,
                                                          text.width()));
            p.setFont(emailFont);
            p.setPen(Look::secondary(pal));
            p.drawText(QRectF(x, top + nameH, text.width(), emailH), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(emailFont).elidedText(account ? account->email : QString(), Qt::ElideRight,
                                                           text.width()));
            p.restore();
            return;
        }
        const QString symbol = index.data(SidebarView::SymbolRole).toString();
        Symbols::paint(p, QRectF(r.left() + 4, r.center().y() - 8, 16, 16), symbol, accent);
        if (kind == SidebarView::RowKind::mailbox) {
            // A zero count draws no capsule. Otherwise the capsule is the number's width plus 12
            // px of padding, 18 px high with 9 px corners, which rounds the ends fully.
            const qint64 count = m_view.badge(m_view.scopeAt(index));
            if (count != 0) {
                const QString number = QLocale().toString(count);
                const QFont font = Look::font(11, QFont::Medium);
                const qreal w = QFontMetricsF(font).horizontalAdvance(number) + 12;
                const QRectF box(right - w, r.center().y() - 9, w, 18);
                p.setPen(Qt::NoPen);
                p.setBrush(Look::primaryAt(pal, 0.08));
                p.drawRoundedRect(box, 9, 9);
                p.setFont(font);
                p.setPen(Look::secondary(pal));
                p.drawText(box, Qt::AlignCenter, number);
                // The title then stops 6 px left of the capsule.
                right = box.left() - 6;
            }
        }
        // The title starts after a 4 px margin, the 16 px symbol and an 8 px gap.
        const qreal x = r.left() + 4 + 16 + 8;
        p.setFont(Look::font(13));
        p.setPen(Look::primary(pal));
        // The width is clamped at zero so a very narrow row never gets a negative rectangle or
        // elide width.
        p.drawText(QRectF(x, r.top(), std::max<qreal>(0, right - x), r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(p.font()).elidedText(text, Qt::ElideRight, std::max<qreal>(0, right - x)));
        p.restore();
    }

    // The error sign, the spinner or the unread count; gives the left edge.
    qreal paintIndicator(QPainter &p, const QRectF &r, const QString &id) const
    {
        const AppModel &model = m_view.model();
        const qreal right = r.right() - 10;
        const qreal cy = r.center().y();
        // An error sign takes precedence over the spinner, and the spinner over the unread count.
        // The sign and the spinner each occupy the 12 px left of the edge.
        const auto status = model.statuses().constFind(id);
        if (status != model.statuses().cend() && status->error) {
            Symbols::paint(p, QRectF(right - 12, cy - 6, 12, 12), QStringLiteral("exclamationmark.triangle.fill"),
                           Look::orange());
            return right - 12;
        }
        if (status != model.statuses().cend() && status->syncing) {
            // The smallest spinner: an arc turning with the view's angle.
            const QRectF box(right - 12, cy - 6, 12, 12);
            p.setPen(QPen(QColor(128, 128, 128), 1.6, Qt::SolidLine, Qt::RoundCap));
            // QPainter arc angles are in sixteenths of a degree. The 270° arc leaves a 90° gap.
            // Its start is the negated view angle, so as the angle grows by 30 each tick, the gap
            // turns clockwise.
            p.drawArc(box.adjusted(1, 1, -1, -1), -m_view.spinnerAngle() * 16, 270 * 16);
            return right - 12;
        }
        // An account missing from the map counts as 0 and draws nothing.
        const qint64 unread = model.unreadByAccount().value(id, 0);
        if (unread >= 1) {
            const QString number = QLocale().toString(unread);
            const QFont font = Look::font(11);
            const qreal w = QFontMetricsF(font).horizontalAdvance(number) + 1;
            p.setFont(font);
            p.setPen(QColor(128, 128, 128));
            p.drawText(QRectF(right - w, r.top(), w, r.height()), Qt::AlignRight | Qt::AlignVCenter, number);
            return right - w;
        }
        return right;
    }

    // The handler returns true on every path, so the default item tooltip never appears. Rows
    // other than accounts hide any tooltip that is showing.
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override
    {
        const auto kind = SidebarView::RowKind(index.data(SidebarView::KindRole).toInt());
        if (kind != SidebarView::RowKind::account) {
            QToolTip::hideText();
            return true;
        }
        const QString id = index.data(SidebarView::AccountRole).toString();
        const AppModel &model = m_view.model();
        QString tip;
        const auto status = model.statuses().constFind(id);
        // The error text is shown only while the pointer is within the rightmost 22 px, where the
        // sign sits. Anywhere else on the row the tip is the email with its shortcut.
        const QRectF sign(option.rect.right() - 22, option.rect.top(), 22, option.rect.height());
        if (status != model.statuses().cend() && status->error && sign.contains(event->pos()))
            tip = *status->error;
        else if (const std::optional<Account> account = model.account(id))
            tip = SidebarView::accountHelp(*account, index.data(SidebarView::AccountIndexRole).toInt());
        // Server text is never markup: Qt would render a tip that looks like HTML.
        QToolTip::showText(event->globalPos(), Qt::mightBeRichText(tip) ? tip.toHtmlEscaped() : tip, view);
        return true;
    }

private:
    SidebarView &m_view;
};

// A footer tool button: the symbol in the accent, the title, the whole
// padded row clickable.
class FooterButton final : public QAbstractButton {
public:
    // Only a reference to the model is held, so the model must outlive every footer button.
    FooterButton(AppModel &model, const QString &title, QString symbol, QWidget *parent)
        : QAbstractButton(parent), m_model(model), m_symbol(std::move(symbol))
    {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        // Width is 12 px left padding + 20 px symbol column + 8 px gap + text + 12 px right
        // padding. Height is at least 20 px, plus 4 px above and 4 px below.
        return QSize(12 + 20 + 8 + QFontMetrics(Look::font(12.5)).horizontalAdvance(text()) + 12,
                     4 + std::max(20, QFontMetrics(Look::font(12.5)).height()) + 4);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The hover fill depends on underMouse(), so the enter and leave overrides below repaint
        // to add or remove it.
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(Look::primaryAt(palette(), 0.05));
            p.drawRoundedRect(QRectF(rect()).adjusted(4, 0, -4, 0), 5, 5);
        }
        const qreal cy = height() / 2.0;
        // The 12 px symbol sits at x = 16, which centres it in the 20 px column that starts 12 px
        // in.
        Symbols::paint(p, QRectF(12 + 4, cy - 6, 12, 12), m_symbol, Look::accent(m_model.preferences()));
        p.setFont(Look::font(12.5));
        p.setPen(Look::primary(palette()));
        // The text starts at 12 + 20 + 8 = 40 px, so its width is the button width less those 40
        // px.
        p.drawText(QRectF(12 + 20 + 8, 0, width() - 40, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    AppModel &m_model;
    QString m_symbol;
};

class StatusDot final : public QWidget {
public:
    // The colour is asked of the view at each paint, so updateStatus only has to call update() for
    // a change to show.
    StatusDot(SidebarView &view, QWidget *parent) : QWidget(parent), m_view(view) { setFixedSize(6, 6); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_view.statusDotColor());
        p.drawEllipse(QRectF(rect()));
    }

private:
    SidebarView &m_view;
};

} // namespace

void SidebarTree::mousePressEvent(QMouseEvent *event)
{
    // The guard stays alive across the base handler, so selection changes emitted during the press
    // are seen as user input.
    Input input(m_userInput);
    QTreeView::mousePressEvent(event);
}

void SidebarTree::mouseReleaseEvent(QMouseEvent *event)
{
    Input input(m_userInput);
    QTreeView::mouseReleaseEvent(event);
}

void SidebarTree::keyPressEvent(QKeyEvent *event)
{
    Input input(m_userInput);
    QTreeView::keyPressEvent(event);
}

SidebarView::SidebarView(AppModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("sidebar"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_rows = new QStandardItemModel(this);
    m_tree = new SidebarTree(this);
    m_tree->setModel(m_rows);
    m_tree->setHeaderHidden(true);
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setFrameShape(QFrame::NoFrame);
    m_tree->setIndentation(14);
    m_tree->setItemDelegate(new SidebarRow(*this));
    // The row paints its own selection; Qt would also fill the indentation
    // left of a selected row with the highlight, a bar of accent.
    QPalette treePalette; // only this role: the rest still follows the window
    // A default-constructed QPalette carries the application's colours, and setPalette takes only
    // the roles set on it.
    treePalette.setColor(QPalette::Highlight, Qt::transparent);
    m_tree->setPalette(treePalette);
    m_tree->setMouseTracking(true);
    column->addWidget(m_tree, 1);
    m_footer = makeFooter();
    column->addWidget(m_footer);

    // Only selection changes made by the user outside rebuild or followScope reach
    // viewSelectionChanged. Without this check, restoring a selection programmatically would call
    // select on the model again.
    connect(m_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_applying && m_tree->userInput())
            viewSelectionChanged();
    });
    connect(m_tree, &QTreeView::expanded, this, [this](const QModelIndex &index) {
        // Expanded account ids survive rebuilds. Only account rows have children, so the
        // AccountRole of the expanded index identifies the account.
        if (!m_applying)
            m_expanded.insert(index.data(AccountRole).toString());
    });
    connect(m_tree, &QTreeView::collapsed, this, [this](const QModelIndex &index) {
        if (!m_applying)
            m_expanded.remove(index.data(AccountRole).toString());
    });
    connect(&model, &AppModel::accountsChanged, this, &SidebarView::rebuild);
    connect(&model, &AppModel::foldersChanged, this, &SidebarView::rebuild);
    connect(&model, &AppModel::scopeChanged, this, &SidebarView::followScope);
    connect(&model, &AppModel::searchTextChanged, this, &SidebarView::followScope);
    connect(&model, &AppModel::statusesChanged, this, &SidebarView::updateStatus);
    connect(&model, &AppModel::failedSendsChanged, this, &SidebarView::updateFailedSends);
    // The status text also depends on the account list, so an account change refreshes it as well
    // as rebuilding the rows.
    connect(&model, &AppModel::accountsChanged, this, &SidebarView::updateStatus);
    // Counts are read at paint time, so these signals only need to repaint the viewport.
    for (const auto signal : {&AppModel::unreadTotalChanged, &AppModel::needsReplyCountChanged,
                              &AppModel::waitingCountChanged, &AppModel::snoozedCountChanged,
                              &AppModel::unreadByAccountChanged})
        connect(&model, signal, m_tree->viewport(), qOverload<>(&QWidget::update));
    m_spinner.setInterval(80);
    connect(&m_spinner, &QTimer::timeout, this, [this] {
        // The spinner turns 30° every 80 ms: a full turn takes 12 ticks, about 0.96 s.
        m_angle = (m_angle + 30) % 360;
        m_tree->viewport()->update();
    });
    // The rows are built first. The status and failed-send entry are then set to the model's
    // current state, because no change signal has fired yet.
    rebuild();
    updateStatus();
    updateFailedSends();
}

// A folder with the archive role in any account wins immediately. Otherwise, if some folder has
// the all role, the Archive row shows that role. With neither, it falls back to the archive role.
// For example, folders with only an "all" role map Archive to all mail.
MailboxScope SidebarView::archiveScope(const QList<Folder> &folders)
{
    bool all = false;
    for (const Folder &folder : folders) {
        const FolderRole role = FolderRoles::fromRawValue(folder.role).value_or(FolderRole::other);
        if (role == FolderRole::archive)
            return MailboxScope::ofRole(FolderRole::archive);
        all = all || role == FolderRole::all;
    }
    return MailboxScope::ofRole(all ? FolderRole::all : FolderRole::archive);
}

QString SidebarView::folderSymbol(const QString &roleWord)
{
    // Role words that FolderRoles does not recognise count as other and get the plain folder
    // symbol. The archive and all roles share one symbol.
    switch (FolderRoles::fromRawValue(roleWord).value_or(FolderRole::other)) {
    case FolderRole::inbox: return QStringLiteral("tray");
    case FolderRole::sent: return QStringLiteral("paperplane");
    case FolderRole::drafts: return QStringLiteral("doc");
    case FolderRole::archive:
    case FolderRole::all: return QStringLiteral("archivebox");
    case FolderRole::trash: return QStringLiteral("trash");
    case FolderRole::junk: return QStringLiteral("xmark.bin");
    case FolderRole::other: break;
    }
    return QStringLiteral("folder");
}

qint64 SidebarView::badge(const MailboxScope &scope) const
{
    switch (scope.kind()) {
    case MailboxScope::Kind::role:
        // Only the all-accounts inbox shows the unread total. A per-account inbox scope gives 0
        // here, because account rows show their own count through paintIndicator.
        return scope.role() == FolderRole::inbox && !scope.accountId() ? m_model.unreadTotal() : 0;
    case MailboxScope::Kind::needsReply: return m_model.needsReplyCount();
    case MailboxScope::Kind::waiting: return m_model.waitingCount();
    case MailboxScope::Kind::snoozed: return m_model.snoozedCount();
    default: return 0;
    }
}

QString SidebarView::accountHelp(const Account &account, int index)
{
    // Indexes 0 to 8 map to Control+1 through Control+9, shown in the platform's native notation.
    // For example, index 2 shows the key for Control+3. Any other index shows the email alone.
    if (index < 0 || index > 8)
        return account.email;
    const QKeySequence key(QKeyCombination(Qt::ControlModifier, Qt::Key(Qt::Key_1 + index)));
    return account.email + QStringLiteral("  (") + key.toString(QKeySequence::NativeText) + QLatin1Char(')');
}

void SidebarView::rebuild()
{
    // While the rows are cleared and re-added, including the setExpanded calls below, m_applying
    // keeps the selection and expansion handlers from reacting.
    m_applying = true;
    m_rows->clear();
    m_scopes.clear();
    auto scopeItem = [this](const QString &title, const QString &symbol, const MailboxScope &scope, RowKind kind) {
        auto *item = new QStandardItem(title);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        // The stored value is the position this scope takes in m_scopes, taken before the append,
        // so ScopeRole and m_scopes always line up.
        item->setData(int(m_scopes.size()), ScopeRole);
        item->setData(int(kind), KindRole);
        item->setData(symbol, SymbolRole);
        m_scopes.append(scope);
        return item;
    };
    auto section = [this](const QString &title) {
        auto *item = new QStandardItem(title);
        item->setFlags(Qt::ItemIsEnabled); // a header is never selected
        // Headers store -1, so scopeAt and viewSelectionChanged treat them as rows without a
        // scope.
        item->setData(-1, ScopeRole);
        item->setData(int(RowKind::section), KindRole);
        m_rows->appendRow(item);
    };
    section(QStringLiteral("Mailboxes"));
    // The Archive row's scope is decided by the folders present at each rebuild.
    const QList<std::tuple<QString, QString, MailboxScope>> fixed{
        {QStringLiteral("All Inboxes"), QStringLiteral("tray.2"), MailboxScope::ofRole(FolderRole::inbox)},
        {QStringLiteral("Needs Reply"), QStringLiteral("arrowshape.turn.up.left"), MailboxScope::needsReply()},
        {QStringLiteral("Waiting for Reply"), QStringLiteral("hourglass"), MailboxScope::waiting()},
        {QStringLiteral("Snoozed"), QStringLiteral("clock"), MailboxScope::snoozed()},
        {QStringLiteral("Flagged"), QStringLiteral("flag"), MailboxScope::flagged()},
        {QStringLiteral("Drafts"), QStringLiteral("doc"), MailboxScope::ofRole(FolderRole::drafts)},
        {QStringLiteral("Sent"), QStringLiteral("paperplane"), MailboxScope::ofRole(FolderRole::sent)},
        {QStringLiteral("Archive"), QStringLiteral("archivebox"), archiveScope(m_model.folders())},
        {QStringLiteral("Trash"), QStringLiteral("trash"), MailboxScope::ofRole(FolderRole::trash)},
    };
    for (const auto &[title, symbol, scope] : fixed)
        m_rows->appendRow(scopeItem(title, symbol, scope, RowKind::mailbox));

    const QList<Account> &accounts = m_model.accounts();
    if (!accounts.isEmpty()) {
        section(QStringLiteral("Accounts"));
        for (int i = 0; i < accounts.size(); ++i) {
            const Account &account = accounts.at(i);
            QStandardItem *row = scopeItem(account.name, QString(),
                                           MailboxScope::ofRole(FolderRole::inbox, account.id), RowKind::account);
            row->setData(account.id, AccountRole);
            row->setData(i, AccountIndexRole);
            for (const Folder &folder : m_model.folders()) {
                // Inbox folders are left out because the account row itself opens that account's
                // inbox. A folder without an id is skipped because its id is dereferenced below.
                if (folder.accountId != account.id || folder.role == QLatin1String("inbox") || !folder.id)
                    continue;
                row->appendRow(scopeItem(folder.name, folderSymbol(folder.role), MailboxScope::ofFolder(*folder.id),
                                         RowKind::folder));
            }
            m_rows->appendRow(row);
            // The row must be appended before its index is valid for restoring expansion.
            if (m_expanded.contains(account.id))
                m_tree->setExpanded(row->index(), true);
        }
    }
    m_applying = false;
    // After every rebuild the row matching the model's scope is reselected; followScope sets
    // m_applying itself.
    followScope();
}

MailboxScope SidebarView::scopeAt(const QModelIndex &index) const
{
    const int at = index.data(ScopeRole).toInt();
    // A header, or any position outside m_scopes, yields an empty search scope, which badge()
    // counts as 0.
    return at >= 0 && at < m_scopes.size() ? m_scopes.at(at) : MailboxScope::search(QString());
}

QModelIndex SidebarView::indexOf(const MailboxScope &scope) const
{
    for (int i = 0; i < m_scopes.size(); ++i) {
        if (!(m_scopes.at(i) == scope))
            continue;
        // The search is recursive because folder rows are children of account rows. If the same
        // scope appears more than once, the first row found wins.
        const QModelIndexList found = m_rows->match(m_rows->index(0, 0), ScopeRole, i, 1,
                                                    Qt::MatchExactly | Qt::MatchRecursive);
        if (!found.isEmpty())
            return found.first();
    }
    return {};
}

void SidebarView::followScope()
{
    m_applying = true;
    // While a search is active no row is selected, because the list is not showing a mailbox.
    const QModelIndex index = m_model.isSearching() ? QModelIndex() : indexOf(m_model.scope());
    if (index.isValid())
        m_tree->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    else
        m_tree->selectionModel()->clearSelection();
    m_applying = false;
}

void SidebarView::viewSelectionChanged()
{
    const QModelIndexList selected = m_tree->selectionModel()->selectedIndexes();
    // The list clearing its selection never changes the mailbox.
    if (selected.isEmpty())
        return;
    // Single selection mode means the first selected index is the only one.
    const int at = selected.first().data(ScopeRole).toInt();
    if (at < 0 || at >= m_scopes.size())
        return;
    const MailboxScope scope = m_scopes.at(at);
    // Choosing the scope that is already shown does nothing, unless a search is active. In that
    // case the same scope is selected again.
    if (scope == m_model.scope() && !m_model.isSearching())
        return;
    m_model.select(scope);
}

// ---- footer

QList<QPair<QString, AccountStatus>> SidebarView::orderedStatuses(const QList<Account> &accounts,
                                                                  const QHash<QString, AccountStatus> &statuses)
{
    // Accounts come first, in account-list order; a duplicate account id is taken only once. The
    // remaining statuses, whose ids match no account, follow sorted by id, because QHash iteration
    // order is not fixed.
    QList<QPair<QString, AccountStatus>> ordered;
    QSet<QString> taken;
    for (const Account &account : accounts) {
        const auto found = statuses.constFind(account.id);
        if (found != statuses.cend() && !taken.contains(account.id)) {
            ordered.append({account.id, *found});
            taken.insert(account.id);
        }
    }
    QStringList rest;
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
        if (!taken.contains(it.key()))
            rest.append(it.key());
    std::sort(rest.begin(), rest.end());
    for (const QString &id : rest)
        ordered.append({id, statuses.value(id)});
    return ordered;
}

QString SidebarView::statusText(bool isDemo, const QList<Account> &accounts,
                                const QHash<QString, AccountStatus> &statuses, const QDateTime &now)
{
    // Precedence: demo, no accounts, the first error, any syncing account, then the newest
    // completed sync.
    if (isDemo)
        return QStringLiteral("Demo mailbox");
    if (accounts.isEmpty())
        return QStringLiteral("No accounts yet");
    const auto ordered = orderedStatuses(accounts, statuses);
    for (const auto &[id, status] : ordered) {
        if (!status.error)
            continue;
        // Only the first error entry counts; an unknown account falls through.
        for (const Account &account : accounts)
            if (account.id == id)
                return account.name + QStringLiteral(" needs attention");
        // Only the first errored status is considered. If its account is not found, the loop stops
        // anyway and the syncing check runs next.
        break;
    }
    for (const auto &[id, status] : ordered)
        if (status.syncing)
            return status.progress.value_or(QStringLiteral("Checking for mail"));
    std::optional<QDateTime> newest;
    for (const auto &[id, status] : ordered)
        if (status.lastSync && (!newest || *status.lastSync > *newest))
            newest = status.lastSync;
    if (!newest)
        return QStringLiteral("Connecting");
    // A sync less than 90 s old reads "Up to date". For example, a sync two minutes ago reads
    // "Updated " followed by the formatted time.
    if (newest->msecsTo(now) < 90 * 1000)
        return QStringLiteral("Up to date");
    return QStringLiteral("Updated ") + Format::listDate(*newest, now);
}

// Any error makes the dot orange. Otherwise any syncing account makes it the accent colour.
// Otherwise, including when there are no statuses at all, it is green.
SidebarView::Dot SidebarView::statusDot(const QHash<QString, AccountStatus> &statuses)
{
    bool syncing = false;
    for (const AccountStatus &status : statuses) {
        if (status.error)
            return Dot::orange;
        syncing = syncing || status.syncing;
    }
    return syncing ? Dot::accent : Dot::green;
}

QColor SidebarView::statusDotColor() const
{
    switch (statusDot(m_model.statuses())) {
    case Dot::orange: return Look::orange();
    case Dot::accent: return Look::accent(m_model.preferences());
    case Dot::green: break;
    }
    return Look::green();
}

QWidget *SidebarView::makeFooter()
{
    auto *footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("sidebarFooter"));
    auto *outer = new QVBoxLayout(footer);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new Divider(footer));
    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(2);
    auto *cleanUp = new FooterButton(m_model, QStringLiteral("Clean Up"), QStringLiteral("sparkles"), footer);
    cleanUp->setObjectName(QStringLiteral("cleanUp"));
    connect(cleanUp, &QAbstractButton::clicked, this, [this] { m_model.setShowCleanup(true); });
    auto *wrapped = new FooterButton(m_model, QStringLiteral("Inbox Wrapped"), QStringLiteral("chart.bar.xaxis"), footer);
    wrapped->setObjectName(QStringLiteral("inboxWrapped"));
    connect(wrapped, &QAbstractButton::clicked, this, [this] { m_model.setShowWrapped(true); });
    column->addWidget(cleanUp);
    column->addWidget(wrapped);
    // Where a failed delivery's status shows: the way to the messages it kept.
    m_failedButton = new FooterButton(m_model, QString(), QStringLiteral("exclamationmark.triangle.fill"), footer);
    m_failedButton->setObjectName(QStringLiteral("failedSends"));
    m_failedButton->setToolTip(QStringLiteral("Messages that could not be sent"));
    connect(m_failedButton, &QAbstractButton::clicked, this, &SidebarView::showFailedSends);
    column->addWidget(m_failedButton);
    auto *status = new QHBoxLayout;
    status->setContentsMargins(12, 6, 12, 0);
    status->setSpacing(6);
    m_statusDot = new StatusDot(*this, footer);
    m_statusText = new QLabel(footer);
    m_statusText->setObjectName(QStringLiteral("statusText"));
    m_statusText->setFont(Look::font(11));
    // Plain text keeps account names and server progress text from being rendered as markup.
    m_statusText->setTextFormat(Qt::PlainText);
    QPalette secondary = m_statusText->palette();
    // The secondary colour is taken from the palette once, at footer construction.
    secondary.setColor(QPalette::WindowText, Look::secondary(palette()));
    m_statusText->setPalette(secondary);
    auto *add = new QToolButton(footer);
    add->setObjectName(QStringLiteral("addAccount"));
    add->setAutoRaise(true);
    add->setIcon(Symbols::icon(QStringLiteral("plus"), Look::secondary(palette()), 12));
    add->setIconSize(QSize(12, 12));
    add->setToolTip(QStringLiteral("Add an account"));
    connect(add, &QToolButton::clicked, this, [this] { m_model.setShowAddAccount(true); });
    status->addWidget(m_statusDot);
    status->addWidget(m_statusText);
    status->addStretch(1);
    status->addWidget(add);
    column->addLayout(status);
    outer->addLayout(column);
    return footer;
}

void SidebarView::updateFailedSends()
{
    const qsizetype count = m_model.failedSends().size();
    // The count is shown in the label, and the entry is hidden when there are none. updateGeometry
    // is needed because the new text changes the size hint.
    m_failedButton->setText(QStringLiteral("Failed (%1)").arg(count));
    m_failedButton->setVisible(count > 0);
    m_failedButton->updateGeometry();
}

void SidebarView::showFailedSends()
{
    // While a sheet is already showing, it is brought forward instead of opening a second one.
    // WA_DeleteOnClose below deletes the sheet when it closes.
    if (m_failedSheet) {
        m_failedSheet->raise();
        return;
    }
    m_failedSheet = new FailedSendsSheet(m_model, window());
    m_failedSheet->setAttribute(Qt::WA_DeleteOnClose);
    m_failedSheet->open();
}

void SidebarView::updateStatus()
{
    m_statusText->setText(statusText(m_model.isDemo(), m_model.accounts(), m_model.statuses(), m_model.now()));
    m_statusDot->update();
    // The spinner turns only while an account syncs.
    const bool syncing = std::any_of(m_model.statuses().cbegin(), m_model.statuses().cend(),
                                     [](const AccountStatus &status) { return status.syncing && !status.error; });
    // Errored accounts are excluded, so the spinner runs only while some account syncs without an
    // error. It is started only if it is not already running, so repeated updates do not restart
    // its interval.
    if (syncing && !m_spinner.isActive())
        m_spinner.start();
    else if (!syncing)
        m_spinner.stop();
    // The row indicators (error sign, spinner, unread count) depend on the same statuses, so the
    // tree is repainted too.
    m_tree->viewport()->update();
}

} // namespace DuzaZiver
