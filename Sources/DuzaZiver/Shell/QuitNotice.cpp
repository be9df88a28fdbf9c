/*
 * A small dialog shown while messages are still being sent at quit. It holds a label with the
 * count and a Quit Now button that runs the callback given to the constructor; setSending updates
 * the count.
 */
#include "Shell/QuitNotice.h"

#include "Kit/Look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace DuzaZiver {

QuitNotice::QuitNotice(std::function<void()> quitNow, QWidget *parent) : QWidget(parent, Qt::Dialog)
{
    setObjectName(QStringLiteral("quitNotice"));
    setWindowTitle(QStringLiteral("DuzaZiver"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 16, 20, 16);
    row->setSpacing(16);
    // The label says one message until setSending sets the real count.
    m_label = new QLabel(textFor(1));
    m_label->setObjectName(QStringLiteral("sending"));
    m_label->setFont(Look::font(13));
    row->addWidget(m_label, 1);
    m_quitNow = new QPushButton(QStringLiteral("Quit Now"));
    m_quitNow->setObjectName(QStringLiteral("quitNow"));
    m_quitNow->setToolTip(QStringLiteral("The message is sent the next time DuzaZiver starts"));
    // With this object as the context, the connection ends when the notice is destroyed.
    connect(m_quitNow, &QPushButton::clicked, this, std::move(quitNow));
    row->addWidget(m_quitNow);
}

void QuitNotice::setSending(int count)
{
    m_label->setText(textFor(count));
}

QString QuitNotice::textFor(int count)
{
    // Worked example: 1 gives "Sending 1 message…" and 3 gives "Sending 3 messages…"; 0 also takes
    // the plural form.
    return count == 1 ? QStringLiteral("Sending 1 message…") : QStringLiteral("Sending %1 messages…").arg(count);
}

} // namespace DuzaZiver
