#pragma once
// The application's icon, built into the program.

#include <QIcon>

namespace kelvadrin {

QIcon application_icon();

}  // namespace kelvadrin
