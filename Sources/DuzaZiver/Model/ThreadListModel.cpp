#include "Model/ThreadListModel.h"

#include "Model/AppModel.h"

#include <QSet>

#include <algorithm>

using namespace Velk;

namespace DuzaZiver {

ThreadListModel::ThreadListModel(AppModel &model, QObject *parent) : QAbstractListModel(parent), m_model(&model)
{
    connect(&model, &AppModel::threadsChanged, this, &ThreadListModel::follow);
    connect(&model, &AppModel::filterChanged, this, &ThreadListModel::follow);
    follow();
}

int ThreadListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ThreadListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    const ThreadSummary &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return row.message.subject;
    case ThreadIdRole:
        return row.id();
    case SummaryRole:
        return QVariant::fromValue(row);
    case UnreadRole:
        return row.unread;
    case CountRole:
        return row.count;
    default:
        return {};
    }
}

QHash<int, QByteArray> ThreadListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(ThreadIdRole, "threadId");
    names.insert(SummaryRole, "summary");
    names.insert(UnreadRole, "unread");
    names.insert(CountRole, "count");
    return names;
}

int ThreadListModel::row(const QString &threadId) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (m_rows.at(i).id() == threadId)
            return int(i);
    return -1;
}

namespace {

// A row's identity: its thread id. A search lists messages, so one thread
// can come twice; its later rows are told apart by their place among them.
QStringList keysOf(const QList<ThreadSummary> &rows)
{
    QStringList keys;
    keys.reserve(rows.size());
    QHash<QString, int> seen;
    for (const ThreadSummary &row : rows) {
        const int n = seen[row.id()]++;
        keys.append(n == 0 ? row.id() : row.id() + QLatin1Char('\n') + QString::number(n));
    }
    return keys;
}

} // namespace

void ThreadListModel::follow()
{
    if (!m_model)
        return;
    const QList<ThreadSummary> target = m_model->visibleThreads();
    const QStringList targetKeys = keysOf(target);
    if (targetKeys.size() > m_keys.size() && std::equal(m_keys.cbegin(), m_keys.cend(), targetKeys.cbegin())) {
        append(target, targetKeys);
        return;
    }
    const QSet<QString> wanted(targetKeys.cbegin(), targetKeys.cend());

    // Rows that went, in runs from the bottom so the indexes above stay put.
    for (qsizetype end = m_rows.size(); end > 0;) {
        if (wanted.contains(m_keys.at(end - 1))) {
            --end;
            continue;
        }
        qsizetype begin = end - 1;
        while (begin > 0 && !wanted.contains(m_keys.at(begin - 1)))
            --begin;
        beginRemoveRows({}, int(begin), int(end - 1));
        m_rows.remove(begin, end - begin);
        m_keys.remove(begin, end - begin);
        endRemoveRows();
        end = begin;
    }

    // Then place each wanted row: in place it may change, found further
    // down it moves up, missing it is inserted.
    QSet<QString> present(m_keys.cbegin(), m_keys.cend());
    for (qsizetype i = 0; i < target.size(); ++i) {
        const QString &key = targetKeys.at(i);
        if (i >= m_rows.size() || m_keys.at(i) != key) {
            if (!present.contains(key)) {
                // A run of new rows goes in as one insert: a page read
                // is laid out once, not once per row.
                qsizetype end = i + 1;
                while (end < target.size() && !present.contains(targetKeys.at(end)))
                    ++end;
                beginInsertRows({}, int(i), int(end - 1));
                m_rows.insert(i, end - i, ThreadSummary());
                m_keys.insert(i, end - i, QString());
                for (qsizetype k = i; k < end; ++k) {
                    m_rows[k] = target.at(k);
                    m_keys[k] = targetKeys.at(k);
                    present.insert(targetKeys.at(k));
                }
                endInsertRows();
                i = end - 1;
                continue;
            }
            const qsizetype from = m_keys.indexOf(key, i + 1);
            beginMoveRows({}, int(from), int(from), {}, int(i));
            m_rows.move(from, i);
            m_keys.move(from, i);
            endMoveRows();
        }
        if (!(m_rows.at(i) == target.at(i))) {
            m_rows[i] = target.at(i);
            emit dataChanged(index(int(i)), index(int(i)));
        }
    }
}

// A page more: the rows there were, in their order, then new ones. The
// lists grow before the view hears of the rows, and no set of every key
// is built: the view lays the page out in the same turn.
void ThreadListModel::append(const QList<ThreadSummary> &target, const QStringList &targetKeys)
{
    const qsizetype had = m_rows.size();
    for (qsizetype i = 0; i < had; ++i) {
        if (!(m_rows.at(i) == target.at(i))) {
            m_rows[i] = target.at(i);
            emit dataChanged(index(int(i)), index(int(i)));
        }
    }
    if (m_rows.capacity() < target.size()) {
        m_rows.reserve(std::max(target.size(), 2 * m_rows.capacity()));
        m_keys.reserve(std::max(target.size(), 2 * m_keys.capacity()));
    }
    beginInsertRows({}, int(had), int(target.size() - 1));
    m_rows.append(target.sliced(had));
    m_keys.append(targetKeys.sliced(had));
    endInsertRows();
}

} // namespace DuzaZiver
