/*
 * Gives the menus their Ctrl-based key combinations, and turns the design's Mac-style hint strings
 * into the text of the keys actually bound. Labels shown elsewhere then agree with the real
 * shortcuts.
 */
#include "Shell/MenuKeys.h"

#include <QHash>
#include <QKeySequence>

namespace DuzaZiver::MenuKeys {

QKeyCombination account(int position)
{
    // Key_0 to Key_9 are consecutive, so position 3 gives Ctrl+3; only positions 0 to 9 name a
    // digit key.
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
    // The table is a static local: it is built once, on the first call.
    static const QHash<QString, QKeyCombination> bound = [] {
        QHash<QString, QKeyCombination> keys{
            {QStringLiteral("⌘N"), newMessage},     {QStringLiteral("⌘,"), settings},
            {QStringLiteral("⌘K"), palette},        {QStringLiteral("⌥⌘K"), ask},
            {QStringLiteral("⇧⌘N"), checkMail},     {QStringLiteral("⌘0"), allInboxes},
            {QStringLiteral("⌘R"), reply},          {QStringLiteral("⇧⌘R"), replyAll},
            {QStringLiteral("⇧⌘F"), forward},       {QStringLiteral("⌃⌘A"), archive},
            {QStringLiteral("⌫"), trashKey},        {QStringLiteral("⇧⌘U"), toggleRead},
            {QStringLiteral("⇧⌘L"), flag},          {QStringLiteral("⌘Z"), undo},
        };
        // Adds the account hints ⌘1 to ⌘9 and the layout hints ⌥⌘1 to ⌥⌘3, built by the same
        // functions the menus bind with.
        for (int p = 1; p <= 9; ++p)
            keys.insert(QStringLiteral("⌘%1").arg(p), account(p));
        for (int p = 1; p <= 3; ++p)
            keys.insert(QStringLiteral("⌥⌘%1").arg(p), layout(p));
        return keys;
    }();
    // The range hint is no single key, so it is assembled from its two ends.
    if (designHint == QStringLiteral("⌘1 to ⌘9"))
        return text(account(1)) + QStringLiteral(" to ") + text(account(9));
    const auto key = bound.constFind(designHint);
    // A hint missing from the table is returned unchanged.
    return key == bound.constEnd() ? designHint : text(*key);
}

} // namespace DuzaZiver::MenuKeys
