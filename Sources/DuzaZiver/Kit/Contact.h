#pragma once
// Where people reach the makers of this build: the Help menu and the
// statistics card's footer.

#include <QString>

namespace DuzaZiver {

QString supportAddress();
QString websiteAddress();

} // namespace DuzaZiver
