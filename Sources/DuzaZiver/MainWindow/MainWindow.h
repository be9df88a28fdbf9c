#pragma once

#include <QMainWindow>

namespace DuzaZiver {

// The main window: "main", 1240 by 780. Closing it only hides it; its place
// on the screen is kept beside the log. Its views arrive with later work.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Where the window's geometry is kept: $XDG_STATE_HOME/DuzaZiver.
    static QString geometryFile();

signals:
    // The window is on screen for the first time: the compose opener goes
    // in now.
    void firstShown();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void saveGeometryToFile() const;
    bool m_shown = false;
};

} // namespace DuzaZiver
