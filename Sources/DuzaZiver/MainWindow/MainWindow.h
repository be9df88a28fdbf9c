#pragma once

#include <QMainWindow>

namespace DuzaZiver {

// The main window: "main", 1240 by 780. Its views arrive with later work.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
};

} // namespace DuzaZiver
