#pragma once
// Opening the program at login: our own file in the XDG autostart folder.
// What the welcome tour's login switch calls; each change may fail.

#include <QString>

namespace DuzaZiver {

class LoginItem {
public:
    // `program`: the absolute path the desktop starts; `folder`: the
    // autostart folder ($XDG_CONFIG_HOME/autostart by default).
    explicit LoginItem(QString program = defaultProgram(), QString folder = defaultFolder());

    // Our file is in place, as we wrote it.
    bool isEnabled() const;
    // Write our file. Throws std::runtime_error with the reason.
    void registerItem();
    // Remove our file; a file of the same name that we did not write stays.
    // Throws std::runtime_error with the reason.
    void unregisterItem();

    QString filePath() const;
    static QString defaultProgram();
    static QString defaultFolder();

private:
    QString m_program;
    QString m_folder;
};

} // namespace DuzaZiver
