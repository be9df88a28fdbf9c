#pragma once
// Stand-in for the preference enumerations the application model brings;
// removed when it lands.

namespace DuzaZiver {

class ShortcutPreset {
public:
    enum Case { velk, gmail, apple };
};

class WindowLayout {
public:
    enum Case { columns, stacked, focus };
};

} // namespace DuzaZiver
