#pragma once
// The environment of the real program in a throw-away home: its data,
// state, settings, cache and runtime folders all inside `dir`, and no demo
// or screenshot variable of the caller's.

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace DuzaZiver::Testing {

inline QProcessEnvironment throwAwayHome(const QTemporaryDir &dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    QDir().mkpath(dir.filePath(QStringLiteral("run")));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    for (const char *name : {"DUZAZIVER_DEMO", "DUZAZIVER_SNAPSHOT", "DUZAZIVER_DARK", "DUZAZIVER_ONBOARDING",
                             "DUZAZIVER_ICON"})
        env.remove(QString::fromLatin1(name));
    return env;
}

} // namespace DuzaZiver::Testing
