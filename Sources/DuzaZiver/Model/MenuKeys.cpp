/*
 * Builds the numbered account and layout keys, prints keys as the platform writes them, and maps
 * hints written with design symbols to the keys really bound. The symbol table is built once, on
 * the first hint call. It covers the fixed bindings plus ⌘1–⌘9 and ⌥⌘1–⌥⌘3.
 */
#include "Model/MenuKeys.h"

#include <QHash>
#include <QKeySequence>
#include <QStringList>

namespace DuzaZiver::MenuKeys {

QKeyCombination account(int position)
{
    // This assumes Qt's digit keys are consecutive: position 3 gives Ctrl+3. Position 0 gives
    // Ctrl+0, the same as allInboxes.
    return Qt::CTRL | Qt::Key(Qt::Key_0 + position);
}

QKeyCombination layout(int position)
{
    return Qt::CTRL | Qt::ALT | Qt::Key(Qt::Key_0 + position);
}

QString text(QKeyCombination key)
{
    return QKeySequence(key).toString(QKeySequence::NativeText);
}

QString hint(const QString &designHint)
{
    static const QHash<QString, QKeyCombination> bound = [] {
        QHash<QString, QKeyCombination> keys{
            {QStringLiteral("⌘N"), newMessage},     {QStringLiteral("⌘,"), settings},
            {QStringLiteral("⌘K"), palette},        {QStringLiteral("⌥⌘K"), ask},
            {QStringLiteral("⇧⌘N"), checkMail},     {QStringLiteral("⌘0"), allInboxes},
            {QStringLiteral("⌘R"), reply},          {QStringLiteral("⇧⌘R"), replyAll},
            {QStringLiteral("⇧⌘F"), forward},       {QStringLiteral("⌃⌘A"), archive},
            {QStringLiteral("⌫"), trashKey},        {QStringLiteral("⇧⌘U"), toggleRead},
            {QStringLiteral("⇧⌘L"), flag},          {QStringLiteral("⌘Z"), undo},
            {QStringLiteral("⌘Return"), send},
        };
        for (int p = 1; p <= 9; ++p)
            keys.insert(QStringLiteral("⌘%1").arg(p), account(p));
        for (int p = 1; p <= 3; ++p)
            keys.insert(QStringLiteral("⌥⌘%1").arg(p), layout(p));
        return keys;
    }();
    // This range hint is no single key, so it is built from both of its ends instead of the table.
    if (designHint == QStringLiteral("⌘1 to ⌘9"))
        return text(account(1)) + QStringLiteral(" to ") + text(account(9));
    const QString separator = QStringLiteral(" / ");
    QStringList keys = designHint.split(separator);
    // Each piece split on " / " is swapped on its own. "⌘R / ⇧⌘R" becomes both Ctrl keys, and a
    // piece such as "J" that is not in the table stays as written.
    for (QString &key : keys) {
        const auto found = bound.constFind(key);
        if (found != bound.constEnd())
            key = text(*found);
    }
    return keys.join(separator);
}

} // namespace DuzaZiver::MenuKeys
