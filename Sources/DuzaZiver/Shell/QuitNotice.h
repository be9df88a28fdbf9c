#pragma once
// The small window a quit shows while the mail server is still taking a
// message: "Sending 1 message…" and "Quit Now", which ends the program at
// once (the message then goes out at the next start).

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace DuzaZiver {

class QuitNotice final : public QWidget {
    Q_OBJECT
public:
    explicit QuitNotice(std::function<void()> quitNow, QWidget *parent = nullptr);

    void setSending(int count);
    static QString textFor(int count);

    QLabel *label() const { return m_label; }
    QPushButton *quitNowButton() const { return m_quitNow; }

private:
    QLabel *m_label;
    QPushButton *m_quitNow;
};

} // namespace DuzaZiver
